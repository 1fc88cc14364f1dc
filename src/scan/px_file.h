// A file travelling through a scan pipeline and the checked ways of opening
// a regular file or a block device.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "file.pb.h"
#include "framework/px_fd.h"
#include "scan_report.pb.h"
#include "scan/px_hash_set.h"

// One file in a scan pipeline; always owned through a std::shared_ptr.
// Owners derive their own file types from it (and turn a base pointer back
// with std::dynamic_pointer_cast).
class px_file_t {
public:
    // From a path and the caller's lstat or fstat result.
    px_file_t(std::string const& path, struct stat const& st);
    // The same, taking the path's bytes over.
    px_file_t(std::string&& path, struct stat const& st);
    // From a path and a recorded stat; an absent size or ctime reads 0.
    px_file_t(std::string const& path, qm::FileStat const& st);
    virtual ~px_file_t();

    // As the requester gave it. Never changes, so the digest worker may read
    // it from its own thread.
    std::string const path;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
    std::int64_t ctime = 0; // whole seconds
    // The owner (st_uid); 0 when a recorded stat names none.
    std::uint32_t uid = 0;
    // st_mode (type and permission bits); 0 when a recorded stat names none.
    std::uint32_t mode = 0;
    // The path at construction; the file scanner replaces it with the chain
    // of objects the engine reports it is processing.
    std::string display_path;
    px_hash_set_t hashes;
    std::int64_t scan_time = 0; // wall-clock seconds when sent to the engine
    std::int64_t hash_time = 0; // wall-clock seconds when queued for digesting
    // When the SHA-1 became known to the scan queue (the cloud request time).
    std::chrono::steady_clock::time_point cloud_time {};
    // 0 none, 1 clean, 2 unknown, 3 virus, 4 error.
    std::int32_t cloud_state = 0;

    // The file as it was opened for the requester (none until then). Once
    // it is open, dev, ino, size, ctime and uid are those of this descriptor,
    // the digests are read from it, and the engine is handed a path naming
    // it (px_kp_connector_t::scan_held).
    px_fd_t fd;
    // Takes the opened file over, with its fstat result; true when that
    // names another inode or version than the file had (a path that was
    // swapped, or a file changed, since it was queued).
    bool set_opened(px_fd_t opened, struct stat const& st);
};

// Opens a regular file without blocking on FIFOs and devices and checks the
// type on the opened descriptor. O_NONBLOCK is added for the open unless the
// open is exclusive (O_CREAT|O_EXCL) or O_RDWR is set, and taken off again
// unless the caller asked for it. An exclusive open is not checked.
//
// Throws boost::filesystem::filesystem_error naming the failing call ("open",
// "fstat", "fcntl") with the path; a file of another type gives
// EC_NOT_A_REGULAR_FILE (33).
px_fd_t px_open_file(boost::filesystem::path const& path, int flags, unsigned int mode);
// As above; on failure sets `ec` and returns an object without descriptor.
// `ec` is left untouched on success.
px_fd_t px_open_file(boost::filesystem::path const& path, int flags, unsigned int mode,
    boost::system::error_code& ec);

// As px_open_file for block devices (no exclusive case, no mode); a file of
// another type gives EC_NOT_A_DRIVE (30).
px_fd_t px_open_blkdev(boost::filesystem::path const& path, int flags);
px_fd_t px_open_blkdev(
    boost::filesystem::path const& path, int flags, boost::system::error_code& ec);
