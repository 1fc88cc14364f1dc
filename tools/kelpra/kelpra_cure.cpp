#include "kelpra/kelpra_cure.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

enum class mark_t
{
    NONE,
    CURE,
    FAIL,
    FAIL_RENAME,
    DELETE,
    RENAME,
    RENAME_TOO_LONG,
    REPLACE,
    NOFOLLOW,
    DELETE_KEPT,
    DELETE_NEW_PATH,
    DELETE_OUTSIDE,
    DROP_ONCE,
    DROP_ALWAYS,
    LEAVES_OBJECTS,
    FILLS_PLACE,
    WHEN_TOLD,
    WHEN_TOLD_DROPS
};

// The mark on the first line of a regular file (or, for a boot record, of
// a block device).
mark_t mark_of(std::string const& path, bool boot = false, std::string* second = nullptr)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return mark_t::NONE;
    // The mark's line and, for a mark that names a file, its path.
    char buffer[64 + PATH_MAX];
    struct stat st;
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || (boot && S_ISBLK(st.st_mode))))
        n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0)
        return mark_t::NONE;
    std::string line(buffer, static_cast<std::size_t>(n));
    std::size_t const end = line.find('\n');
    if (second && end != std::string::npos) {
        *second = line.substr(end + 1);
        *second = second->substr(0, second->find('\n'));
    }
    line = line.substr(0, end);
    return line == "kelpra: cure"                             ? mark_t::CURE
           : line == "kelpra: cure fails"                     ? mark_t::FAIL
           : line == "kelpra: cure fails, renames"            ? mark_t::FAIL_RENAME
           : line == "kelpra: cure deletes"                   ? mark_t::DELETE
           : line == "kelpra: cure renames"                   ? mark_t::RENAME
           : line == "kelpra: cure, new name too long"        ? mark_t::RENAME_TOO_LONG
           : line == "kelpra: cure replaces"                  ? mark_t::REPLACE
           : line == "kelpra: cure nofollow"                  ? mark_t::NOFOLLOW
           : line == "kelpra: cure deletes, file kept"        ? mark_t::DELETE_KEPT
           : line == "kelpra: cure deletes, new path"         ? mark_t::DELETE_NEW_PATH
           : line == "kelpra: cure deletes, new path outside" ? mark_t::DELETE_OUTSIDE
           : line == "kelpra: cure drops once"                ? mark_t::DROP_ONCE
           : line == "kelpra: cure drops always"              ? mark_t::DROP_ALWAYS
           : line == "kelpra: cure leaves objects"            ? mark_t::LEAVES_OBJECTS
           : line == "kelpra: cure fills its place"           ? mark_t::FILLS_PLACE
           : line == "kelpra: cure when told"                 ? mark_t::WHEN_TOLD
           : line == "kelpra: cure when told, drops"          ? mark_t::WHEN_TOLD_DROPS
                                                              : mark_t::NONE;
}

// Rewrites the file clean; false when it cannot be written. A descriptor's
// path is opened as the kernel resolves it: the open file itself.
bool rewrite(std::string const& path, int extra_flags)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC | extra_flags, 0600);
    if (fd < 0)
        return false;
    std::size_t const size = std::strlen(kelpra_cured_text);
    bool const written = ::write(fd, kelpra_cured_text, size) == static_cast<ssize_t>(size);
    return ::close(fd) == 0 && written;
}

// Rewrites the boot code of a boot record clean; the partition table stays.
bool rewrite(std::string const& path) { return rewrite(path, 0); }

// Without following a link at the path's end, as a careful engine opens.
bool rewrite_nofollow(std::string const& path) { return rewrite(path, O_NOFOLLOW); }

// A clean copy written beside the file, then renamed over it: a new file
// at the path.
bool replace(std::string const& path)
{
    std::string const temporary = path + ".kelpra~";
    if (!rewrite(temporary, O_CREAT | O_EXCL))
        return false;
    if (::rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(temporary.c_str());
    return false;
}

bool rewrite_boot(std::string const& path)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string code(kelpra_boot_code_size, '\0');
    code.replace(0, std::strlen(kelpra_cured_text), kelpra_cured_text);
    bool const written = ::pwrite(fd, code.data(), code.size(), 0) == static_cast<ssize_t>(code.size())
                         && ::fsync(fd) == 0;
    return ::close(fd) == 0 && written;
}

void cure(std::string const& path, kelpra_answer_t& answer, bool (*rewriter)(std::string const&) = rewrite)
{
    if (rewriter(path)) {
        answer.report.set_cured(true);
    } else {
        answer.report.set_cured(false);
        answer.report.set_error(qm::KP_WRITE_ERROR);
    }
}

// "<file><tail>", or with `outside` "<directory>/../<name><tail>", for the
// file's path `named`.
std::string new_path_for(std::string const& named, bool outside, std::string const& tail = ".kelpra")
{
    std::size_t const slash = named.rfind('/');
    return outside && slash != std::string::npos ? named.substr(0, slash) + "/.." + named.substr(slash) + tail
                                                 : named + tail;
}

// Cures the file, then gives it the new name `to`: the report names it.
void cure_and_rename(std::string const& path, std::string const& to, kelpra_answer_t& answer)
{
    cure(path, answer);
    if (!answer.report.cured())
        return;
    if (::rename(path.c_str(), to.c_str()) != 0) {
        answer.report.set_cured(false);
        answer.report.set_error(qm::KP_WRITE_ERROR);
        return;
    }
    answer.report.set_new_path(to);
}

// "<dev>:<ino>" of the file at `path`, or the path itself when it cannot be
// looked at.
std::string inode_of(std::string const& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return path;
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Makes, beside the file at `path`, "<path>.dev" (the null device),
// "<path>.fifo", "<path>.link" (to "/") and "<path>.dir" with a file
// "inner" in it; false when one cannot be made.
bool leave_objects(std::string const& path)
{
    return ::mknod((path + ".dev").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0
           && ::mkfifo((path + ".fifo").c_str(), 0644) == 0 && ::symlink("/", (path + ".link").c_str()) == 0
           && ::mkdir((path + ".dir").c_str(), 0755) == 0 && rewrite(path + ".dir/inner", O_CREAT | O_EXCL);
}

// Writes "<path>.fill" beside the file at `path`, 1 MiB at most; false when
// the file system has no room for it first.
bool fill_beside(std::string const& path)
{
    int const fd = ::open((path + ".fill").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno != ENOSPC && errno != EDQUOT;
    static char const block[4096] = {'f'};
    bool room = true;
    for (std::size_t written = 0; room && written < (1u << 20); written += sizeof block)
        room = ::write(fd, block, sizeof block) == static_cast<ssize_t>(sizeof block);
    ::close(fd);
    return room;
}

// What every marked file or boot record is.
void add_threat(kelpra_answer_t& answer)
{
    qm::Virus* virus = answer.report.add_virus();
    virus->set_type(qm::KP_KNOWN_VIRUS);
    virus->set_name("Kelpra-Cure-Test");
}

} // namespace

void kelpra_curer_t::apply(kp::ScanFileRequest const& request, kelpra_answer_t& answer)
{
    std::string const& handed = request.path();
    mark_t const mark = mark_of(handed);
    if (mark == mark_t::NONE)
        return;
    add_threat(answer);
    if (!request.cure())
        return;
    std::string const named = kelpra_named_file(handed);
    switch (mark) {
    case mark_t::CURE:
        cure(handed, answer);
        break;
    case mark_t::FAIL:
        answer.report.set_cured(false);
        answer.report.set_error(qm::KP_CAN_NOT_BE_CURED);
        break;
    case mark_t::FAIL_RENAME:
        // Handed the file itself, the engine cannot rename: it names the
        // new name for the daemon to give. A name in a directory it
        // renames.
        answer.report.set_cured(false);
        answer.report.set_error(qm::KP_CAN_NOT_BE_CURED);
        if (named != handed && kelpra_handed_file_itself(handed))
            answer.report.set_new_path(named + ".vir");
        else if (::rename(handed.c_str(), (handed + ".vir").c_str()) == 0)
            answer.report.set_new_path(handed + ".vir");
        break;
    case mark_t::DELETE:
        if (::unlink(handed.c_str()) == 0) {
            answer.report.set_cured(true);
            answer.report.set_cured_by_deletion(true);
        } else {
            answer.report.set_cured(false);
            answer.report.set_error(qm::KP_WRITE_ERROR);
        }
        break;
    case mark_t::RENAME:
        cure_and_rename(handed, new_path_for(handed, false, ".vir"), answer);
        break;
    case mark_t::RENAME_TOO_LONG:
        // A name no file system takes: the engine could not give it, nor
        // can anyone.
        cure(handed, answer);
        if (answer.report.cured())
            answer.report.set_new_path(new_path_for(named, false, "." + std::string(255, 'v')));
        break;
    case mark_t::REPLACE:
        cure(handed, answer, replace);
        break;
    case mark_t::NOFOLLOW:
        cure(handed, answer, rewrite_nofollow);
        break;
    case mark_t::DELETE_KEPT:
        answer.report.set_cured(true);
        answer.report.set_cured_by_deletion(true);
        answer.report.set_new_path(named);
        break;
    case mark_t::DELETE_NEW_PATH:
        cure_and_rename(handed, new_path_for(handed, false), answer);
        if (answer.report.cured())
            answer.report.set_cured_by_deletion(true);
        break;
    case mark_t::DELETE_OUTSIDE:
        answer.report.set_cured(true);
        answer.report.set_cured_by_deletion(true);
        answer.report.set_new_path(new_path_for(named, true));
        break;
    case mark_t::DROP_ONCE:
        // By the inode: a daemon may hand the same file by another path
        // next time.
        if (dropped_.insert(inode_of(handed)).second)
            answer.close = true;
        else
            cure(handed, answer);
        break;
    case mark_t::DROP_ALWAYS:
        answer.close = true;
        break;
    case mark_t::LEAVES_OBJECTS:
        cure(handed, answer);
        if (answer.report.cured() && !leave_objects(handed)) {
            answer.report.set_cured(false);
            answer.report.set_error(qm::KP_WRITE_ERROR);
        }
        break;
    case mark_t::FILLS_PLACE:
        cure(handed, answer);
        if (answer.report.cured() && !fill_beside(handed)) {
            answer.report.set_cured(false);
            answer.report.set_error(qm::KP_WRITE_ERROR);
        }
        break;
    case mark_t::WHEN_TOLD_DROPS:
        // The link goes at once; the cure goes on without it.
        answer.close = true;
        mark_of(handed, false, &answer.told);
        answer.told_path = handed;
        break;
    case mark_t::WHEN_TOLD:
        mark_of(handed, false, &answer.told);
        answer.told_path = handed;
        break;
    case mark_t::NONE:
        break;
    }
}

void kelpra_curer_t::apply_boot(kp::ScanBootRequest const& request, kelpra_answer_t& answer)
{
    mark_t const mark = mark_of(request.path(), true);
    if (mark != mark_t::CURE && mark != mark_t::FAIL)
        return;
    add_threat(answer);
    if (!request.cure())
        return;
    if (mark == mark_t::CURE) {
        cure(request.path(), answer, rewrite_boot);
    } else {
        answer.report.set_cured(false);
        answer.report.set_error(qm::KP_CAN_NOT_BE_CURED);
    }
}

void kelpra_cure_told(kelpra_answer_t& answer)
{
    if (answer.told.empty())
        return;
    cure(answer.told_path, answer);
    answer.told.clear();
}

bool kelpra_swap_names(std::string const& first, std::string const& second)
{
    return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0;
}
