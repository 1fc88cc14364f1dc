// The threats service's requests: operations clients ask for on one threat,
// syncs that record a registered threat, and the neutralisation of a flow's
// threat; and the check that a client of another uid could have changed the
// file itself.
#include "threats/px_threats_service.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include <boost/asio/post.hpp>

#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "threats/px_threat_ops.h"

namespace px_threats {

namespace {

using need_event_t = px_threat_need_t;

// What an operation needs the user to be allowed, each with the history event
// a refusal is recorded as.
std::vector<need_event_t> needs_of(qm::ThreatOp op)
{
    px_threat_op_t const* const row = px_find_threat_op(op);
    return row ? row->needs : std::vector<need_event_t>();
}

// The operation an answer names for the last history event.
boost::optional<qm::ThreatOp> op_of_event(boost::optional<std::int32_t> code)
{
    if (!code)
        return boost::none;
    for (px_threat_op_t const& row : px_threat_ops())
        if (row.named_by && static_cast<std::int32_t>(*row.named_by) == *code)
            return row.op;
    return boost::none;
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

bool gone(boost::system::error_code const& ec)
{
    return ec == boost::system::errc::no_such_file_or_directory || ec == boost::system::errc::not_a_directory;
}

// Whether `op` may cure the file: such operations have a bound of their own.
bool may_cure(qm::ThreatOp op)
{
    px_threat_op_t const* const row = px_find_threat_op(op);
    return row && (row->file.step == px_threat_step_t::cure || row->file.fallback == px_threat_step_t::cure);
}

} // namespace

// The Error line of the step a refusal stopped.
void log_refusal(px_threat_event_t event, boost::system::error_code const& ec, std::string const& path)
{
    if (nb_log_threshold > NB_LOG_ERROR)
        return;
    char const* step = "Operation failed: ";
    switch (event) {
    case px_threat_event_t::cured:
        step = "Cure failed: ";
        break;
    case px_threat_event_t::quarantined:
        step = "Quarantine failed: ";
        break;
    case px_threat_event_t::deleted:
        step = "Delete failed: ";
        break;
    case px_threat_event_t::ignored:
        step = "Ignore failed: ";
        break;
    default:
        break;
    }
    nb_log(NB_LOG_ERROR, step + ec.message() + ": " + nb_log_quoted(path));
}

// ---- Authorization and dispatch

// Checks the needs one after the other; the first refusal ends it.
void service_t::authorize(threat_ptr_t const& threat, qm::ThreatOp op, std::uint32_t uid,
                          std::function<void(boost::optional<std::int32_t>, boost::system::error_code const&)> done)
{
    auto needs = std::make_shared<std::vector<need_event_t>>(uid == 0 ? std::vector<need_event_t>() : needs_of(op));
    auto next = std::make_shared<std::function<void(std::size_t)>>();
    std::weak_ptr<std::function<void(std::size_t)>> weak_next = next;
    std::string const path = threat->current_path();
    *next = [this, needs, weak_next, uid, path, done](std::size_t i) {
        if (i == needs->size()) {
            done(boost::none, {});
            return;
        }
        auto keep = weak_next.lock();
        authorizer_.async_check(uid, path, (*needs)[i].need,
                                [needs, keep, i, done](boost::system::error_code const& ec) {
                                    // A file that is gone refuses nothing: the
                                    // step decides, as it does for root.
                                    if (ec && !gone(ec))
                                        done(static_cast<std::int32_t>((*needs)[i].event), ec);
                                    else
                                        (*keep)(i + 1);
                                });
    };
    (*next)(0);
}

void service_t::run_operation(threat_ptr_t const& threat, qm::ThreatOp op, qm::Application origin,
                              std::int32_t pid, bool shell_trace, std::uint32_t uid,
                              px_op_places_t::place_ptr_t const& place, ran_t done)
{
    auto self = shared_from_this();
    authorize(threat, op, uid, [=](boost::optional<std::int32_t> refused, boost::system::error_code const& ec) {
        if (self->stopped_)
            return;
        if (refused) {
            log_refusal(static_cast<px_threat_event_t>(*refused), ec, threat->current_path());
            // Only the owner's own refusals go into the record: another
            // user's request leaves no trace in a threat that is not theirs.
            if (!threat->stat.has_uid() || threat->stat.uid() != uid) {
                done(threat, ec);
                return;
            }
            nb_event_t& e = threat->add_event(*refused);
            e.origin = origin;
            e.origin_pid = pid;
            e.set_error(ec);
            done(threat, {});
            return;
        }
        auto const ran = [done](threat_ptr_t const& t) { done(t, {}); };
        // An operation that changes nothing (a report) ends at once.
        px_threat_op_t const* const row = px_find_threat_op(op);
        if (!row || !row->acts())
            return ran(threat);
        self->neutralizer_.run(op, threat, origin, pid, uid, shell_trace, ran, place);
    });
}

// ---- Operation requests

void service_t::op_request(client_ptr_t const& client, std::uint32_t serial, std::int64_t threat_id,
                           qm::ThreatOp op, qm::Application origin, std::int32_t pid, std::string const& token,
                           bool shell_trace, std::uint32_t uid)
{
    // A place in the uid's bounds, held by this operation until it is
    // answered or dropped, whatever becomes of the link or its serials.
    bool const cure = may_cure(op);
    px_op_places_t::place_ptr_t const place = places_.admit(uid, cure);
    if (!place) {
        if (nb_log_threshold <= NB_LOG_ERROR)
            nb_log(NB_LOG_ERROR, "Operation refused: " + qm::make_error_code(qm::EC_LIMIT_REACHED).message() + ": "
                                     + nb_enum_text<qm::ThreatOp>(op) + " of threat " + std::to_string(threat_id)
                                     + " for uid " + std::to_string(uid) + ", who has "
                                     + std::to_string(cure ? places_.cures(uid) : places_.ops(uid)) + " "
                                     + (cure ? "cures" : "operations") + " in progress (at most "
                                     + std::to_string(cure ? px_op_places_t::max_cures_per_uid
                                                           : px_op_places_t::max_ops_per_uid)
                                     + ")");
        answer_op_later(answer_t{client, serial, origin, pid, nullptr, nullptr},
                        qm::make_error_code(qm::EC_LIMIT_REACHED));
        return;
    }
    client->track(place);
    answer_t const answer{client, serial, origin, pid, nullptr, place};
    if (auto const refused = no_database()) {
        // Nothing is read or changed. A registered threat still counts as
        // answered for its task, and waits for a request once there is one.
        threat_ptr_t const threat = threat_id <= 0 ? client->take_pending(threat_id) : nullptr;
        answer_op_later(answer, refused, boost::none, threat);
        return;
    }
    if (op == qm::THREAT_OP_REPORT && threat_id > 0) {
        answer_op_later(answer, qm::make_error_code(qm::EC_INVALID_ARGUMENT));
        return;
    }
    // One after the other: an operation that finds the threat neutralised by
    // the one before finds no record (EC_RECORD_NOT_FOUND) and stores nothing.
    if (threat_id > 0) {
        in_turn(threat_id, place, [self = shared_from_this(), answer, threat_id, op, token, shell_trace,
                                   uid](std::shared_ptr<void> const& turn) {
            // An operation still waiting for its turn when its client has
            // gone is dropped: the turn passes on.
            if (answer.client->gone())
                return;
            // Out of the line.
            answer.place->on_drop(nullptr);
            answer_t held = answer;
            held.turn = turn;
            self->start_op_request(held, threat_id, op, token, shell_trace, uid);
        });
        return;
    }
    start_op_request(answer, threat_id, op, token, shell_trace, uid);
}

void service_t::start_op_request(answer_t const& answer, std::int64_t threat_id, qm::ThreatOp op,
                                 std::string const& token, bool shell_trace, std::uint32_t uid)
{
    client_ptr_t const& client = answer.client;
    auto self = shared_from_this();
    async_get_threat(client, threat_id, [=](boost::system::error_code const& ec, threat_ptr_t const& threat) {
        if (ec) {
            self->answer_op(answer, ec, boost::none, nullptr, false);
            return;
        }
        // The storage monitor's threats are neutralised by the monitor.
        if (threat->director == qm::APP_LORVIK) {
            self->authorize_forward(threat, op, token, uid, answer);
            return;
        }
        // Held for the client until answered.
        client->hold_op(*threat);
        if (token.empty()) {
            self->continue_op_request(threat, op, shell_trace, uid, answer);
            return;
        }
        self->delegate_->async_check_token(token, [=](bool valid) {
            if (self->stopped_)
                return;
            if (valid)
                self->continue_op_request(threat, op, shell_trace, 0, answer);
            else
                self->answer_op(answer, qm::make_error_code(qm::EC_PERMISSION_DENIED), boost::none, threat, true);
        });
    });
}

void service_t::in_turn(std::int64_t threat_id, px_op_places_t::place_ptr_t const& place, turn_start_t start)
{
    auto const it = turns_.find(threat_id);
    if (it != turns_.end()) {
        std::uint64_t const number = next_waiting_++;
        it->second.emplace_back(number, std::move(start));
        // Dropped while it waits: it leaves the line at once.
        std::weak_ptr<service_t> self = shared_from_this();
        place->on_drop([self, threat_id, number] {
            auto s = self.lock();
            if (!s || s->stopped_)
                return;
            auto const line = s->turns_.find(threat_id);
            if (line == s->turns_.end())
                return;
            auto& waiting = line->second;
            auto const w = std::find_if(waiting.begin(), waiting.end(),
                                        [number](auto const& entry) { return entry.first == number; });
            if (w == waiting.end())
                return;
            // Destroyed after it has left the line: it may hold the last
            // reference to its client.
            turn_start_t const gone = std::move(w->second);
            waiting.erase(w);
        });
        return;
    }
    turns_.emplace(threat_id, std::deque<std::pair<std::uint64_t, turn_start_t>>());
    start(take_turn(threat_id));
}

// The turn ends with its last holder, which may be a worker's copy of a
// completion: the next operation starts on the event loop.
std::shared_ptr<void> service_t::take_turn(std::int64_t threat_id)
{
    std::weak_ptr<service_t> self = shared_from_this();
    boost::asio::io_context* const io = &io_;
    return std::shared_ptr<void>(nullptr, [self, io, threat_id](void*) {
        boost::asio::post(*io, [self, threat_id] {
            auto s = self.lock();
            if (s && !s->stopped_)
                s->pass_turn(threat_id);
        });
    });
}

void service_t::pass_turn(std::int64_t threat_id)
{
    auto const it = turns_.find(threat_id);
    if (it == turns_.end())
        return;
    if (it->second.empty()) {
        turns_.erase(it);
        return;
    }
    turn_start_t const start = std::move(it->second.front().second);
    it->second.pop_front();
    start(take_turn(threat_id));
}

void service_t::async_get_threat(client_ptr_t const& client, std::int64_t threat_id, done_t done)
{
    if (threat_id <= 0) {
        threat_ptr_t const threat = client->take_pending(threat_id);
        later([done, threat] {
            done(threat ? boost::system::error_code() : qm::make_error_code(qm::EC_RECORD_NOT_FOUND), threat);
        });
        return;
    }
    std::weak_ptr<service_t> self = shared_from_this();
    store_.async_select_threat(threat_id, [self, done](boost::system::error_code const& ec,
                                                       threat_ptr_t const& threat) {
        auto s = self.lock();
        if (!s || s->stopped_)
            return;
        if (!ec && !threat)
            done(qm::make_error_code(qm::EC_RECORD_NOT_FOUND), nullptr);
        else
            done(ec, threat);
    });
}

void service_t::continue_op_request(threat_ptr_t const& threat, qm::ThreatOp op, bool shell_trace,
                                    std::uint32_t uid, answer_t const& answer)
{
    if (op == qm::THREAT_OP_IGNORE && threat->threat_id < 0) {
        answer_op_later(answer, {}, static_cast<std::int32_t>(px_threat_event_t::ignored), threat);
        return;
    }
    auto self = shared_from_this();
    // A report or an ignore does nothing but its record: it is answered once
    // the record is committed, or with the error that kept it out. An
    // operation that acted on the file is answered as it acted.
    bool const record_only = op == qm::THREAT_OP_REPORT || op == qm::THREAT_OP_IGNORE;
    // Only these chains have a fallback after their cure; the events this
    // operation adds come after those it finds.
    bool const may_fall_back = op == qm::THREAT_OP_CURE_OR_QUARANTINE || op == qm::THREAT_OP_CURE_OR_DELETE;
    std::size_t const known = threat->history.size();
    process_threat(threat, op, answer.origin, answer.pid, shell_trace, uid,
                   [self, answer, record_only, may_fall_back, known](boost::system::error_code const& ec,
                                                                     threat_ptr_t const& t) {
                       if (ec) {
                           self->answer_op(answer, ec, boost::none, t, true);
                           return;
                       }
                       nb_event_t const& last = t->history.back();
                       // The cure failed and the fallback ran after it.
                       auto const cured = static_cast<std::int32_t>(px_threat_event_t::cured);
                       std::size_t const n = t->history.size();
                       bool const fell_back = may_fall_back && n >= known + 2 && last.event != cured
                                              && t->history[n - 2].event == cured && !t->history[n - 2].neutralized;
                       // The recorded error with its text, which may say
                       // more than its code.
                       boost::system::error_code const result =
                           last.neutralized ? boost::system::error_code() : nb_error_code_of(last.error);
                       std::int32_t const event = last.event;
                       // A refusal for a bound that lasts is answered once
                       // its record is stored, and names it: the client asks
                       // again on that record, which is its own, never on one
                       // it would have to find by path and claimed pid.
                       bool const names_record =
                           !record_only && !last.neutralized && last.error.code() == qm::EC_LIMIT_REACHED;
                       if (!record_only && !names_record)
                           self->answer_op(answer, result, event, t, false, {}, fell_back);
                       // The turn passes once the result is stored.
                       self->store_threat(t, [self, answer, record_only, names_record, result, event, t,
                                              fell_back](boost::system::error_code const& ec, std::int64_t h) {
                           if (record_only) {
                               if (ec)
                                   self->answer_op(answer, ec, boost::none, t, true);
                               else
                                   self->answer_op(answer, result, event, t, false);
                           } else if (names_record) {
                               px_op_record_t record;
                               record.threat_id = t->threat_id > 0 ? t->threat_id : 0;
                               record.history_id = ec ? 0 : h;
                               self->answer_op(answer, result, event, t, false, record, fell_back);
                           }
                           if (!ec)
                               self->notify(h);
                       });
                   },
                   answer.place);
}

// Counts a successful event, answers, and lets the threat's task go. A
// registered threat whose request failed before it was processed goes back
// to the client's pending threats.
void service_t::answer_op(answer_t const& answer, boost::system::error_code const& ec,
                          boost::optional<std::int32_t> event_code, threat_ptr_t const& threat, bool put_back,
                          px_op_record_t const& record, bool fell_back)
{
    if (answer.place)
        answer.place->give_back();
    if (event_code && !ec)
        delegate_->count_threat_event(answer.origin, answer.pid, *event_code);
    // A cure that succeeded says what became of the file, and so does one
    // that failed with the file moved, the fallback after it included.
    qm::ScanReport const* cure = nullptr;
    boost::system::error_code cure_failed;
    if (event_code && *event_code == static_cast<std::int32_t>(px_threat_event_t::cured) && threat
        && !threat->history.empty() && (!ec || threat->history.back().report.has_new_path()))
        cure = &threat->history.back().report;
    if (fell_back && threat && threat->history.size() >= 2) {
        nb_event_t const& failed = threat->history[threat->history.size() - 2];
        cure_failed = nb_error_code_of(failed.error);
        if (failed.report.has_new_path())
            cure = &failed.report;
    }
    answer.client->tell([&](client_t& d) {
        d.threats_op_response(ec, answer.serial, op_of_event(event_code), cure, cure_failed, record);
    });
    if (!threat)
        return;
    answer.client->release_op(*threat);
    answer.client->release(*threat, 0);
    if (ec && put_back && threat->threat_id < 0)
        answer.client->put_back(threat);
}

void service_t::answer_op_later(answer_t const& answer, boost::system::error_code const& ec,
                                boost::optional<std::int32_t> event_code, threat_ptr_t const& threat)
{
    later([self = shared_from_this(), answer, ec, event_code, threat] {
        self->answer_op(answer, ec, event_code, threat, true);
    });
}

// ---- Sync requests

void service_t::sync_request(client_ptr_t const& client, std::uint32_t serial, std::int64_t threat_id,
                             qm::Application origin, std::int32_t pid, std::uint32_t uid)
{
    threat_ptr_t const threat = threat_id < 0 ? client->take_pending(threat_id) : nullptr;
    auto const refused = threat ? no_database() : boost::system::error_code();
    if (refused) {
        // As a failed sync: answered for its task, and pending again.
        later([client, serial, threat, ec = refused] {
            client->tell([&](client_t& d) { d.threat_sync_response(ec, serial, 0); });
            client->release(*threat, 0);
            client->put_back(threat);
        });
        return;
    }
    if (!threat) {
        auto const code = threat_id >= 0 ? qm::EC_INVALID_ARGUMENT : qm::EC_RECORD_NOT_FOUND;
        later([client, serial, code] {
            client->tell([&](client_t& d) { d.threat_sync_response(qm::make_error_code(code), serial, 0); });
        });
        return;
    }
    auto self = shared_from_this();
    client->hold_op(*threat);
    auto answer = [self, client, serial](boost::system::error_code const& ec, threat_ptr_t const& t,
                                         std::int64_t history_id, bool put_back) {
        client->release_op(*t);
        client->tell([&](client_t& d) { d.threat_sync_response(ec, serial, history_id); });
        client->release(*t, history_id);
        if (ec && put_back)
            client->put_back(t);
    };
    process_threat(threat, qm::THREAT_OP_REPORT, origin, pid, false, uid,
                   [self, client, answer](boost::system::error_code const& ec, threat_ptr_t const& t) {
                       if (ec) {
                           answer(ec, t, 0, true);
                           return;
                       }
                       // Nothing was stored when the store failed: the
                       // threat waits again for a request.
                       self->store_threat(t, [client, answer, t](boost::system::error_code const& ec,
                                                                 std::int64_t history_id) {
                           if (!ec)
                               client->awaited.insert(history_id);
                           answer(ec, t, ec ? 0 : history_id, true);
                       });
                   });
}

// ---- A flow's threat

void service_t::neutralize(client_ptr_t const& client, qm::ThreatOp op, qm::ScanReport const& report,
                           std::uint64_t st_dev, std::uint64_t st_ino, qm::Application origin, std::int32_t pid,
                           std::uint32_t uid, px_hash_set_t const& hashes)
{
    // Without a database the flow's cure or delete is carried out as
    // configured and only its record is skipped; a quarantine, which needs
    // the index, is not: the file stays as the flow found it, and a cure
    // that would fall back to quarantine is a cure alone.
    auto const refused = no_database();
    if (refused) {
        if (op == qm::THREAT_OP_QUARANTINE) {
            NB_LOG(NB_LOG_ERROR, "Threats: " + refused.message() + ": the threat is not quarantined: "
                                     + nb_log_quoted(report.object()));
            later([client, path = report.object()] {
                client->tell([&](client_t& d) { d.path_threat_handled(path); });
            });
            return;
        }
        if (op == qm::THREAT_OP_CURE_OR_QUARANTINE)
            op = qm::THREAT_OP_CURE;
    }
    auto threat = std::make_shared<px_threat_t>(0, now(), st_dev, st_ino, report);
    threat->sha1 = hashes.sha1;
    threat->sha256 = hashes.sha256;
    auto self = shared_from_this();
    process_threat(threat, op, origin, pid, false, uid,
                   [self, client, op, origin, pid](boost::system::error_code const& ec, threat_ptr_t const& t) {
                       client->tell([&](client_t& d) { d.path_threat_handled(t->report.object()); });
                       // A refusal that went unrecorded still leaves the
                       // detection to store.
                       if (ec && t->history.empty())
                           return;
                       nb_event_t const& last = t->history.back();
                       if (!ec && last.neutralized)
                           self->delegate_->count_threat_event(origin, pid, last.event);
                       if (auto const refused = self->no_database()) {
                           px_threat_op_t const* const row = px_find_threat_op(op);
                           std::string const done =
                               row && row->acts() ? nb_enum_text<qm::ThreatOp>(op) + " of "
                                                        + nb_log_quoted(t->report.object()) + " carried out ("
                                                        + (!ec && last.neutralized ? "neutralised" : "not neutralised")
                                                        + "), not recorded"
                                                  : "the threat is not recorded: " + nb_log_quoted(t->report.object());
                           NB_LOG(NB_LOG_ERROR, "Threats: " + refused.message() + ": " + done);
                           return;
                       }
                       self->store_threat(t, [self](boost::system::error_code const& ec, std::int64_t h) {
                           if (!ec)
                               self->notify(h);
                       });
                   });
}

} // namespace px_threats
