// Path and file helpers shared by the walks, the disks and the quarantine.
// All of them may be called on any thread.
#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

// The canonical form of `path` (made absolute against the current directory
// first) whose last parts need not exist: "." parts dropped, ".." applied to
// the text, symbolic links followed part by part. A part that does not exist
// is taken as written. More than 128 link expansions
// throw boost::filesystem::filesystem_error "px_canonical" (EMLINK); an lstat
// or readlink failure other than a missing part throws it with that errno.
boost::filesystem::path px_canonical(boost::filesystem::path const& path);

// An absolute path in plain form: no empty, "." or ".." part and no slash
// at its end ("/" itself apart), so that, when none of its parts is a
// symbolic link, it is its own canonical form.
bool px_plain_path(std::string const& path);

// The path the descriptor `fd` was opened by, as the kernel keeps it now
// (its /proc/self/fd link). False, with errno set, when it cannot be read
// (ENAMETOOLONG past 4095 bytes).
bool px_fd_path(int fd, std::string& path);

// The names in the directory held as `dir` but "." and "..", read through
// a description of its own (a duplicate would share, and move, the offset of
// the caller's); none when it cannot be read.
std::vector<std::string> px_dir_names(int dir);

// `bytes` random bytes from the kernel as lower-case hex, for names no one
// can guess; empty when the kernel gives none.
std::string px_random_hex(std::size_t bytes);

// The whole content of a small system file, read in pieces of 256 bytes.
// Throws boost::filesystem::filesystem_error "open" or "read" with the path.
std::string px_read_file(boost::filesystem::path const& path);

// Backslash and three octal digits (as the mounts table writes blanks and
// other bytes of mount points) become the byte they stand for.
std::string px_unescape_octal(std::string const& text);

// Backslash, "x" and two hex digits (as the by-label names carry them)
// become the byte they stand for.
std::string px_unescape_hex(std::string const& text);

// The value of a hexadecimal digit (either case), or -1 for any other
// character.
int px_hex_digit_value(char c);

// fsync of an open directory, repeated while a signal interrupts it. Throws
// boost::filesystem::filesystem_error "fsync" with `dir`.
void px_fsync_dir(int dir_fd, boost::filesystem::path const& dir);
