// The mount points of the kernel's mount table (/proc/mounts). Any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

// Device words for which the filter returns false are left out. Mount points
// unescaped (\040 and the like), in table order. Throws
// boost::filesystem::filesystem_error "open" or "read".
std::vector<boost::filesystem::path> px_get_mount_points(
    std::function<bool(std::string const&)> const& device_filter = nullptr);

// Without network mounts: devices "//server/share" and "host:/export".
std::vector<boost::filesystem::path> px_get_local_mount_points();

// True for a device word that names a network share.
bool px_is_network_device(std::string const& device);
