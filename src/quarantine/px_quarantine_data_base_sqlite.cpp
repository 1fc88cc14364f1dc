// The quarantine database, schema version 1.0 (the exact texts, blanks
// included, are the create_* constants below):
//
//   CREATE TABLE property (the version rows, see threats/px_sqlite.h)
//   CREATE TABLE persistent ( path BLOB NOT NULL CHECK(absolute) PRIMARY KEY, last_seen INTEGER NOT NULL );
//   CREATE INDEX pathindex ON persistent(path);
//   CREATE TABLE quarantine ( quarantine_id INTEGER PRIMARY KEY AUTOINCREMENT, path BLOB NOT NULL UNIQUE,
//       dev, ino, ctime INTEGER NOT NULL, FOREIGN KEY(path) REFERENCES persistent(path));
//   CREATE TABLE file ( file_id INTEGER PRIMARY KEY AUTOINCREMENT, quarantine_id INTEGER NOT NULL,
//       uuid BLOB NOT NULL, dev, ino INTEGER NOT NULL, original_path BLOB NOT NULL CHECK(absolute),
//       entry BLOB NOT NULL, director INTEGER, FOREIGN KEY(quarantine_id) REFERENCES quarantine(quarantine_id));
//
// The disk is the truth and this is an index of it: every opening of an
// existing file empties `file` and `quarantine` (they are rebuilt from the
// quarantine directories) and keeps `persistent`, the directories ever seen.
// Migration: a file without the property table gets the version rows 1.0; a
// version below 1.0 is rewritten to 1.0; a newer one is refused before
// anything can write the file.
// A new file that replaces another starts its AUTOINCREMENT sequences above
// those of the file it replaces, so that no file id is ever handed out twice.
#include "quarantine/px_quarantine_data_base_sqlite.h"

#include <boost/optional.hpp>
#include <boost/system/system_error.hpp>

#include "application.pb.h"
#include "error.pb.h"
#include "framework/nb_error.h"
#include "threats/px_sqlite.h"
#include "threats/px_sqlite_transactions.h"
#include "threats/px_sqlite_version.h"
#include "threats/px_sqlite_file.h"

namespace {

// SQLite never treats a blob and a text value as equal, and paths are bound with bind_blob(), so
// the first byte is tested against the blob x'2F', a slash, and not against '/'. "/srv/q" passes,
// "srv/q" fails the SUBSTR test and an empty path fails the LENGTH test.
char const* const create_persistent =
    "CREATE TABLE persistent ( path          BLOB NOT NULL CHECK(LENGTH(path) > 0 AND SUBSTR(path,1,1) = x'2F')  "
    "PRIMARY KEY, last_seen     INTEGER NOT NULL );";
char const* const create_pathindex = "CREATE INDEX pathindex ON persistent(path);";
// The UNIQUE path gives a directory path at most one row here, which remove_quarantine() relies
// on. The foreign key asks for the persistent row of a path to be inserted before its quarantine
// row.
char const* const create_quarantine =
    "CREATE TABLE quarantine ( quarantine_id INTEGER PRIMARY KEY AUTOINCREMENT, path          BLOB NOT NULL "
    "UNIQUE, dev           INTEGER NOT NULL, ino           INTEGER NOT NULL, ctime         INTEGER NOT NULL, "
    "FOREIGN KEY(path) REFERENCES persistent(path));";
// AUTOINCREMENT keeps the highest id given out even after the rows are deleted, so emptying the
// table at opening does not bring old file ids back. There is deliberately room for duplicates:
// nothing makes (quarantine_id, uuid) unique. The director column may be NULL, and no statement in
// this file writes it.
char const* const create_file =
    "CREATE TABLE file ( file_id       INTEGER PRIMARY KEY AUTOINCREMENT, quarantine_id INTEGER NOT NULL, uuid  "
    "        BLOB NOT NULL, dev           INTEGER NOT NULL, ino           INTEGER NOT NULL, original_path BLOB "
    "NOT NULL CHECK(LENGTH(original_path) > 0 AND SUBSTR(original_path,1,1) = x'2F'), entry         BLOB NOT "
    "NULL, director      INTEGER, FOREIGN KEY(quarantine_id) REFERENCES quarantine(quarantine_id));";

char const* const has_persistent_sql = "SELECT 1 FROM persistent WHERE path=?;";
char const* const insert_persistent_sql = "INSERT INTO persistent (path, last_seen) VALUES (?, ?);";
char const* const update_persistent_sql = "UPDATE persistent SET last_seen=? WHERE path=?;";
char const* const list_persistent_sql = "SELECT path FROM persistent;";
char const* const find_quarantine_sql = "SELECT quarantine_id, dev, ino, ctime FROM quarantine WHERE path=?;";
char const* const insert_quarantine_sql = "INSERT INTO quarantine (path, dev, ino, ctime) VALUES (?, ?, ?, ?);";
char const* const update_quarantine_sql = "UPDATE quarantine SET dev=?,ino=?,ctime=? WHERE quarantine_id=?;";
// Joins the row of the given path (q2) with each row of equal dev and ino, itself included.
// path_eq is 0 for another path and 1 for the path itself, so the ascending order puts the row of
// the path last. An unknown path gives no rows.
char const* const same_directory_sql =
    "SELECT q.quarantine_id, q.path=q2.path AS path_eq FROM quarantine q JOIN quarantine q2 ON q.dev=q2.dev AND "
    "q.ino=q2.ino WHERE q2.path=? ORDER BY path_eq;";
char const* const files_of_quarantine_sql = "SELECT file_id, entry FROM file WHERE quarantine_id=?;";
char const* const delete_files_of_quarantine_sql = "DELETE FROM file WHERE quarantine_id=?;";
char const* const move_files_sql = "UPDATE file SET quarantine_id=? WHERE quarantine_id=?;";
char const* const delete_quarantine_sql = "DELETE FROM quarantine WHERE quarantine_id=?;";
// The first six parameters stand in the same order as in insert_file_sql, which lets bind_entry()
// fill both statements. The director of the row is left as it was.
char const* const update_file_sql =
    "UPDATE file SET quarantine_id=?, uuid=?, dev=?, ino=?, original_path=?, entry=? WHERE file_id=?;";
char const* const insert_file_sql =
    "INSERT INTO file (quarantine_id, uuid, dev, ino, original_path, entry) VALUES (            ?,    ?,   ?,   ?, "
    "            ?,     ?);";
char const* const delete_file_sql = "DELETE FROM file WHERE file_id=?;";
char const* const find_file_id_sql = "SELECT file_id FROM file WHERE quarantine_id=? AND uuid=?;";
// The join also demands the directory row: a file row whose quarantine_id matches no quarantine
// row is not found.
char const* const read_file_sql =
    "SELECT f.entry, q.quarantine_id, q.path FROM file f, quarantine q WHERE f.quarantine_id=q.quarantine_id AND "
    "f.file_id=?;";
char const* const data_file_path_sql =
    "SELECT q.path, f.uuid FROM file f, quarantine q WHERE f.quarantine_id=q.quarantine_id AND f.file_id=?;";
// A NULL director equals nothing in SQL, so rows inserted by insert_file_sql, which leaves the
// column out, do not match.
char const* const is_lorvik_file_sql = "SELECT 1 FROM file WHERE file_id=? AND director=?;";
// Selects by dev and ino instead of path, so the entries are found under whichever path of the
// directory they are registered.
char const* const list_files_sql =
    "SELECT uuid, file_id FROM file f JOIN quarantine q ON f.quarantine_id=q.quarantine_id WHERE q.dev=? AND "
    "q.ino=?;";

// The statements' parameters (from 1) and result columns (from 0), in the
// order the texts above name them.
namespace insert_persistent_param {
enum : int { path = 1, last_seen };
}
namespace update_persistent_param {
enum : int { last_seen = 1, path };
}
namespace find_quarantine_column {
enum : int { quarantine_id = 0, dev, ino, ctime };
}
namespace insert_quarantine_param {
enum : int { path = 1, dev, ino, ctime };
}
namespace update_quarantine_param {
enum : int { dev = 1, ino, ctime, quarantine_id };
}
namespace files_of_quarantine_column {
enum : int { file_id = 0, entry };
}
namespace move_files_param {
enum : int { to = 1, from };
}
// insert_file_sql's, and update_file_sql's with the file_id of its WHERE.
namespace file_row_param {
// These numbers must follow the question marks of both texts. Only update_file_sql has a seventh,
// file_id; binding it to the insert would be out of range.
enum : int { quarantine_id = 1, uuid, dev, ino, original_path, entry, file_id };
}
namespace find_file_id_param {
enum : int { quarantine_id = 1, uuid };
}
namespace read_file_column {
enum : int { entry = 0, quarantine_id, path };
}
namespace data_file_path_column {
enum : int { path = 0, uuid };
}
namespace is_lorvik_file_param {
enum : int { file_id = 1, director };
}
namespace list_files_param {
enum : int { dev = 1, ino };
}
namespace list_files_column {
enum : int { uuid = 0, file_id };
}
// A statement's only parameter and only (or first) result column.
int const only_param = 1;
int const only_column = 0;

px_sqlite_version_t const current_version{1, 0};

// Has the signature SQLite requires of a busy handler: n counts the earlier calls for the same
// lock, and a result of 0 ends the waiting. The context pointer is not needed because the prefix
// is a static constant.
int busy_handler(void*, int n) { return px_sqlite_busy_handler(px_quarantine_data_base_sqlite_t::log_prefix, n); }

// The tables are listed so that a referenced one comes before the one that refers to it:
// persistent, quarantine, file. The pair "quarantine" and "file" names the two AUTOINCREMENT
// tables; persistent is keyed by path and has no sequence to carry on.
px_sqlite_schema_t schema()
{
    return {px_quarantine_data_base_sqlite_t::log_prefix,
            busy_handler,
            current_version,
            {create_persistent, create_pathindex, create_quarantine, create_file},
            {"quarantine", "file"},
            px_quarantine_data_base_sqlite_t::unreadable_id_floor,
            {},
            {},
            [](sqlite3* db) {
                // File rows refer to quarantine rows, so they have to go first; the other order
                // would break the foreign key where it is enforced. The persistent table is left
                // alone on purpose, as it holds what cannot be rebuilt from the directories
                // present now.
                px_sqlite_exec(db, "DELETE FROM file;");
                px_sqlite_exec(db, "DELETE FROM quarantine;");
            }};
}

// ParseFromString fails on malformed bytes and on a message that lacks a required field. The final
// false marks the error as not broken(): one bad blob is no reason to give up the whole file.
qm::QEntry parse_entry(std::string const& bytes)
{
    qm::QEntry entry;
    if (!entry.ParseFromString(bytes))
        throw px_db_error_t("Cannot parse QEntry", qm::make_error_code(qm::EC_DATA_CORRUPTED), false);
    return entry;
}

// SQLite integers are signed 64-bit, while dev, ino and ctime are handled as unsigned. The bits
// are kept: 2^64-1 is stored as -1 and find_quarantine() casts it back to 2^64-1. Equality in SQL
// therefore still works on these columns, but an ordering or range test would go wrong for values
// from 2^63 up.
std::int64_t as_int64(std::uint64_t value) { return static_cast<std::int64_t>(value); }

}  // namespace

char const* const px_quarantine_data_base_sqlite_t::log_prefix = "Quarantine database: ";

// Owns the open file and one slot for each SQL text above. The public methods borrow a slot
// through px_sqlite_use_t for the length of one call, so the same statement must not be used again
// while a call still holds it.
class px_quarantine_data_base_sqlite_t::impl_t
{
public:
    impl_t(std::string const& file_name, int journal_mode, int synchronous, bool trace, std::string const& replaced);

    removed_t remove_quarantine(std::string const& path);
    void bind_entry(px_sqlite_stmt_t& stmt, std::int64_t quarantine_id, qm::QEntry const& entry);
    // EC_NOT_ABSOLUTE_PATH `context` when the entry's object is no absolute
    // path.
    static void check_object(qm::QEntry const& entry, char const* context);

    // Destroyed in reverse order: statements first, the file last.
    px_sqlite_file_t file_;
    px_sqlite_slot_t has_persistent_, insert_persistent_, update_persistent_, list_persistent_, find_quarantine_,
        insert_quarantine_, update_quarantine_, same_directory_, files_of_quarantine_, delete_files_of_quarantine_,
        move_files_, delete_quarantine_, update_file_, insert_file_, delete_file_, find_file_id_, read_file_,
        data_file_path_, is_lorvik_file_, list_files_;
};

// Members are initialised in the order of their declaration, whatever the order written here.
// file_ has to stay declared first: the slots take its handle, and the tables their texts name
// exist only once it has been opened. If the opening throws, no slot has been built.
px_quarantine_data_base_sqlite_t::impl_t::impl_t(std::string const& file_name, int journal_mode, int synchronous,
                                                 bool trace, std::string const& replaced)
    : file_(file_name, journal_mode, synchronous, trace, replaced, schema())
    , has_persistent_(file_.handle(), has_persistent_sql)
    , insert_persistent_(file_.handle(), insert_persistent_sql)
    , update_persistent_(file_.handle(), update_persistent_sql)
    , list_persistent_(file_.handle(), list_persistent_sql)
    , find_quarantine_(file_.handle(), find_quarantine_sql)
    , insert_quarantine_(file_.handle(), insert_quarantine_sql)
    , update_quarantine_(file_.handle(), update_quarantine_sql)
    , same_directory_(file_.handle(), same_directory_sql)
    , files_of_quarantine_(file_.handle(), files_of_quarantine_sql)
    , delete_files_of_quarantine_(file_.handle(), delete_files_of_quarantine_sql)
    , move_files_(file_.handle(), move_files_sql)
    , delete_quarantine_(file_.handle(), delete_quarantine_sql)
    , update_file_(file_.handle(), update_file_sql)
    , insert_file_(file_.handle(), insert_file_sql)
    , delete_file_(file_.handle(), delete_file_sql)
    , find_file_id_(file_.handle(), find_file_id_sql)
    , read_file_(file_.handle(), read_file_sql)
    , data_file_path_(file_.handle(), data_file_path_sql)
    , is_lorvik_file_(file_.handle(), is_lorvik_file_sql)
    , list_files_(file_.handle(), list_files_sql)
{
}

// Removes one path of a directory in several statements, so the caller needs a transaction around
// it to make them one change. Say "/a/q" is row 3 and "/b/q" row 5, with equal dev and ino.
// Removing "/a/q" finds the ids {5, 3}, moves the files of 3 to 5, deletes row 3 and returns
// nothing. Removing "/b/q" next finds {5}, so its files are deleted and returned.
px_quarantine_data_base_t::removed_t px_quarantine_data_base_sqlite_t::impl_t::remove_quarantine(
    std::string const& path)
{
    removed_t removed;
    std::vector<std::int64_t> ids;  // other paths of the same directory first, `path` last
    {
        // The braces end the use of this SELECT before the statements below change the table it
        // reads.
        px_sqlite_use_t select(same_directory_);
        select->bind_blob(only_param, path);
        // step() answers true when the statement is finished and false when a row is ready, so the
        // loop runs once for each row. The other queries here read it the same way.
        while (!select->step())
            ids.push_back(select->column_int64(only_column));
    }
    // A path without a row is no error: there is nothing to remove, and the result is empty.
    if (ids.empty())
        return removed;
    std::int64_t const own = ids.back();
    // A single id means that no other path leads to this directory, so its entries have no row to
    // move to.
    if (ids.size() == 1) {
        {
            // The entries are collected before the DELETE, since afterwards the result is the only
            // place that still has them. A blob that does not parse throws here, before this
            // method has written anything.
            px_sqlite_use_t files(files_of_quarantine_);
            files->bind_int64(only_param, own);
            while (!files->step())
                removed.emplace_back(files->column_int64(files_of_quarantine_column::file_id),
                                     parse_entry(files->column_blob(files_of_quarantine_column::entry)));
        }
        px_sqlite_use_t drop(delete_files_of_quarantine_);
        drop->bind_int64(only_param, own).step();
    } else {
        // Any other row of the directory will do as the target, and the front one is never `own`,
        // which is last. The file ids do not change, so ids handed out earlier stay valid.
        px_sqlite_use_t move(move_files_);
        move->bind_int64(move_files_param::to, ids.front()).bind_int64(move_files_param::from, own).step();
    }
    // Comes last because by now no file row refers to `own` any more; deleting it earlier would
    // break the foreign key.
    px_sqlite_use_t drop(delete_quarantine_);
    drop->bind_int64(only_param, own).step();
    return removed;
}

// The CHECK of original_path, tested before the statement: a failed CHECK
// would be a database error, which gives the whole file up.
void px_quarantine_data_base_sqlite_t::impl_t::check_object(qm::QEntry const& entry, char const* context)
{
    // An entry without a report is covered too: protobuf then hands out a default report, whose
    // object is empty and is refused.
    std::string const& object = entry.report().object();
    if (object.empty() || object[0] != '/')
        throw boost::system::system_error(qm::make_error_code(qm::EC_NOT_ABSOLUTE_PATH), context);
}

// Binds the six values that insert and update share and leaves step() to the caller, because the
// update still has to bind its file_id. The uuid, dev, ino and original_path columns repeat fields
// of the message so that SQL can reach them; the entry column holds the message itself, and it is
// what read_file() returns.
void px_quarantine_data_base_sqlite_t::impl_t::bind_entry(px_sqlite_stmt_t& stmt, std::int64_t quarantine_id,
                                                          qm::QEntry const& entry)
{
    stmt.bind_int64(file_row_param::quarantine_id, quarantine_id)
        .bind_blob(file_row_param::uuid, entry.entry_id())
        .bind_int64(file_row_param::dev, as_int64(entry.stat().dev()))
        .bind_int64(file_row_param::ino, as_int64(entry.stat().ino()))
        .bind_blob(file_row_param::original_path, entry.report().object())
        .bind_blob(file_row_param::entry, entry.SerializePartialAsString());
}

// ---------------------------------------------------------------------------

px_quarantine_data_base_sqlite_t::px_quarantine_data_base_sqlite_t(std::string const& file_name, int journal_mode,
                                                                   int synchronous, bool trace,
                                                                   std::string const& replaced)
    : impl_(std::make_unique<impl_t>(file_name, journal_mode, synchronous, trace, replaced))
{
}

// Defined here and not in the header because unique_ptr can only delete impl_t where that type is
// complete.
px_quarantine_data_base_sqlite_t::~px_quarantine_data_base_sqlite_t() = default;

void px_quarantine_data_base_sqlite_t::begin() { impl_->file_.transactions.begin(); }
void px_quarantine_data_base_sqlite_t::commit() { impl_->file_.transactions.commit(); }
void px_quarantine_data_base_sqlite_t::rollback() { impl_->file_.transactions.rollback(); }

bool px_quarantine_data_base_sqlite_t::has_persistent(std::string const& path)
{
    px_sqlite_use_t select(impl_->has_persistent_);
    select->bind_blob(only_param, path);
    // A row means that the path is known; step() is true straight away when there is none.
    return !select->step();
}

// The path is the primary key, so inserting one that is already there fails. Callers use
// has_persistent() to choose between this and update_persistent().
void px_quarantine_data_base_sqlite_t::insert_persistent(std::string const& path, std::int64_t last_seen)
{
    px_sqlite_use_t insert(impl_->insert_persistent_);
    insert->bind_blob(insert_persistent_param::path, path)
        .bind_int64(insert_persistent_param::last_seen, last_seen)
        .step();
}

// A path that has no row is not added; the statement then simply changes nothing.
void px_quarantine_data_base_sqlite_t::update_persistent(std::string const& path, std::int64_t last_seen)
{
    px_sqlite_use_t update(impl_->update_persistent_);
    update->bind_int64(update_persistent_param::last_seen, last_seen)
        .bind_blob(update_persistent_param::path, path)
        .step();
}

std::vector<std::string> px_quarantine_data_base_sqlite_t::list_persistent()
{
    std::vector<std::string> paths;
    px_sqlite_use_t select(impl_->list_persistent_);
    while (!select->step())
        paths.push_back(select->column_blob(only_column));
    return paths;
}

// When it returns false, neither quarantine_id nor stat has been touched. On success, fields of
// stat other than dev, ino and ctime keep the values the caller had in them.
bool px_quarantine_data_base_sqlite_t::find_quarantine(std::string const& path, std::int64_t& quarantine_id,
                                                       qm::FileStat& stat)
{
    px_sqlite_use_t select(impl_->find_quarantine_);
    select->bind_blob(only_param, path);
    if (select->step())
        return false;
    quarantine_id = select->column_int64(find_quarantine_column::quarantine_id);
    stat.set_dev(static_cast<std::uint64_t>(select->column_int64(find_quarantine_column::dev)));
    stat.set_ino(static_cast<std::uint64_t>(select->column_int64(find_quarantine_column::ino)));
    stat.set_ctime(static_cast<std::uint64_t>(select->column_int64(find_quarantine_column::ctime)));
    return true;
}

std::int64_t px_quarantine_data_base_sqlite_t::insert_quarantine(std::string const& path, qm::FileStat const& stat)
{
    px_sqlite_use_t insert(impl_->insert_quarantine_);
    insert->bind_blob(insert_quarantine_param::path, path)
        .bind_int64(insert_quarantine_param::dev, as_int64(stat.dev()))
        .bind_int64(insert_quarantine_param::ino, as_int64(stat.ino()))
        .bind_int64(insert_quarantine_param::ctime, as_int64(stat.ctime()))
        .step();
    // quarantine_id is an INTEGER PRIMARY KEY and so the same as the rowid. The value belongs to
    // the connection and is replaced by its next insert, so it has to be read before any other
    // statement inserts a row.
    return sqlite3_last_insert_rowid(impl_->file_.handle());
}

// The row keeps its id and path, so its entries stay attached when the directory's stat has
// changed.
void px_quarantine_data_base_sqlite_t::update_quarantine(std::int64_t quarantine_id, qm::FileStat const& stat)
{
    px_sqlite_use_t update(impl_->update_quarantine_);
    update->bind_int64(update_quarantine_param::dev, as_int64(stat.dev()))
        .bind_int64(update_quarantine_param::ino, as_int64(stat.ino()))
        .bind_int64(update_quarantine_param::ctime, as_int64(stat.ctime()))
        .bind_int64(update_quarantine_param::quarantine_id, quarantine_id)
        .step();
}

px_quarantine_data_base_t::removed_t px_quarantine_data_base_sqlite_t::remove_quarantine(std::string const& path)
{
    return impl_->remove_quarantine(path);
}

// Also rewrites quarantine_id, so an entry can pass to another directory row and keep its file id.
// An unknown file_id changes no row and raises no error.
void px_quarantine_data_base_sqlite_t::update_file(std::int64_t file_id, std::int64_t quarantine_id,
                                                   qm::QEntry const& entry)
{
    impl_t::check_object(entry, "update_file");
    px_sqlite_use_t update(impl_->update_file_);
    impl_->bind_entry(*update, quarantine_id, entry);
    update->bind_int64(file_row_param::file_id, file_id).step();
}

// The table accepts a second row with the same directory and uuid, so a caller that wants one row
// per entry has to ask find_file_id() first.
std::int64_t px_quarantine_data_base_sqlite_t::insert_file(std::int64_t quarantine_id, qm::QEntry const& entry)
{
    impl_t::check_object(entry, "insert_file");
    px_sqlite_use_t insert(impl_->insert_file_);
    impl_->bind_entry(*insert, quarantine_id, entry);
    insert->step();
    return sqlite3_last_insert_rowid(impl_->file_.handle());
}

void px_quarantine_data_base_sqlite_t::delete_file(std::int64_t file_id)
{
    px_sqlite_use_t drop(impl_->delete_file_);
    drop->bind_int64(only_param, file_id).step();
}

std::int64_t px_quarantine_data_base_sqlite_t::find_file_id(std::int64_t quarantine_id, std::string const& entry_id)
{
    px_sqlite_use_t select(impl_->find_file_id_);
    select->bind_int64(find_file_id_param::quarantine_id, quarantine_id).bind_blob(find_file_id_param::uuid, entry_id);
    // 0 can stand for "no row" because SQLite numbers AUTOINCREMENT rows from 1.
    return select->step() ? 0 : select->column_int64(only_column);
}

bool px_quarantine_data_base_sqlite_t::read_file(std::int64_t file_id, qm::QEntry& entry,
                                                 std::int64_t& quarantine_id, std::string& qdir)
{
    px_sqlite_use_t select(impl_->read_file_);
    select->bind_int64(only_param, file_id);
    if (select->step())
        return false;
    // Parsed before any output is assigned: if the blob is bad, the exception leaves entry,
    // quarantine_id and qdir as they were.
    entry = parse_entry(select->column_blob(read_file_column::entry));
    quarantine_id = select->column_int64(read_file_column::quarantine_id);
    qdir = select->column_blob(read_file_column::path);
    return true;
}

// Builds the name from the two columns without looking at the disk: path "/srv/q" and uuid "ab12"
// give "/srv/q/ab12.d2". The suffix must match the one px_quarantine_dir_t::read() looks for.
std::string px_quarantine_data_base_sqlite_t::data_file_path(std::int64_t file_id)
{
    px_sqlite_use_t select(impl_->data_file_path_);
    select->bind_int64(only_param, file_id);
    if (select->step())
        return std::string();
    return select->column_blob(data_file_path_column::path) + "/" + select->column_blob(data_file_path_column::uuid) +
           ".d2";
}

bool px_quarantine_data_base_sqlite_t::is_lorvik_file(std::int64_t file_id)
{
    px_sqlite_use_t select(impl_->is_lorvik_file_);
    select->bind_int64(is_lorvik_file_param::file_id, file_id)
        .bind_int64(is_lorvik_file_param::director, qm::APP_LORVIK);
    return !select->step();
}

// emplace() does not overwrite, which is what keeps the first row of a repeated uuid. Repeats can
// come from two paths of one directory, since rows of both match the same dev and ino. The query
// sets no order, so callers should not count on which row comes first.
std::map<std::string, std::int64_t> px_quarantine_data_base_sqlite_t::list_files(qm::FileStat const& stat)
{
    std::map<std::string, std::int64_t> files;
    px_sqlite_use_t select(impl_->list_files_);
    select->bind_int64(list_files_param::dev, as_int64(stat.dev()))
        .bind_int64(list_files_param::ino, as_int64(stat.ino()));
    while (!select->step())
        files.emplace(select->column_blob(list_files_column::uuid), select->column_int64(list_files_column::file_id));
    return files;
}

void px_quarantine_data_base_sqlite_t::set_trace(bool on) { impl_->file_.db.set_trace(on); }

bool px_quarantine_data_base_sqlite_t::is_new() { return impl_->file_.is_new(); }
