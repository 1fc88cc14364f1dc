// Lifting and restoring the immutable and append-only inode flags of an open
// file, so that cure, quarantine and delete can change it.
#pragma once

// Clears FS_IMMUTABLE_FL and FS_APPEND_FL on `fd` and returns those of them
// that were set (0 when none were, or when the file system keeps no inode
// flags). Throws boost::system::system_error ("ioctl") on failure.
int px_clear_inode_flags(int fd);

// Sets `bits` in the flag word of `fd` again, keeping every other bit as it
// is now. Never throws; a failure is logged as a Warning.
void px_restore_inode_flags(int fd, int bits) noexcept;

// The immutable and append-only bits among the flags of `fd` (0 when the
// file system keeps no inode flags). Throws boost::system::system_error
// ("ioctl") on another failure.
int px_lifted_inode_flags(int fd);
