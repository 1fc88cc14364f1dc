// Stand-in scanning engine: the verdict rules and how a request is answered.
//
// Rules file: one rule per line, "#" starts a comment, words are separated by
// blanks; the glob is matched against the whole path of the file a request
// names (kelpra_named_file below: a descriptor is followed) (fnmatch
// without FNM_PATHNAME, so "*" also crosses "/"). Every matching rule applies.
//
//   virus     <glob> <type> <name...>        threat of that qm.VirusType
//   archive   <glob> <format> <member>[:<type>:<name>] ...
//                                            the object is an archive with
//                                            these members (nested items)
//   error     <glob> <scan error>            qm.ScanError of the report
//   cured     <glob>                         report says the object was cured
//   delay     <glob> <ms>                    answer that much later
//   close     <glob>                         close the connection, no answer
//   malformed <glob>                         answer with a body that does not
//                                            parse as kp.ServerMessage
//   stray     <glob>                         answer with a serial that was
//                                            never asked (the request's with
//                                            its top bit flipped)
//   size      <glob> <bytes>|none            the report gives that size, not
//                                            the file's, or none
//   hidden    <glob>                         the path as handed (not
//                                            followed) is not there for the
//                                            engine: "File not found", nothing
//                                            opened, as for an engine that does
//                                            not see it
//
// <type> and <scan error> are enum names (KP_ADWARE) or numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kp_client_ipc.pb.h"
#include "scan_report.pb.h"

// The standard anti-virus test string, assembled at run time from pieces.

struct kelpra_member_t
{
    std::string name;
    int virus_type = 0; // 0: clean member
    std::string virus_name;
};

struct kelpra_rule_t
{
    enum kind_t { VIRUS, ARCHIVE, ERROR, CURED, DELAY, CLOSE, MALFORMED, STRAY, SIZE, HIDDEN };

    kind_t kind = VIRUS;
    std::string glob;
    int number = 0;           // virus type, scan error, delay in ms or size
    std::string text;         // virus name or archive format
    std::vector<kelpra_member_t> members;
};

// Throws std::runtime_error naming the line for a rule that cannot be read.
std::vector<kelpra_rule_t> kelpra_parse_rules(std::string const& text);
std::vector<kelpra_rule_t> kelpra_read_rules(std::string const& file);

// What the engine does with one request.
struct kelpra_answer_t
{
    bool close = false;
    bool malformed = false;
    bool stray = false;
    bool hidden = false;
    // Not -1: the size the report gives; -2: none.
    std::int64_t size = -1;
    uint32_t delay_ms = 0;
    // A cure held until this file exists (kelpra_curer_t): then it is made
    // on `told_path` and answered.
    std::string told;
    std::string told_path;
    qm::ScanReport report;
    // Progress chains sent before the result when the request asks for them.
    std::vector<std::vector<std::string>> infos;
};

struct kelpra_settings_t
{
    std::vector<kelpra_rule_t> rules;
    std::string fingerprint = "kelpra-core-1";
    uint32_t delay_ms = 0;
};

// The file a requested path names: for a path naming another process's
// open descriptor ("/proc/<pid>/fd/<n>", as the daemon hands over every
// file it scans or cures), that descriptor's file path as the kernel shows
// it, and for a path below such a descriptor's directory
// ("/proc/<pid>/fd/<n>/<name>", a cure's stage) that directory's path and
// the rest. A path through a binding of a directory or a file (a mount of a
// part of a file system, as the daemon hands a stage or a file) is first
// named through a mount that shows that file system whole (the mount table
// tells), "/proc/<pid>/fd" bound elsewhere as "/proc/<pid>/fd". Otherwise
// the path itself. Rules and the journal go by it.
std::string kelpra_named_file(std::string const& path);
// The path names a file itself, not a name in a directory: a descriptor
// ("/proc/<pid>/fd/<n>") or a binding of a regular file. Such a file cannot
// be renamed by the engine.
bool kelpra_handed_file_itself(std::string const& path);

// The most of a file the engine reads for the test string: a scanning engine
// looks at what it needs of a file, never at the whole of whatever it is
// given.
constexpr std::size_t kelpra_scan_prefix = 16 * 1024 * 1024;

kelpra_answer_t kelpra_answer_file(kelpra_settings_t const& settings, kp::ScanFileRequest const& request);
kelpra_answer_t kelpra_answer_boot(kelpra_settings_t const& settings, kp::ScanBootRequest const& request);
