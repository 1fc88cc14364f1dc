// Stand-in engine: files and boot records that say how their cure goes.
//
// The engine changes nothing but the content of the file it is handed, and
// makes or removes no file: a deletion or a new name that its report asks
// for is the daemon's to carry out, on the file it checked. Handed
// "/proc/<pid>/fd/<n>" (a descriptor the daemon holds open, as the daemon
// hands every file), it opens that path, which the kernel resolves to the
// very open file whatever its names have become, to read the mark and to
// rewrite the file; any other path it opens as it stands, following links
// as an engine would.
//
// A regular file whose first line is one of these marks is a threat
// ("Kelpra-Cure-Test", KP_KNOWN_VIRUS) in every scan, and a request with
// cure on goes as the mark says:
//
//   kelpra: cure               the file is rewritten clean; the report says cured
//   kelpra: cure fails         KP_CAN_NOT_BE_CURED; the file stays as it is
//   kelpra: cure deletes       the report says cured and cured by deletion; the
//                              file stays as it is, for the daemon to remove
//   kelpra: cure drops once    the first cure request of the file (in this
//                              engine's life) closes the connection without an
//                              answer; the next ones cure it
//   kelpra: cure drops always  every cure request closes the connection
//   kelpra: cure deletes, new path
//                              the file is rewritten clean; the report says
//                              cured and cured by deletion, and names as its
//                              new path "<file>.kelpra", <file> being the
//                              path the kernel shows for the handed file: the
//                              cured file is to take that name
//
// Two marks make the engine misbehave, for the daemon's checks of what an
// engine reports:
//
//   kelpra: cure deletes, file kept
//                              the report says cured and cured by deletion,
//                              and names the file's own path as its new path:
//                              the file, unchanged, is to stay where it is
//   kelpra: cure deletes, new path outside
//                              the report says cured and cured by deletion,
//                              and names as its new path
//                              "<directory>/../<file>.kelpra", outside the
//                              file's directory; the file stays as it is
//
// A boot record (the first sector of a block device, or of a regular file
// standing in for one) that starts with "kelpra: cure" or "kelpra: cure
// fails" is a boot threat of the same name; its cure rewrites the boot code
// (the sector's first 446 bytes: kelpra_cured_text, then zeros) and keeps
// the partition table, or fails as the file's would.
//
// The rewritten file holds kelpra_cured_text. A file that cannot be
// rewritten (no permission, immutable) gets KP_WRITE_ERROR.
//
// For tests of a daemon's cure against a file swapped under it, the engine
// can exchange two names (renameat2 RENAME_EXCHANGE) on receipt of every
// cure request, before it opens anything (kelpra_swap_names).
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
    // The files (by kelpra_named_file) whose first cure request was dropped.
    std::set<std::string> dropped_;
};

// Exchanges the names `first` and `second` (both must exist); false, with
// errno, when the kernel refuses.
bool kelpra_swap_names(std::string const& first, std::string const& second);
