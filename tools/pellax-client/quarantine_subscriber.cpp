#include "quarantine_subscriber.h"

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "database_lines.h"
#include "db_subscriber.h"

namespace {

using M = px::ClientMessage;
using S = px::ServerMessage;

// "entry FILE_ID: ENTRY_ID ORIGINAL_PATH in QDIR", with " (cured)" for one
// cured where it lies, for each entry of the database the daemon named,
// "no entries in the quarantine" when it holds none; an error when it
// cannot be read.
void print_entries(session_t& session, std::string const& db_path)
{
    std::string why;
    px_db_view_t view(db_path);
    auto const rows = px_quarantine_rows(view, std::nullopt, why);
    if (!rows) {
        session.error("cannot read the quarantine database" + (db_path.empty() ? std::string() : " " + db_path) + ": "
                      + why);
        return;
    }
    if (rows->empty())
        session.line("no entries in the quarantine");
    for (auto const& row : *rows)
        session.line("entry " + std::to_string(row.file_id) + ": " + row.entry_id + " " + row.original_path + " in "
                     + row.quarantine_dir + (row.cured ? " (cured)" : ""));
}

// The subscriber of `quarantine`: prints each entry the daemon announces
// as changed, in order, with what the quarantine database says of it:
// "changed: FILE_ID ENTRY_ID CHUNK_ID", then ": ORIGINAL_PATH: THREAT-NAME:
// in quarantine" while it holds the entry (", cured" after it for one cured
// where it lies; " as entry N" before that when it holds it under another
// file id, numbered anew by a start of the daemon), ": gone from the
// quarantine" once it does not. The changes are read on turns of the loop
// of their own, a batch a turn.
//
// None is passed over: a read that fails keeps the changes not yet printed.
// It is said once, on the first of them ("changed: ... (cannot read DBPATH:
// WHY)"), and read again every retry_ms. When the daemon ends the link with
// changes not yet printed, the subscriber waits for the daemon's process to
// end (up to end_wait_ms), reads the database as its files stand then and
// prints them, before the run ends (db_subscriber_t); an entry the daemon's
// start took out of the index with its quarantine directory, not indexed
// again yet, is said so, never gone; those read cannot reach are said as
// above.
class quarantine_subscriber_t : public db_subscriber_t<quarantine_subscriber_t>
{
public:
    quarantine_subscriber_t(session_t& session, bool list, bool once)
        : db_subscriber_t(session), list_(list), once_(once)
    {
    }

    void on_answer(S const& m)
    {
        if (session_.finished())
            return;
        switch (m.tag()) {
        case S::QUARANTINE_SUBSCRIBED:
            view_.emplace(m.dbpath());
            session_.line("subscribed: " + (m.dbpath().empty() ? std::string(no_path) : m.dbpath()));
            if (list_)
                print_entries(session_, m.dbpath());
            if (once_)
                session_.finish();
            break;
        case S::QUARANTINE_NOTIFICATION:
            if (!view_)
                break;
            pending_.insert(pending_.end(), m.qentry_ids().begin(), m.qentry_ids().end());
            on_announced();
            break;
        case S::QUARANTINE_ALARM:
            if (m.has_error()) {
                session_.print(px_error_line("alarm", m.error()));
                session_.finish();
            } else {
                session_.line("alarm: unsubscribed");
            }
            break;
        default:
            break;
        }
    }

    // The link has ended: the changes not yet printed are read and printed
    // now, once the daemon has ended.
    void on_lost()
    {
        if (!last_read(view_ && !pending_.empty()))
            return;
        std::string why;
        while (!pending_.empty() && !print_next(why)) {
            if (stop_signals_t::pending() != 0 || session_.finished())
                return;
            if (!read_again(view_->may_pass()))
                break;
        }
        for (auto const& id : pending_)
            session_.line(changed(id) + " (cannot read " + shown_db() + ": " + why + ")");
        pending_.clear();
    }

private:
    friend class db_subscriber_t<quarantine_subscriber_t>;

    void writer_ended() { view_->writer_ended(); }

    void next_batch()
    {
        if (!turn_reads(!pending_.empty()))
            return;
        std::string why;
        if (!print_next(why)) {
            if (session_.finished() || stop_signals_t::pending() != 0)
                return;
            if (!unread_said_)
                session_.line(changed(pending_.front()) + " (cannot read " + shown_db() + ": " + why + ")");
            retry_later();
            return;
        }
        if (!pending_.empty())
            catch_up();
    }

    // Up to a batch of the pending changes, read and printed in order:
    // false, with `why`, at a read that failed (or once the run ends).
    bool print_next(std::string& why)
    {
        for (std::size_t n = 0; n < batch && !pending_.empty(); ++n) {
            px::QEntryId const& id = pending_.front();
            auto const change = px_quarantine_change(*view_, id, why);
            if (!change)
                return false;
            session_.line(change_line(id, *change));
            pending_.pop_front();
            unread_said_ = false;
            if (session_.finished() || stop_signals_t::pending() != 0)
                return false;
        }
        return true;
    }

    static std::string changed(px::QEntryId const& id)
    {
        return "changed: " + std::to_string(id.file_id()) + " " + id.entry_id() + " " + id.chunk_id();
    }

    std::string change_line(px::QEntryId const& id, px_quarantine_change_t const& change) const
    {
        using state_t = px_quarantine_change_t::state_t;
        std::string line = changed(id);
        // The daemon running indexes every entry it announces.
        if (change.state == state_t::gone || (change.state == state_t::not_indexed && !daemon_ended_))
            return line + ": gone from the quarantine";
        if (change.state == state_t::not_indexed)
            return line + ": not in " + shown_db()
                   + " now (its quarantine directory is not indexed there: the daemon's start indexes the "
                     "quarantine anew)";
        auto const& row = change.row;
        line += ": " + row.original_path + ": " + (row.threat_names.empty() ? "?" : row.threat_names) + ": in quarantine";
        if (row.file_id != id.file_id())
            line += " as entry " + std::to_string(row.file_id);
        line += row.cured ? ", cured" : "";
        if (row.file_id != id.file_id() && daemon_ended_)
            line += " (numbered anew at the daemon's start)";
        return line;
    }

    std::string shown_db() const { return view_->path().empty() ? "the database" : view_->path(); }

    bool const list_;
    bool const once_;
    std::optional<px_db_view_t> view_;
    // The changes announced and not yet printed, in order.
    std::deque<px::QEntryId> pending_;
};

}  // namespace

std::shared_ptr<void> px_subscribe_to_quarantine(session_t& session, bool list, bool once)
{
    auto subscriber = std::make_shared<quarantine_subscriber_t>(session, list, once);
    auto link = session.connect([subscriber](S const& m) { subscriber->on_answer(m); },
                                [subscriber] { subscriber->on_lost(); });
    M request;
    request.set_tag(M::SUBSCRIBE_TO_QUARANTINE);
    link->send(request);
    return subscriber;
}
