// Names inside quarantine directories: the directory's own name, the names
// of an entry's files, and the tests that tell them. Pure functions of
// their arguments; any thread (the scanners call px_is_quarantine_path on
// the event loop).
//
// A quarantine directory (qdir) is a directory named px_qdir_name directly
// inside the directory it serves. It holds per entry
//     <id>.d2    the quarantined file itself
//     <id>.i2    its qm.QEntry record (protocol-buffer wire form, nothing else)
//     <id>.i2~   for a moment, the record's temporary
// where <id> is a version-4 UUID in 8-4-4-4-12 lower-case hex digits.
#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

// The fixed hidden name of every quarantine directory.
extern char const px_qdir_name[];

// Whether a path lies in a quarantine directory (a quarantine entry's data
// file). Nothing is quarantined yet, so no path does.
bool px_is_quarantine_path(std::string const& path);

// The stem of the file name is a UUID (hex of either case) and its
// extension ".i2".
bool px_is_info_file_name(boost::filesystem::path const& path);

// "<dev>:<ino>" in lower-case hex without leading zeros: names a qdir in
// memory (803:1a2b).
std::string px_chunk_id(std::uint64_t dev, std::uint64_t ino);

// qdir / (entry_id + ".i2")
boost::filesystem::path px_info_file_path(boost::filesystem::path const& qdir, std::string const& entry_id);
