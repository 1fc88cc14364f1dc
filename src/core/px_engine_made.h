// What the engine made in a place the daemon handed it for a cure (a cure's
// private directory, px_cure_stage.h; a place of the handed file,
// px_handed_dir.h), removed there once the daemon is done with it.
//
// The place is held open by the daemon, which made it; everything here acts
// through that descriptor (openat, fstatat, unlinkat with AT_SYMLINK_NOFOLLOW
// and O_NOFOLLOW), follows no link and goes below no other mount: a link is
// removed as a link, a directory with what is in it, each directory checked
// by (dev, ino) and mount before anything below it is touched.
//
// Any thread. Nothing here throws.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

// "a directory", "a symbolic link", "a device", "a FIFO", "a socket", "a
// file": what `mode` is, for log lines.
char const* px_object_kind(mode_t mode);

// The directory held as `dir`, in whose file system and mount the engine's
// objects are removed.
struct px_engine_place_t
{
    int dir = -1;
    // Its st_dev and mount id; `known` false when they could not be told
    // (nothing but regular files is removed then).
    dev_t dev = 0;
    std::uint64_t mount = 0;
    bool known = false;

    explicit px_engine_place_t(int held);
};

// Removes what the engine made at `name` in `place` (its lstat `st`),
// shown as `shown` in log lines: a regular file at once, with a Warning only
// when it stays; anything else (a directory with what is in it, a device, a
// FIFO, a symbolic link, a socket) with the Warning "Cure: <kind> that the
// engine made in the cure's private directory, <shown>, is removed", or
// "Cure: cannot remove <kind> that the engine made in the cure's private
// directory, <shown>: <why>" when something of it stays. False when
// something stays.
bool px_remove_engine_made(px_engine_place_t const& place, std::string const& name, struct stat const& st,
                           std::string const& shown);
