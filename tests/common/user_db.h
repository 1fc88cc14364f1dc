// A user database of the test's own, for code that asks the system's
// (getpwuid, getgrent, getgrouplist): in a child process (run_in_child),
// px_use_user_db() puts the passwd and group texts given over /etc/passwd
// and /etc/group, with an nsswitch.conf that reads only those files, in a
// mount namespace of the child's own; the machine's users and groups are
// out of its sight, and nothing reaches the test process.
//
//     auto const r = run_in_child([&] {
//         std::string const problem = px_use_user_db(dir.path(), passwd, group);
//         if (!problem.empty()) { std::printf("skip: %s\n", problem.c_str()); return; }
//         ...
//     });
//
// Header-only.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

// `dir`: a directory of the test's own that holds the files. Empty when
// done, else why not.
inline std::string px_use_user_db(std::string const& dir, std::string const& passwd, std::string const& group)
{
    struct file_t
    {
        char const* name;
        std::string text;
    } const files[] = {
        {"passwd", passwd},
        {"group", group},
        {"nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\n"},
    };
    for (auto const& f : files) {
        std::ofstream out(dir + "/" + f.name);
        out << f.text;
        if (!out)
            return "cannot write " + dir + "/" + f.name;
    }
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("cannot make a mount namespace: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
    for (auto const& f : files) {
        std::string const from = dir + "/" + f.name;
        std::string const to = std::string("/etc/") + f.name;
        if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "cannot bind " + from + " over " + to + ": " + std::strerror(errno);
    }
    return std::string();
}
