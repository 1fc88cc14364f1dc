// Disk tables of a test's own, for the roots the disk code reads
// (px_disk_roots_t): a partitions table in the kernel's format that lists
// only the block devices the test names (the loop devices it attached), and
// empty mount and label tables. The devices' nodes in /dev and their sysfs
// entries stay the machine's, so the disk code reads the real geometry and
// partitions of the devices listed, and no other disk of the machine:
//
//     loop_device_t loop;                        // skip when !loop.valid()
//     disk_tables_t const tables({loop.path()});
//     auto const disks = px_enumerate_disks(true, tables.roots());
//
// A real daemon is handed the table as its /proc/partitions
// (pellax_options_t::proc_partitions). Header-only.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "common/scratch_dir.h"
#include "tasks/px_disk.h"

class disk_tables_t
{
public:
    // `devices`: paths "/dev/<name>" of block devices, listed in this order
    // (a disk before its partitions). Throws std::runtime_error when one is
    // no block device. `missing`: names listed after them that have no node
    // in /dev and no sysfs entry, disks that cannot be opened.
    explicit disk_tables_t(std::vector<std::string> const& devices = {},
                           std::vector<std::string> const& missing = {})
        : dir_("px-disk-tables")
    {
        ::chmod(dir_.path().c_str(), 0755);
        std::string table = "major minor  #blocks  name\n\n";
        for (auto const& device : devices) {
            struct stat st;
            if (::stat(device.c_str(), &st) != 0)
                throw std::runtime_error("stat " + device + ": " + std::strerror(errno));
            if (!S_ISBLK(st.st_mode) || device.compare(0, 5, "/dev/") != 0)
                throw std::runtime_error(device + " is no block device in /dev");
            std::string const name = device.substr(5);
            // The kernel's size in 1 KiB blocks; the disk code reads it from
            // sysfs, not from here.
            unsigned long long sectors = 0;
            std::ifstream("/sys/class/block/" + name + "/size") >> sectors;
            table += std::to_string(major(st.st_rdev)) + " " + std::to_string(minor(st.st_rdev)) + " "
                     + std::to_string(sectors / 2) + " " + name + "\n";
        }
        for (auto const& name : missing) {
            if (::access(("/dev/" + name).c_str(), F_OK) == 0 || ::access(("/sys/class/block/" + name).c_str(), F_OK) == 0)
                throw std::runtime_error("/dev/" + name + " is there");
            table += "7 1048575 1 " + name + "\n";
        }
        partitions_ = dir_.write("partitions", table);
        ::chmod(partitions_.c_str(), 0644);
        roots_.proc_partitions = partitions_;
        roots_.proc_mounts = dir_.write("mounts", "");
        roots_.by_label = dir_.path() + "/by-label";
        boost::filesystem::create_directory(roots_.by_label);
    }

    disk_tables_t(disk_tables_t const&) = delete;
    disk_tables_t& operator=(disk_tables_t const&) = delete;

    px_disk_roots_t const& roots() const { return roots_; }
    // The partitions table, to stand in for /proc/partitions.
    std::string const& partitions() const { return partitions_; }

private:
    scratch_dir_t dir_;
    std::string partitions_;
    px_disk_roots_t roots_;
};
