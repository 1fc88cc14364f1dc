/*
 * Opens the two directories as path-only handles, takes the device number and mount id of each,
 * and sorts the pair by what differs. The mount table is read only when the mount ids differ, and
 * a failure on either side, or in reading the table, ends as unknown.
 */
#include "restore_places.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <vector>

#include "framework/px_fd.h"
#include "framework/px_mount_table.h"

namespace {

struct place_t
{
    struct stat st {};
    std::uint64_t mount = 0;
};

// Nothing is read of the directory: a place only this process's rights
// to search its parents let it name.
bool look_at(std::string const& dir, place_t& place)
{
    px_fd_t const fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() && ::fstat(fd, &place.st) == 0 && px_mount_id_of(fd, place.mount);
}

std::string device_of(std::vector<px_mount_entry_t> const& table, std::uint64_t mount)
{
    for (auto const& entry : table)
        if (entry.id == mount)
            return entry.device;
    return std::string();
}

} // namespace

cross_place_t px_cross_place(std::string const& qdir, std::string const& dir)
{
    place_t from, to;
    if (!look_at(qdir, from) || !look_at(dir, to))
        return cross_place_t::unknown;
    bool const same_device = from.st.st_dev == to.st.st_dev;
    // Within one mount, a differing st_dev means a btrfs subvolume border; with an equal one
    // nothing seen here explains the refusal.
    if (from.mount == to.mount)
        return same_device ? cross_place_t::unknown : cross_place_t::other_subvolume;
    std::vector<px_mount_entry_t> table;
    try {
        table = px_get_mount_entries();
    } catch (std::exception const&) {
        return cross_place_t::unknown;
    }
    std::string const a = device_of(table, from.mount);
    std::string const b = device_of(table, to.mount);
    // Without this test two missing rows would compare equal and pass for one file system.
    if (a.empty() || b.empty())
        return cross_place_t::unknown;
    // Sources are compared before st_dev, since subvolumes of one btrfs differ in st_dev too.
    if (a != b)
        return cross_place_t::other_file_system;
    return same_device ? cross_place_t::other_mount : cross_place_t::other_subvolume;
}
