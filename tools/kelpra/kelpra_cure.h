// Stand-in engine: files and boot records that say how their cure goes.
//
// A regular file whose first line is one of these marks is a threat
// ("Kelpra-Cure-Test", KP_KNOWN_VIRUS) in every scan, and a request with
// cure on goes as the mark says:
//
//   kelpra: cure               the file is rewritten clean; the report says cured
//   kelpra: cure fails         KP_CAN_NOT_BE_CURED; the file stays as it is
//   kelpra: cure deletes       the file is removed; the report says cured and
//                              cured by deletion
//   kelpra: cure drops once    the first cure request of the file (in this
//                              engine's life) closes the connection without an
//                              answer; the next ones cure it
//   kelpra: cure drops always  every cure request closes the connection
//
// Three marks make the engine misbehave, for the daemon's checks of what an
// engine reports:
//
//   kelpra: cure deletes, file kept
//                              the report says cured and cured by deletion,
//                              but the file stays as it is
//   kelpra: cure deletes, new path
//                              the report says cured and cured by deletion,
//                              and names as its new path "<file>.kelpra",
//                              a new file (the file's owner's, 0600) holding
//                              the cured content; the file stays as it is
//   kelpra: cure deletes, new path outside
//                              the same, but the new file is made in the
//                              directory above the file's, and the new path
//                              names it as "<directory>/../<file>.kelpra"
//
// A boot record (the first sector of a block device, or of a regular file
// standing in for one) that starts with "kelpra: cure" or "kelpra: cure
// fails" is a boot threat of the same name; its cure rewrites the boot code
// (the sector's first 446 bytes: kelpra_cured_text, then zeros) and keeps
// the partition table, or fails as the file's would.
//
// The rewritten file holds kelpra_cured_text. A file that cannot be
// rewritten or removed (no permission, immutable) gets KP_WRITE_ERROR.
#pragma once

#include <set>
#include <string>

#include "kelpra/kelpra_rules.h"

constexpr char const* kelpra_cured_text = "cured by kelpra\n";

// The size of the boot code that a boot cure rewrites.
constexpr std::size_t kelpra_boot_code_size = 446;

class kelpra_curer_t
{
public:
    // Adjusts the answer to a file request for the file's mark, if any.
    void apply(kp::ScanFileRequest const& request, kelpra_answer_t& answer);
    // Adjusts the answer to a boot request for the boot record's mark.
    void apply_boot(kp::ScanBootRequest const& request, kelpra_answer_t& answer);

private:
    // The files whose first cure request was dropped.
    std::set<std::string> dropped_;
};
