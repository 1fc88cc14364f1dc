// A small owner of a px_scan_queue_t, built the way the daemon's scanners use
// the queue: files with a key number of their own, an engine connector with a
// cap on requests in flight, one engine scan per inode (files of a busy inode
// wait for its release), held threat reports while the cloud's answer is
// outstanding, and a record of how each file ended. Header-only, so that the
// benchmarks can use it too.
//
//     scan_queue_driver_t driver(*f.inventory, engine.socket_path(), 4);
//     driver.add("/tmp/x/a");
//     f.run_until([&] { return driver.outcomes.size() == 1; });
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/signals2/connection.hpp>

#include "core/px_inventory.h"
#include "core/px_lifetime.h"
#include "flow/px_aurven.h"
#include "framework/nb_error.h"
#include "scan/px_file.h"
#include "scan/px_inode_lock.h"
#include "scan/px_kp_connector.h"
#include "scan/px_report.h"
#include "scan/px_scan_queue.h"

// A pipeline file whose key number is its own id, as a scan task's files.
class test_file_t : public px_file_t
{
public:
    test_file_t(std::string const& path, struct stat const& st)
        : px_file_t(path, st)
        , id(++next_id())
    {
    }
    // A file of a chosen key number, as flows and open proxies key theirs
    // (by option set, by request serial), so that two files can share a key.
    test_file_t(std::string const& path, struct stat const& st, std::uint32_t key)
        : px_file_t(path, st)
        , id(key)
    {
    }
    std::uint32_t key_number() const { return id; }

    std::uint32_t const id;

private:
    static std::uint32_t& next_id()
    {
        static std::uint32_t counter = 0;
        return counter;
    }
};

class scan_queue_driver_t : public px_scan_queue_t<test_file_t>::delegate, public px_kp_connector_t::delegate
{
public:
    using file_ptr = std::shared_ptr<test_file_t>;
    using queue_t = px_scan_queue_t<test_file_t>;
    using key_t = std::pair<std::uint64_t, std::uint64_t>;

    struct outcome_t
    {
        std::string path;
        // cloud-clean, cloud-virus, clean, threat, dropped, enqueue-failed,
        // sha1-error, link-error
        std::string kind;
        std::string detail;  // virus name or error text
        std::chrono::steady_clock::time_point at;
        file_ptr file;
    };

    scan_queue_driver_t(px_inventory_t& registry, std::string const& engine_path, std::size_t cap)
        : queue(queue_t::create(registry, this))
        , timed(registry.io)
        , registry_(registry)
        , cap_(cap)
    {
        queue->hash_limit = 4 * cap;
        connector_ = px_kp_connector_t::create(registry.io, engine_path);
        connector_->set_delegate(this);
        released_ = timed.released.connect(
            [this](px_timed_queue_t::entry_t const& e) { handle_result(e.first, e.second, false); });
        unlocked_ = registry.inode_locks->released.connect(
            [this](unsigned long dev, unsigned long ino) { resume(key_t(dev, ino)); });
    }

    // Gives every inode it holds back.
    ~scan_queue_driver_t() override
    {
        connector_->close();
        for (auto const& key : held_)
            registry_.inode_locks->unlock(key.first, key.second);
    }

    scan_queue_driver_t(scan_queue_driver_t const&) = delete;
    scan_queue_driver_t& operator=(scan_queue_driver_t const&) = delete;

    // A new file record from lstat; throws when the path cannot be read.
    static file_ptr make_file(std::string const& path)
    {
        return std::make_shared<test_file_t>(path, stat_of(path));
    }
    static file_ptr make_file(std::string const& path, std::uint32_t key)
    {
        return std::make_shared<test_file_t>(path, stat_of(path), key);
    }
    static struct stat stat_of(std::string const& path)
    {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            throw std::runtime_error("lstat " + path);
        return st;
    }

    file_ptr add(std::string const& path) { return add(make_file(path)); }

    // Sizes that files of these paths take once open, in place of their own.
    std::map<std::string, std::uint64_t> sizes;

    file_ptr add(file_ptr const& file)
    {
        queue->enqueue(file);
        post_pump();
        return file;
    }

    std::size_t in_flight() const { return in_flight_.size(); }
    std::set<key_t> const& held() const { return held_; }

    std::shared_ptr<queue_t> queue;
    px_timed_queue_t timed;
    std::vector<outcome_t> outcomes;
    // Called for every outcome as it is recorded.
    std::function<void(outcome_t const&)> on_outcome;

    // px_scan_queue_t<test_file_t>::delegate
    void on_cloud_clean(file_ptr const& file) override
    {
        record(file, "cloud-clean");
        post_pump();
    }
    void on_cloud_virus(file_ptr const& file, qm::Virus const& virus) override
    {
        record(file, "cloud-virus", virus.name());
        post_pump();
    }
    void on_cloud_unknown(file_ptr const& file) override
    {
        timed.release(file->id);
        post_pump();
    }
    void on_cloud_error(file_ptr const& file) override
    {
        timed.release(file->id);
        post_pump();
    }
    void on_enqueue_failed(file_ptr const& file) override { record(file, "enqueue-failed"); }
    void on_sha1_error(file_ptr const& file, std::exception_ptr const& error) override
    {
        record(file, "sha1-error", nb_exception_ptr_text(error));
        post_pump();
    }
    void on_sha1_computed(file_ptr const&) override { post_pump(); }
    bool on_file_opened(file_ptr const& file, bool) override
    {
        auto const size = sizes.find(file->path);
        if (size != sizes.end())
            file->size = size->second;
        post_pump();
        return false;
    }
    void on_open_error(file_ptr const& file, boost::system::error_code const& ec, char const* what) override
    {
        record(file, "open-error", std::string(what) + ": " + ec.message());
        post_pump();
    }

    // px_kp_connector_t::delegate
    void on_scan_report(std::uint32_t serial, qm::ScanReport const& report) override
    {
        handle_result(serial, report, true);
    }
    void on_scan_info(std::uint32_t, kp::ScanFileInfo const&) override {}
    void on_link_error(boost::system::error_code const& ec) override
    {
        outcomes.push_back({{}, "link-error", ec.message(), std::chrono::steady_clock::now(), nullptr});
    }

private:
    void record(file_ptr const& file, std::string const& kind, std::string const& detail = {})
    {
        outcomes.push_back({file->path, kind, detail, std::chrono::steady_clock::now(), file});
        if (on_outcome)
            on_outcome(outcomes.back());
    }

    void post_pump()
    {
        if (pump_posted_)
            return;
        pump_posted_ = true;
        boost::asio::post(registry_.io, alive_.wrap([this] {
            pump_posted_ = false;
            pump();
        }));
    }

    void pump()
    {
        while (in_flight_.size() < cap_) {
            file_ptr const file = queue->pop_ready();
            if (!file)
                return;
            key_t const key(file->dev, file->ino);
            if (!registry_.inode_locks->lock(key.first, key.second)) {
                waiting_[key].push_back(file);
                continue;
            }
            held_.insert(key);
            in_flight_[file->id] = file;
            file->scan_time = static_cast<std::int64_t>(std::time(nullptr));
            if (file->fd.valid())
                connector_->scan_held(file->id, file, kp::MEDIUM);
            else
                connector_->scan_file(file->id, file->path, kp::MEDIUM);
        }
    }

    void resume(key_t const& key)
    {
        auto const found = waiting_.find(key);
        if (found == waiting_.end())
            return;
        std::deque<file_ptr> files;
        files.swap(found->second);
        waiting_.erase(found);
        for (auto const& file : files)
            queue->requeue(file);
        post_pump();
    }

    void unlock(key_t const& key)
    {
        if (held_.erase(key) != 0)
            registry_.inode_locks->unlock(key.first, key.second);
    }

    void handle_result(std::uint32_t serial, qm::ScanReport const& report, bool first)
    {
        auto const found = in_flight_.find(serial);
        if (found == in_flight_.end())
            return;
        file_ptr const file = found->second;
        if (first)
            unlock(key_t(file->dev, file->ino));
        bool const threat = px_report_has_virus(report);
        auto const deadline = file->cloud_time + px_cloud_wait_limit;
        if (threat && file->cloud_state == 0 && std::chrono::steady_clock::now() < deadline) {
            timed.push(deadline, serial, report);
            return;
        }
        in_flight_.erase(found);
        if (file->cloud_state == 1) {
            if (threat) {
                px_log_dropped_threat("Driver: ", *file, report);
                record(file, "dropped", px_worst_virus(report)->name());
            }
        } else if (threat) {
            record(file, "threat", px_worst_virus(report)->name());
            if (!file->hashes.sha1.empty() && registry_.aurven->is_available())
                registry_.aurven->notify_detect(qm::APP_PELLAX, *px_worst_virus(report), file->hashes.sha1,
                                                file->path, static_cast<std::uint32_t>(file->size), {});
        } else {
            record(file, "clean");
        }
        queue->remove(file);
        post_pump();
    }

    px_inventory_t& registry_;
    std::size_t cap_;
    std::shared_ptr<px_kp_connector_t> connector_;
    std::map<std::uint32_t, file_ptr> in_flight_;
    std::map<key_t, std::deque<file_ptr>> waiting_;
    std::set<key_t> held_;
    bool pump_posted_ = false;
    px_lifetime_t alive_;
    boost::signals2::scoped_connection released_;
    boost::signals2::scoped_connection unlocked_;
};
