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
// Any other SIGBUS goes to the handler that was there before, or ends the
// process as it would have.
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

// Before the process's last mapping of `fd` goes: its private pages are
// written back, or, where they cannot be, the file's header page is made a
// hole, which reads as no header, so that whoever opens the wal-index next
// builds it again from the log rather than trusting the file's older pages.
void px_shm_fault_leave(int fd);

// How many pages were made private since the process started (for tests).
unsigned long px_shm_fault_count();
