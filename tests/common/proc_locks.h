// What /proc/locks says of the locks on a set of files, whoever holds them:
// for tests that compare the locks a process holds before and after
// something, without assuming whose they are. Header-only.
//
//     auto const before = px_locks_on({db, db + "-shm"});
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// A lock as /proc/locks shows it: its kind ("POSIX", "OFDLCK", "FLOCK"),
// "READ" or "WRITE", the file's name (one of those asked about), its first
// and last byte ("EOF" for a lock to the end).
using px_file_lock_t = std::tuple<std::string, std::string, std::string, std::string, std::string>;

// The locks of /proc/locks on the files `paths` (matched by device and
// inode number, as stat shows them: not on btrfs, whose stat shows a
// subvolume's device of its own), whoever holds them; waiters left out.
inline std::set<px_file_lock_t> px_locks_on(std::vector<std::string> const& paths)
{
    std::vector<std::pair<std::string, std::string>> ids;  // "maj:min:ino", path
    for (auto const& path : paths) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0)
            continue;
        char id[64];
        std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                      static_cast<unsigned long>(st.st_ino));
        ids.emplace_back(id, path);
    }
    std::set<px_file_lock_t> locks;
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string number, kind, advisory, type, pid, id, start, end;
        fields >> number >> kind;
        if (kind == "->")
            continue;
        fields >> advisory >> type >> pid >> id >> start >> end;
        for (auto const& known : ids)
            if (known.first == id)
                locks.emplace(kind, type, known.second, start, end);
    }
    return locks;
}
