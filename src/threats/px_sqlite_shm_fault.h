// Writes through the mapping of a wal-index that find no block for their
// page (a full file system where the page needs a new one: a hole, a block
// shared with a clone or a snapshot, a copy-on-write file) raise SIGBUS,
// which would end the process. For the regions watched here, the handler
// puts a private copy of the page in its place instead and the write goes
// on: the process keeps a whole view of the wal-index, other processes see
// the file's older page. At the first such fault the header's page goes
// private too and the file's header is made unusable (its "initialised"
// bytes cleared through the descriptor, or its page made a hole), so that
// no other opener, nor this daemon after a crash, trusts the file's pages:
// the next one builds the index again from the log. The file layer then
// holds the database (no new write until the pages are back: write_back)
// and keeps every other writer out meanwhile.
//
// One thread makes a page private; another that faults on it meanwhile
// waits until it is, then writes again. An address inside a watched region
// is never passed on, and the handler stays installed for the process's
// life. Any other SIGBUS goes to the handler that was there before, or ends
// the process as it would have.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Installs the handler (once; later calls do nothing).
void px_shm_fault_install();

// Watches the mapping [start, start + length) of the file `fd` (a
// descriptor of the process's own, kept open while watched) at `offset`.
// A region already watched stays as it is. False when no more regions can
// be watched.
bool px_shm_fault_watch(void* start, std::size_t length, int fd, off_t offset);
// Forgets every region of `fd`, before they are unmapped.
void px_shm_fault_forget(int fd);

// Whether a page of a region of `fd` is a private copy.
bool px_shm_fault_diverged(int fd);
// Whether, since the last call or write-back, a fault on a page of `fd`
// found the file's header could not be made unusable (another opener, or
// this daemon after a crash, could trust the file's older index): the
// transaction that wrote then reports a failure rather than success.
bool px_shm_fault_take_exposed(int fd);
// Writes the private pages of `fd` back to the file, the header's page last
// and its header at the very end, syncs it and maps the file's pages in
// their place again: 0, or the errno that stopped it (the pages then stay
// private, the file's header unusable). Where the file's header is no longer
// the one left at the fault (another writer built the index again), nothing
// is written: the header is made unusable again and the file's pages are
// mapped back, so that the process builds the index from the log as well.
// The caller holds every writer's lock of the wal-index against other
// processes, and no connection of its own writes it, meanwhile.
int px_shm_fault_write_back(int fd);

// The private pages of `fd` go without being written back (the process's
// last mapping of it goes while they cannot be): the file's header is made
// unusable once more (its page a hole where the bytes cannot be cleared),
// so that whoever opens the wal-index next builds it again from the log
// rather than trusting the file's older pages.
void px_shm_fault_abandon(int fd);

// Whether a page of any watched region is a private copy: cheap, from any
// thread.
bool px_shm_fault_held();

// How many pages were made private since the process started (for tests).
unsigned long px_shm_fault_count();

// For tests: called from the handler, in the faulting thread, when it has
// claimed the page at `offset` of the file `fd` and is about to copy it, or
// when it waits for another thread that claimed the page first. It runs in
// a signal handler: async-signal-safe code only. Null: none.
enum class px_shm_fault_step_t
{
    claimed,
    waits,
};
using px_shm_fault_hook_t = void (*)(px_shm_fault_step_t step, int fd, off_t offset);
void px_shm_fault_set_hook(px_shm_fault_hook_t hook);
