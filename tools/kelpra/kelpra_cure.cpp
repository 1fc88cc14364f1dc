#include "kelpra/kelpra_cure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

enum class mark_t { NONE, CURE, FAIL, DELETE, DROP_ONCE, DROP_ALWAYS };

// The mark on the first line of a regular file.
mark_t mark_of(std::string const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return mark_t::NONE;
    char buffer[64];
    struct stat st;
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0)
        return mark_t::NONE;
    std::string line(buffer, static_cast<std::size_t>(n));
    line = line.substr(0, line.find('\n'));
    return line == "kelpra: cure"                ? mark_t::CURE
           : line == "kelpra: cure fails"        ? mark_t::FAIL
           : line == "kelpra: cure deletes"      ? mark_t::DELETE
           : line == "kelpra: cure drops once"   ? mark_t::DROP_ONCE
           : line == "kelpra: cure drops always" ? mark_t::DROP_ALWAYS
                                                 : mark_t::NONE;
}

// Rewrites the file clean; false when it cannot be written.
bool rewrite(std::string const& path)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::size_t const size = std::strlen(kelpra_cured_text);
    bool const written = ::write(fd, kelpra_cured_text, size) == static_cast<ssize_t>(size);
    return ::close(fd) == 0 && written;
}

void cure(std::string const& path, kelpra_answer_t& answer)
{
    if (rewrite(path)) {
        answer.report.set_cured(true);
    } else {
        answer.report.set_cured(false);
        answer.report.set_error(qm::KP_WRITE_ERROR);
    }
}

// Cures by removing the file.
void cure_by_deletion(std::string const& path, kelpra_answer_t& answer)
{
    if (::unlink(path.c_str()) == 0) {
        answer.report.set_cured(true);
        answer.report.set_cured_by_deletion(true);
    } else {
        answer.report.set_cured(false);
        answer.report.set_error(qm::KP_WRITE_ERROR);
    }
}

} // namespace

void kelpra_curer_t::apply(kp::ScanFileRequest const& request, kelpra_answer_t& answer)
{
    std::string const named = kelpra_named_file(request.path());
    mark_t const mark = mark_of(named);
    if (mark == mark_t::NONE)
        return;
    qm::Virus* virus = answer.report.add_virus();
    virus->set_type(qm::KP_KNOWN_VIRUS);
    virus->set_name("Kelpra-Cure-Test");
    if (!request.cure())
        return;
    switch (mark) {
    case mark_t::CURE:
        cure(named, answer);
        break;
    case mark_t::FAIL:
        answer.report.set_cured(false);
        answer.report.set_error(qm::KP_CAN_NOT_BE_CURED);
        break;
    case mark_t::DELETE:
        cure_by_deletion(named, answer);
        break;
    case mark_t::DROP_ONCE:
        if (dropped_.insert(named).second)
            answer.close = true;
        else
            cure(named, answer);
        break;
    case mark_t::DROP_ALWAYS:
        answer.close = true;
        break;
    case mark_t::NONE:
        break;
    }
}
