// Writes through the mapping of a wal-index that find no block for their
// page (a full file system where the page needs a new one: a hole, a block
// shared with a clone or a snapshot, a copy-on-write file) raise SIGBUS,
// which would end the process. For the regions watched here, the handler
// puts a private copy of the page in its place instead and the write goes
// on: the process keeps a whole view of the wal-index, other processes see
// the file's older page. The file layer then holds the database (no new
// write until the page is back: write_back) and keeps other writers out
// meanwhile.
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
// Forgets every region of `fd`, before the descriptor is closed.
void px_shm_fault_forget(int fd);

// Whether a page of a region of `fd` is a private copy.
bool px_shm_fault_diverged(int fd);
// Writes the private pages of `fd` back to the file, syncs it and maps the
// file's pages in their place again: 0, or the errno that stopped it (the
// pages then stay private). The caller keeps the process's other writers of
// the wal-index out meanwhile.
int px_shm_fault_write_back(int fd);

// Before the process's last mapping of `fd` goes: its private pages are
// written back, or, where they cannot be, the file's header page is made a
// hole, which reads as no header, so that whoever opens the wal-index next
// builds it again from the log rather than trusting the file's older pages.
void px_shm_fault_leave(int fd);

// How many pages were made private since the process started (for tests).
unsigned long px_shm_fault_count();
