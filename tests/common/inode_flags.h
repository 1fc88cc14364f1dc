// Reading and writing the inode flag word of a file or directory in tests
// (without following a final symbolic link). Header-only.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <string>

#include "scan/px_file.h"

// The flags of `path`, -1 when they cannot be read.
inline int px_flags_of(std::string const& path)
{
    px_fd_t fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    int flags = 0;
    if (!fd.valid() || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        return -1;
    return flags;
}

// Writes the whole flag word; false when that fails.
inline bool px_set_flags_of(std::string const& path, int flags)
{
    px_fd_t fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    return fd.valid() && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
}
