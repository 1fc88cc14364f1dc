// What an engine's cure did, reconciled on the checked file.
//
// The engine cured a private link of the checked file (px_cure_stage.h) and
// reports what happened; its report is a fact about the stage, and the
// file's own directory is brought to match it here, through the held
// directory, on the checked file (`dev`, `ino`) only:
// - the staged name (or the new name the report gives inside the stage)
//   still holds the checked inode: cured in place; with a new name, the file
//   takes that name in its own directory, never in place of another. When
//   it cannot (the name is taken, too long, refused), or the report's new
//   name holds nothing while the name handed still holds the cured file,
//   the file stays cured under its own name, with a Warning that says why,
//   and the report names no new path;
// - a new regular file there, with one link: it takes the checked file's
//   owner, group and mode and is exchanged into the file's name (or, with a
//   new name, moved to that name and the old name removed; a name it cannot
//   take as above), only while the name still holds the checked inode;
//   anything else there (more links, not a regular file) is refused with 32
//   and left as it is;
// - `cured_by_deletion`: a fact only when neither the name handed nor the
//   report's new name holds anything; then the file's name is removed if it
//   still holds the checked inode (a file already gone counts as removed).
//   Otherwise the cure failed (px_cure_refusal_t::not_deleted, or
//   not_deleted_changed with a Warning when the file's size or modification
//   time moved since it was checked) and nothing more is changed;
// - a new path outside the stage: refused (px_cure_refusal_t::new_path_outside),
//   the new path dropped; nothing there and cured without deletion: 32.
// A name that no longer holds the checked inode is EC_FILE_WAS_CHANGED 32.
// A report that is not cured changes nothing, but for a new name that it
// gives the checked file: the engine moved the file it could not cure, and
// the file takes that name in its own directory as a cured one would (a
// name it cannot take leaves it under its own, with the Warning, and the
// new path dropped). A new name that holds anything else is dropped. A
// failure leaves the report without a new path.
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

// Why a report is refused, beyond the file having changed: each has a text
// of its own ("the engine's new path is outside the file's directory", "the
// engine reported a deletion, but the file is still there", with ", and has
// been changed" when it was; "the engine reported a failure, but the file
// has been changed"; "the engine was handed the file itself, which cannot
// be renamed or removed through that path", with "; the engine has changed
// the file" when it did; "the engine found no room beside the file it was
// handed: its place is full", "the engine found no room: the file's file
// system is full", each with " (No space left on device)" and, when the
// engine changed the file, "; the engine has changed the file") and reads
// as the qm.Error code that comes closest (EC_PROTOCOL_VIOLATION 12,
// EC_CAN_NOT_BE_CURED 43; a shortage as ENOSPC reads, EC_UNEXPECTED_ERROR
// 125).
enum class px_cure_refusal_t : int
{
    new_path_outside = 1,
    not_deleted = 2,
    not_deleted_changed = 3,
    failed_changed = 4,
    handed_itself = 5,
    handed_itself_changed = 6,
    no_room_in_place = 7,
    no_room_in_place_changed = 8,
    no_room_on_file_system = 9,
    no_room_on_file_system_changed = 10,
};

boost::system::error_code px_cure_refusal_code(px_cure_refusal_t refusal);

// `report` arrives as the engine sent it, with paths in the stage; it
// leaves with real paths. The failure, if any. What the cure did not make
// is put back from the stage to the file's directory when the stage goes.
boost::system::error_code px_reconcile_cure(px_held_file_t& file, int opened, px_cure_stage_t& stage,
                                            bool keep_name, std::uint64_t dev, std::uint64_t ino,
                                            qm::ScanReport& report);

// The same for an engine that was handed the checked descriptor itself
// ("/proc/<pid>/fd/<n>"), which can change nothing but the file's content:
// a new name or a deletion that its report asks for is made here, on the
// checked file (with `keep_name`, neither: the name stays, the new path is
// dropped and a deletion is left to the caller). A deletion whose report
// also names a new path, where the file would be kept, is not_deleted (or
// not_deleted_changed); a file, cured or not, whose new name cannot be
// taken keeps its own, as above. A report of failure with the engine's
// write error, on a file system that takes writes, is what an engine gets
// that renames or removes the file, or puts a new one in its place: the
// path it was handed is a mount of the file, which the kernel renames and
// removes never. It is answered so (handed_itself, or
// handed_itself_changed when the engine wrote to the file first), unless
// there was no room for what the engine wrote: `place_full` (the place the
// file was handed in had no block or name left once the engine answered)
// is no_room_in_place, a full file system of the file's (no block or no
// inode left) no_room_on_file_system (each *_changed when the engine wrote
// to the file first), with a Warning that names the file. A file system
// mounted read-only leaves the engine's write error as it stands.
boost::system::error_code px_reconcile_descriptor_cure(px_held_file_t& file, int opened, std::string const& handed,
                                                       bool keep_name, std::uint64_t dev, std::uint64_t ino,
                                                       qm::ScanReport& report, bool place_full = false);
