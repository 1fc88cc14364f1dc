// Directories and sockets for the trees tests list and walk.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

// The directory and any missing parents; the last one gets `mode` (the
// umask left out).
inline void px_make_dir(std::string const& path, mode_t mode)
{
    boost::filesystem::create_directories(path);
    ::chmod(path.c_str(), mode);
}

// A directory with the mode and owner (uid and gid) given; it must not
// exist yet. A failure is fatal to the test.
inline void px_make_owned_dir(std::string const& path, mode_t mode, uid_t owner = 0)
{
    ASSERT_EQ(0, ::mkdir(path.c_str(), 0700)) << path;
    ASSERT_EQ(0, ::chmod(path.c_str(), mode)) << path;
    ASSERT_EQ(0, ::chown(path.c_str(), owner, owner)) << path;
}

// A symbolic link to `target`, itself owned by `owner`. A failure is fatal
// to the test.
inline void px_make_owned_link(std::string const& target, std::string const& path, uid_t owner = 0)
{
    ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str())) << path;
    ASSERT_EQ(0, ::lchown(path.c_str(), owner, owner)) << path;
}

// A socket file, bound and closed again; a failure is fatal to the test.
inline void px_make_socket(std::string const& path)
{
    int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    ::close(fd);
}
