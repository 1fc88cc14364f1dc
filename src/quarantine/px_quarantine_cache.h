// Keeps the quarantine database in step with the quarantine directories on
// disk. The disk is the truth: `persistent` remembers every directory ever
// found (rows are added and refreshed, never deleted); `quarantine` and
// `file` index the directories present and their entries, and are kept only
// while at least one client is subscribed. A file row keeps its id as long
// as it lives: synchronisation rewrites known rows in place and inserts rows
// only for entries it has not seen before.
//
// Quarantine thread only, one operation at a time, no locks. Each operation
// that writes opens its own (nested) transaction and rolls it back when it
// is left by an exception. Failures: boost::system::system_error whose text
// is the operation's context, ": " and the code's message; px_db_error_t
// from the database; whatever the delegate throws.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "file.pb.h"
#include "pellax_client_ipc.pb.h"
#include "quarantine.pb.h"
#include "quarantine/px_quarantine_data_base.h"

// The id clients see of the entry in file row `file_id`.
px::QEntryId px_make_qentry_id(std::int64_t file_id, qm::QEntry const& entry);

class px_quarantine_cache_t
{
public:
    // The directories, their entries and the requester's side of a request.
    // The defaults are those of a request that neither operates on entries
    // nor talks to the storage monitor.
    class delegate_t
    {
    public:
        virtual ~delegate_t() = default;
        // Selects the directory at `path` (see px_quarantine_engine_t).
        virtual qm::FileStat select_qdir(std::string const& path) = 0;
        virtual bool op_request(qm::QEntry&) { return false; }
        virtual void check_token() {}
        virtual std::shared_ptr<qm::QEntry> read_entry(std::string const& entry_id) = 0;
        // An entry whose cure is under way: its row is left as it is.
        virtual bool entry_busy(std::string const&) { return false; }
        virtual std::vector<std::string> list_uuids() = 0;
        virtual void home_quarantines(std::vector<std::string>& paths) = 0;
        virtual void volume_quarantines(std::vector<std::string>& paths) = 0;
        virtual bool is_lorvik_quarantine() = 0;
        virtual std::string canonical(std::string const& path) = 0;
        virtual void lorvik_sync_wanted() {}
        virtual void lorvik_entry() {}
        // A file row was inserted, rewritten or deleted.
        virtual void entry_changed(px::QEntryId const& id) = 0;
        virtual void quarantine_found(std::string const&) {}
        virtual void quarantine_removed(std::string const&) {}
    };

    explicit px_quarantine_cache_t(std::shared_ptr<px_quarantine_data_base_t> database);

    // The batch's transaction around the operations.
    void begin();
    void commit();
    void rollback();
    void set_trace(bool on);

    // Brings the index up to date (every known directory at the first
    // subscription, later only those new or replaced) and counts one more
    // subscription. A directory that cannot be examined is left out with a
    // Warning; the others are indexed.
    void subscribe(delegate_t& delegate);
    // EC_PROTOCOL_VIOLATION "unsubscribe" when nobody is subscribed.
    void unsubscribe();
    int subscriptions() const { return subscriptions_; }

    // A directory the mover is about to write its first entry into:
    // recorded in `persistent`, so that every later subscription visits it.
    void remember_quarantine(std::string const& path);
    // An entry that has just been written into its directory. EC_NO_SUCH_ENTRY
    // "quarantine" when its directory is gone.
    void quarantine(qm::QEntry const& entry, delegate_t& delegate);
    // A directory reported missing earlier: its rows go when it is gone.
    void quarantine_removed(std::string const& path, delegate_t& delegate);
    // A client's operation on one entry.
    void op_request(std::int64_t file_id, delegate_t& delegate);
    // The quarantine directories below `roots` (all absolute, else
    // EC_NOT_ABSOLUTE_PATH "discovery"), or at the mount points and in home
    // directories when there are none: recorded in `persistent`, and indexed
    // while somebody is subscribed. The two halves of discovery() follow.
    void discovery(std::vector<std::string> const& roots, delegate_t& delegate);
    // The canonical paths of the directories discovery() looks at, sorted,
    // without touching the database.
    std::vector<std::string> discovery_paths(std::vector<std::string> const& roots, delegate_t& delegate);
    // Records and indexes the directories at `paths` (those of
    // discovery_paths() and any others, in any order) as discovery() does.
    void discover(std::vector<std::string> paths, delegate_t& delegate);
    // discovery() of the mount points and home directories for a database
    // this opening created; note_recorded_quarantines() for one it found.
    void initial_discovery(delegate_t& delegate);
    // Selects every directory recorded in `persistent` once, so that those
    // still there are known by identity from the start (scan/px_known_qdirs.h):
    // also those at device boundaries, which the start-up pass does not
    // visit. A directory that cannot be selected is passed (Debug).
    void note_recorded_quarantines(delegate_t& delegate);
    // Whether this opening created the database.
    bool new_database() { return database_->is_new(); }
    // EC_RECORD_NOT_FOUND "quarantine_file_path" when there is no such row.
    void quarantine_file_path(std::int64_t file_id, std::string& path);

private:
    using seen_t = std::set<std::pair<std::uint64_t, std::uint64_t>>;

    void touch_persistent(std::string const& path);
    std::pair<std::int64_t, bool> register_quarantine(std::string const& path, qm::FileStat const& stat);
    void drop_quarantine(std::string const& path, delegate_t& delegate);
    void sync_quarantine(qm::FileStat const& stat, std::int64_t quarantine_id, delegate_t& delegate);
    // One directory of a subscription or discovery pass, in a savepoint: a
    // system error leaves it out with a Warning.
    void visit(std::string const& path, bool subscribing, seen_t& seen, bool& lorvik_seen, delegate_t& delegate);

    std::shared_ptr<px_quarantine_data_base_t> database_;
    int subscriptions_ = 0;
};
