// The machine's disks: whole disks with their geometry and MBR partitions,
// the device a path names, requests to the whole disk that holds a device,
// and the steps around a boot-record scan. Every call reads the kernel's
// tables afresh; nothing is cached.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <google/protobuf/repeated_field.h>

#include "disk.pb.h"

// Where the enumeration finds the system's tables. The defaults are the real
// ones; another set of roots lets a prepared tree stand in for them.
struct px_disk_roots_t
{
    boost::filesystem::path proc_partitions = "/proc/partitions";
    boost::filesystem::path proc_mounts = "/proc/mounts";
    boost::filesystem::path dev = "/dev";
    boost::filesystem::path by_label = "/dev/disk/by-label";
    boost::filesystem::path sys_class_block = "/sys/class/block";
    boost::filesystem::path sys_block = "/sys/block";
};

// One line of /proc/partitions.
struct px_block_device_t
{
    dev_t dev = 0;
    boost::filesystem::path path; // the device directory joined with the name
};

// What is learnt of one device.
struct px_disk_geometry_t
{
    std::uint64_t start = 0;       // first sector in 512-byte units; 0: a whole disk
    std::uint64_t size = 0;        // 512-byte units
    std::uint32_t sector_size = 0; // bytes
    std::uint32_t cylinders = 0;
    std::uint8_t heads = 0;
    std::uint8_t sectors = 0;
};

// An opened disk as the partition-table walk sees it.
struct px_mbr_disk_t
{
    int fd = -1;
    std::uint64_t last_sector = 0;  // index of the last 512-byte sector
    std::uint32_t sector_size = 0;  // logical sector size in bytes
};

// Partition starts in 512-byte units: the four primary slots first (0 for an
// empty slot), then one per extended boot record of each extended chain.
using px_offset_list_t = std::vector<std::uint64_t>;

// Device number -> mount point or label (first source read wins).
using px_device_names_t = std::map<dev_t, std::string>;

using px_disk_list_t = google::protobuf::RepeatedPtrField<qm::Disk>;

// Whole disks with geometry, size, sector size and MBR partitions; mount
// points and labels unless devices_only. Failures are logged and the device
// skipped, but for a device that cannot be opened, which the full list
// carries as a disk with its `error` (and nothing else of it); throws
// nothing but std::bad_alloc.
px_disk_list_t px_enumerate_disks(bool devices_only);
px_disk_list_t px_enumerate_disks(bool devices_only, px_disk_roots_t const& roots);

// The devices of /proc/partitions in file order; a failure is logged and
// gives an empty list.
std::vector<px_block_device_t> px_read_proc_partitions();
std::vector<px_block_device_t> px_read_proc_partitions(px_disk_roots_t const& roots);

// Mount points by device number, from a mounts table; failures are logged.
px_device_names_t px_read_mount_points(boost::filesystem::path const& proc_mounts);
// Labels by device number, from a by-label directory; failures are logged.
px_device_names_t px_read_labels(boost::filesystem::path const& by_label);

// The /proc/partitions device path of the block device numbered `rdev`;
// empty when none has that number.
std::string px_device_name_of(dev_t rdev);
std::string px_device_name_of(dev_t rdev, px_disk_roots_t const& roots);

// The /proc/partitions device path of the block device that `path` names,
// else `path` unchanged.
std::string px_device_of_path(std::string const& path);
std::string px_device_of_path(std::string const& path, px_disk_roots_t const& roots);

// Sends `request` without argument to the whole disk that is `dev_path` or
// holds it as a partition. Throws std::runtime_error when there is none, and
// boost::filesystem::filesystem_error when the open or the request fails.
void px_disk_ioctl(std::string const& dev_path, unsigned long request);
void px_disk_ioctl(std::string const& dev_path, unsigned long request,
                   px_disk_roots_t const& roots);

// Flushes the buffer cache of the device's disk before a boot-record scan.
// Logs failures; never throws. Blocks on the disk: for worker threads.
void px_disk_pre_scan(std::string const& dev_path);
void px_disk_pre_scan(std::string const& dev_path, px_disk_roots_t const& roots);
// After a cured boot record: syncs and re-reads the partition table of the
// device's disk. False, after Warning "Rereading partition tables: ...", when
// the re-read fails; never throws. Blocks on the disks: for worker threads.
// (The pauses around it are the engine connector's timers.)
bool px_disk_reread(std::string const& dev_path);
bool px_disk_reread(std::string const& dev_path, px_disk_roots_t const& roots);

// The partition-table walk; these throw on failure.
px_offset_list_t px_mbr_partition_offsets(px_mbr_disk_t const& disk);
px_offset_list_t px_mbr_logical_offsets(px_mbr_disk_t const& disk, std::uint64_t extended_start);
// The 64 table bytes of the sector at `byte_offset`.
std::array<unsigned char, 64> px_read_mbr_table(int fd, std::uint64_t byte_offset);
