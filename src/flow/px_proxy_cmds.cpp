#include "flow/px_proxy_cmds.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>

#include <boost/asio/post.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>

#include "core/px_request_bound.h"
#include "framework/nb_fs_identity.h"
#include "core/px_inventory.h"
#include "core/px_morvad_tie.h"
#include "core/px_stat_collector.h"
#include "flow/px_aurven.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "scan/px_quarantine_path.h"
#include "scan/px_cache.h"
#include "scan/px_inode_lock.h"
#include "scan/px_kp_connector.h"
#include "scan/px_report.h"
#include "scan/px_scan_queue.h"
#include "threats/px_threats_connection.h"

namespace {

// Engine requests of one open proxy outstanding at once.
constexpr std::size_t in_flight_limit = 32;

// Engine serials of requested files, from one process-wide counter.
std::uint32_t next_file_id()
{
    static std::uint32_t counter = 0;
    return counter++;
}

// Open proxies by number in log lines (main thread only).
std::uint64_t next_proxy_number()
{
    static std::uint64_t last = 0;
    return ++last;
}

// Paths in log lines, quoted, with control bytes escaped.
std::string quoted(std::string const& path)
{
    return nb_log_quoted(path);
}

boost::system::system_error refusal(qm::ErrorCode code)
{
    return boost::system::system_error(qm::make_error_code(code));
}

} // namespace

class px_proxy_cmds_t::impl_t : public std::enable_shared_from_this<px_proxy_cmds_t::impl_t>,
                                public px_kp_connector_t::delegate,
                                public px_scan_queue_t<px_proxy_file_t>::delegate
{
public:
    using file_ptr = std::shared_ptr<px_proxy_file_t>;

    impl_t(px_proxy_link_t& link, qm::Application origin, std::int32_t pid)
        : registry_(link.registry())
        , link_(&link)
        , origin_(origin)
        , pid_(pid)
        , number_(next_proxy_number())
        , identity_(link.uid() == 0 ? nullptr : std::make_shared<nb_fs_identity_t const>(link.uid()))
        , queue_(px_scan_queue_t<px_proxy_file_t>::create(registry_, this))
        , locks_(registry_, [this](file_ptr const& file) { on_unlocked(file); })
        , held_(registry_.io)
    {
        queue_->hash_limit = 4 * in_flight_limit;
        queue_->set_identity(identity_);
        // Whatever the path names goes to the engine, as a file does.
        queue_->set_open_kind(px_open_worker_t::kind_t::any);
    }

    ~impl_t() override
    {
        if (engine_) {
            engine_->set_delegate(nullptr);
            engine_->close();
        }
    }

    impl_t(impl_t const&) = delete;
    impl_t& operator=(impl_t const&) = delete;

    int state() const { return state_; }

    // Asks for the engine socket; PROXY_READY or PROXY_ALARM follows.
    void open()
    {
        held_connection_ = held_.released.connect(
            [this](px_timed_queue_t::entry_t const& entry) { handle_result(entry.first, entry.second, false); });
        std::shared_ptr<impl_t> self = shared_from_this();
        registry_.morvad_tie->async_get_kp(
            [self](boost::system::error_code const& ec, boost::filesystem::path const& path) {
                self->on_engine_socket(ec, path);
            });
    }

    void set_options(px::ProxyOptions const& options)
    {
        options_ = options;
        if (engine_)
            engine_->set_scan_options(options_);
    }

    void scan(std::uint32_t serial, std::string const& path)
    {
        std::shared_ptr<impl_t> self = shared_from_this();
        // One answer per serial: a serial still waiting for its answer is not
        // taken again; an answered one is free.
        if (pending_.count(serial) != 0) {
            warning("Cannot enqueue: " + quoted(path));
            return;
        }
        if (!boost::filesystem::path(path).has_root_directory()) {
            boost::system::error_code const ec = qm::make_error_code(qm::EC_NOT_ABSOLUTE_PATH);
            warning(ec.message() + ": " + quoted(path));
            send_error(serial, ec);
            return;
        }
        if (px_is_quarantine_path(path)) {
            debug("Quarantine detected " + quoted(path));
            send_error(serial, qm::make_error_code(qm::EC_QUARANTINED_FILE));
            return;
        }
        // Another user than root learns about a file only what that user's
        // own open of it tells: the queue opens it as the user before the
        // cache or the engine is consulted.
        struct stat st {};
        if (identity_) {
            accept(serial, path, st);
            return;
        }
        if (::lstat(path.c_str(), &st) != 0) {
            int const err = errno;
            warning("lstat: " + quoted(path) + ": " + std::strerror(err));
            send_error(serial, nb_errno_code(err));
            return;
        }
        px_cache_t::report_t cached = registry_.cache->report(static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_ctime), options_);
        if (cached.result == px_cache_t::hit) {
            debug("Cached result found " + quoted(path));
            cached.report->set_object(path);
            registry_.stat_collector->count_cache_hit(origin_, pid_);
            send_report(serial, *cached.report, static_cast<std::uint64_t>(st.st_dev),
                static_cast<std::uint64_t>(st.st_ino));
            return;
        }
        accept(serial, path, st);
    }

    // Queues the request for the engine, within the bound.
    void accept(std::uint32_t serial, std::string const& path, struct stat const& st)
    {
        // A client that sends requests faster than they are scanned is
        // refused the ones beyond the bound rather than making the proxy
        // hold them all.
        auto ticket = bound_.admit(path.size());
        if (!ticket) {
            debug("Too many requests waiting: " + quoted(path));
            send_error(serial, qm::make_error_code(qm::EC_LIMIT_REACHED));
            return;
        }
        file_ptr const file = std::make_shared<px_proxy_file_t>(serial, next_file_id(), path, st);
        pending_[serial] = waiting_t{ file, std::move(ticket) };
        queue_->enqueue(file);
        schedule_submit();
    }

    // No more messages reach the client; the engine link is closed.
    void stop()
    {
        link_ = nullptr;
        if (engine_)
            engine_->close();
        locks_.release_all();
        state_ = closed_state;
    }

    // CLOSE_PROXY_REQUEST: every request still waiting is answered, then
    // the proxy stops.
    void close()
    {
        std::shared_ptr<impl_t> self = shared_from_this();
        finish(qm::make_error_code(qm::EC_NOT_READY));
        stop();
    }

    // px_kp_connector_t::delegate
    void on_scan_report(std::uint32_t serial, qm::ScanReport const& report) override
    {
        handle_result(serial, report, true);
    }

    void on_scan_info(std::uint32_t, kp::ScanFileInfo const&) override {}

    void on_link_error(boost::system::error_code const& ec) override
    {
        std::shared_ptr<impl_t> self = shared_from_this();
        debug("Interrupted: " + ec.message());
        locks_.release_all();
        interrupt(ec);
    }

    void on_scan_given_up(std::uint32_t id) override
    {
        auto const found = scanning_.find(id);
        if (found == scanning_.end())
            return;
        std::shared_ptr<impl_t> self = shared_from_this();
        file_ptr const file = found->second;
        scanning_.erase(found);
        locks_.unlock(file->dev, file->ino, file);
        debug("Given up " + quoted(file->path));
        queue_->remove(file);
        settle_report(file, px_given_up_report(file->path));
        schedule_submit();
    }

    // px_scan_queue_t<px_proxy_file_t>::delegate
    void on_cloud_clean(file_ptr const& file) override
    {
        debug("Cloud clean: " + quoted(file->path));
        qm::ScanReport report;
        report.set_object(file->path);
        registry_.stat_collector->count_scan(origin_, pid_, px_scan_counts(report));
        settle_report(file, report);
        schedule_submit();
    }

    void on_cloud_virus(file_ptr const& file, qm::Virus const& virus) override
    {
        debug("Cloud virus: " + quoted(file->path));
        qm::ScanReport report;
        report.set_object(file->path);
        report.set_cloud(true);
        *report.add_virus() = virus;
        registry_.stat_collector->count_scan(origin_, pid_, px_scan_counts(report));
        settle_report(file, report);
        schedule_submit();
    }

    void on_cloud_unknown(file_ptr const& file) override { held_.release(file->id); }

    void on_cloud_error(file_ptr const& file) override { held_.release(file->id); }

    void on_enqueue_failed(file_ptr const& file) override
    {
        warning("Cannot enqueue: " + quoted(file->path));
        auto const it = pending_.find(file->serial);
        if (it != pending_.end() && it->second.file == file)
            pending_.erase(it);
    }

    void on_sha1_error(file_ptr const& file, std::exception_ptr const& error) override
    {
        debug("Cannot compute sha1: " + nb_exception_ptr_text(error) + ": " + quoted(file->path));
        settle_error(file, nb_exception_ptr_to_error_code(error));
    }

    void on_sha1_computed(file_ptr const& file) override
    {
        debug("sha1 computed: " + quoted(file->path));
        schedule_submit();
    }

    void on_open_error(file_ptr const& file, boost::system::error_code const& ec, char const* what) override
    {
        boost::system::error_code answer = ec;
        if (identity_ && (ec == boost::system::errc::permission_denied
                          || ec == boost::system::errc::operation_not_permitted))
            answer = qm::make_error_code(qm::EC_PERMISSION_DENIED);
        warning(std::string(what) + ": " + answer.message() + ": " + quoted(file->path));
        settle_error(file, answer);
        schedule_submit();
    }

    bool on_file_opened(file_ptr const& file, bool changed) override
    {
        schedule_submit();
        if (!identity_ && !changed)
            return false;
        px_cache_t::report_t cached = registry_.cache->report(file->dev, file->ino, file->ctime, options_);
        if (cached.result != px_cache_t::hit)
            return false;
        debug("Cached result found " + quoted(file->path));
        cached.report->set_object(file->path);
        registry_.stat_collector->count_cache_hit(origin_, pid_);
        settle_report(file, *cached.report);
        return true;
    }

private:
    // --- The engine ---------------------------------------------------------

    void on_engine_socket(boost::system::error_code const& ec, boost::filesystem::path const& path)
    {
        if (!link_)
            return;
        boost::system::error_code error;
        if (ec) {
            warning("Cannot get Kelpra: " + ec.message());
            error = qm::make_error_code(qm::EC_NO_KELPRA);
        } else {
            try {
                engine_ = px_kp_connector_t::create(registry_.io, path);
            } catch (boost::system::system_error const& e) {
                // A path too long for a local socket too ends this proxy,
                // never the daemon.
                warning(std::string("Cannot connect to Kelpra: ") + nb_exception_text(e));
                error = px_kp_connector_t::connect_error(e);
            }
        }
        if (error) {
            interrupt(error);
            return;
        }
        engine_->set_delegate(this);
        engine_->set_scan_options(options_);
        engine_->set_cure(false);
        ready();
        schedule_submit();
    }

    // The proxy cannot scan any more: every request still waiting is
    // answered, then PROXY_ALARM, and nothing more reaches the client.
    void interrupt(boost::system::error_code const& ec)
    {
        finish(ec);
        state_ = interrupted_state;
        alarm(ec);
        link_ = nullptr;
    }

    // Threat reports held for the cloud's answer stand: each is answered with
    // its report. Every other request still waiting is answered with the
    // error. What was still queued, at the engine or held is dropped, so the
    // proxy neither digests nor asks the cloud about it any more.
    void finish(boost::system::error_code const& ec)
    {
        for (auto const& held : held_.take_all())
            handle_result(held.second.first, held.second.second, false, false);
        std::map<std::uint32_t, waiting_t> waiting;
        waiting.swap(pending_);
        for (auto const& entry : waiting)
            send_error(entry.first, ec);
        queue_->clear();
        scanning_.clear();
    }

    void schedule_submit()
    {
        if (submit_posted_)
            return;
        submit_posted_ = true;
        std::shared_ptr<impl_t> self = shared_from_this();
        boost::asio::post(registry_.io, [self] { self->submit_ready(); });
    }

    void submit_ready()
    {
        submit_posted_ = false;
        // A request may lose the link: the proxy is interrupted then.
        while (state_ == open_state && engine_ && scanning_.size() < in_flight_limit) {
            file_ptr const file = queue_->pop_ready();
            if (!file)
                break;
            submit_scan(file);
        }
    }

    void submit_scan(file_ptr const& file)
    {
        px_cache_t::report_t cached = registry_.cache->report(file->dev, file->ino, file->ctime, options_);
        if (cached.result == px_cache_t::hit) {
            debug("Cached result found " + quoted(file->path));
            cached.report->set_object(file->path);
            registry_.stat_collector->count_cache_hit(origin_, pid_);
            queue_->remove(file);
            settle_report(file, *cached.report);
            return;
        }
        if (!locks_.lock(file->dev, file->ino, file)) {
            debug("Locked " + quoted(file->path));
            return;
        }
        debug("Submit scan " + quoted(file->path));
        // Scanning before the request goes: a failure of the link meanwhile
        // finds it there.
        file->scan_time = static_cast<std::int64_t>(std::time(nullptr));
        scanning_[file->id] = file;
        if (file->fd.valid())
            engine_->scan_held(file->id, file);
        else
            engine_->scan_file(file->id, file->path);
    }

    void on_unlocked(file_ptr const& file)
    {
        debug("Unlocked " + quoted(file->path));
        queue_->requeue(file);
        schedule_submit();
    }

    // An engine result, or a held threat report whose wait ended; a threat
    // report waits for the cloud's answer unless `may_hold` is false.
    void handle_result(std::uint32_t id, qm::ScanReport const& report, bool first, bool may_hold = true)
    {
        auto const found = scanning_.find(id);
        if (found == scanning_.end())
            return;
        file_ptr const file = found->second;
        if (first)
            locks_.unlock(file->dev, file->ino, file);
        bool const threat = px_report_has_virus(report);
        auto const deadline = file->cloud_time + px_cloud_wait_limit;
        if (may_hold && threat && file->cloud_state == 0 && std::chrono::steady_clock::now() < deadline) {
            debug("Threat detected: wait cloud answer for " + quoted(file->path));
            held_.push(deadline, id, report);
            return;
        }
        queue_->remove(file);
        if (file->cloud_state != 1) {
            debug("Scanned " + px_report_summary(report));
            registry_.stat_collector->count_scan(origin_, pid_, px_scan_counts(report));
            registry_.cache->store_report(file->dev, file->ino, file->ctime, file->scan_time, report);
            // After a cloud virus answer the serial is answered already.
            settle_report(file, report);
        } else if (!threat) {
            registry_.cache->store_report(file->dev, file->ino, file->ctime, file->scan_time, report);
        } else {
            px_log_dropped_threat(prefix(), *file, report);
        }
        if (threat && !file->hashes.sha1.empty() && !px_report_has_error(report)
            && registry_.aurven->is_available())
            registry_.aurven->notify_detect(origin_, *px_worst_virus(report), file->hashes.sha1, file->path,
                static_cast<std::uint32_t>(file->size), std::string());
        scanning_.erase(id);
        schedule_submit();
    }

    // --- Answers --------------------------------------------------------------

    // Answers a waiting request once; later answers for it are dropped.
    void settle_report(file_ptr const& file, qm::ScanReport const& report)
    {
        if (take_pending(file))
            send_report(file->serial, report, file->dev, file->ino);
    }

    void settle_error(file_ptr const& file, boost::system::error_code const& ec)
    {
        if (take_pending(file))
            send_error(file->serial, ec);
    }

    bool take_pending(file_ptr const& file)
    {
        auto const it = pending_.find(file->serial);
        if (it == pending_.end() || it->second.file != file)
            return false;
        pending_.erase(it);
        return true;
    }

    void send_report(std::uint32_t serial, qm::ScanReport const& report, std::uint64_t st_dev, std::uint64_t st_ino)
    {
        if (!link_)
            return;
        px::ServerMessage message;
        message.set_tag(px::ServerMessage::PROXY_SCAN_RESPONSE);
        message.set_serial(serial);
        *message.mutable_scan_report() = report;
        if (px_report_has_virus(report))
            message.set_threat_id(link_->threats().register_threat(report, st_dev, st_ino, boost::none));
        send(message, "--> PROXY_SCAN_RESPONSE");
    }

    void send_error(std::uint32_t serial, boost::system::error_code const& ec)
    {
        if (!link_)
            return;
        px::ServerMessage message;
        message.set_tag(px::ServerMessage::PROXY_SCAN_RESPONSE);
        message.set_serial(serial);
        nb_set_error_from_code(*message.mutable_error(), ec);
        send(message, "--> PROXY_SCAN_RESPONSE");
    }

    void ready()
    {
        if (!link_)
            return;
        px::ServerMessage message;
        message.set_tag(px::ServerMessage::PROXY_READY);
        send(message, "--> PROXY_READY");
    }

    void alarm(boost::system::error_code const& ec)
    {
        if (!link_)
            return;
        px::ServerMessage message;
        message.set_tag(px::ServerMessage::PROXY_ALARM);
        nb_set_error_from_code(*message.mutable_error(), ec);
        send(message, "--> PROXY_ALARM " + nb_error_text(message.error()));
    }

    // The link may be torn down by the send (a client that does not read).
    void send(px::ServerMessage const& message, std::string const& line)
    {
        std::string const text = link_->prefix() + " " + line;
        link_->send(message);
        if (nb_log_threshold <= NB_LOG_DEBUG && registry_.config.debug_client_ipc())
            nb_log(NB_LOG_DEBUG, text);
    }

    // --- Log lines --------------------------------------------------------------

    std::string prefix() const
    {
        std::ostringstream s;
        s << "ProxyScan 0x" << std::hex << number_ << ": ";
        return s.str();
    }

    void debug(std::string const& text) const
    {
        if (nb_log_threshold <= NB_LOG_DEBUG && registry_.config.debug_proxy_scan())
            nb_log(NB_LOG_DEBUG, prefix() + text);
    }

    void warning(std::string const& text) const
    {
        NB_LOG(NB_LOG_WARNING, prefix() + text);
    }

    px_inventory_t& registry_;
    px_proxy_link_t* link_;
    int state_ = open_state;
    qm::Application origin_;
    std::int32_t pid_;
    // Names the proxy in its log lines, never its address.
    std::uint64_t const number_;
    px::ProxyOptions options_;
    // Whom the files are opened as (none: the daemon, for root's link).
    nb_fs_identity_ptr const identity_;
    std::shared_ptr<px_scan_queue_t<px_proxy_file_t>> queue_;
    // A request accepted and not answered yet, and its place in the bound.
    struct waiting_t
    {
        file_ptr file;
        px_request_bound_t::ticket_ptr_t ticket;
    };
    // Requests accepted and not answered yet, by serial.
    std::map<std::uint32_t, waiting_t> pending_;
    px_request_bound_t bound_{ px_proxy_cmds_t::max_pending, px_proxy_cmds_t::max_pending_bytes };
    // Engine requests outstanding or held for the cloud, by engine serial.
    std::map<std::uint32_t, file_ptr> scanning_;
    px_lock_set_t<file_ptr> locks_;
    std::shared_ptr<px_kp_connector_t> engine_;
    bool submit_posted_ = false;
    px_timed_queue_t held_;
    boost::signals2::scoped_connection held_connection_;
};

// --- px_proxy_cmds_t -----------------------------------------------------------

px_proxy_cmds_t::px_proxy_cmds_t(px_proxy_link_t& link)
    : link_(link)
{
}

px_proxy_cmds_t::~px_proxy_cmds_t()
{
    if (impl_)
        impl_->stop();
}

void px_proxy_cmds_t::open(qm::Application origin, std::int32_t pid)
{
    if (impl_ && impl_->state() == open_state)
        throw refusal(qm::EC_ALREADY_IN_PROGRESS);
    auto next = std::make_shared<impl_t>(link_, origin, pid);
    next->open();
    impl_ = std::move(next);
}

bool px_proxy_cmds_t::set_options(px::ProxyOptions const& options)
{
    if (!impl_ || impl_->state() == closed_state)
        throw refusal(qm::EC_NOT_READY);
    if (impl_->state() == interrupted_state)
        return false;
    impl_->set_options(options);
    return true;
}

bool px_proxy_cmds_t::scan(std::uint32_t serial, std::string const& path)
{
    if (!impl_ || impl_->state() == closed_state)
        throw refusal(qm::EC_NOT_READY);
    if (impl_->state() == interrupted_state)
        return false;
    impl_->scan(serial, path);
    return true;
}

void px_proxy_cmds_t::close()
{
    if (!impl_)
        throw refusal(qm::EC_NOT_READY);
    impl_->close();
    impl_.reset();
}

void px_proxy_cmds_t::stop()
{
    if (impl_)
        impl_->stop();
}

int px_proxy_cmds_t::state() const
{
    return impl_ ? impl_->state() : -1;
}
