// Names inside quarantine directories: the directory's own name, the names
// of an entry's files, and the tests that tell them. Pure functions of
// their arguments; any thread (the scanners call px_is_quarantine_path on
// the event loop).
//
// A quarantine directory (qdir) is a directory named px_qdir_name directly
// inside the directory it serves. It holds per entry
//     <id>.d2    the quarantined file itself, moved there by a rename
//     <id>.i2    its qm.QEntry record (protocol-buffer wire form, nothing else)
//     <id>.i2~   for a moment, the record's temporary
// where <id> is a version-4 UUID in 8-4-4-4-12 lower-case hex digits.
#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

// The fixed hidden name of every quarantine directory.
extern char const px_qdir_name[];

// The whole path is "<any>/<qdir>/[<letters or digits>/]<uuid>.d2" (hex of
// either case): a quarantined data file. Info files and the qdir itself are
// not.
bool px_is_quarantine_path(std::string const& path);

// The stem of the file name is a UUID (hex of either case) and its
// extension ".i2".
bool px_is_info_file_name(boost::filesystem::path const& path);

// 36 characters, hyphens after the 8th, 12th, 16th and 20th hex digit.
bool px_is_entry_id(std::string const& text);

// "<dev>:<ino>" in lower-case hex without leading zeros: names a qdir in
// memory (803:1a2b).
std::string px_chunk_id(std::uint64_t dev, std::uint64_t ino);

std::string px_data_file_name(std::string const& entry_id);
std::string px_info_file_name(std::string const& entry_id);
// The info file's temporary: the info file name and "~".
std::string px_info_temp_name(std::string const& entry_id);
// qdir / (entry_id + ".i2")
boost::filesystem::path px_info_file_path(boost::filesystem::path const& qdir,
                                          std::string const& entry_id);

// The path of `file` relative to `qdir` (both canonical): one ".." per
// element of the qdir path after their common start, then the rest of the
// file's elements ("../docs/a.exe" for /home/ann/docs/a.exe and the qdir of
// /home/ann).
std::string px_restore_path(boost::filesystem::path const& file,
                            boost::filesystem::path const& qdir);
