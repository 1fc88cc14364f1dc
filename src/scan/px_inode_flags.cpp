/*
 * Reads and changes the inode flag word of an open descriptor by ioctl. The bits that
 * px_clear_inode_flags returns are what px_restore_inode_flags needs to put them back. Setting
 * replaces the whole word, so both read it first.
 */
#include "scan/px_inode_flags.h"

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <exception>
#include <string>

#include <boost/system/system_error.hpp>

#include "framework/nb_error.h"
#include "framework/nb_log.h"

namespace {

int const lifted_bits = FS_IMMUTABLE_FL | FS_APPEND_FL;

[[noreturn]] void throw_ioctl_error()
{
    throw boost::system::system_error(errno, boost::system::system_category(), "ioctl");
}

} // namespace

int px_clear_inode_flags(int fd)
{
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        // ENOTTY means that the file system does not know this ioctl, so there is nothing to lift.
        if (errno == ENOTTY)
            return 0;
        throw_ioctl_error();
    }
    // Nothing is written when neither bit is set.
    if (!(flags & lifted_bits))
        return 0;
    int cleared = flags & ~lifted_bits;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &cleared) != 0)
        throw_ioctl_error();
    return flags & lifted_bits;
}

int px_lifted_inode_flags(int fd)
{
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        if (errno == ENOTTY)
            return 0;
        throw_ioctl_error();
    }
    return flags & lifted_bits;
}

void px_restore_inode_flags(int fd, int bits) noexcept
{
    try {
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
            throw_ioctl_error();
        flags |= bits;
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
            throw_ioctl_error();
    } catch (std::exception const& e) {
        // Building or logging the message may throw too, which would end the process in a noexcept
        // function.
        try {
            NB_LOG(NB_LOG_WARNING, std::string("Failed to restore inode flags: ") + nb_exception_text(e));
        } catch (...) {
        }
    }
}
