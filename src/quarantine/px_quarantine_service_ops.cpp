// The quarantine service: entry operations and locks.
#include "quarantine/px_quarantine_service.h"

#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/future.hpp>

#include "error.pb.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "quarantine/px_handed_restore.h"
#include "quarantine/px_pending_cure.h"
#include "quarantine/px_quarantine_entry.h"

using px_quarantine::actor_t;
using px_quarantine::client_state_t;
using px_quarantine::service_t;

namespace {

// How long the quarantine thread waits for the configuration daemon's word
// on a token.
auto const token_time_limit = std::chrono::seconds(60);

// The action and result of the operation's history element, when it added
// one.
void read_result(qm::QEntry const& entry, boost::optional<qm::QEntryAction>& resulting,
                 boost::system::error_code& result)
{
    if (entry.history_size() == 0)
        return;
    auto const& last = entry.history(entry.history_size() - 1);
    resulting = last.action();
    result = qm::make_error_code(static_cast<qm::ErrorCode>(last.result()));
}

// The Error line of an entry's cure that failed, whatever stopped it: the
// entry named as the log names entries (px_entry_log_name), or, when the
// cure stopped before the entry was read, the file id that the request
// named.
void log_failed_cure(std::string const& named, boost::system::error_code const& ec)
{
    NB_LOG(NB_LOG_ERROR, "Quarantine: " + named + " not cured: " + ec.message());
}

std::string file_id_named(std::int64_t file_id)
{
    return "file id " + std::to_string(file_id);
}

}  // namespace

namespace px_quarantine {

// One operation request as the cache sees it; read by its completion.
class op_actor_t : public actor_t
{
public:
    // `service` is reached only on the event loop, through `worker`.
    op_actor_t(std::weak_ptr<service_t> service,
               service_t::worker_t worker,
               std::shared_ptr<px_quarantine_engine_t::quarantine_t> quarantine, qm::QEntryAction action,
               std::string restore_path, std::string token, std::uint32_t uid)
        : actor_t(std::move(quarantine)), service_(std::move(service)), worker_(std::move(worker)),
          action_(action), restore_path_(std::move(restore_path)), token_(std::move(token)), uid_(uid)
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
        service_t::lorvik_op_request(worker_, service_, state, serial, action_, file_id,
                                     restore_path_);
    }

    void check_token() override
    {
        if (token_.empty())
            return;
        if (!service_t::check_token(worker_, service_, token_))
            throw boost::system::system_error(qm::make_error_code(qm::EC_PERMISSION_DENIED), "check_token");
        uid_ = 0;
    }

    bool op_request(qm::QEntry& entry) override
    {
        named = "entry " + px_entry_log_name(entry);
        bool const keep = quarantine_->op_request(entry, action_, restore_path_, uid_);
        read_result(entry, resulting, result);
        return keep;
    }

    qm::QEntryAction action() const { return action_; }

    boost::optional<qm::QEntryAction> resulting;
    boost::system::error_code result;
    // The entry as the log names it, once it has been read.
    std::string named;
    bool forwarded = false;
    // A cure handed to the healer.
    std::shared_ptr<px_pending_cure_t> cure;
    // A cure's place among its uid's (px_cure_slots_t), given back once it is
    // answered.
    std::shared_ptr<void> cure_slot;
    // A restore handed to a client's restore handler.
    std::shared_ptr<px_handed_restore_t> handed;

private:
    std::weak_ptr<service_t> const service_;
    service_t::worker_t const worker_;
    qm::QEntryAction const action_;
    std::string const restore_path_;
    std::string const token_;
    std::uint32_t uid_;
};

// The record of a cure that the healer has ended.
class cure_record_actor_t : public actor_t
{
public:
    cure_record_actor_t(std::shared_ptr<px_quarantine_engine_t::quarantine_t> quarantine,
                        std::shared_ptr<px_pending_cure_t> cure, qm::ScanReport report)
        : actor_t(std::move(quarantine)), cure_(std::move(cure)), report_(std::move(report))
    {
    }

    bool op_request(qm::QEntry& entry) override
    {
        bool const keep = quarantine_->cure_finished(entry, cure_->entry(), report_, cure_->dev(), cure_->ino());
        read_result(entry, resulting, result);
        return keep;
    }

    // The row is an entry of the storage monitor's by now.
    void lorvik_entry() override
    {
        throw boost::system::system_error(qm::make_error_code(qm::EC_RECORD_NOT_FOUND), "cure_finished");
    }

    qm::ScanReport const& report() const { return report_; }

    boost::optional<qm::QEntryAction> resulting;
    boost::system::error_code result;

private:
    std::shared_ptr<px_pending_cure_t> const cure_;
    qm::ScanReport const report_;
};

// The record of a restore that a client's restore handler has done.
class handed_restore_actor_t : public actor_t
{
public:
    handed_restore_actor_t(std::shared_ptr<px_quarantine_engine_t::quarantine_t> quarantine,
                           std::shared_ptr<px_handed_restore_t> handed)
        : actor_t(std::move(quarantine)), handed_(std::move(handed))
    {
    }

    bool op_request(qm::QEntry& entry) override
    {
        bool const keep = quarantine_->restore_finished(entry, handed_->entry(), handed_->target());
        read_result(entry, resulting, result);
        return keep;
    }

    // The row is an entry of the storage monitor's by now.
    void lorvik_entry() override
    {
        throw boost::system::system_error(qm::make_error_code(qm::EC_RECORD_NOT_FOUND), "restore_finished");
    }

    boost::optional<qm::QEntryAction> resulting;
    boost::system::error_code result;

private:
    std::shared_ptr<px_handed_restore_t> const handed_;
};

}  // namespace px_quarantine

using px_quarantine::cure_record_actor_t;
using px_quarantine::handed_restore_actor_t;
using px_quarantine::op_actor_t;

std::shared_ptr<void> px_quarantine::px_cure_slots_t::take(std::uint32_t uid)
{
    std::lock_guard<std::mutex> lock(counts_->mutex);
    unsigned& taken = counts_->taken[uid];
    if (taken >= per_uid)
        return nullptr;
    ++taken;
    auto const counts = counts_;
    return std::shared_ptr<void>(counts.get(), [counts, uid](void*) {
        std::lock_guard<std::mutex> lock(counts->mutex);
        auto const it = counts->taken.find(uid);
        if (it != counts->taken.end() && --it->second == 0)
            counts->taken.erase(it);
    });
}

void service_t::quarantine_op_request(std::shared_ptr<client_state_t> const& state,
                                      std::uint32_t serial, qm::QEntryAction action,
                                      std::int64_t file_id, std::string const& restore_path,
                                      std::string const& token, std::uint32_t uid)
{
    std::shared_ptr<void> slot;
    // Root is not held to it.
    if (action == qm::QENTRY_ACTION_CURE && uid != 0) {
        // A uid's cures wait for the healer one after the other: only a few
        // of them may be under way at once.
        slot = cure_slots_.take(uid);
        if (!slot) {
            log_failed_cure(file_id_named(file_id), qm::make_error_code(qm::EC_LIMIT_REACHED));
            std::weak_ptr<service_t> weak = shared_from_this();
            boost::asio::post(io_, [weak, state, serial] {
                auto self = weak.lock();
                if (!self || self->stopping_)
                    return;
                if (auto client = state->client.lock())
                    client->quarantine_op_response(serial, qm::make_error_code(qm::EC_LIMIT_REACHED), boost::none);
            });
            return;
        }
    }
    auto actor = std::make_shared<op_actor_t>(shared_from_this(), thread_.worker(), quarantine_, action,
                                              restore_path, token, uid);
    actor->cure_slot = std::move(slot);
    start_op(actor, state, serial, file_id);
}

// A cure holds its file id locked from its start until the cure has been
// recorded: the quarantine thread hands it to the healer and goes on, and
// records it once the healer has answered; the entry's other operations
// wait for it. So does a restore, which may be handed to a client's restore
// handler and recorded once the client has answered.
void service_t::start_op(std::shared_ptr<op_actor_t> const& actor,
                         std::shared_ptr<client_state_t> const& state, std::uint32_t serial,
                         std::int64_t file_id)
{
    // An operation that waited for a lock is dropped when its client has
    // left meanwhile: nobody is there to answer, and nobody asks for it any
    // more.
    if (stopping_ || state->client.expired())
        return;
    if (auto const refused = no_database())
        return answer_later(state,
                            [serial, refused](client_t& c) { c.quarantine_op_response(serial, refused, boost::none); });
    std::weak_ptr<service_t> weak = shared_from_this();
    if (locks_.is_locked(file_id)) {
        // Waiters run while the id is still locked: start once it is free.
        locks_.wait(file_id, [weak, actor, state, serial, file_id] {
            if (auto self = weak.lock())
                boost::asio::post(self->io_, [weak, actor, state, serial, file_id] {
                    if (auto self = weak.lock())
                        self->start_op(actor, state, serial, file_id);
                });
        });
        return;
    }
    bool const locked = actor->action() == qm::QENTRY_ACTION_CURE || actor->action() == qm::QENTRY_ACTION_RESTORE;
    if (locked)
        locks_.lock(actor.get(), file_id);
    auto self = shared_from_this();
    thread_.post(
        [actor, file_id, state, serial](px_quarantine_cache_t& cache) {
            try {
                cache.op_request(file_id, *actor);
            } catch (px_handed_cure_t const& e) {
                // Not waited for here: the completion waits for its answer.
                actor->cure = e.cure();
                return;
            } catch (px_handed_restore_t const& e) {
                // Not waited for here: the completion hands it over.
                actor->handed = std::make_shared<px_handed_restore_t>(e);
                return;
            }
            // Entries of the storage monitor's quarantines go to the
            // monitor, which answers later.
            if (actor->forwarded)
                actor->forward(state, serial, file_id);
        },
        [self, actor, state, serial, locked, file_id](boost::system::error_code const& ec) {
            if (self->stopping_)
                return;
            if (actor->handed) {
                // Its rows were rolled back; what it found gone is looked at.
                actor->changed.clear();
                self->report(*actor);
                return self->hand_restore(actor, state, serial, file_id);
            }
            if (actor->cure) {
                actor->changed.clear();
                self->report(*actor);
                return self->await_cure(actor, state, serial, file_id);
            }
            actor->cure_slot.reset();
            if (locked)
                self->locks_.unlock(actor.get(), file_id);
            if (actor->forwarded && !ec)
                return;
            if (actor->action() == qm::QENTRY_ACTION_CURE && (ec || actor->result))
                log_failed_cure(actor->named.empty() ? file_id_named(file_id) : actor->named,
                                ec ? ec : actor->result);
            if (auto client = state->client.lock())
                client->quarantine_op_response(serial, ec ? ec : actor->result, ec ? boost::none : actor->resulting);
            if (ec)
                actor->changed.clear();
            self->report(*actor);
        });
}

void service_t::await_cure(std::shared_ptr<op_actor_t> const& actor, std::shared_ptr<client_state_t> const& state,
                           std::uint32_t serial, std::int64_t file_id)
{
    // The actor stays as the lock's owner; the cure holds no reference back
    // to it.
    auto const cure = std::move(actor->cure);
    actor->cure.reset();
    std::weak_ptr<service_t> weak = shared_from_this();
    // Weak: the answer is held by the cure itself until it runs.
    std::weak_ptr<px_pending_cure_t> const weak_cure = cure;
    cure->on_answer([weak, weak_cure, actor, state, serial, file_id](boost::system::error_code const& failed,
                                                          qm::ScanReport const& report) {
        auto self = weak.lock();
        auto const cure = weak_cure.lock();
        if (!self || self->stopping_ || !cure)
            return;
        std::string const named = "entry " + px_entry_log_name(cure->entry());
        if (failed) {
            self->quarantine_->set_curing(cure->entry().entry_id(), false);
            self->locks_.unlock(actor.get(), file_id);
            actor->cure_slot.reset();
            log_failed_cure(named, failed);
            if (auto client = state->client.lock())
                client->quarantine_op_response(serial, failed, boost::none);
            return;
        }
        // Recorded in a batch of its own, the entry still locked.
        auto finish = std::make_shared<cure_record_actor_t>(self->quarantine_, cure, report);
        self->thread_.post([finish, file_id](px_quarantine_cache_t& cache) { cache.op_request(file_id, *finish); },
                           [self, finish, actor, state, serial, file_id, named](boost::system::error_code const& ec) {
                               if (self->stopping_)
                                   return;
                               self->locks_.unlock(actor.get(), file_id);
                               actor->cure_slot.reset();
                               if (ec || finish->result)
                                   log_failed_cure(named, ec ? ec : finish->result);
                               if (auto client = state->client.lock())
                                   client->quarantine_op_response(serial, ec ? ec : finish->result,
                                                                  ec ? boost::none : finish->resulting,
                                                                  ec ? nullptr : &finish->report());
                               if (ec)
                                   finish->changed.clear();
                               self->report(*finish);
                           });
    });
}

void service_t::hand_restore(std::shared_ptr<op_actor_t> const& actor,
                             std::shared_ptr<client_state_t> const& state, std::uint32_t serial,
                             std::int64_t file_id)
{
    auto const handed = std::move(actor->handed);
    actor->handed.reset();
    std::weak_ptr<service_t> weak = shared_from_this();
    // The client's answer, or its failure: a refusal, a link gone or the
    // wait limit passed (ECANCELED) is the requester's answer as it is.
    auto answered = [weak, actor, handed, state, serial, file_id](qm::Error const& answer) {
        auto self = weak.lock();
        if (!self || self->stopping_)
            return;
        if (answer.code() != qm::EC_OK) {
            self->locks_.unlock(actor.get(), file_id);
            boost::system::system_error const refused(qm::make_error_code(answer.code()));
            NB_LOG(NB_LOG_DEBUG, std::string("Quarantine: ") + nb_exception_text(refused));
            if (auto client = state->client.lock())
                client->quarantine_op_response(serial, refused.code(), boost::none);
            return;
        }
        // Recorded in a batch of its own, the entry still locked.
        auto finish = std::make_shared<handed_restore_actor_t>(self->quarantine_, handed);
        self->thread_.post([finish, file_id](px_quarantine_cache_t& cache) { cache.op_request(file_id, *finish); },
                           [self, finish, actor, state, serial, file_id](boost::system::error_code const& ec) {
                               if (self->stopping_)
                                   return;
                               self->locks_.unlock(actor.get(), file_id);
                               if (auto client = state->client.lock())
                                   client->quarantine_op_response(serial, ec ? ec : finish->result,
                                                                  ec ? boost::none : finish->resulting);
                               if (ec)
                                   finish->changed.clear();
                               self->report(*finish);
                           });
    };
    try {
        handed->start(answered);
    } catch (std::exception const& e) {
        qm::Error error;
        nb_set_error_from_exception(error, e);
        answered(error);
    }
}

void service_t::quarantine_lock_request(std::shared_ptr<client_state_t> const& state,
                                        void const* owner, std::uint32_t serial,
                                        std::int64_t file_id)
{
    struct lock_data_t
    {
        std::string path;
        boost::system::error_code lock;
    };
    if (auto const refused = no_database())
        return answer_later(state, [serial, refused](client_t& c) {
            c.quarantine_lock_response(serial, refused, std::string());
        });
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

void service_t::release_locks(void const* owner)
{
    if (!stopping_)
        locks_.unlock_all(owner);
}

bool service_t::check_token(worker_t const& worker, std::weak_ptr<service_t> const& service,
                            std::string const& token)
{
    auto promise = std::make_shared<boost::promise<bool>>();
    auto future = promise->get_future();
    bool const asked = !worker->post_to_loop([&] {
        auto self = service.lock();
        if (self && !self->stopping_)
            self->delegate_->async_check_token(token, [promise](bool known) { promise->set_value(known); });
    });
    promise.reset();
    if (!asked)
        return false;  // abandoned at shutdown
    if (future.wait_for(boost::chrono::seconds(token_time_limit.count())) != boost::future_status::ready) {
        NB_LOG(NB_LOG_WARNING, "Quarantine: no answer about a token in time");
        return false;
    }
    return future.get();
}
