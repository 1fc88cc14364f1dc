// threats: prints what the daemon announces about recorded threats until
// interrupted. And the names of threat operations, for scan --act.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commands.h"
#include "db_subscriber.h"
#include "framework/nb_error.h"
#include "history_reader.h"

namespace {

struct op_name_t
{
    char const* name;
    qm::ThreatOp op;
};

op_name_t const op_names[] = {
    {"report", qm::THREAT_OP_REPORT},
    {"ignore", qm::THREAT_OP_IGNORE},
    {"cure", qm::THREAT_OP_CURE},
    {"quarantine", qm::THREAT_OP_QUARANTINE},
    {"delete", qm::THREAT_OP_DELETE},
    {"cure-or-quarantine", qm::THREAT_OP_CURE_OR_QUARANTINE},
    {"cure-or-delete", qm::THREAT_OP_CURE_OR_DELETE},
};

// The subscriber of `threats`: prints what the daemon announces. A
// notification names the latest history id; the rows since the last one
// printed (several operations may have ended in between) are read from the
// database in batches over one connection, a read transaction each, and
// printed in order, up to the latest announced. A batch is read and printed
// on a turn of the loop of its own, so that a signal, or the daemon's next
// message, is taken between two batches however far behind the printing is.
//
// No row is passed over: a read that fails (the database held, locked or
// being recovered) and rows announced but not yet seen by a read keep the
// place of the last one printed. It is said once, on the first such read
// ("notification: history id N (cannot read DBPATH: WHY)", N the first row
// not printed), and read again every retry_ms; the rows are printed, each
// once and in order, once a read succeeds. Ids the database gave out and
// holds no longer are said in their place ("notification: history ids N to
// M (no longer in DBPATH...)").
//
// When the daemon ends the link (it stopped, was killed, or closed it) with
// rows announced and not yet printed, a hold among them, the subscriber
// waits for the daemon's process to end (up to end_wait_ms), reads the
// database as its files stand then, and prints those rows, each once and in
// order, before the run ends (db_subscriber_t); what the start of a new
// daemon removed meanwhile is said with that reason, and those that read
// cannot reach with their ids ("notification: history ids N to M (cannot
// read DBPATH: WHY)", or "history id N" for one). A read that fails in a
// way that can pass (the daemon's end could not be awaited, and it still
// holds the database) is tried again for up to end_wait_ms.
class threats_subscriber_t : public db_subscriber_t<threats_subscriber_t>
{
public:
    explicit threats_subscriber_t(session_t& session) : db_subscriber_t(session) {}

    void on_answer(px::ServerMessage const& m)
    {
        switch (m.tag()) {
        case px::ServerMessage::THREATS_SUBSCRIBED:
            reader_.emplace(m.dbpath());
            db_path_ = m.dbpath();
            last_ = announced_ = m.history_id();
            session_.line("subscribed: " + (m.dbpath().empty() ? std::string(no_path) : m.dbpath()) + ", history id "
                          + std::to_string(m.history_id()));
            break;
        case px::ServerMessage::THREATS_NOTIFICATION:
            if (!reader_ || m.history_id() <= announced_)
                break;  // printed with a later one
            announced_ = m.history_id();
            on_announced();
            break;
        case px::ServerMessage::THREATS_ALARM:
            if (!m.has_error()) {
                session_.line("alarm: none");
                break;
            }
            session_.line("alarm: " + nb_error_text(m.error()));
            session_.found_error();
            session_.finish();
            break;
        default:
            break;
        }
    }

    // The link has ended: the rows announced and not yet printed are read
    // and printed now, whatever read was due later, once the daemon has
    // ended.
    void on_lost()
    {
        if (!last_read(reader_ && last_ < announced_))
            return;
        std::string why;
        while (last_ < announced_) {
            auto const events = reader_->read(last_, announced_, batch, why);
            if (!events) {
                if (read_again(reader_->may_pass()))
                    continue;
                break;
            }
            if (!print_all(*events))
                return;
            if (rows(*events) < batch) {
                why = "no such history id";
                break;
            }
        }
        if (last_ < announced_)
            print_unread(last_ + 1, announced_, why);
    }

private:
    friend class db_subscriber_t<threats_subscriber_t>;

    void writer_ended() { reader_->writer_ended(); }

    void next_batch()
    {
        if (!turn_reads(last_ < announced_))
            return;
        std::string why;
        auto const events = reader_->read(last_, announced_, batch, why);
        if (!events) {
            retry(why);
            return;
        }
        if (!events->empty())
            unread_said_ = false;
        if (!print_all(*events))
            return;
        if (rows(*events) < batch && last_ < announced_) {
            // Announced, but not in what the read saw yet.
            retry("no such history id");
            return;
        }
        if (last_ < announced_)
            catch_up();
    }

    // The rows after the last printed are read again in retry_ms; the
    // first failure since a row was printed is said.
    void retry(std::string const& why)
    {
        if (!unread_said_ && !print_unread(last_ + 1, last_ + 1, why))
            return;
        retry_later();
    }

    static std::size_t rows(std::vector<history_reader_t::event_t> const& events)
    {
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                      [](auto const& e) { return !e.removed(); }));
    }

    // "notification: history id N: PATH: THREAT-NAME: ACTION", the event as
    // the database holds it, or "notification: history ids N to M (no
    // longer in DBPATH)" for ids it gave out and holds no longer, with the
    // reason once the daemon that announced them has ended (a daemon
    // removes nothing while it runs; its next start removes the records of
    // threats that were neutralised). False once the run is ending.
    bool print_all(std::vector<history_reader_t::event_t> const& events)
    {
        for (auto const& e : events) {
            if (e.removed())
                session_.line("notification: " + ids_text(e.history_id, e.through) + " (no longer in " + shown_db()
                              + (daemon_ended_ ? ": removed at the daemon's start)" : ")"));
            else
                session_.line("notification: history id " + std::to_string(e.history_id) + ": " + e.line);
            last_ = e.through;
            if (session_.finished() || stop_signals_t::pending() != 0)
                return false;
        }
        return true;
    }

    // "notification: history id N (cannot read DBPATH: WHY)", or "history
    // ids N to M" for the rows from `first` to `last`.
    bool print_unread(std::int64_t first, std::int64_t last, std::string const& why)
    {
        session_.line("notification: " + ids_text(first, last) + " (cannot read " + shown_db() + ": " + why + ")");
        return !session_.finished() && stop_signals_t::pending() == 0;
    }

    static std::string ids_text(std::int64_t first, std::int64_t last)
    {
        return first == last ? "history id " + std::to_string(first)
                             : "history ids " + std::to_string(first) + " to " + std::to_string(last);
    }

    std::string shown_db() const { return db_path_.empty() ? "the database" : db_path_; }

    std::optional<history_reader_t> reader_;
    std::string db_path_;
    // The last history id printed (or the latest at the subscription), and
    // the latest announced.
    std::int64_t last_ = 0;
    std::int64_t announced_ = 0;
};

// "subscribed: DBPATH, history id N", then a notification line for every
// history row after N, up to the latest announced (threats_subscriber_t).
// "alarm: none", or "alarm: ERROR", which ends the run.
std::shared_ptr<void> threats(session_t& session, args_t const& args)
{
    if (!args.empty())
        throw usage_error_t{"threats takes no arguments"};
    auto subscriber = std::make_shared<threats_subscriber_t>(session);
    auto link = session.connect([subscriber](px::ServerMessage const& m) { subscriber->on_answer(m); },
                                [subscriber] { subscriber->on_lost(); });
    px::ClientMessage subscribe;
    subscribe.set_tag(px::ClientMessage::SUBSCRIBE_TO_THREATS);
    link->send(subscribe);
    return subscriber;
}

} // namespace

qm::ThreatOp px_threat_op_argument(std::string const& text)
{
    for (auto const& n : op_names)
        if (text == n.name)
            return n.op;
    std::string names;
    for (auto const& n : op_names)
        names += std::string(names.empty() ? "" : ", ") + n.name;
    throw usage_error_t{"scan: --act wants one of " + names};
}

std::vector<command_t> px_threat_commands()
{
    return {
        {"threats", "",
         "subscribe to the recorded threats and print each announcement as it comes (the\n"
         "      database and its latest history id; every history id after it, up to each one\n"
         "      announced, with the path, the threat name and what happened, read from that\n"
         "      database; every alarm) until interrupted\n"
         "      (SIGINT or SIGTERM) or an error alarm (status 2); a database it cannot read is\n"
         "      said once and read again every second, no history id passed over; ids the\n"
         "      database no longer holds are said so. When the daemon ends the connection\n"
         "      (status 2), it waits for the daemon's process to end (up to 10 s), reads the\n"
         "      database as its files stand, creating nothing beside them, and prints every\n"
         "      history id announced and not yet printed, in order; those that a new start\n"
         "      of the daemon removed are said so, those it still cannot read with their ids",
         true, threats},
    };
}
