#include "quarantine/px_quarantine.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <string>
#include <utility>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include "core/px_task_queue.h"
#include "framework/nb_error.h"
#include "framework/nb_file_io.h"
#include "framework/nb_log.h"
#include "framework/px_linkless_open.h"
#include "framework/px_path_util.h"
#include "quarantine/px_file_move.h"
#include "quarantine/px_quarantine_entry.h"
#include "quarantine/px_quarantine_recovery.h"
#include "scan/px_held_file.h"
#include "scan/px_known_qdirs.h"
#include "threats/px_attribute_manager.h"
#include "threats/px_op_handler_registry.h"
#include "threats/px_threat.h"

namespace fs = boost::filesystem;

namespace {

boost::system::error_code const success = qm::make_error_code(qm::EC_OK);

// The answer of post() once the worker is abandoned: nothing more is
// reported.
bool abandoned(boost::system::error_code const& posted)
{
    return posted == qm::make_error_code(qm::EC_CANCELED);
}

// A user's path that passes through a link of any kind, ordinary or of
// /proc, is refused for that user (24) before anything is done; root's is
// taken as it stands.
bool refused_link(std::uint32_t uid, std::string const& path, boost::system::error_code& ec)
{
    if (uid == 0)
        return false;
    boost::system::error_code opened;
    px_fd_t const fd = px_open_linkless(AT_FDCWD, path, O_PATH, opened);
    if (fd.valid() || opened != boost::system::errc::too_many_symbolic_link_levels)
        return false;
    ec = px_user_path_error(opened);
    return true;
}

} // namespace

px_quarantine_t::px_quarantine_t(px_inventory_t& inventory)
    : px_quarantine_t(inventory.io, *inventory.attribute_manager, inventory.op_handlers)
{
    // Before the first configuration no client can ask for anything yet.
    first_config_ = inventory.config_signal.connect([this](px_config_t const&) {
        first_config_.disconnect();
        recover();
    });
    // Emitted before the registry destroys any member: the worker reads
    // none of them afterwards.
    stop_connection_ = inventory.connect_stop([this] { stop(); });
}

px_quarantine_t::px_quarantine_t(boost::asio::io_context& io, px_attribute_manager_t const& attributes,
                                 std::unique_ptr<px_op_handler_registry_t> const& handlers)
    : worker_(std::make_shared<worker_t>(io, attributes, handlers))
{
}

px_quarantine_t::worker_t::worker_t(boost::asio::io_context& io, px_attribute_manager_t const& attributes_,
                                    std::unique_ptr<px_op_handler_registry_t> const& handlers_)
    : queue(px_task_queue_t::create(io)), attributes(attributes_), handlers(handlers_)
{
}

px_quarantine_t::registered_t px_quarantine_t::worker_t::registered() const
{
    return handlers ? handlers->registered() : nullptr;
}

boost::system::error_code px_quarantine_t::worker_t::post_lookup(registered_t const& registered,
                                                                 std::function<void()> const& lookup)
{
    if (registered && registered->load() > 0)
        return queue->post(lookup);
    // Nobody registered, so no handler to find; only the stop that the
    // look-up would have met is still told.
    return queue->is_abandoned() ? qm::make_error_code(qm::EC_CANCELED) : success;
}

px_quarantine_t::~px_quarantine_t()
{
    stop();
}

void px_quarantine_t::stop()
{
    if (stopped_)
        return;
    stopped_ = true;
    worker_->queue->abandon();
}

void px_quarantine_t::recover()
{
    if (stopped_)
        return;
    // The pass stops between its steps once the quarantine stops: an
    // abandoned worker must not go on into the process's end.
    std::weak_ptr<px_task_queue_t> const queue = worker_->queue;
    // Walks wait for the pass to note the qdirs on disk until it is done,
    // or dropped unrun.
    auto const pass = std::make_shared<px_qdirs_pass_t>();
    worker_->queue->enqueue([queue, pass] {
        try {
            px_recover_quarantines([queue] {
                auto const q = queue.lock();
                return !q || q->is_abandoned();
            });
        } catch (std::exception const& e) {
            NB_LOG(NB_LOG_WARNING, std::string("Quarantine recovery: ") + nb_exception_text(e));
        }
    });
}

void px_quarantine_t::set_qdir_recorder(qdir_recorder_t recorder)
{
    worker_->has_recorder = static_cast<bool>(recorder);
    worker_->recorder = std::move(recorder);
}

void px_quarantine_t::set_after_move_hook(std::function<void(fs::path const&)> hook)
{
    worker_->after_move = std::move(hook);
}

void px_quarantine_t::async_quarantine(std::shared_ptr<px_threat_t> const& threat, std::uint32_t uid,
                                       completion_t completion)
{
    if (stopped_)
        return;
    auto const done = std::make_shared<completion_t>(std::move(completion));
    px_lifetime_t::guard_t const alive = alive_.guard();
    // The completion runs on the event loop, only while the mover lives.
    worker_->queue->enqueue([this, worker = worker_, registered = worker_->registered(), threat, uid, done, alive] {
        worker->do_quarantine(threat, uid, registered,
                              [this, done, alive](boost::system::error_code const& ec, entry_ptr_t const& entry) {
                                  // A client's handler may answer after the mover is gone.
                                  if (!alive)
                                      return;
                                  (*done)(ec);
                                  if (!ec && alive)
                                      new_entry(entry);
                              });
    });
}

void px_quarantine_t::async_delete(std::uint32_t uid, std::shared_ptr<px_threat_t> const& threat,
                                   completion_t completion)
{
    if (stopped_)
        return;
    worker_->queue->enqueue([worker = worker_, registered = worker_->registered(), uid, threat, completion] {
        worker->do_delete(uid, threat, registered, completion);
    });
}

void px_quarantine_t::async_delete(std::shared_ptr<px_threat_t> const& threat, std::uint32_t uid,
                                   completion_t completion)
{
    async_delete(uid, threat, std::move(completion));
}

void px_quarantine_t::worker_t::do_quarantine(std::shared_ptr<px_threat_t> const& threat, std::uint32_t uid,
                                              registered_t const& registered,
                                              entry_completion_t const& completion)
{
    boost::system::error_code ec;
    try {
        // A path that the move's own walk shows free of links (every
        // directory on the way opened without following one, the file
        // itself no link) is its canonical form already.
        std::string const& given = threat->current_path();
        if (refused_link(uid, given, ec)) {
            queue->hand_over([completion, ec] { completion(ec, nullptr); });
            return;
        }
        px_held_file_t held;
        struct stat st;
        px_fd_t file;
        bool walked = px_plain_path(given) && px_open_held_dir(given, nullptr, held, ec);
        // With no client registered, none takes the file over: it is opened
        // here at once, without following a link, and its fstat stands for
        // the name's lstat. Anything else (a link, a name that cannot be
        // opened) goes the way of a client's file.
        if (walked && !(registered && registered->load() > 0)) {
            file = px_open_held_name(held, ec);
            if (file.valid())
                st = held.st;
        }
        if (walked && !file.valid())
            walked = ::fstatat(held.dir, held.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode);
        ec.clear();
        fs::path const path = walked ? fs::path(given) : px_canonical(given);
        entry_ptr_t const entry = walked ? px_make_qentry(*threat, st) : px_make_qentry(*threat, path);
        // A client's handler takes the file over, on the event loop.
        bool handed = false;
        auto const looked = post_lookup(registered, [&] {
            auto const handler = handlers ? handlers->find_quarantine_handler(path.string()) : nullptr;
            if (!handler)
                return;
            entry->set_restore_path("");
            handler->async_quarantine(std::move(*entry), [completion](qm::Error const& error, qm::QEntry const& q) {
                auto const code = qm::make_error_code(error.code());
                completion(code, code ? nullptr : std::make_shared<qm::QEntry>(q));
            });
            handed = true;
        });
        if (abandoned(looked) || handed)
            return;
        if (looked)
            throw boost::system::system_error(looked);
        store_entry(path, uid, *entry, walked ? &held : nullptr, std::move(file));
        queue->hand_over([completion, entry] { completion(success, entry); });
        return;
    } catch (std::exception const& e) {
        NB_LOG(NB_LOG_WARNING, std::string("Quarantine: ") + nb_exception_text(e));
        ec = nb_exception_to_error_code(e);
    }
    queue->hand_over([completion, ec] { completion(ec, nullptr); });
}

void px_quarantine_t::worker_t::do_delete(std::uint32_t uid, std::shared_ptr<px_threat_t> const& threat,
                                          registered_t const& registered, completion_t const& completion)
{
    std::string const path = threat->current_path();
    std::uint64_t const dev = threat->stat.dev();
    std::uint64_t const ino = threat->stat.ino();
    boost::system::error_code ec;
    if (refused_link(uid, path, ec)) {
        queue->hand_over([completion, ec] { completion(ec); });
        return;
    }
    // The directory by a walk that follows no link where the path allows it
    // (its flags may then be lifted); else, for root alone, as the path
    // names it, whose flags are never touched.
    px_held_file_t held;
    bool const walked = px_open_held_dir(path, nullptr, held, ec);
    px_fd_t file;
    if (walked) {
        file = px_open_held_file(held, dev, ino, ec);
    } else if (uid != 0) {
        if (ec == boost::system::errc::too_many_symbolic_link_levels)
            ec = px_user_path_error(ec);
    } else {
        ec.clear();
        px_guarded_source_t src;
        if (px_open_guarded_source(path, dev, ino, src, ec)) {
            held.dir = std::move(src.dir);
            held.name = src.name;
            held.st = src.st;
            file = std::move(src.file);
        } else if (ec == boost::system::errc::too_many_symbolic_link_levels) {
            ec = qm::make_error_code(qm::EC_FILE_WAS_CHANGED);
        }
    }
    if (!ec && file.valid() && px_user_may_change(uid, file, held.st, held.dir, false, ec))
        px_quarantine_file_refusal(held.dir, file, held.st, ec);
    if (ec) {
        queue->hand_over([completion, ec] { completion(ec); });
        return;
    }
    // A client's handler takes the deletion over, on the event loop.
    bool handed = false;
    ec = post_lookup(registered, [&] {
        auto const handler = handlers ? handlers->find_delete_handler(path) : nullptr;
        if (!handler)
            return;
        handler->async_delete(path, dev, ino, [completion](qm::Error const& error) {
            completion(qm::make_error_code(error.code()));
        });
        handed = true;
    });
    if (abandoned(ec) || handed)
        return;
    if (ec) {
        queue->hand_over([completion, ec] { completion(ec); });
        return;
    }
    std::shared_ptr<px_attribute_manager_t::holder_t> file_flags, dir_flags;
    if (uid == 0) {
        file_flags = attributes.make_mutable(file, path);
        if (walked)
            dir_flags = attributes.make_mutable(held.dir, fs::path(path).parent_path().string());
    }
    if (px_check_held_file(held, dev, ino, ec)
        && nb_retry_eintr([&] { return ::unlinkat(held.dir, held.name.c_str(), 0); }) != 0)
        ec = nb_errno_code(errno);
    dir_flags.reset();
    file_flags.reset();
    queue->hand_over([completion, ec] { completion(ec ? ec : success); });
}
