// The wal-index ("-shm" file) of one database as the file layer
// (px_sqlite_vfs.h) keeps it: one per file and process, shared by the
// process's connections to it, with the slots the process holds, the guards
// (the process's own shared locks) that back the slots it holds within
// itself, and the blocks made its own before it writes through the mapping.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "threats/px_sqlite_log.h"

// The wal-index's lock slots: byte 120 + slot of the "-shm" file.
constexpr int px_shm_lock_base = 120;
constexpr int px_shm_write_slot = 0;
constexpr int px_shm_checkpoint_slot = 1;
// Slots 0 to 2 are a writer's alone; slots 3 to 7 are the read marks.
constexpr int px_shm_writer_slots = 3;
constexpr int px_shm_slot_count = SQLITE_SHM_NLOCK;

// One open file of the VFS (px_sqlite_vfs.cpp): the holder of a slot.
struct px_vfs_file_t;

struct px_wal_index_t
{
    std::string name;
    // The process's own read-write descriptor of the wal-index, for
    // fallocate, the rewrite of shared blocks and the questions on locks.
    // Its only locks are the guards of the slots granted within the process
    // (take_guard).
    int fd = -1;
    int users = 0;
    std::mutex mutex;
    // The slots as the process holds them: the connection holding a slot
    // exclusively (null: none), how many hold it shared, and whether the
    // exclusive hold is the process's alone (granted past other processes'
    // shared locks, with no file lock behind it).
    px_vfs_file_t* owner[px_shm_slot_count] = {};
    int shared[px_shm_slot_count] = {};
    bool inner_only[px_shm_slot_count] = {};
    // Writer slots whose shared lock the process keeps, whoever holds them
    // within it, while a page of the wal-index is the process's private copy
    // (see px_sqlite_shm_fault.h): another process's writer, checkpointer or
    // recovery, which would see the file's older page, is kept out until the
    // pages are written back (keep_writers_out).
    unsigned kept_guards = 0;
    // The regions mapped so far: size of one region and their count.
    int region_size = 0;
    int regions = 0;
    // The read marks other processes keep from the daemon.
    px_read_mark_pins_t pins;

    // The process's index of the wal-index `name` (opened without following
    // a link), one more user counted; null when it cannot be opened.
    static px_wal_index_t* attach(std::string const& name);
    // One user less: the slots `holder` held exclusively are given up and
    // those of `shared_mask` no longer held shared by it; the last user's
    // detach closes the index.
    static void detach(px_wal_index_t* index, px_vfs_file_t const* holder, unsigned shared_mask);
    // Before the mapping is gone: the last user writes the private pages
    // back (write_back), or, where they cannot be, leaves the file's index
    // unusable (px_shm_fault_abandon); the pages are no longer watched.
    void leave();
    // Tries write_back() on every index of the process that has private
    // pages, from a thread of the caller's (never the event loop): true when
    // none has any left.
    static bool write_back_held();

    // What a slot is called when its holder is named.
    static char const* slot_name(int slot);
    // The descriptor to ask who holds a lock of the wal-index: the one the
    // process locks it through (whose own locks do not count) when the
    // kernel refused a lock through it just now, else the index's own.
    int asking_fd() const;

    // The calls below are made with `mutex` held.

    // Backs slots [offset, offset + n) granted within the process by a
    // shared lock of the own descriptor on their bytes, for as long as they
    // are granted: another process's writer, which needs those bytes
    // exclusively, waits for it as it would for the exclusive lock, while
    // readers' shared locks still come and go. The writer's slots are always
    // held so, read marks when a reader's shared lock refused them. False
    // when a writer of another process holds a byte.
    bool take_guard(int offset, int n);
    // The process no longer holds `slot` through the connection that had it.
    void give_up(int slot);
    // Allocates the blocks of [start, start + length) of the wal-index: a
    // write through the mapping then finds its block.
    int allocate(off_t start, off_t length);
    // Before the daemon writes through the mapping the bytes that the slots
    // of `mask` guard: where a block of the wal-index is shared, those bytes
    // are written through the descriptor with their own value and the file
    // is synced, which gives the written pages blocks of their own (or fails
    // with ENOSPC here, where a fault would kill the process). The write
    // slot guards every page but the read marks; the checkpoint slot the
    // backfill count; a read mark its own four bytes.
    int make_own(unsigned mask);
    // Once a page of the wal-index is private: the shared locks of all
    // three writer slots are taken and kept (those another process's writer
    // holds now, at the next call).
    void keep_writers_out();
    // Before the process writes the wal-index again, and every second while
    // held (write_back_held): pages that a write found no block for
    // (px_sqlite_shm_fault.h) go back to the file first, under the kept
    // locks of every writer slot and while no connection of the process
    // holds any slot alone (else SQLITE_BUSY), the file's header checked
    // against the one left at the fault; then the kept locks go. While they
    // cannot (the file system is still full), the database is held:
    // SQLITE_FULL.
    int write_back();
    // An exclusive lock of slots [offset, offset + n) refused by another
    // process: SQLITE_OK when it may be held within the process all the
    // same, SQLITE_BUSY when it is to be waited for (its holder noted, a
    // writer before a reader), SQLITE_DONE when nothing holds it any more. A
    // writer's lock is waited for, and a reader's on a read mark it relies on
    // for as long as its pin holds (px_sqlite_log.h), then taken with one
    // Warning naming it; other shared holds are no reason to wait.
    int refused_by_readers(int offset, int n);

private:
    void drop_guard(int slot);
    // The kept locks of the writer slots go, but those that back a slot
    // the process holds.
    void release_kept_guards();
    // Whether a slot refused to this process only by other processes'
    // shared locks may be held within the process all the same.
    bool no_reader_relies_on(int slot) const;
};
