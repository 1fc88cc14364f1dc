// The quarantine service: entry operations and locks.
#include "quarantine/px_quarantine_service.h"

#include <chrono>
#include <utility>

#include <boost/system/system_error.hpp>
#include <boost/thread/future.hpp>

#include "error.pb.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"

using px_quarantine::actor_t;
using px_quarantine::client_state_t;

namespace {

// How long the quarantine thread waits for the configuration daemon's word
// on a token.
auto const token_time_limit = std::chrono::seconds(60);

// One operation request as the cache sees it; read by its completion.
class op_actor_t : public actor_t
{
public:
    op_actor_t(px_quarantine_engine_t::impl_t& service, px_quarantine_engine_t::quarantine_t& quarantine,
               qm::QEntryAction action, std::string restore_path, std::string token, std::uint32_t uid)
        : actor_t(quarantine), service_(service), quarantine_(quarantine), action_(action),
          restore_path_(std::move(restore_path)), token_(std::move(token)), uid_(uid)
    {
    }

    void lorvik_entry() override { forwarded = true; }

    // An entry of the storage monitor: forwarded without the token, only
    // for root or a token the configuration daemon knows.
    void forward(std::shared_ptr<client_state_t> const& state, std::uint32_t serial, std::int64_t file_id)
    {
        if (token_.empty() && uid_ != 0)
            throw boost::system::system_error(qm::make_error_code(qm::EC_PERMISSION_DENIED), "op_request");
        check_token();
        service_.lorvik_op_request(state, serial, action_, file_id, restore_path_);
    }

    void check_token() override
    {
        if (token_.empty())
            return;
        if (!service_.check_token(token_))
            throw boost::system::system_error(qm::make_error_code(qm::EC_PERMISSION_DENIED), "check_token");
        uid_ = 0;
    }

    bool op_request(qm::QEntry& entry) override
    {
        bool const keep = quarantine_.op_request(entry, action_, restore_path_, uid_);
        if (entry.history_size() > 0) {
            auto const& last = entry.history(entry.history_size() - 1);
            resulting = last.action();
            result = qm::make_error_code(static_cast<qm::ErrorCode>(last.result()));
        }
        return keep;
    }

    boost::optional<qm::QEntryAction> resulting;
    boost::system::error_code result;
    bool forwarded = false;

private:
    px_quarantine_engine_t::impl_t& service_;
    px_quarantine_engine_t::quarantine_t& quarantine_;
    qm::QEntryAction const action_;
    std::string const restore_path_;
    std::string const token_;
    std::uint32_t uid_;
};

}  // namespace

void px_quarantine_engine_t::impl_t::quarantine_op_request(std::shared_ptr<client_state_t> const& state,
                                                           std::uint32_t serial, qm::QEntryAction action,
                                                           std::int64_t file_id, std::string const& restore_path,
                                                           std::string const& token, std::uint32_t uid)
{
    auto actor = std::make_shared<op_actor_t>(*this, *quarantine_, action, restore_path, token, uid);
    std::weak_ptr<impl_t> weak = shared_from_this();
    // An operation that waited for a lock is dropped when its client has
    // left meanwhile: nobody is there to answer, and nobody asks for it any
    // more.
    auto start = [weak, actor, state, serial, file_id] {
        auto self = weak.lock();
        if (!self || self->stopping_ || state->client.expired())
            return;
        self->thread_.post(
            [actor, file_id, state, serial](px_quarantine_cache_t& cache) {
                cache.op_request(file_id, *actor);
                // Entries of the storage monitor's quarantines go to the
                // monitor, which answers later.
                if (actor->forwarded)
                    actor->forward(state, serial, file_id);
            },
            [self, actor, state, serial](boost::system::error_code const& ec) {
                if (self->stopping_ || (actor->forwarded && !ec))
                    return;
                if (auto client = state->client.lock())
                    client->quarantine_op_response(serial, ec ? ec : actor->result,
                                                   ec ? boost::none : actor->resulting);
                if (ec)
                    actor->changed.clear();
                self->report(*actor);
            });
    };
    if (locks_.is_locked(file_id))
        locks_.wait(file_id, start);
    else
        start();
}

void px_quarantine_engine_t::impl_t::quarantine_lock_request(std::shared_ptr<client_state_t> const& state,
                                                             void const* owner, std::uint32_t serial,
                                                             std::int64_t file_id)
{
    struct lock_data_t
    {
        std::string path;
        boost::system::error_code lock;
    };
    auto data = std::make_shared<lock_data_t>();
    data->lock = locks_.lock(owner, file_id);
    auto self = shared_from_this();
    thread_.post(
        [data, file_id](px_quarantine_cache_t& cache) {
            if (!data->lock)
                cache.quarantine_file_path(file_id, data->path);
        },
        [self, data, state, serial](boost::system::error_code const& ec) {
            auto client = state->client.lock();
            if (self->stopping_ || !client)
                return;
            client->quarantine_lock_response(serial, ec ? ec : data->lock, ec ? std::string() : data->path);
        });
}

void px_quarantine_engine_t::impl_t::release_locks(void const* owner)
{
    if (!stopping_)
        locks_.unlock_all(owner);
}

bool px_quarantine_engine_t::impl_t::check_token(std::string const& token)
{
    auto promise = std::make_shared<boost::promise<bool>>();
    auto future = promise->get_future();
    thread_.post_to_loop([&] {
        if (!stopping_)
            delegate_->async_check_token(token, [promise](bool known) { promise->set_value(known); });
    });
    if (future.wait_for(boost::chrono::seconds(token_time_limit.count())) != boost::future_status::ready) {
        if (nb_log_threshold <= NB_LOG_WARNING)
            nb_log(NB_LOG_WARNING, "Quarantine: no answer about a token in time");
        return false;
    }
    return future.get();
}
