// The scan queue: the front stage of every component that sends single files
// to the scanning engine (file scanners, flows, open proxies).
//
// The queue holds every file its owner accepted and has not finished, in a
// file database keyed by (path, key number) and by SHA-1. While the cloud is
// usable it first gets each file's SHA-1 (from the verdict cache or the digest
// worker, at most `hash_limit` files at the worker at once), asks the cloud
// daemon, and makes the file ready for the engine at once, so that the cloud
// and the engine work in parallel. A clean or malicious cloud answer settles
// every file of that SHA-1 and takes it out of the database; a file whose
// entry is gone is never handed out again. The owner takes ready files with
// pop_ready, runs the engine stage itself and calls remove when it is done.
//
// px_timed_queue_t holds an engine threat report while the file's cloud answer
// is outstanding, until a deadline (the cloud request time + 2 s).
//
// File types: T derives from px_file_t and offers
//     std::uint32_t key_number() const;
// which together with the path makes a file's key in the database.
//
// Main thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/signals2/signal_type.hpp>
#include <boost/tuple/tuple.hpp>

#include "core/px_config.h"
#include "core/px_inventory.h"
#include "framework/nb_fs_identity.h"
#include "scan/px_cache.h"
#include "scan/px_cloud_lookup.h"
#include "scan/px_file.h"
#include "scan/px_hash.h"
#include "scan/px_open_worker.h"
#include "scan_report.pb.h"

// How long an engine threat report waits for the cloud's answer, counted from
// the cloud request.
constexpr std::chrono::nanoseconds px_cloud_wait_limit{2000000000};

// Logs at Notice, under the owner's prefix, that an engine threat report for
// `file` is dropped because the cloud answered clean for it first.
void px_log_dropped_threat(std::string const& prefix, px_file_t const& file, qm::ScanReport const& report);

template <class T>
class px_scan_queue_t : public px_hash_queue_t::delegate_t, public std::enable_shared_from_this<px_scan_queue_t<T>>
{
public:
    using file_ptr = std::shared_ptr<T>;

    // Implemented by the owner. Every file argument is the database's own
    // reference to the file.
    class delegate
    {
    public:
        virtual ~delegate() = default;
        // The cloud (or the mesh) knows the SHA-1 as clean; the file leaves
        // the database right after.
        virtual void on_cloud_clean(file_ptr const& file) = 0;
        // The cloud knows the SHA-1 as this threat; the file leaves the
        // database right after.
        virtual void on_cloud_virus(file_ptr const& file, qm::Virus const& virus) = 0;
        // No record; the file stays.
        virtual void on_cloud_unknown(file_ptr const& file) = 0;
        // The cloud failed to answer; the file stays.
        virtual void on_cloud_error(file_ptr const& file) = 0;
        // enqueue found a file with the same key; the new one was not taken.
        virtual void on_enqueue_failed(file_ptr const& file) = 0;
        // The digests could not be computed; the file leaves the database
        // right after.
        virtual void on_sha1_error(file_ptr const& file, std::exception_ptr const& error) = 0;
        // The SHA-1 is known, the cloud was asked when usable, and the file
        // is ready.
        virtual void on_sha1_computed(file_ptr const& file) = 0;
        // The file could not be opened for the requester (`what` names the
        // failing call); it leaves the database right after.
        virtual void on_open_error(file_ptr const& file, boost::system::error_code const& ec,
                                   char const* what) = 0;
        // The file is open and its identity is now the descriptor's;
        // `changed` when that differs from the identity it was queued with.
        // True when the owner settled it (from the verdict cache, say); it
        // then leaves the database. Otherwise it goes on to the digest
        // stage or is ready right after this call: an owner that takes
        // ready files posts its pump here.
        virtual bool on_file_opened(file_ptr const& file, bool changed) = 0;
    };

private:
    struct path_key_t
    {
        using result_type = std::string;
        std::string const& operator()(file_ptr const& f) const { return f->path; }
    };
    struct number_key_t
    {
        using result_type = std::uint32_t;
        std::uint32_t operator()(file_ptr const& f) const { return f->key_number(); }
    };
    struct sha1_key_t
    {
        using result_type = std::string;
        std::string const& operator()(file_ptr const& f) const { return f->hashes.sha1; }
    };

public:
    struct by_path_id {};
    struct by_sha1 {};

    // Hashed: the queue only ever looks files up by their whole key, and
    // long paths with a common prefix make ordered comparisons costly.
    using database_t = boost::multi_index_container<file_ptr,
        boost::multi_index::indexed_by<
            boost::multi_index::hashed_unique<boost::multi_index::tag<by_path_id>,
                boost::multi_index::composite_key<file_ptr, path_key_t, number_key_t>,
                boost::multi_index::composite_key_hash<std::hash<std::string>, std::hash<std::uint32_t>>,
                boost::multi_index::composite_key_equal_to<std::equal_to<std::string>,
                    std::equal_to<std::uint32_t>>>,
            boost::multi_index::hashed_non_unique<boost::multi_index::tag<by_sha1>, sha1_key_t,
                std::hash<std::string>>>>;

    static std::shared_ptr<px_scan_queue_t> create(px_inventory_t& inventory, delegate* owner)
    {
        return std::shared_ptr<px_scan_queue_t>(new px_scan_queue_t(inventory, owner));
    }

    ~px_scan_queue_t() override = default;

    px_scan_queue_t(px_scan_queue_t const&) = delete;
    px_scan_queue_t& operator=(px_scan_queue_t const&) = delete;

    // Who the files are opened as (none: the daemon itself); the owner sets
    // it right after create.
    void set_identity(nb_fs_identity_ptr identity) { identity_ = std::move(identity); }
    // What the files' paths may name (regular files by default).
    void set_open_kind(px_open_worker_t::kind_t kind) { open_kind_ = kind; }

    // Accepts a new file (see the file comment). A file that is not open
    // yet is opened first, as the queue's identity, on the open worker.
    void enqueue(file_ptr const& file)
    {
        auto& index = files_.template get<by_path_id>();
        if (!index.insert(file).second) {
            owner_->on_enqueue_failed(file);
            return;
        }
        if (!file->fd.valid()) {
            open(file);
            return;
        }
        admit(file);
    }

    // Files of this queue now at the open worker.
    std::size_t opening_count() const { return opening_; }

private:
    void open(file_ptr const& file)
    {
        ++opening_;
        std::weak_ptr<px_scan_queue_t> weak = this->shared_from_this();
        std::weak_ptr<T> weak_file = file;
        registry_.open_worker->open_file(identity_, file->path,
            [weak, weak_file](px_open_worker_t::result_t& result) {
                auto queue = weak.lock();
                auto opened = weak_file.lock();
                if (!queue)
                    return;
                --queue->opening_;
                if (opened)
                    queue->on_opened(opened, result);
            },
            open_kind_);
    }

    void on_opened(file_ptr const& file, px_open_worker_t::result_t& result)
    {
        if (!is_entry(file))
            return;
        auto self = this->shared_from_this();
        if (result.ec) {
            owner_->on_open_error(file, result.ec, result.what);
            if (is_entry(file))
                remove(file);
            return;
        }
        bool const changed = file->set_opened(std::move(result.fd), result.st);
        if (owner_->on_file_opened(file, changed)) {
            if (is_entry(file))
                remove(file);
            return;
        }
        if (is_entry(file))
            admit(file);
    }

    // An open file enters the digest and cloud stages, or is ready at once.
    void admit(file_ptr const& file)
    {
        if (!cloud_usable()) {
            ready_.push_back(file);
            return;
        }
        px_cache_t::sha1_result_t const cached = registry_.cache->find_sha1(file->dev, file->ino, file->ctime);
        if (cached.result == 0) {
            px_hash_set_t hashes;
            hashes.sha1 = cached.sha1;
            ask_cloud(file, hashes);
            return;
        }
        file->hash_time = static_cast<std::int64_t>(std::time(nullptr));
        hash_waiting_.push_back(file);
        schedule_hashing();
    }

public:

    // The database's file of that key, or none.
    file_ptr find_file(std::string const& path, std::uint32_t key_number) const
    {
        auto const& index = files_.template get<by_path_id>();
        auto const it = index.find(key_of(path, key_number));
        return it == index.end() ? file_ptr() : *it;
    }

    // Makes the file ready again while its key is still in the database.
    void requeue(file_ptr const& file)
    {
        if (find_file(file->path, file->key_number()))
            ready_.push_back(file);
    }

    // The oldest ready file still in the database; none when there is none.
    // A file that left the database is skipped even while someone else
    // still holds it.
    file_ptr pop_ready()
    {
        while (!ready_.empty()) {
            file_ptr file = ready_.front().lock();
            ready_.pop_front();
            if (file && is_entry(file))
                return file;
        }
        return file_ptr();
    }

    // Erases the file's entry; false when the file is not in the database
    // (settled meanwhile, even when a newer file of its key is there now:
    // that one stays).
    bool remove(file_ptr const& file)
    {
        auto& index = files_.template get<by_path_id>();
        auto const it = index.find(key_of(file->path, file->key_number()));
        if (it == index.end() || *it != file)
            return false;
        index.erase(it);
        return true;
    }

    std::size_t size() const { return files_.size(); }
    bool empty() const { return files_.empty(); }

    // Erases every entry and forgets the waiting and ready files.
    void clear()
    {
        files_.clear();
        hash_waiting_.clear();
        ready_.clear();
    }

    // Files of this queue now at the digest worker.
    std::size_t hashing_count() const { return hash_queue_.size(); }

    // Every file of the database, in no particular order.
    std::vector<file_ptr> files() const
    {
        auto const& index = files_.template get<by_path_id>();
        return std::vector<file_ptr>(index.begin(), index.end());
    }

    // Entries waiting for the digest worker and on the ready list, each as
    // (entries, entries whose file still lives).
    std::pair<std::size_t, std::size_t> waiting_counts() const { return counts(hash_waiting_); }
    std::pair<std::size_t, std::size_t> ready_counts() const { return counts(ready_); }

    // Most files kept at the digest worker at once; the owner sets it right
    // after create.
    std::size_t hash_limit = 128;

    // px_hash_queue_t::delegate_t
    void on_hashes_computed(std::shared_ptr<px_file_t const> const& done, px_hash_set_t const& hashes) override
    {
        auto self = this->shared_from_this();
        file_ptr const file = std::const_pointer_cast<T>(std::dynamic_pointer_cast<T const>(done));
        if (file) {
            ask_cloud(file, hashes);
            if (!hashes.sha1.empty())
                registry_.cache->store_sha1(file->dev, file->ino, file->ctime, file->hash_time, hashes.sha1);
        }
        schedule_hashing();
    }

    void on_hash_error(std::shared_ptr<px_file_t const> const& done, std::exception_ptr const& error) override
    {
        auto self = this->shared_from_this();
        file_ptr const file = std::const_pointer_cast<T>(std::dynamic_pointer_cast<T const>(done));
        if (file && is_entry(file)) {
            owner_->on_sha1_error(file, error);
            remove(file);
        }
        schedule_hashing();
    }

private:
    px_scan_queue_t(px_inventory_t& inventory, delegate* owner)
        : registry_(inventory)
        , owner_(owner)
        , hash_queue_(inventory, this)
    {
        px_cloud_lookup_t& mesh = registry_.mesh_lookup();
        px_cloud_lookup_t& cloud = registry_.cloud_lookup();
        trelk_clean_ = mesh.clean_signal.connect([this](std::string const& sha1) { settle(sha1, 1); });
        cloud_clean_ = cloud.clean_signal.connect([this](std::string const& sha1) { settle(sha1, 1); });
        cloud_unknown_ = cloud.unknown_signal.connect([this](std::string const& sha1) { inform(sha1, 2); });
        cloud_virus_ = cloud.virus_signal.connect(
            [this](std::string const& sha1, qm::Virus const& virus) { settle(sha1, 3, &virus); });
        cloud_error_ = cloud.error_signal.connect([this](std::string const& sha1) { inform(sha1, 4); });
    }

    // A database key that refers to the path rather than copying it.
    static boost::tuple<std::string const&, std::uint32_t> key_of(std::string const& path, std::uint32_t number)
    {
        return boost::tuple<std::string const&, std::uint32_t>(path, number);
    }

    static std::pair<std::size_t, std::size_t> counts(std::deque<std::weak_ptr<T>> const& list)
    {
        std::size_t live = 0;
        for (auto const& entry : list)
            if (!entry.expired())
                ++live;
        return std::make_pair(list.size(), live);
    }

    bool cloud_usable() const
    {
        return registry_.mesh_lookup().lookup_available() || registry_.cloud_lookup().lookup_available();
    }

    // Whether `file` itself (not another file of the same key) is in the database.
    bool is_entry(file_ptr const& file) const { return find_file(file->path, file->key_number()) == file; }

    void schedule_hashing()
    {
        if (hashing_posted_)
            return;
        hashing_posted_ = true;
        std::weak_ptr<px_scan_queue_t> weak = this->shared_from_this();
        boost::asio::post(registry_.io, [weak] {
            if (auto queue = weak.lock())
                queue->feed_hash_queue();
        });
    }

    void feed_hash_queue()
    {
        hashing_posted_ = false;
        while (!hash_waiting_.empty() && hash_queue_.size() < hash_limit) {
            file_ptr file = hash_waiting_.front().lock();
            hash_waiting_.pop_front();
            // Digest work is shared per uid: the queue's files count for the
            // user they are opened as.
            if (file)
                hash_queue_.enqueue(file, identity_ ? identity_->uid() : 0);
        }
    }

    void ask_cloud(file_ptr const& file, px_hash_set_t const& hashes)
    {
        // A digest answers the file it was made for; a later file of the same
        // key waits for its own.
        auto& index = files_.template get<by_path_id>();
        auto const it = index.find(key_of(file->path, file->key_number()));
        if (it == index.end() || *it != file)
            return;
        index.modify(it, [&](file_ptr& f) { f->hashes = hashes; });
        // Only a question asked is waited for: the cloud may have gone
        // since the file came in. A file too large or too slow for digests
        // has none, and goes to the engine alone.
        bool const known = !file->hashes.sha1.empty();
        bool const ask_trelk = known && registry_.mesh_lookup().lookup_available();
        bool const ask_aurven = known && registry_.cloud_lookup().lookup_available();
        if (ask_trelk || ask_aurven)
            file->cloud_time = std::chrono::steady_clock::now();
        if (ask_trelk)
            registry_.mesh_lookup().lookup(file->hashes.sha1, file->path, static_cast<std::uint32_t>(file->size));
        if (ask_aurven)
            registry_.cloud_lookup().lookup(file->hashes.sha1, file->path, static_cast<std::uint32_t>(file->size));
        ready_.push_back(file);
        owner_->on_sha1_computed(file);
    }

    // The files of one SHA-1, taken before any owner call; mostly one, kept
    // without an allocation.
    using sha1_files_t = boost::container::small_vector<file_ptr, 4>;
    sha1_files_t files_of(std::string const& sha1) const
    {
        auto const range = files_.template get<by_sha1>().equal_range(sha1);
        return sha1_files_t(range.first, range.second);
    }

    // Clean (1) or virus (3): every file of the SHA-1 is told, then erased.
    void settle(std::string const& sha1, std::int32_t state, qm::Virus const* virus = nullptr)
    {
        if (sha1.empty())
            return;
        auto self = this->shared_from_this();
        sha1_files_t const files = files_of(sha1);
        for (file_ptr const& file : files) {
            file->cloud_state = state;
            if (virus)
                owner_->on_cloud_virus(file, *virus);
            else
                owner_->on_cloud_clean(file);
        }
        for (file_ptr const& file : files)
            if (is_entry(file))
                remove(file);
    }

    // Unknown (2) or error (4): every file of the SHA-1 still in the database
    // is told; the owner may erase files meanwhile.
    void inform(std::string const& sha1, std::int32_t state)
    {
        if (sha1.empty())
            return;
        auto self = this->shared_from_this();
        for (file_ptr const& file : files_of(sha1)) {
            if (!is_entry(file))
                continue;
            file->cloud_state = state;
            if (state == 2)
                owner_->on_cloud_unknown(file);
            else
                owner_->on_cloud_error(file);
        }
    }

    px_inventory_t& registry_;
    delegate* owner_;
    nb_fs_identity_ptr identity_;
    px_open_worker_t::kind_t open_kind_ = px_open_worker_t::kind_t::regular_file;
    std::size_t opening_ = 0;
    database_t files_;
    std::deque<std::weak_ptr<T>> hash_waiting_;
    px_hash_queue_t hash_queue_;
    std::deque<std::weak_ptr<T>> ready_;
    bool hashing_posted_ = false;
    boost::signals2::scoped_connection trelk_clean_;
    boost::signals2::scoped_connection cloud_clean_;
    boost::signals2::scoped_connection cloud_unknown_;
    boost::signals2::scoped_connection cloud_virus_;
    boost::signals2::scoped_connection cloud_error_;
};

// Engine threat reports held until a deadline, one timer for all.
class px_timed_queue_t
{
public:
    using entry_t = std::pair<unsigned int, qm::ScanReport>;
    using released_signal_t = boost::signals2::signal_type<void(entry_t const&),
        boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;
    using entries_t = std::multimap<std::chrono::steady_clock::time_point, entry_t>;

    explicit px_timed_queue_t(boost::asio::io_context& io);
    // Held reports are dropped without being released.
    ~px_timed_queue_t();

    px_timed_queue_t(px_timed_queue_t const&) = delete;
    px_timed_queue_t& operator=(px_timed_queue_t const&) = delete;

    // Holds the report until `deadline` (released at once when it is due).
    void push(std::chrono::steady_clock::time_point deadline, unsigned int serial, qm::ScanReport const& report);
    // Releases every entry of that serial now, earliest first.
    void release(unsigned int serial);
    // Releases the entries that are due, earliest first, and re-arms the timer.
    void reschedule();
    // Takes every entry out without releasing it, earliest first.
    entries_t take_all();

    entries_t const& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

private:
    void on_timer(boost::system::error_code const& ec);

    entries_t entries_;
    boost::asio::steady_timer timer_;

public:
    // Slots must not push onto or release from this queue.
    released_signal_t released;
};
