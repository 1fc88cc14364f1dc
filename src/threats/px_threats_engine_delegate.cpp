#include "threats/px_threats_engine_delegate.h"

#include <chrono>
#include <utility>

#include <boost/filesystem/path.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/thread/future.hpp>

#include "core/px_config.h"
#include "core/px_inventory.h"
#include "framework/nb_log.h"
#include "threats/px_database_opener.h"
#include "threats/px_sqlite_connector.h"
#include "threats/px_threats_data_base_sqlite.h"

namespace {

int const journal_mode_wal = 4;
int const synchronous_normal = 1;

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

}  // namespace

class px_threats_engine_delegate_t::impl_t
{
public:
    explicit impl_t(px_inventory_t& registry)
        : connector_(registry.io), opener_(registry, [](px_config_t const& c) { return c.threats_db_path(); })
    {
    }

    void async_get_database(database_callback_t callback);

private:
    // Destroyed first: its worker is interrupted and joined.
    px_sqlite_connector_t connector_;
    px_database_opener_t opener_;
};

void px_threats_engine_delegate_t::impl_t::async_get_database(database_callback_t callback)
{
    chronometer_t<database_callback_t> timed(std::move(callback), "async_get_database");
    if (nb_log_threshold <= NB_LOG_DEBUG)
        nb_log(NB_LOG_DEBUG, "async_get_database");
    opener_.open(connector_, [timed](boost::filesystem::path const& file, boost::filesystem::path const& replaced,
                                     px_task_queue_t& queue) {
        std::shared_ptr<px_threats_data_base_t> database = std::make_shared<px_threats_data_base_sqlite_t>(
            file.string(), journal_mode_wal, synchronous_normal, nb_log_threshold <= NB_LOG_DEBUG, replaced.string());
        queue.post([&] { timed(file.string(), database); });
    });
}

px_threats_engine_delegate_t::px_threats_engine_delegate_t(px_inventory_t& inventory)
    : impl_(std::make_unique<impl_t>(inventory))
{
}

px_threats_engine_delegate_t::~px_threats_engine_delegate_t() = default;

void px_threats_engine_delegate_t::stop() { impl_.reset(); }

void px_threats_engine_delegate_t::async_get_database(database_callback_t callback)
{
    impl_->async_get_database(std::move(callback));
}
