#include "threats/px_threats_engine_delegate.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/thread/future.hpp>

#include "core/px_config.h"
#include "core/px_inventory.h"
#include "core/px_morvad_tie.h"
#include "core/px_stat_collector.h"
#include "core/px_var_lib_lock.h"
#include "core/px_wait_limit.h"
#include "framework/nb_error.h"
#include "framework/nb_fs_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "scan/px_file.h"
#include "scan/px_hash.h"
#include "scan/px_report.h"
#include "threats/px_database_opener.h"
#include "threats/px_eliminator.h"
#include "threats/px_healer.h"
#include "threats/px_own_files.h"
#include "threats/px_sqlite_connector.h"
#include "threats/px_threat_authorizer.h"
#include "threats/px_threat_file_ops.h"
#include "threats/px_threats_data_base_sqlite.h"

namespace {

// A callback that first logs, at Debug, how long ago it was made.
template <class Callback>
class chronometer_t
{
public:
    chronometer_t(Callback callback, char const* name)
        : callback_(std::move(callback)), start_(std::chrono::system_clock::now()), name_(name)
    {
    }

    template <class... Args>
    void operator()(Args&&... args) const
    {
        if (nb_log_threshold <= NB_LOG_DEBUG) {
            auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now() - start_);
            nb_log(NB_LOG_DEBUG, std::string(name_) + ": elapsed " + std::to_string(ns.count() / 1000000) + " mS");
        }
        callback_(std::forward<Args>(args)...);
    }

private:
    Callback callback_;
    std::chrono::system_clock::time_point start_;
    char const* name_;
};

template <class Callback>
Callback timed(Callback callback, char const* name)
{
    return chronometer_t<Callback>(std::move(callback), name);
}

// Calls `callback` with the value, or with the values of a tuple.
template <class Callback, class Value>
void call_with(Callback const& callback, Value const& value)
{
    callback(value);
}

template <class Callback, class... Values>
void call_with(Callback const& callback, std::tuple<Values...> const& values)
{
    std::apply(callback, values);
}

boost::system::error_code missing_helper()
{
    return boost::system::errc::make_error_code(boost::system::errc::function_not_supported);
}

// What a cure without a healer gives: the report of a cure not tried.
qm::ScanReport untried_cure(std::string const& path, bool boot)
{
    qm::ScanReport report;
    report.set_object(path);
    if (boot)
        report.set_boot(true);
    report.set_error(qm::KP_UNEXPECTED_ERROR);
    return report;
}

// Juvane may not have a known virus, or a modification of one, ignored in a
// plain file. A report without any virus has no type to judge.
bool origin_refuses(qm::ScanReport const& report, qm::Application origin)
{
    if (origin != qm::APP_JUVANE || px_report_in_archive(report) || px_report_in_mail(report))
        return false;
    auto const worst = px_worst_virus(report);
    return worst && (worst->type() == qm::KP_KNOWN_VIRUS || worst->type() == qm::KP_VIRUS_MODIFICATION);
}

}  // namespace

class px_threats_engine_delegate_t::impl_t : public px_hash_queue_t::delegate_t
{
public:
    impl_t(px_inventory_t& registry, helpers_t helpers)
        : registry_(registry), helpers_(std::move(helpers)), authorizer_(registry.io),
          opener_(registry, px_config_t::threats_db_name), connector_(registry.io)
    {
    }

    void async_get_database(database_callback_t callback);
    boost::system::error_code database_refusal() const { return opener_.refusal(); }
    void async_compute_hashes(threat_ptr_t const& threat, std::uint32_t uid, hashes_callback_t callback);

    // Calls the slot with `args` and the timed callback; for an empty slot
    // the callback gets `missing()` on a later turn of the event loop.
    template <class Slot, class Callback, class Missing, class... Args>
    void forward(Slot const& slot, Callback callback, char const* name, Missing missing, Args&&... args)
    {
        Callback wrapped = timed(std::move(callback), name);
        if (slot)
            slot(std::forward<Args>(args)..., std::move(wrapped));
        else
            boost::asio::post(registry_.io, [wrapped, missing] { call_with(wrapped, missing()); });
    }

    px_inventory_t& registry() { return registry_; }
    helpers_t const& helpers() const { return helpers_; }
    px_threat_authorizer_t& authorizer() { return authorizer_; }

private:
    struct pending_digest_t
    {
        hashes_callback_t callback;
        std::shared_ptr<px_file_t const> file;
        // Answers without digests once the wait limit has passed.
        std::shared_ptr<boost::asio::steady_timer> timer;
    };

    void on_hashes_computed(std::shared_ptr<px_file_t const> const& file, px_hash_set_t const& hashes) override;
    void on_hash_error(std::shared_ptr<px_file_t const> const& file, std::exception_ptr const& error) override;
    void answer_digest(px_file_t const* file, boost::system::error_code const& ec, px_hash_set_t const& hashes);

    // Destroyed in the reverse order: the connector first (its worker is
    // interrupted and joined, queued opens dropped), then the digest queue
    // (no more results), the pending digests (their callbacks dropped
    // uncalled), the opener and the authorizer (queued checks
    // dropped, no answer afterwards).
    px_inventory_t& registry_;
    helpers_t helpers_;
    // The ignore checks' worker, shared by every request.
    px_threat_authorizer_t authorizer_;
    // Places the database in the configured var_lib_dir.
    px_database_opener_t opener_;
    // Keeps the files whose digests are pending: the digest queue holds
    // them only weakly, in request order per inode.
    std::map<px_file_t const*, pending_digest_t> pending_digests_;
    // Made at the first digest request.
    std::unique_ptr<px_hash_queue_t> digests_;
    px_sqlite_connector_t connector_;
};

void px_threats_engine_delegate_t::impl_t::async_get_database(database_callback_t callback)
{
    chronometer_t<database_callback_t> wrapped(std::move(callback), "async_get_database");
    NB_LOG(NB_LOG_DEBUG, "async_get_database");
    opener_.open(connector_, [wrapped](px_database_place_t const& place, px_task_queue_t& queue) {
        auto const database = px_make_database<px_threats_data_base_sqlite_t, px_threats_data_base_t>(
            place, nb_log_threshold <= NB_LOG_DEBUG);
        queue.post([&] { wrapped(place.shown, database); });
    }, [wrapped] { wrapped(std::string(), std::shared_ptr<px_threats_data_base_t>()); });
}

void px_threats_engine_delegate_t::impl_t::async_compute_hashes(threat_ptr_t const& threat, std::uint32_t uid,
                                                                hashes_callback_t callback)
{
    if (!digests_)
        digests_ = std::make_unique<px_hash_queue_t>(*registry_.hash_worker, this);
    auto file = std::make_shared<px_file_t const>(threat->report.object(), threat->stat);
    auto timer = std::make_shared<boost::asio::steady_timer>(registry_.io);
    pending_digests_.emplace(file.get(),
                             pending_digest_t{timed(std::move(callback), "async_compute_hashes"), file, timer});
    try {
        // A record's digests are bounded in size as well as in time.
        digests_->enqueue(file, uid, px_hash_worker_t::max_digest_size);
    } catch (...) {
        pending_digests_.erase(file.get());
        throw;
    }
    // The operation waits for the digests no longer than the wait limit and
    // goes on without them: its file is dropped, and with it the job when it
    // has not started yet.
    timer->expires_after(px_wait_limit());
    px_file_t const* const key = file.get();
    timer->async_wait([this, key](boost::system::error_code const& ec) {
        if (ec)
            return;
        auto const i = pending_digests_.find(key);
        if (i != pending_digests_.end())
            NB_LOG(NB_LOG_DEBUG, "No digests of " + nb_log_quoted(i->second.file->path) + " within "
                                     + std::to_string(px_wait_limit().count()) + " ms; going on without");
        answer_digest(key, boost::system::error_code(), px_hash_set_t());
    });
}

void px_threats_engine_delegate_t::impl_t::on_hashes_computed(std::shared_ptr<px_file_t const> const& file,
                                                              px_hash_set_t const& hashes)
{
    answer_digest(file.get(), boost::system::error_code(), hashes);
}

void px_threats_engine_delegate_t::impl_t::on_hash_error(std::shared_ptr<px_file_t const> const& file,
                                                         std::exception_ptr const& error)
{
    boost::system::error_code const ec = nb_exception_ptr_to_error_code(error);
    if (ec.failed() && ec != boost::system::errc::no_such_file_or_directory)
        NB_LOG(NB_LOG_WARNING,
               "Cannot compute hash: " + nb_exception_ptr_text(error) + ": " + nb_log_quoted(file->path));
    answer_digest(file.get(), ec, px_hash_set_t());
}

void px_threats_engine_delegate_t::impl_t::answer_digest(px_file_t const* file, boost::system::error_code const& ec,
                                                         px_hash_set_t const& hashes)
{
    auto const i = pending_digests_.find(file);
    if (i == pending_digests_.end())
        return;
    pending_digest_t pending = std::move(i->second);
    pending_digests_.erase(i);
    pending.timer->cancel();
    pending.callback(ec, hashes);
}

// ---------------------------------------------------------------------------

px_threats_engine_delegate_t::px_threats_engine_delegate_t(px_inventory_t& inventory)
    : px_threats_engine_delegate_t(inventory, registry_helpers(inventory))
{
}

px_threats_engine_delegate_t::px_threats_engine_delegate_t(px_inventory_t& inventory, helpers_t helpers)
    : impl_(std::make_unique<impl_t>(inventory, std::move(helpers)))
{
}

px_threats_engine_delegate_t::~px_threats_engine_delegate_t() = default;

px_threats_engine_delegate_t::helpers_t px_threats_engine_delegate_t::registry_helpers(px_inventory_t& inventory)
{
    helpers_t helpers;
    helpers.cure = [&inventory](std::string const& path, std::uint64_t dev, std::uint64_t ino, std::uint32_t uid,
                                std::uint32_t lane, place_ptr_t const& place, cure_callback_t callback) {
        inventory.healer->cure(path, dev, ino, uid, lane, place,
                               [callback = std::move(callback)](px_cure_result_t const& result) {
                                   callback(result.error, result.report);
                               });
    };
    helpers.cure_boot = [&inventory](std::string const& path, bool shell_trace, report_callback_t callback) {
        inventory.healer->cure_boot(path, shell_trace, std::move(callback));
    };
    helpers.eliminate = [&inventory](px_elimination_target_t const& target, error_callback_t callback) {
        inventory.eliminator->async_eliminate(target, std::move(callback));
    };
    helpers.quarantine = [&inventory](threat_ptr_t const& threat, std::uint32_t uid, error_callback_t callback) {
        inventory.threat_file_ops().async_quarantine(threat, uid, std::move(callback));
    };
    helpers.delete_ = [&inventory](std::uint32_t uid, threat_ptr_t const& threat, error_callback_t callback) {
        inventory.threat_file_ops().async_delete(threat, uid, std::move(callback));
    };
    return helpers;
}

void px_threats_engine_delegate_t::stop() { impl_.reset(); }

void px_threats_engine_delegate_t::async_get_database(database_callback_t callback)
{
    impl_->async_get_database(std::move(callback));
}

boost::system::error_code px_threats_engine_delegate_t::database_refusal()
{
    return impl_ ? impl_->database_refusal() : boost::system::error_code();
}

void px_threats_engine_delegate_t::async_compute_hashes(threat_ptr_t const& threat, std::uint32_t uid,
                                                       hashes_callback_t callback)
{
    impl_->async_compute_hashes(threat, uid, std::move(callback));
}

void px_threats_engine_delegate_t::async_delete(threat_ptr_t const& threat, std::uint32_t uid,
                                                error_callback_t callback)
{
    impl_->forward(impl_->helpers().delete_, std::move(callback), "async_delete", missing_helper, uid, threat);
}

void px_threats_engine_delegate_t::async_cure(threat_ptr_t const& threat, std::uint32_t uid,
                                              place_ptr_t const& place, cure_callback_t callback)
{
    std::string const path = threat->current_path();
    // The healer's lane: the requester's; for root's cure (a flow's own
    // action or a token's included) that of root's cures of the file
    // owner's files: root's own lane holds root's own files only.
    std::uint32_t const lane = uid == 0 && threat->stat.has_uid() ? threat->stat.uid() : uid;
    impl_->forward(impl_->helpers().cure, std::move(callback), "async_cure",
                   [path] { return std::make_tuple(boost::system::error_code(), untried_cure(path, false)); }, path,
                   threat->stat.dev(), threat->stat.ino(), uid, lane, place);
}

void px_threats_engine_delegate_t::async_cure_boot(threat_ptr_t const& threat, bool shell_trace,
                                                   report_callback_t callback)
{
    std::string const path = threat->current_path();
    impl_->forward(impl_->helpers().cure_boot, std::move(callback), "async_cure_boot",
                   [path] { return untried_cure(path, true); }, path, shell_trace);
}

void px_threats_engine_delegate_t::async_quarantine(threat_ptr_t const& threat, std::uint32_t uid,
                                                    error_callback_t callback)
{
    impl_->forward(impl_->helpers().quarantine, std::move(callback), "async_quarantine", missing_helper, threat, uid);
}

// The threat's current path with the identity recorded for it: the
// eliminator kills only what uses that inode.
void px_threats_engine_delegate_t::async_eliminate(threat_ptr_t const& threat, std::uint32_t uid,
                                                   error_callback_t callback)
{
    px_elimination_target_t target;
    target.path = threat->current_path();
    target.dev = threat->stat.dev();
    target.ino = threat->stat.ino();
    target.uid = uid;
    impl_->forward(impl_->helpers().eliminate, std::move(callback), "async_eliminate", missing_helper, target);
}

void px_threats_engine_delegate_t::async_check_own(threat_ptr_t const& threat, error_callback_t callback)
{
    px_inventory_t& registry = impl_->registry();
    px_own_places_t places;
    // Where the databases are open, and where the configuration places them.
    places.database_dirs = {registry.var_lib.in_use(), registry.var_lib.held()};
    // The databases' files, and the lock that marks the directory's writer.
    places.stems = {px_config_t::threats_db_name, px_config_t::quarantine_db_name, px_var_lib_lock_t::file_name};
    std::string const path = threat->current_path();
    std::uint64_t const dev = threat->stat.dev();
    std::uint64_t const ino = threat->stat.ino();
    impl_->authorizer().async_check_as_daemon(
        [places = std::move(places), path, dev, ino] { return px_own_file_refusal(places, path, dev, ino); },
        std::move(callback));
}

// The file part first, as the requester on the authorizer's worker; the
// origin's rule applies only to a file that is still there, for root too
// (root may write any file, but a vanished one is looked for all the same).
void px_threats_engine_delegate_t::async_check_ignore(threat_ptr_t const& threat, std::uint32_t uid,
                                                      qm::Application origin, error_callback_t callback)
{
    using need_t = px_threat_authorizer_t::need_t;
    qm::ScanReport const& report = threat->report;
    bool const refused = origin_refuses(report, origin);
    impl_->authorizer().async_check(
        uid, report.object(), uid == 0 && refused ? need_t::present : need_t::write_file,
        [refused, callback = std::move(callback)](boost::system::error_code const& ec) {
            if (ec == boost::system::errc::no_such_file_or_directory || ec == boost::system::errc::not_a_directory)
                callback(boost::system::error_code());
            else if (ec.failed())
                callback(ec);
            else
                callback(refused ? qm::make_error_code(qm::EC_PERMISSION_DENIED) : boost::system::error_code());
        });
}

void px_threats_engine_delegate_t::async_check_token(std::string const& token, std::function<void(bool)> callback)
{
    impl_->registry().morvad_tie->async_check_token(
        token, [callback = std::move(callback)](boost::optional<qm::Application> const& owner) {
            callback(static_cast<bool>(owner));
        });
}

void px_threats_engine_delegate_t::get_owner(boost::filesystem::path const& path, qm::FileStat& stat,
                                             std::string& user)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        throw nb_fs_error("lstat", path, errno);
    stat.set_dev(st.st_dev);
    stat.set_ino(st.st_ino);
    stat.set_uid(st.st_uid);
    stat.set_ctime(st.st_ctim.tv_sec);

    std::vector<char> buffer(128);
    struct passwd entry;
    struct passwd* found = nullptr;
    int error;
    while ((error = ::getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE
           && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (error == 0 && found)
        user = found->pw_name;
    if (error != 0)
        NB_LOG(NB_LOG_WARNING, std::string("getpwuid_r: ") + std::strerror(error));
}

boost::signals2::connection px_threats_engine_delegate_t::connect_config(std::function<void()> slot)
{
    return impl_->registry().config_signal.connect([slot = std::move(slot)](px_config_t const&) { slot(); },
                                                   boost::signals2::at_back);
}

void px_threats_engine_delegate_t::count_threat_event(qm::Application origin, std::int32_t pid, std::int32_t event)
{
    impl_->registry().stat_collector->count_threat_event(origin, pid, event);
}
