// The mount points of the kernel's mount table (/proc/mounts). Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

// Device words for which the filter returns false are left out. Mount points
// unescaped (\040 and the like), in table order. Throws
// boost::filesystem::filesystem_error "open" or "read".
std::vector<boost::filesystem::path> px_get_mount_points(
    std::function<bool(std::string const&)> const& device_filter = nullptr);

// px_get_mount_points() of every device, read again only when the kernel
// has signalled a change of this process's mount table since the last
// read (poll of /proc/self/mountinfo), so a worker that needs it for every
// file reads it once per change. Any thread (a mutex guards the copy);
// where the signal is not to be had, it reads the table every time.
std::vector<boost::filesystem::path> px_get_mount_points_cached();
// The same mount points as text, sorted, shared while the table is
// unchanged (nothing copied or sorted per call).
std::shared_ptr<std::vector<std::string> const> px_get_sorted_mount_points_cached();

// Without network mounts: devices "//server/share" and "host:/export".
std::vector<boost::filesystem::path> px_get_local_mount_points();

// True for a device word that names a network share.
bool px_is_network_device(std::string const& device);

// One line of this process's /proc/self/mountinfo.
struct px_mount_entry_t
{
    // The mount id (the line's first field), unique while the mount exists.
    std::uint64_t id = 0;
    // The directory of the file system that is the mount's root ("/", or a
    // subdirectory such as a btrfs subvolume "/@home"), unescaped.
    std::string root;
    // "major:minor" of the file system: the same in every mount of it,
    // whatever its subvolume or directory.
    std::string device;
    // Where it is mounted, unescaped.
    boost::filesystem::path point;
    std::string type;
    std::string source;
};

// Every line of /proc/self/mountinfo, in table order. Throws
// boost::filesystem::filesystem_error "open" or "read".
std::vector<px_mount_entry_t> px_get_mount_entries();

// The id of the mount through which `fd` was opened (statx, or
// /proc/self/fdinfo where statx does not tell it); false, errno set, when
// neither tells it.
bool px_mount_id_of(int fd, std::uint64_t& id);
