#include "threats/px_database_opener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <boost/filesystem/path.hpp>
#include <boost/thread/future.hpp>

#include "core/px_config.h"
#include "core/px_inventory.h"
#include "core/px_var_lib_mark.h"
#include "error.pb.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "threats/px_db_refusal.h"

namespace fs = boost::filesystem;

namespace {

// The directory an opening goes through, filled on the event loop before
// the connector's worker is given the base path.
struct held_t
{
    std::shared_ptr<px_fd_t const> dir;
    fs::path shown_dir;
    std::shared_ptr<px_var_lib_mark_t> mark;
    // The daemon the last try waited for ("process 1234"), empty when it
    // waited for none. The connector's worker only.
    std::string waited;
    // Why the file could be marked only without a name, as said last. The
    // connector's worker only.
    std::string unnamed;
};

// Takes the lock of the directory before a database there is opened: one
// that another daemon took meanwhile ends this one (it never held the lock,
// so it has no database open there); one that cannot be taken yet is
// thrown as px_var_lib_unmarked_t, to be tried again with the file.
void hold_mark(held_t const& held)
{
    std::string what;
    switch (held.mark->ensure(what)) {
    case px_var_lib_lock_t::result_t::taken:
        return;
    case px_var_lib_lock_t::result_t::held_elsewhere:
        NB_LOG(NB_LOG_ERROR, "var_lib_dir " + nb_log_quoted(held.shown_dir) + " is in use by another daemon: " + what
                                 + "; only one daemon writes the databases there, so this one ends");
        throw qm::EC_BAD_CONFIG;
    default:
        throw px_var_lib_unmarked_t("no database: var_lib_dir " + held.shown_dir.string()
                                    + " is not marked as this daemon's: " + what);
    }
}

// Takes the writers' mark of the database file before anything opens it
// (px_var_lib_mark_t::hold_writers). One that another daemon holds is
// waited for, thrown as px_var_lib_unmarked_t to be tried again with the
// file: that daemon writes the file still (its lock file lost its name to
// this one's, or it reaches the file by another name), and this one opens
// it once that one has ended; `waited` keeps who it was. A mark that cannot
// be had is waited for the same way, with the reason. A file that cannot be
// opened here is left to the opening to refuse.
void hold_writers(held_t& held, px_database_place_t const& place, std::string& waited)
{
    px_fd_t fd(px_sqlite_open_or_make(place.file));
    struct stat st;
    if (!fd.valid() || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    pid_t holder = 0;
    std::string what;
    switch (held.mark->hold_writers(std::move(fd), holder, what)) {
    case px_var_lib_lock_t::result_t::taken:
        if (!what.empty() && what != held.unnamed)
            NB_LOG(NB_LOG_WARNING, "Database " + nb_log_quoted(place.shown) + ": " + what
                                       + "; it is written all the same, guarded as well by the lock file of "
                                         "var_lib_dir and by the writers' lock of the file while no reader holds "
                                         "its byte");
        held.unnamed = what;
        return;
    case px_var_lib_lock_t::result_t::held_elsewhere:
        waited = holder > 0 ? "process " + std::to_string(holder) : std::string("another process");
        throw px_var_lib_unmarked_t("no database: " + place.shown + " is written by another daemon still (" + waited
                                    + "): this one opens it once that one has ended");
    default:
        throw px_var_lib_unmarked_t("no database: " + place.shown + ": " + what);
    }
}

} // namespace

px_database_opener_t::px_database_opener_t(px_inventory_t& registry, std::string stem)
    : registry_(registry), stem_(std::move(stem)), tried_(std::make_shared<tried_t>())
{
}

boost::system::error_code px_database_opener_t::refusal() const
{
    if (auto const& refused = registry_.var_lib.refusal())
        return refused;
    return tried_->failure;
}

void px_database_opener_t::open(px_sqlite_connector_t& connector, open_t const& open, failed_t const& failed)
{
    if (!repeat_connection_.connected())
        repeat_connection_ = registry_.config_signal.connect(
            [c = &connector](px_config_t const&) { c->say_again(); }, boost::signals2::at_back);
    auto promise = std::make_shared<boost::promise<fs::path>>();
    auto held = std::make_shared<held_t>();
    connector.connect(promise->get_future().share(), [held, open, failed, tried = tried_](
                                                         fs::path const& file, fs::path const& replaced,
                                                         px_task_queue_t& queue) {
        px_database_place_t const place{file.string(), replaced.string(),
                                        (held->shown_dir / file.filename()).string(), held->dir, held->mark};
        try {
            hold_mark(*held);
            hold_writers(*held, place, held->waited);
            open(place, queue);
        } catch (std::exception const& e) {
            struct stat st;
            // An empty file is one SQLite made before it failed: no database yet.
            bool const there = ::stat(place.file.c_str(), &st) == 0 && st.st_size > 0;
            auto const failure = nb_not_ready_code(dynamic_cast<px_var_lib_unmarked_t const*>(&e)
                                                       ? std::string(e.what())
                                                       : px_db_refusal_text(place.shown, there, e));
            queue.post([&] {
                tried->failure = failure;
                if (failed)
                    failed();
            });
            throw;
        }
        if (!held->waited.empty())
            NB_LOG(NB_LOG_NOTICE, "Database " + nb_log_quoted(place.shown) + " opened: the other daemon that wrote it ("
                                      + held->waited + ") has ended, and this daemon writes var_lib_dir "
                                      + nb_log_quoted(held->shown_dir) + " now");
        held->waited.clear();
        queue.post([&] { tried->failure.clear(); });
    });
    // The base path names the directory by its descriptor, which stays the
    // same while the same directory passes its checks again: a later opening
    // of a broken file is told apart from the first one by that path.
    auto const give = [this, held, promise] {
        if (!registry_.config.has_config() || !registry_.var_lib.held())
            return false;
        held->dir = registry_.var_lib.take();
        held->shown_dir = registry_.var_lib.real_path();
        held->mark = registry_.var_lib.mark();
        promise->set_value(px_var_lib_dir_t::through_path(*held->dir, stem_));
        return true;
    };
    if (give())
        return;
    config_connection_ = registry_.config_signal.connect(
        [this, give](px_config_t const&) {
            if (give())
                config_connection_.disconnect();
        },
        boost::signals2::at_back);
}
