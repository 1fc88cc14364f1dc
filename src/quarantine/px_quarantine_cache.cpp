/*
 * Keeps rows about quarantine directories and their entries in step with what a delegate reports
 * from disk. An operation usually selects a directory through the delegate first, and the later
 * delegate calls that list, read or operate on entries then refer to that selection. Subscription
 * and discovery passes both go through visit(), which records a directory, registers its row and
 * synchronises its entries by comparing the listing with the stored rows. Entry rows are
 * maintained only while the subscription count is above zero or a subscription is being made.
 * Savepoints nest, so one failing directory can be undone without losing the rest of a pass.
 */
#include "quarantine/px_quarantine_cache.h"

#include <ctime>
#include <algorithm>
#include <iterator>
#include <map>

#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>

#include "error.pb.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "scan/px_known_qdirs.h"
#include "scan/px_quarantine_path.h"

namespace {

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The answer for a directory that is not there is a stat lacking the device or inode number, so
// both must be set before dev() and ino() are compared or stored.
bool exists(qm::FileStat const& stat) { return stat.has_dev() && stat.has_ino(); }

[[noreturn]] void fail(qm::ErrorCode code, char const* context)
{
    throw boost::system::system_error(qm::make_error_code(code), context);
}

void warn(std::exception const& e)
{
    NB_LOG(NB_LOG_WARNING, std::string("Quarantine: ") + nb_exception_text(e));
}

// One transaction (a savepoint inside another): rolled back when left
// without commit().
class transaction_t
{
public:
    explicit transaction_t(px_quarantine_data_base_t& db) : db_(db) { db_.begin(); }
    // Runs during unwinding too, where a second exception leaving the destructor would end the
    // process; a failed rollback is therefore only logged.
    ~transaction_t()
    {
        if (!open_)
            return;
        try {
            db_.rollback();
        } catch (std::exception const& e) {
            NB_LOG(NB_LOG_ERROR, std::string("Quarantine: ") + nb_exception_text(e));
        }
    }
    transaction_t(transaction_t const&) = delete;
    transaction_t& operator=(transaction_t const&) = delete;

    void commit()
    {
        db_.commit();
        // Cleared only after the commit has returned: when commit() throws, the destructor still
        // rolls back.
        open_ = false;
    }

private:
    px_quarantine_data_base_t& db_;
    bool open_ = true;
};

void sort_unique(std::vector<std::string>& paths)
{
    std::sort(paths.begin(), paths.end());
    // std::unique drops only neighbouring duplicates, so the sort has to come first.
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

}  // namespace

// Needs only the row id and the entry, not the row itself, so an id can still be built for a row
// that has just been deleted.
px::QEntryId px_make_qentry_id(std::int64_t file_id, qm::QEntry const& entry)
{
    px::QEntryId id;
    id.set_file_id(file_id);
    id.set_entry_id(entry.entry_id());
    id.set_chunk_id(entry.chunk_id());
    return id;
}

px_quarantine_cache_t::px_quarantine_cache_t(std::shared_ptr<px_quarantine_data_base_t> database)
    : database_(std::move(database))
{
}

void px_quarantine_cache_t::begin() { database_->begin(); }
void px_quarantine_cache_t::commit() { database_->commit(); }
void px_quarantine_cache_t::rollback() { database_->rollback(); }
void px_quarantine_cache_t::set_trace(bool on) { database_->set_trace(on); }

// ---------------------------------------------------------------------------
// Shared steps

void px_quarantine_cache_t::touch_persistent(std::string const& path)
{
    if (database_->has_persistent(path))
        database_->update_persistent(path, now());
    else
        database_->insert_persistent(path, now());
}

// Returns the row id and whether the row is new or now stands for another directory, which tells
// visit() that its entries need synchronising. With device 5, inode 100, ctime 10 stored, a stat
// of 5, 100, 20 rewrites the row but returns false; 5, 101, 20 returns true.
std::pair<std::int64_t, bool> px_quarantine_cache_t::register_quarantine(std::string const& path,
                                                                          qm::FileStat const& stat)
{
    std::int64_t id = 0;
    qm::FileStat stored;
    if (!database_->find_quarantine(path, id, stored))
        return {database_->insert_quarantine(path, stat), true};
    bool const replaced = stored.dev() != stat.dev() || stored.ino() != stat.ino();
    if (replaced || stored.ctime() != stat.ctime())
        database_->update_quarantine(id, stat);
    return {id, replaced};
}

void px_quarantine_cache_t::drop_quarantine(std::string const& path, delegate_t& delegate)
{
    // The removed rows come back as pairs of file id and entry, because the notices need both
    // after the rows are gone.
    auto const removed = database_->remove_quarantine(path);
    for (auto const& entry : removed)
        delegate.entry_changed(px_make_qentry_id(entry.first, entry.second));
    if (removed.empty())
        return;
    // Entries leave the list because their directory left its place: said
    // once, with where it went when that is known.
    std::string const now = px_qdir_now_at(path);
    std::string const count
        = std::to_string(removed.size()) + (removed.size() == 1 ? " entry is" : " entries are");
    if (!now.empty())
        NB_LOG(NB_LOG_WARNING, "Quarantine: the quarantine directory " + nb_log_quoted(path) + " was moved to "
                                   + nb_log_quoted(now) + ": its " + count
                                   + " no longer listed until it is moved back");
    else
        NB_LOG(NB_LOG_WARNING, "Quarantine: the quarantine directory " + nb_log_quoted(path)
                                   + " is no longer there (removed, renamed or replaced): its " + count
                                   + " no longer listed");
}

// The directory to synchronise must be the one selected last, since list_uuids() and read_entry()
// take no path. New rows are attached to `quarantine_id`, while the known ones are looked up by
// `stat`.
void px_quarantine_cache_t::sync_quarantine(qm::FileStat const& stat, std::int64_t quarantine_id,
                                            delegate_t& delegate)
{
    std::vector<std::string> const on_disk = delegate.list_uuids();
    std::map<std::string, std::int64_t> const known = database_->list_files(stat);
    std::vector<std::string> kept, gone, fresh;
    auto disk = on_disk.begin();
    auto row = known.begin();
    // A merge of two sequences, which needs list_uuids() in ascending order like the map's keys.
    // With a and c on disk and rows for b and c, a is fresh, b is gone and c is kept. The end
    // checks in each condition come before the dereference they protect.
    while (disk != on_disk.end() || row != known.end()) {
        if (row == known.end() || (disk != on_disk.end() && *disk < row->first)) {
            fresh.push_back(*disk++);
        } else if (disk == on_disk.end() || row->first < *disk) {
            gone.push_back((row++)->first);
        } else {
            kept.push_back(*disk++);
            ++row;
        }
    }
    for (auto const& id : kept) {
        std::int64_t const file_id = known.at(id);
        if (delegate.entry_busy(id))
            continue;
        try {
            // Kept entries are read again and their rows rewritten under the same file id, so ids
            // held by clients stay valid while the contents follow the disk.
            auto const entry = delegate.read_entry(id);
            database_->update_file(file_id, quarantine_id, *entry);
            delegate.entry_changed(px_make_qentry_id(file_id, *entry));
        } catch (boost::system::system_error const& e) {
            warn(e);
            // An entry that can no longer be read loses its row, which is why the loop over `gone`
            // has to run after this one.
            gone.push_back(id);
        }
    }
    for (auto const& id : gone) {
        std::int64_t const file_id = known.at(id);
        qm::QEntry stored;
        std::int64_t stored_quarantine = 0;
        std::string qdir;
        // The stored entry is read before the deletion because the notice is built from it; an id
        // without a row is passed over.
        if (!database_->read_file(file_id, stored, stored_quarantine, qdir))
            continue;
        database_->delete_file(file_id);
        delegate.entry_changed(px_make_qentry_id(file_id, stored));
    }
    for (auto const& id : fresh) {
        if (delegate.entry_busy(id))
            continue;
        try {
            auto const entry = delegate.read_entry(id);
            std::int64_t const file_id = database_->insert_file(quarantine_id, *entry);
            delegate.entry_changed(px_make_qentry_id(file_id, *entry));
        } catch (boost::system::system_error const& e) {
            // No row is made for an unreadable entry, so the next synchronisation finds it fresh
            // again and retries it.
            warn(e);
        }
    }
}

void px_quarantine_cache_t::visit(std::string const& path, bool subscribing, seen_t& seen, bool& lorvik_seen,
                                  delegate_t& delegate)
{
    // Declared outside the try block: after a caught error the function ends normally, and the
    // destructor then rolls back this directory's changes alone.
    transaction_t transaction(*database_);
    try {
        qm::FileStat const stat = delegate.select_qdir(path);
        if (!exists(stat)) {
            if (subscribing || subscriptions_ > 0)
                drop_quarantine(path, delegate);
            // Needed even on this early return, or the rows just dropped would come back.
            transaction.commit();
            return;
        }
        // A subscription takes its paths from list_persistent(), so the row is known to exist; a
        // discovery path may be new and goes through touch_persistent().
        if (subscribing)
            database_->update_persistent(path, now());
        else
            touch_persistent(path);
        // `subscribing` is tested as well because subscribe() raises the count only after its
        // pass.
        if (subscribing || subscriptions_ > 0) {
            if (delegate.is_lorvik_quarantine()) {
                lorvik_seen = true;
            } else {
                auto const row = register_quarantine(path, stat);
                // Two paths can lead to one directory, for example through a bind mount. Each gets
                // its row, but the second emplace() yields false and the entries are not
                // synchronised twice in one pass.
                bool const first = seen.emplace(stat.dev(), stat.ino()).second;
                // A subscription after the first one looks again only at
                // directories whose row is new or now names another one.
                if (first && (!subscribing || subscriptions_ == 0 || row.second))
                    sync_quarantine(stat, row.first, delegate);
            }
        }
        transaction.commit();
        if (!subscribing)
            delegate.quarantine_found(path);
    } catch (boost::system::system_error const& e) {
        // One directory that cannot be examined (a stale mount, an I/O
        // error) must not keep the others out of the index.
        warn(e);
    }
}

// ---------------------------------------------------------------------------
// Operations

void px_quarantine_cache_t::subscribe(delegate_t& delegate)
{
    {
        transaction_t transaction(*database_);
        seen_t seen;
        bool lorvik_seen = false;
        for (auto const& path : database_->list_persistent())
            visit(path, true, seen, lorvik_seen, delegate);
        transaction.commit();
    }
    delegate.lorvik_sync_wanted();
    // Raised last: visit() recognises the first subscription by a count of zero, and a pass left
    // by an exception adds no subscriber.
    ++subscriptions_;
}

void px_quarantine_cache_t::unsubscribe()
{
    if (subscriptions_ == 0)
        fail(qm::EC_PROTOCOL_VIOLATION, "unsubscribe");
    // The indexed rows stay when the count reaches zero; the next first subscription synchronises
    // every directory it can examine again.
    --subscriptions_;
}

void px_quarantine_cache_t::remember_quarantine(std::string const& path)
{
    transaction_t transaction(*database_);
    touch_persistent(path);
    transaction.commit();
}

void px_quarantine_cache_t::quarantine(qm::QEntry const& entry, delegate_t& delegate)
{
    std::string const& path = entry.quarantine_dir();
    qm::FileStat const stat = delegate.select_qdir(path);
    if (!exists(stat)) {
        if (subscriptions_ > 0)
            delegate.quarantine_removed(path);
        fail(qm::EC_NO_SUCH_ENTRY, "quarantine");
    }
    transaction_t transaction(*database_);
    touch_persistent(path);
    // With nobody subscribed only the path is recorded, and the first subscription picks the entry
    // up from disk.
    if (subscriptions_ > 0) {
        std::int64_t const id = register_quarantine(path, stat).first;
        std::int64_t file_id = database_->find_file_id(id, entry.entry_id());
        try {
            // Zero means no row yet. A synchronisation may have indexed the entry already, and
            // updating that row keeps its id.
            if (file_id != 0)
                database_->update_file(file_id, id, entry);
            else
                file_id = database_->insert_file(id, entry);
        } catch (boost::system::system_error const& e) {
            warn(e);  // an entry that cannot be indexed
            throw;
        }
        delegate.entry_changed(px_make_qentry_id(file_id, entry));
    }
    transaction.commit();
}

void px_quarantine_cache_t::quarantine_removed(std::string const& path, delegate_t& delegate)
{
    // The directory is looked at again, since it may have come back after it was reported; its
    // rows then stay.
    if (subscriptions_ == 0 || exists(delegate.select_qdir(path)))
        return;
    transaction_t transaction(*database_);
    drop_quarantine(path, delegate);
    transaction.commit();
}

void px_quarantine_cache_t::op_request(std::int64_t file_id, delegate_t& delegate)
{
    if (database_->is_lorvik_file(file_id)) {
        delegate.lorvik_entry();
        return;
    }
    // Returns nothing, so it can refuse only by throwing; it comes before the transaction and
    // before anything is changed on disk.
    delegate.check_token();
    transaction_t transaction(*database_);
    qm::QEntry entry;
    std::int64_t quarantine_id = 0;
    std::string path;
    if (!database_->read_file(file_id, entry, quarantine_id, path))
        fail(qm::EC_RECORD_NOT_FOUND, "op_request");
    qm::FileStat stat = delegate.select_qdir(path);
    // Dropping the directory normally takes this file row with it, and the throw below then undoes
    // the drop along with the transaction. If the row survives, read_file() has refreshed `path`
    // and the loop tries that directory.
    while (!exists(stat)) {
        drop_quarantine(path, delegate);
        delegate.quarantine_removed(path);
        if (!database_->read_file(file_id, entry, quarantine_id, path))
            throw boost::system::system_error(
                boost::system::error_code(PX_ERR_MISSED_QUARANTINE_DIR, px_error_category()), "op_request");
        stat = delegate.select_qdir(path);
    }
    database_->update_persistent(path, now());
    database_->update_quarantine(quarantine_id, stat);
    // True means the entry remains, so its row takes the entry as the operation left it; false
    // deletes the row. Clients get the same id in both cases.
    if (delegate.op_request(entry))
        database_->update_file(file_id, quarantine_id, entry);
    else
        database_->delete_file(file_id);
    delegate.entry_changed(px_make_qentry_id(file_id, entry));
    transaction.commit();
}

void px_quarantine_cache_t::discovery(std::vector<std::string> const& roots, delegate_t& delegate)
{
    discover(discovery_paths(roots, delegate), delegate);
}

std::vector<std::string> px_quarantine_cache_t::discovery_paths(std::vector<std::string> const& roots,
                                                                 delegate_t& delegate)
{
    std::vector<std::string> paths;
    if (roots.empty()) {
        delegate.volume_quarantines(paths);
        delegate.home_quarantines(paths);
    }
    for (auto const& root : roots) {
        // One relative or empty root fails the whole request; the empty() test also guards
        // root[0].
        if (root.empty() || root[0] != '/')
            fail(qm::EC_NOT_ABSOLUTE_PATH, "discovery");
        paths.push_back((boost::filesystem::path(root) / px_qdir_name).string());
    }
    // Resolved before duplicates are removed, so that two spellings of one directory collapse into
    // a single path.
    for (auto& path : paths)
        path = delegate.canonical(path);
    sort_unique(paths);
    return paths;
}

void px_quarantine_cache_t::discover(std::vector<std::string> paths, delegate_t& delegate)
{
    // Callers may have added paths to those of discovery_paths(), so order and uniqueness are
    // established again.
    sort_unique(paths);
    bool lorvik_seen = false;
    {
        transaction_t transaction(*database_);
        seen_t seen;
        for (auto const& path : paths)
            visit(path, false, seen, lorvik_seen, delegate);
        transaction.commit();
    }
    // Asked for after the outer commit, and once however many such directories the pass met.
    if (lorvik_seen)
        delegate.lorvik_sync_wanted();
}

void px_quarantine_cache_t::initial_discovery(delegate_t& delegate)
{
    if (database_->is_new())
        discovery({}, delegate);
    else
        note_recorded_quarantines(delegate);
}

void px_quarantine_cache_t::note_recorded_quarantines(delegate_t& delegate)
{
    // Only the selection matters here: the stat is discarded and nothing is written, hence no
    // transaction.
    for (auto const& path : database_->list_persistent()) {
        try {
            delegate.select_qdir(path);
        } catch (std::exception const& e) {
            NB_LOG(NB_LOG_DEBUG, std::string("Quarantine: ") + nb_exception_text(e));
        }
    }
}

void px_quarantine_cache_t::quarantine_file_path(std::int64_t file_id, std::string& path)
{
    path = database_->data_file_path(file_id);
    // An empty path is how the database reports a missing row; `path` has been overwritten by
    // then.
    if (path.empty())
        fail(qm::EC_RECORD_NOT_FOUND, "quarantine_file_path");
}
