/*
 * Turns rules text into a list of verdict rules and builds the answer to a file or boot request
 * from that list. For each request, apply_rules lays the matching rules on a fresh answer in file
 * order, then kelpra_answer_file or kelpra_answer_boot adds what the object itself shows. This
 * order matters: an error or size set by a rule wins over what is found on disk. Rules other than
 * hidden match the name kelpra_named_file works out from descriptors and the mount table, while
 * opening uses the path as handed. Nothing is kept between requests, so the mount table is read
 * anew.
 */
#include "kelpra/kelpra_rules.h"
#include "kelpra/test_string.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <fstream>
#include <optional>
#include <vector>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

// `accepted` says what the word may be.
int parse_number(std::string const& word, char const* what, int line, char const* accepted)
{
    // std::stoi throws both for a word without leading digits and for a value that does not fit an
    // int; both end in the one message below, which carries the line number.
    try {
        size_t used = 0;
        int value = std::stoi(word, &used);
        // stoi stops at the first character it cannot use: "12ms" gives used 2 against a size of 4
        // and is refused instead of being read as 12.
        if (used == word.size())
            return value;
    } catch (std::exception const&) {
    }
    throw std::runtime_error("line " + std::to_string(line) + ": bad " + what + " \"" + word + "\"; accepted: "
                             + accepted);
}

// The enum name is tried first. Any other word must be a whole number, which passes as it is, with
// no check against the values the enum names.
int parse_virus_type(std::string const& word, int line)
{
    qm::VirusType type;
    if (qm::VirusType_Parse(word, &type))
        return type;
    return parse_number(word, "virus type", line, "a qm.VirusType name such as KP_ADWARE, or its number");
}

int parse_scan_error(std::string const& word, int line)
{
    qm::ScanError error;
    if (qm::ScanError_Parse(word, &error))
        return error;
    return parse_number(word, "scan error", line, "a qm.ScanError name, or its number");
}

// FNM_NOESCAPE makes a backslash in a glob an ordinary character, so a literal star has to be
// written as a bracket, "[*]".
bool matches(kelpra_rule_t const& rule, std::string const& path)
{
    return ::fnmatch(rule.glob.c_str(), path.c_str(), FNM_NOESCAPE) == 0;
}

// Takes errno as left by the failed call, so no other call may come between. ENOTDIR counts as not
// found because a parent that is a plain file means the path cannot exist; errors not listed here
// become KP_READ_ERROR.
qm::ScanError open_error(int e)
{
    return e == ENOENT || e == ENOTDIR ? qm::KP_FILE_NOT_FOUND
           : e == EACCES || e == EPERM ? qm::KP_NO_ACCESS
           : e == ENAMETOOLONG         ? qm::KP_NAME_TOO_LONG
                                       : qm::KP_READ_ERROR;
}

// Looks for the test string in the first kelpra_scan_prefix bytes of a
// regular file; fills size and error. Anything else is not opened, so a
// device, a pipe or a socket never blocks the engine, and a pseudo file of
// /proc or /sys that never ends is read no further than the prefix.
void inspect_file(std::string const& path, qm::ScanReport& report, bool& has_test_string)
{
    // Set before the early returns, so the caller can read it whatever happens.
    has_test_string = false;
    if (path.empty() || path[0] != '/') {
        report.set_error(qm::KP_PATH_NOT_ABSOLUTE);
        return;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        report.set_error(open_error(errno));
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        report.set_error(qm::KP_FILE_NOT_REGULAR);
        return;
    }
    // A path that was regular at the stat may be a pipe by now: without O_NONBLOCK, opening a pipe
    // that has no writer would hang. O_NOCTTY keeps a terminal from becoming the process's
    // controlling one.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        report.set_error(open_error(errno));
        return;
    }
    // The file may have been swapped since the stat.
    if (::fstat(fd, &st) != 0) {
        report.set_error(qm::KP_READ_ERROR);
    } else if (!S_ISREG(st.st_mode)) {
        report.set_error(qm::KP_FILE_NOT_REGULAR);
    } else {
        // The size of the whole file, not of the part that is read. It is set before reading, so a
        // later read error leaves a report with both a size and an error.
        report.set_size(static_cast<uint64_t>(st.st_size));
        std::string const needle = kelpra_test_string();
        std::string window;
        std::size_t left = kelpra_scan_prefix;
        char buffer[65536];
        while (left > 0) {
            // The smaller of buffer and remainder keeps the total at the prefix: with full reads,
            // 16 MiB takes 256 rounds of 65536 bytes.
            ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, left));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                report.set_error(qm::KP_READ_ERROR);
                break;
            }
            if (n == 0)
                break;
            left -= static_cast<std::size_t>(n);
            window.append(buffer, static_cast<size_t>(n));
            if (window.find(needle) != std::string::npos) {
                has_test_string = true;
                break;
            }
            // The tail is kept so that a string split between two reads is still found: if 4 bytes
            // of a 10-byte needle end one read, they are still in the window when the other 6
            // arrive. The window therefore never grows beyond one buffer plus the needle.
            if (window.size() > needle.size())
                window.erase(0, window.size() - needle.size());
        }
    }
    ::close(fd);
}

// Reads the boot record of a block device, or of a regular file standing in
// for one, as a scanning engine does: a device it cannot open or read gets
// the error, anything else is not opened.
std::optional<qm::ScanError> inspect_boot_record(std::string const& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return open_error(errno);
    if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode))
        return qm::KP_FILE_NOT_BLOCK_DEVICE;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return open_error(errno);
    // The content is not looked at here; the read only shows whether the device can be read. A
    // short read, even of 0 bytes, counts as success.
    char record[512];
    ssize_t n;
    do
        n = ::read(fd, record, sizeof record);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < 0)
        return qm::KP_READ_ERROR;
    return std::nullopt;
}

// Appends, so several matching rules give several threats. It also fills the nested items of an
// archive, and those do not count in the outer report's virus_size().
void add_virus(qm::ScanReport& report, int type, std::string const& name)
{
    qm::Virus* virus = report.add_virus();
    virus->set_type(static_cast<qm::VirusType>(type));
    virus->set_name(name);
}

// `path` is what the report names; the rules are matched against the file
// it names (kelpra_named_file).
kelpra_answer_t apply_rules(kelpra_settings_t const& settings, std::string const& path)
{
    kelpra_answer_t answer;
    answer.delay_ms = settings.delay_ms;
    answer.report.set_object(path);
    answer.report.set_core_fingerprint(settings.fingerprint);
    // Worked out once before the loop, since it reads the mount table and may follow a descriptor.
    std::string const named = kelpra_named_file(path);
    for (kelpra_rule_t const& rule : settings.rules) {
        if (!matches(rule, rule.kind == kelpra_rule_t::HIDDEN ? path : named))
            continue;
        // Threats and archive members add up over all matching rules, and flags stay set once
        // raised. For error, delay, size and the archive's name the last matching rule wins:
        // delays of 100 and then 500 give 500.
        switch (rule.kind) {
        case kelpra_rule_t::VIRUS:
            add_virus(answer.report, rule.number, rule.text);
            break;
        case kelpra_rule_t::ARCHIVE: {
            qm::Archive* archive = answer.report.mutable_archive();
            archive->set_type(qm::KP_ARCHIVE);
            archive->set_name(rule.text);
            for (kelpra_member_t const& member : rule.members) {
                qm::ScanReport* item = answer.report.add_item();
                item->set_object(member.name);
                if (member.virus_type != 0)
                    add_virus(*item, member.virus_type, member.virus_name);
                answer.infos.push_back({path, member.name});
            }
            break;
        }
        case kelpra_rule_t::ERROR:
            answer.report.set_error(static_cast<qm::ScanError>(rule.number));
            break;
        case kelpra_rule_t::CURED:
            answer.report.set_cured(true);
            break;
        case kelpra_rule_t::DELAY:
            answer.delay_ms = static_cast<uint32_t>(rule.number);
            break;
        case kelpra_rule_t::CLOSE:
            answer.close = true;
            break;
        case kelpra_rule_t::MALFORMED:
            answer.malformed = true;
            break;
        case kelpra_rule_t::STRAY:
            answer.stray = true;
            break;
        case kelpra_rule_t::SIZE:
            answer.size = rule.text == "none" ? -2 : static_cast<std::int64_t>(rule.number);
            break;
        case kelpra_rule_t::HIDDEN:
            answer.hidden = true;
            break;
        }
    }
    return answer;
}

} // namespace

// Keeps the rules in file order, on which apply_rules depends when a later rule overrides an
// earlier one. The first bad line throws and no list is returned. Blank and comment lines are
// skipped but still counted, so the number in a message is the line in the file.
std::vector<kelpra_rule_t> kelpra_parse_rules(std::string const& text)
{
    std::vector<kelpra_rule_t> rules;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        // The cut is made wherever the sign stands, even inside a word, so no glob or name can
        // hold one: "Bad#1" becomes "Bad".
        std::string::size_type hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::string kind;
        if (!(words >> kind))
            continue;
        kelpra_rule_t rule;
        if (!(words >> rule.glob))
            throw std::runtime_error("line " + std::to_string(number) + ": glob missing");
        std::string word;
        if (kind == "virus") {
            rule.kind = kelpra_rule_t::VIRUS;
            if (!(words >> word))
                throw std::runtime_error("line " + std::to_string(number) + ": virus type missing");
            rule.number = parse_virus_type(word, number);
            // The name is the rest of the line, inner blanks included. When nothing follows the
            // type, the text stays empty and the check below throws.
            std::getline(words >> std::ws, rule.text);
            if (rule.text.empty())
                throw std::runtime_error("line " + std::to_string(number) + ": virus name missing");
        } else if (kind == "archive") {
            rule.kind = kelpra_rule_t::ARCHIVE;
            if (!(words >> rule.text))
                throw std::runtime_error("line " + std::to_string(number) + ": archive format missing");
            while (words >> word) {
                kelpra_member_t member;
                // Only the first two colons split: "a.exe:KP_ADWARE:Bad:1" gives the member a.exe,
                // the type KP_ADWARE and the name "Bad:1". A word without a colon is a clean
                // member; one with a single colon is refused.
                std::string::size_type first = word.find(':');
                member.name = word.substr(0, first);
                if (first != std::string::npos) {
                    std::string::size_type second = word.find(':', first + 1);
                    if (second == std::string::npos)
                        throw std::runtime_error("line " + std::to_string(number) + ": bad member \"" + word + "\"");
                    member.virus_type = parse_virus_type(word.substr(first + 1, second - first - 1), number);
                    member.virus_name = word.substr(second + 1);
                }
                rule.members.push_back(member);
            }
        } else if (kind == "error") {
            rule.kind = kelpra_rule_t::ERROR;
            if (!(words >> word))
                throw std::runtime_error("line " + std::to_string(number) + ": scan error missing");
            rule.number = parse_scan_error(word, number);
        } else if (kind == "cured") {
            rule.kind = kelpra_rule_t::CURED;
        } else if (kind == "delay") {
            rule.kind = kelpra_rule_t::DELAY;
            if (!(words >> word))
                throw std::runtime_error("line " + std::to_string(number) + ": delay missing");
            rule.number = parse_number(word, "delay", number, "milliseconds");
        } else if (kind == "close") {
            rule.kind = kelpra_rule_t::CLOSE;
        } else if (kind == "malformed") {
            rule.kind = kelpra_rule_t::MALFORMED;
        } else if (kind == "stray") {
            rule.kind = kelpra_rule_t::STRAY;
        } else if (kind == "size") {
            // The number goes through an int, so the largest size a rule can give is 2147483647.
            // "none" is kept in text, where apply_rules looks for it before it uses the number.
            rule.kind = kelpra_rule_t::SIZE;
            if (!(words >> word))
                throw std::runtime_error("line " + std::to_string(number) + ": size missing");
            if (word == "none")
                rule.text = word;
            else
                rule.number = parse_number(word, "size", number, "bytes, or none");
        } else if (kind == "hidden") {
            rule.kind = kelpra_rule_t::HIDDEN;
        } else {
            // A new kind needs a branch above, its name in this message, a kind_t value and a case
            // in apply_rules.
            throw std::runtime_error("line " + std::to_string(number) + ": unknown rule \"" + kind
                                     + "\"; accepted: virus, archive, error, cured, delay, close, malformed, stray, "
                                       "size, hidden");
        }
        rules.push_back(rule);
    }
    return rules;
}

std::vector<kelpra_rule_t> kelpra_read_rules(std::string const& file)
{
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("cannot read rules file \"" + file + "\"");
    std::ostringstream text;
    // For an empty file this insertion only sets the fail bit of text; str() is still empty and
    // the result is an empty list.
    text << in.rdbuf();
    return kelpra_parse_rules(text.str());
}

namespace {

// Digits from `at` up to `stop` (or the end); false when there are none or
// anything else is there.
bool digits_until(std::string const& s, std::size_t& at, char stop)
{
    std::size_t const start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9')
        ++at;
    // On success `at` stands on the stop character, not past it; a stop of 0 asks for the end of
    // the string. `at` has moved even when the result is false.
    return at > start && (stop == 0 ? at == s.size() : at < s.size() && s[at] == stop);
}

// "/proc/<digits>/fd/<digits>", alone or followed by "/<rest>": the
// length of that prefix, or 0.
std::size_t descriptor_prefix(std::string const& path)
{
    static std::string const proc = "/proc/";
    if (path.compare(0, proc.size(), proc) != 0)
        return 0;
    // For "/proc/12/fd/7/new", `at` goes from 6 to 8 over the process number, to 12 over "/fd/"
    // and to 13 over the descriptor, and 13 is returned. "/proc/self/fd/7" and "/proc/12/fd/7x"
    // both give 0.
    std::size_t at = proc.size();
    if (!digits_until(path, at, '/') || path.compare(at, 4, "/fd/") != 0)
        return 0;
    at += 4;
    std::size_t const start = at;
    while (at < path.size() && path[at] >= '0' && path[at] <= '9')
        ++at;
    if (at == start || (at < path.size() && path[at] != '/'))
        return 0;
    return at;
}

// The descriptor's file as the kernel shows it; empty when it cannot tell.
std::string descriptor_target(std::string const& link)
{
    char target[PATH_MAX];
    ssize_t const n = ::readlink(link.c_str(), target, sizeof target);
    // readlink cuts a long target without saying so, hence a full buffer counts as failure. It
    // adds no terminating zero either, so the string is built from n. Targets that are no paths,
    // such as "pipe:[123]", are dropped by the test for a leading slash.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target || target[0] != '/')
        return {};
    return std::string(target, static_cast<std::size_t>(n));
}

// One line of the mount table. When /srv/data is bound on /mnt, root is "/srv/data" and point is
// "/mnt"; a mount that shows its whole file system has the root "/".
struct mount_t
{
    std::string dev;    // "<major>:<minor>"
    std::string root;   // what of its file system the mount shows
    std::string point;  // where it is
};

// A field of /proc/self/mountinfo with its octal escapes undone.
std::string unescaped(std::string const& field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            // A blank is written as \040: 0 * 64 + 4 * 8 + 0 = 32. A backslash with fewer than
            // three characters after it is copied as it stands.
            int const value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            out.push_back(static_cast<char>(value));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// Keeps the table's order, which unbound needs to choose among mounts on the same point. A table
// that cannot be opened gives an empty list, and unbound then returns its path unchanged.
std::vector<mount_t> read_mounts()
{
    std::vector<mount_t> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string id, parent;
        mount_t m;
        if (words >> id >> parent >> m.dev >> m.root >> m.point) {
            // Undone only after the line is split into words; a blank restored earlier would break
            // one field into two.
            m.root = unescaped(m.root);
            m.point = unescaped(m.point);
            mounts.push_back(std::move(m));
        }
    }
    return mounts;
}

// `path` is `dir` or below it: what follows `dir` ("" or "/...").
std::optional<std::string> below(std::string const& path, std::string const& dir)
{
    // The root needs its own case: its slash is already the separator, so the general test would
    // look for a second one and refuse "/a".
    if (dir == "/")
        return path == "/" ? std::string() : path;
    // The character after the prefix decides: "/mnt/ab" starts with "/mnt/a" but is not below it.
    if (path.compare(0, dir.size(), dir) != 0 || (path.size() > dir.size() && path[dir.size()] != '/'))
        return std::nullopt;
    return path.substr(dir.size());
}

// A path that goes through a binding of a directory or file (a mount whose
// root is not its file system's own), as reached through a mount of that
// file system that shows more of it; the path itself otherwise.
std::string unbound(std::string const& path)
{
    // With a file system mounted whole on "/" and its /srv/data bound on /mnt, "/mnt/x" finds the
    // binding with rest "/x", then the whole mount with inner "/srv/data", and becomes
    // "/srv/data/x". `at` and `whole` point into this vector, so it must not change while they are
    // in use.
    std::vector<mount_t> const mounts = read_mounts();
    mount_t const* at = nullptr;
    std::string rest;
    // The last mount on the longest point: the one a walk meets.
    for (auto const& m : mounts)
        if (auto const r = below(path, m.point); r && (!at || m.point.size() >= at->point.size())) {
            at = &m;
            rest = *r;
        }
    if (!at || at->root == "/")
        return path;
    mount_t const* whole = nullptr;
    std::string inner;
    for (auto const& m : mounts) {
        // The device number tells whether two mounts show the same file system. Another binding
        // with the same root is passed over because it shows no more than this one.
        if (&m == at || m.dev != at->dev || m.root == at->root)
            continue;
        // The shortest root shows the most of the file system, so "/" is preferred to "/srv".
        if (auto const r = below(at->root, m.root); r && (!whole || m.root.size() < whole->root.size())) {
            whole = &m;
            inner = *r;
        }
    }
    if (!whole)
        return path;
    // A point of "/" becomes empty, since inner already begins with a slash.
    return (whole->point == "/" ? std::string() : whole->point) + inner + rest;
}

} // namespace

std::string kelpra_named_file(std::string const& given)
{
    // Has to come before the descriptor check, which knows a descriptor only by its
    // "/proc/<digits>/fd/" spelling.
    std::string const path = unbound(given);
    std::size_t const prefix = descriptor_prefix(path);
    if (prefix == 0)
        return path;
    std::string const target = descriptor_target(path.substr(0, prefix));
    // The rest is put back behind the target: a descriptor of /home/u followed by "/new" gives
    // "/home/u/new". If the link cannot be read, the path stays as it is.
    return target.empty() ? path : target + path.substr(prefix);
}

bool kelpra_handed_file_itself(std::string const& path)
{
    // True only when the path ends with the descriptor number. "/proc/12/fd/7/new" has a prefix of
    // 13 but a size of 17, so it names an entry in a directory and goes on to the checks below.
    if (descriptor_prefix(path) == path.size())
        return true;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // Compared as text, so the path must be spelled as the mount table spells the mount point.
    for (auto const& m : read_mounts())
        if (m.point == path)
            return true;
    return false;
}

kelpra_answer_t kelpra_answer_file(kelpra_settings_t const& settings, kp::ScanFileRequest const& request)
{
    kelpra_answer_t answer = apply_rules(settings, request.path());
    if (answer.hidden) {
        qm::ScanReport missing;
        missing.set_object(request.path());
        missing.set_core_fingerprint(settings.fingerprint);
        missing.set_error(qm::KP_FILE_NOT_FOUND);
        // Drops the threats, error and cured flag the rules gave, but only the report and the
        // chains are replaced: a delay, close, malformed or stray rule still takes effect.
        answer.report.Swap(&missing);
        answer.infos.clear();
        return answer;
    }
    bool has_test_string = false;
    qm::ScanReport inspected;
    inspect_file(request.path(), inspected, has_test_string);
    // A size rule wins even with 0 bytes. The file's own size is used only at -1, so a "none" rule
    // (-2) leaves the field unset.
    if (answer.size >= 0)
        answer.report.set_size(static_cast<std::uint64_t>(answer.size));
    else if (inspected.has_size() && answer.size == -1)
        answer.report.set_size(inspected.size());
    // Must come before the cure decision below: an error from a rule or from the inspection rules
    // out both branches there.
    if (inspected.has_error() && !answer.report.has_error())
        answer.report.set_error(inspected.error());
    if (has_test_string)
        add_virus(answer.report, qm::KP_KNOWN_VIRUS, "EICAR-Test-File");
    answer.report.set_heuristic_analysis(request.heuristic_analysis());
    answer.report.set_scan_timeout_ms(request.scan_timeout_ms());
    // The test string alone is no infection of something that could be
    // restored: it cannot be cured. Threats of the rules are cured by claim.
    if (request.cure() && has_test_string && !answer.report.has_error()) {
        // Takes back a true that a cured rule may have set. This branch comes first, so a file
        // with the test string is not claimed cured even if a virus rule matches it too.
        answer.report.set_cured(false);
        answer.report.set_error(qm::KP_CAN_NOT_BE_CURED);
    } else if (request.cure() && answer.report.virus_size() > 0 && !answer.report.has_error()) {
        // Only a claim in the report; the file is not touched here. An archive whose threats are
        // all in its members has no virus of its own and does not get here.
        answer.report.set_cured(true);
    }
    // The object's own chain goes before those of its members: an archive /a with x and y gives
    // {/a}, {/a, x}, {/a, y}.
    answer.infos.insert(answer.infos.begin(), std::vector<std::string>{request.path()});
    return answer;
}

kelpra_answer_t kelpra_answer_boot(kelpra_settings_t const& settings, kp::ScanBootRequest const& request)
{
    kelpra_answer_t answer = apply_rules(settings, request.path());
    answer.report.set_boot(true);
    answer.report.set_heuristic_analysis(request.heuristic_analysis());
    answer.report.set_scan_timeout_ms(request.scan_timeout_ms());
    // Inspected even when a rule has already set an error, but the rule's error is the one
    // reported.
    auto const error = inspect_boot_record(request.path());
    if (error && !answer.report.has_error())
        answer.report.set_error(*error);
    if (request.cure() && answer.report.virus_size() > 0)
        answer.report.set_cured(true);
    // An archive rule may have added chains, and the connection sends whatever is left here as
    // SCAN_FILE_INFO, which does not belong to a boot request.
    answer.infos.clear();
    return answer;
}
