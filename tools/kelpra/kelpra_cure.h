// Stand-in engine: files and boot records that say how their cure goes.
//
// The engine cures as an engine may: on the path it is handed and nothing
// else, rewriting, replacing, deleting or renaming it by itself, and its
// report says what it did. It opens every path as it stands, following
// links as an engine would (but for "cure nofollow"). Handed the file itself
// (a mount of it, where the daemon could make no private link), it can
// rewrite it but not rename, remove or replace it: the kernel refuses, and
// the report says KP_WRITE_ERROR.
//
// A regular file whose first line is one of these marks is a threat
// ("Kelpra-Cure-Test", KP_KNOWN_VIRUS) in every scan, and a request with
// cure on goes as the mark says:
//
//   kelpra: cure               the file is rewritten clean; the report says cured
//   kelpra: cure fails         KP_CAN_NOT_BE_CURED; the file stays as it is
//   kelpra: cure fails, renames
//                              KP_CAN_NOT_BE_CURED; the file is renamed to
//                              "<path>.vir" (handed the file itself, which it
//                              cannot rename, to "<file>.vir"), which the
//                              report names as its new path
//   kelpra: cure deletes       the path is unlinked; the report says cured and
//                              cured by deletion
//   kelpra: cure renames       the file is rewritten clean and renamed to
//                              "<path>.vir"; the report says cured and names
//                              that as its new path
//   kelpra: cure, new name too long
//                              the file is rewritten clean; the report says
//                              cured and names "<file>.vvv..." (255 v's), a
//                              name too long for any file system, as its
//                              new path
//   kelpra: cure replaces      a clean copy is written to "<path>.kelpra~" and
//                              renamed over the path; the report says cured
//   kelpra: cure nofollow      the path is opened with O_NOFOLLOW and
//                              rewritten clean; the report says cured
//   kelpra: cure drops once    the first cure request of the file (in this
//                              engine's life) closes the connection without an
//                              answer; the next ones cure it
//   kelpra: cure drops always  every cure request closes the connection
//   kelpra: cure leaves objects
//                              the file is rewritten clean, and beside it the
//                              engine makes "<path>.dev" (the null device),
//                              "<path>.fifo", "<path>.link" (to "/") and a
//                              directory "<path>.dir" with a file in it; the
//                              report says cured
//   kelpra: cure fills its place
//                              the file is rewritten clean, and beside it the
//                              engine writes "<path>.fill" (1 MiB at most)
//                              until the file system has no room left: the
//                              report says KP_WRITE_ERROR then, else cured
//   kelpra: cure when told     the cure waits until the file named on the
//                              file's second line exists (looked for every
//                              20 ms, for up to a minute), then rewrites the
//                              path clean and answers cured: a cure under
//                              way while a test changes what is around it
//   kelpra: cure when told, drops
//                              the connection is closed unanswered at once,
//                              but the cure goes on as for "cure when told":
//                              an engine that goes on with a request after
//                              its client has gone; a line "told, cure of
//                              <path>: cured" (or ": not cured") on
//                              standard error says when it was made
//   kelpra: cure deletes, new path
//                              the file is rewritten clean and renamed to
//                              "<path>.kelpra"; the report says cured and
//                              cured by deletion, and names that as its new
//                              path
//
// Two marks make the engine misbehave, for the daemon's checks of what an
// engine reports; both leave the file as it is:
//
//   kelpra: cure deletes, file kept
//                              the report says cured and cured by deletion,
//                              and names the file's own path as its new path
//   kelpra: cure deletes, new path outside
//                              the report says cured and cured by deletion,
//                              and names as its new path
//                              "<directory>/../<file>.kelpra", outside the
//                              file's directory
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
    // The files ("<dev>:<ino>") whose first cure request was dropped.
    std::set<std::string> dropped_;
};

// Makes the cure that an answer's `told` file held back, on the path the
// engine was handed; nothing for an answer that holds none.
void kelpra_cure_told(kelpra_answer_t& answer);

// Exchanges the names `first` and `second` (both must exist); false, with
// errno, when the kernel refuses.
bool kelpra_swap_names(std::string const& first, std::string const& second);
