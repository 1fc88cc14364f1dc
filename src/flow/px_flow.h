// A file-event flow: one file monitor's stream of file events, each answered
// allow or deny. Events that cannot or need not be scanned are allowed at
// once; known files are answered from the verdict cache; the rest go through
// the flow's own scan queue (digests and the cloud when it is in use) to the
// flow's own engine link, at most 32 at a time, one engine scan per inode
// daemon-wide. Files that keep changing are rescanned at most once per
// rescan interval; their answer waits instead. Threats are handed to the
// client's threats side with the action the event's option set names.
//
// Every event gets exactly one answer (or none when it carries no ask id):
// the flow fails open, so a file it cannot scan is allowed, a file the engine
// does not answer in time is allowed, and when the engine link is lost every
// pending event is allowed before the alarm, once the verdicts already in
// (threat reports held for the cloud among them) are settled.
//
// Sources: px_flow.cpp (life, options and answers, logging),
// px_flow_intake.cpp (events in, the scan queue's stages) and
// px_flow_engine.cpp (requests to the engine, its answers, threats).
//
// Main thread only.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "application.pb.h"
#include "framework/nb_fs_identity.h"
#include "flow/px_flow_options.h"
#include "pellax_client_ipc.pb.h"
#include "scan/px_file.h"
#include "scan/px_kp_connector.h"
#include "scan/px_scan_queue.h"

class px_inventory_t;

// One file event turned into a pipeline file.
class px_flow_file_t : public px_file_t
{
public:
    // Takes the event's path, option set and ask id; the id comes from one
    // process-wide counter.
    px_flow_file_t(px::FlowPath& event, struct stat const& st);

    // Files of one flow are keyed by option set and path.
    std::uint32_t key_number() const { return option_set; }

    std::uint32_t const option_set;
    // The ask ids of the event and of later events merged into it.
    std::vector<std::uint32_t> ask_ids;
    // Engine request serial and key among the files with the engine.
    std::uint32_t const id;
    // Holds its inode's engine lock (from the request until the first result).
    bool locked = false;
    // The engine's result is in, waiting to be settled.
    bool result_in = false;
};

class px_flow_t : public std::enable_shared_from_this<px_flow_t>,
                  public px_kp_connector_t::delegate,
                  public px_scan_queue_t<px_flow_file_t>::delegate
{
public:
    using file_ptr = std::shared_ptr<px_flow_file_t>;
    using ask_ids_t = std::vector<std::uint32_t>;

    // The client link's side of a flow.
    class delegate_t
    {
    public:
        virtual void flow_ready() = 0;
        virtual void flow_alarm(boost::system::error_code const& error) = 0;
        // The requested close is complete; the link drops the flow here.
        virtual void flow_closed() = 0;
        virtual void flow_allow(ask_ids_t const& ids) = 0;
        virtual void flow_deny(ask_ids_t const& ids) = 0;
        // Hands a threat to the client's threats connection.
        virtual void flow_threat(qm::Application origin, int pid, qm::ThreatOp op, qm::ScanReport const& report,
                                 std::uint64_t st_dev, std::uint64_t st_ino, px_hash_set_t hashes) = 0;

    protected:
        ~delegate_t() = default;
    };

    enum state_t : int { open = 0, closing = 1, closed = 2 };

    // Most engine requests of one flow at a time.
    static constexpr std::size_t in_flight_limit = 32;
    // A monitor cannot make the flow hold unbounded memory: beyond this many
    // pending files, or this many ask ids merged into one pending file, an
    // event is allowed at once without a scan.
    static constexpr std::size_t pending_limit = 32768;
    static constexpr std::size_t merge_limit = 64;

    // Builds the flow and asks for the engine's socket.
    static std::shared_ptr<px_flow_t> create(px_inventory_t& registry, qm::Application origin, unsigned int uid,
                                             int pid, delegate_t& delegate);

    ~px_flow_t() override;

    px_flow_t(px_flow_t const&) = delete;
    px_flow_t& operator=(px_flow_t const&) = delete;

    // True until the flow is closed (open or closing).
    bool is_open() const { return state_ != closed; }
    state_t state() const { return state_; }
    std::string const& name() const { return name_; }

    void set_options(std::unique_ptr<px::FlowOptions> options);
    px::FlowOptions const& options_for(std::uint32_t number) const { return options_.options_for(number); }

    // One file event; takes the event's path over.
    void process_path(px::FlowPath& event);
    // Answers CLOSE_FLOW_RESPONSE (flow_closed) once nothing is pending.
    void close();
    // The client link goes away: nothing more is answered.
    void stop();
    // The threats side is done with the threat handed over for `path`.
    void on_threat_handled(std::string const& path);

    // The info dump (SIGUSR1).
    void dump_info();

    // Counts for tests and the dump.
    // Files taking one of the engine slots: with the engine, or with a
    // threat report held for the cloud's answer.
    std::size_t scanning_count() const { return scanning_.size() - results_.size(); }
    std::size_t pending_count() const { return queue_->size(); }
    std::size_t delayed_count() const { return delayed_.size(); }
    std::size_t lock_pending_count() const { return lock_pending_.size(); }
    std::size_t threats_in_hand() const { return in_hand_.size(); }

    // px_kp_connector_t::delegate
    void on_scan_report(std::uint32_t serial, qm::ScanReport const& report) override;
    void take_scan_report(std::uint32_t serial, qm::ScanReport& report) override;
    void on_open_error(file_ptr const& file, boost::system::error_code const& ec, char const* what) override;
    bool on_file_opened(file_ptr const& file, bool changed) override;
    void on_scan_info(std::uint32_t serial, kp::ScanFileInfo const& info) override;
    void on_link_error(boost::system::error_code const& ec) override;
    void on_scan_given_up(std::uint32_t serial) override;

    // px_scan_queue_t<px_flow_file_t>::delegate
    void on_cloud_clean(file_ptr const& file) override;
    void on_cloud_virus(file_ptr const& file, qm::Virus const& virus) override;
    void on_cloud_unknown(file_ptr const& file) override;
    void on_cloud_error(file_ptr const& file) override;
    void on_enqueue_failed(file_ptr const& file) override;
    void on_sha1_error(file_ptr const& file, std::exception_ptr const& error) override;
    void on_sha1_computed(file_ptr const& file) override;

private:
    using inode_t = std::pair<std::uint64_t, std::uint64_t>;
    using clock_t = std::chrono::steady_clock;

    struct in_hand_t
    {
        std::uint32_t option_set = 0;
        bool retry = false;
    };

    px_flow_t(px_inventory_t& registry, qm::Application origin, unsigned int uid, int pid, delegate_t& delegate);

    void start();
    void on_engine_socket(boost::system::error_code const& ec, boost::filesystem::path const& path);

    void intake(px::FlowPath& event);
    // Allows an event the flow has no room for.
    void overflow(px::FlowPath const& event);
    void schedule_submit();
    void submit_ready();
    // Sends ready files to the engine while fewer than the limit are out.
    void fill_slots();
    void submit_scan(file_ptr const& file);
    void process_delayed();
    void on_delay_timer(boost::system::error_code const& ec);
    void on_inode_released(std::uint64_t st_dev, std::uint64_t st_ino);
    // Settles the results taken in since the last call.
    void settle_results();
    // A threat report waits for the cloud's answer unless `may_hold` is false.
    void handle_result(std::uint32_t serial, qm::ScanReport const& report, bool may_hold = true);
    void handle_threat(std::uint32_t option_set, qm::ScanReport const& report, std::uint64_t st_dev,
                       std::uint64_t st_ino, px_hash_set_t const& hashes);
    void finish_close();
    // Closes the flow with an alarm, allowing every pending event first.
    void fail(boost::system::error_code const& error);
    void unlock(px_flow_file_t& file);
    // Drops the files with the engine, giving their inodes back.
    void forget_scanning();

    void allow(ask_ids_t const& ids);
    void deny(ask_ids_t const& ids);
    // Answers the file's ask ids and takes them from it: each is answered once.
    void allow(px_flow_file_t& file);
    void deny(px_flow_file_t& file);
    // Answers the file's events from a usable cached verdict; false when
    // there is none.
    bool answer_from_cache(px_flow_file_t& file);

    bool debug() const;
    void log(int level, std::string const& text) const;
    static std::string text_of(px_flow_file_t const& file);
    static std::string text_of(px::FlowPath const& event);

    px_inventory_t& registry_;
    qm::Application const origin_;
    int const pid_;
    unsigned int const uid_;
    // Whom the flow's files are opened as: a link of another user than
    // root learns verdicts only of the files that user may open.
    nb_fs_identity_ptr const identity_;
    delegate_t& delegate_;
    std::string const name_;
    state_t state_ = open;
    px_flow_options_t options_;
    std::shared_ptr<px_kp_connector_t> engine_;
    std::shared_ptr<px_scan_queue_t<px_flow_file_t>> queue_;
    // Files with the engine, and those whose result waits in results_.
    boost::unordered_flat_map<std::uint32_t, file_ptr> scanning_;
    std::vector<std::pair<std::uint32_t, qm::ScanReport>> results_;
    // Room for the next results, left by the last ones settled.
    std::vector<std::pair<std::uint32_t, qm::ScanReport>> settle_room_;
    bool settle_posted_ = false;
    std::multimap<clock_t::time_point, std::weak_ptr<px_flow_file_t>> delayed_;
    std::multimap<inode_t, std::weak_ptr<px_flow_file_t>> lock_pending_;
    std::map<std::string, in_hand_t> in_hand_;
    bool submit_posted_ = false;
    bool overflow_logged_ = false;
    boost::asio::steady_timer delay_timer_;
    px_timed_queue_t held_;
    boost::signals2::scoped_connection stop_connection_;
    boost::signals2::scoped_connection info_connection_;
    boost::signals2::scoped_connection release_connection_;
    boost::signals2::scoped_connection held_connection_;
};
