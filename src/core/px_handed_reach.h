// Where another process of this mount namespace reaches the daemon's handed
// places now (px_handed_dir.h), whatever became of var_lib_dir's name since
// they were made there.
//
// The handed places are a mount in var_lib_dir: renamed with it (or with a
// directory above it), they go where it goes; removed, or taken off, they
// are reached by no path. A path is handed only while it leads to them: the
// directory the daemon holds as var_lib_dir, named as the kernel names it
// now, is reached by that name through directories no other user controls
// (px_open_owned_dir, as var_lib_dir is checked), and the places' name in it
// leads to the places' own top. Anything else (a directory made at the old
// name, another daemon's places there, a name a user could swap) is never
// handed. A name that led nowhere because the directory was renamed again
// while it was followed (renamed and put back at once) is looked at again
// where the kernel names the directory then, a few times.
//
// Touches the disk: a worker's call.
#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

struct px_handed_reach_t
{
    // var_lib_dir's path now, as the kernel names the held directory;
    // empty when it names none.
    boost::filesystem::path var_lib;
    // Empty when the places are reached below `var_lib`; else why not, in
    // words for the log and clients ("var_lib_dir \"/v\" was removed").
    std::string why_not;

    bool reached() const { return why_not.empty(); }
};

// Looks for the places named `name` in the directory held as `var_lib`,
// whose top is (`dev`, `ino`); `shown` is var_lib_dir's last known path,
// for the texts.
px_handed_reach_t px_handed_reach(int var_lib, char const* name, std::uint64_t dev, std::uint64_t ino,
                                  boost::filesystem::path const& shown);
