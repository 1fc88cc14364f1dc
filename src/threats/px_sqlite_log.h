// The write-ahead log of a database the daemon writes, kept within bounds
// whatever the readers of var_lib_dir do and however full its file system is.
//
// - Read marks: a reader holds a read mark of the wal-index shared while it
//   reads; the log cannot be checkpointed past that mark, nor restarted, while
//   it is held. A mark another process keeps is respected for the wait limit
//   (px_wait_limit) from the first time it kept the daemon out, or until the
//   log reaches log_bound_bytes, whichever comes first; then the daemon takes
//   the mark all the same (within the process: px_sqlite_vfs.h), checkpoints
//   past it and restarts the log, and one Warning names the holder. That
//   reader may then read an inconsistent snapshot.
// - Size: once restarted, the log is cut back to log_kept_bytes at its next
//   commit (journal_size_limit).
// - Room: every page a frame of the log carries has its room in the database
//   file allocated (beyond its end, the size unchanged) before the frame is
//   written, and the file is never cut below that room while its size stays.
//   A checkpoint therefore never needs a block it did not have when the frame
//   was written: a full file system fails the write that finds it (the
//   records answered meanwhile are errors), and once whatever filled it goes,
//   the log is checkpointed and reused without anyone freeing space for it.
//   An allocation that is interrupted is asked again; one that fails
//   otherwise leaves the page to the blocks the file has, and the next page
//   asks again (only a file system that allocates nothing ahead is not asked
//   any more). Another opener may cut the file (a checkpoint of its own
//   truncates it to its size, which frees the room beyond): the room known
//   kept is checked against the file's blocks once per transaction of the
//   daemon, at its first frame.
//
// Threads: px_read_mark_pins_t is used under its wal-index's mutex; the rest
// is called by SQLite on the thread of the connection that owns the file.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

// The size past which a log kept by a reader is checkpointed all the same.
constexpr std::int64_t px_sqlite_log_bound_bytes = std::int64_t(32) << 20;
// The size a log is cut back to once restarted (journal_size_limit).
constexpr std::int64_t px_sqlite_log_kept_bytes = std::int64_t(4) << 20;

// The read marks of one wal-index that other processes' shared locks kept
// from the daemon.
class px_read_mark_pins_t
{
public:
    using clock_t = std::chrono::steady_clock;
    static constexpr int slots = 8;

    // `slot` (a wal-index lock slot) was refused at `now` by another
    // process's shared lock on a mark a reader relies on, while the log held
    // `log_bytes`: whether it is taken all the same. A pin starts at its
    // first refusal; one not seen refused for `limit` starts again (nothing
    // tried the mark meanwhile, so it may have been let go).
    bool may_pass(int slot, clock_t::time_point now, std::int64_t log_bytes, clock_t::duration limit,
                  std::int64_t bound = px_sqlite_log_bound_bytes);
    // Whether a pin passed that was not said yet: one is said until every
    // mark is granted again with no other process holding it.
    bool to_say();
    // `slot` was granted with no other process holding it: its pin is over.
    void granted(int slot);

private:
    struct pin_t
    {
        bool active = false;
        bool passed = false;
        clock_t::time_point since;
        clock_t::time_point last;
    };
    pin_t pins_[slots];
    bool said_ = false;
};

// The log's size as the wal-index `shm_fd` (read-write or read-only) tells
// it: header and frames up to the last committed one; 0 when unknown.
std::int64_t px_wal_index_log_bytes(int shm_fd);

// The room of one database file, kept by the log beside it ("<file>-wal").
class px_sqlite_room_t
{
public:
    // What allocates: fallocate(2), or a stand-in of a test's.
    using allocate_t = int (*)(int fd, int mode, off_t offset, off_t length);

    // `db_file`: the database file's name. Opens a descriptor of its own,
    // which takes no lock (closing it drops none of the connection's).
    explicit px_sqlite_room_t(std::string const& db_file, allocate_t allocate = nullptr);
    ~px_sqlite_room_t();
    px_sqlite_room_t(px_sqlite_room_t const&) = delete;
    px_sqlite_room_t& operator=(px_sqlite_room_t const&) = delete;

    // Before `n` bytes of `data` are written at `at` of the log `wal` (the
    // inner file, to read its header): a frame's header has the room of its
    // page allocated in the database file first. SQLITE_FULL when there is
    // none, SQLITE_OK otherwise (a file system that allocates nothing ahead
    // included).
    int before_write(sqlite3_file* wal, void const* data, int n, sqlite3_int64 at);

    // The room needed by page `page` (from 1) of `page_size` bytes: the
    // blocks of the file up to its end allocated. SQLITE_FULL or SQLITE_OK.
    int keep(std::int64_t page, std::int64_t page_size);

private:
    int fd_ = -1;
    allocate_t allocate_;
    // The log's page size, from its header (0: not read yet).
    std::int64_t page_size_ = 0;
    // The file's blocks are known allocated this far (bytes): a page within
    // asks nothing of the file system (the daemon cuts a database file
    // shorter only by a vacuum, which it never runs: px_sqlite_keeps_room;
    // another opener's cut is looked for at each transaction).
    std::int64_t kept_ = 0;
    // The next frame starts a transaction: kept_ is checked first.
    bool starts_ = true;
    // The file system allocates nothing ahead (EOPNOTSUPP).
    bool unsupported_ = false;

    // kept_ lowered to the blocks the file has, if it has fewer.
    void recheck();
};

// Whether a truncation of a database file to `size` would only free the room
// kept beyond its end (`size` is its current size): then it is left out.
bool px_sqlite_keeps_room(sqlite3_file* db, sqlite3_int64 size);
