#include "quarantine/px_entry_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/filesystem/exception.hpp>

#include "error.pb.h"
#include "framework/nb_error.h"
#include "scan/px_file.h"

namespace fs = boost::filesystem;

namespace {

std::size_t const max_info_size = 64u << 20;

boost::system::error_code errno_code(int e) { return boost::system::error_code(e, boost::system::system_category()); }

}  // namespace

void px_read_info_file(int qdir_fd, fs::path const& qdir, std::string const& name, qm::QEntry& entry)
{
    fs::path const path = qdir / name;
    px_fd_t fd(::openat(qdir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
        throw fs::filesystem_error("open", path, errno_code(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw fs::filesystem_error("fstat", path, errno_code(errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
        throw fs::filesystem_error("px_read_info_file", path, qm::make_error_code(qm::EC_PERMISSION_DENIED));
    if (static_cast<std::size_t>(st.st_size) > max_info_size)
        throw fs::filesystem_error("px_read_info_file", path, qm::make_error_code(qm::EC_DATA_CORRUPTED));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw fs::filesystem_error("read", path, errno_code(errno));
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > max_info_size)
            throw fs::filesystem_error("px_read_info_file", path, qm::make_error_code(qm::EC_DATA_CORRUPTED));
    }
    if (!entry.ParseFromString(bytes))
        throw fs::filesystem_error("px_read_info_file", path, qm::make_error_code(qm::EC_DATA_CORRUPTED));
}
