// What an engine's cure did, reconciled on the checked file.
//
// The engine cured a private link of the checked file (px_cure_stage.h) and
// reports what happened; its report is a fact about the stage, and the
// file's own directory is brought to match it here, through the held
// directory, on the checked file (`dev`, `ino`) only:
// - the staged name (or the new name the report gives inside the stage)
//   still holds the checked inode: cured in place; with a new name, the file
//   takes that name in its own directory, never in place of another
//   (EC_FILE_EXISTS 27), and the report's new path names it there;
// - a new regular file there: it takes the checked file's owner, group and
//   mode and is exchanged into the file's name (or, with a new name, moved to
//   that name and the old name removed), only while the name still holds the
//   checked inode;
// - nothing there and `cured_by_deletion`: the file's name is removed if it
//   still holds the checked inode (a file already gone counts as removed);
// - a new path outside the stage: refused (EC_UNEXPECTED_ERROR), the new
//   path dropped; nothing there and cured without deletion: 32.
// A name that no longer holds the checked inode is EC_FILE_WAS_CHANGED 32.
// A report that is not cured changes nothing.
//
// With `keep_name` (a quarantined file: its name is the entry's), the file
// keeps its name whatever the report says: a file at a new name in the
// stage is put back at the file's name and the report's new path names
// that; a deletion is left to the caller, which removes the entry.
//
// Any thread (the healer's worker). Nothing here throws.
#pragma once

#include <cstdint>

#include <boost/system/error_code.hpp>

#include "scan/px_cure_stage.h"
#include "scan/px_held_file.h"
#include "scan_report.pb.h"

// `report` arrives as the engine sent it, with paths in the stage; it
// leaves with real paths. The failure, if any.
boost::system::error_code px_reconcile_cure(px_held_file_t& file, int opened, px_cure_stage_t const& stage,
                                            bool keep_name, std::uint64_t dev, std::uint64_t ino,
                                            qm::ScanReport& report);

// The same for an engine that was handed the checked descriptor itself
// ("/proc/<pid>/fd/<n>"), which can change nothing but the file's content:
// a new name or a deletion that its report asks for is made here, on the
// checked file (with `keep_name`, neither: the name stays, the new path is
// dropped and a deletion is left to the caller).
boost::system::error_code px_reconcile_descriptor_cure(px_held_file_t& file, int opened, std::string const& handed,
                                                       bool keep_name, std::uint64_t dev, std::uint64_t ino,
                                                       qm::ScanReport& report);
