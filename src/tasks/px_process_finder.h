// Finds the processes that use a file, by the file's identity: a process
// uses it when the stat of /proc/<pid>/exe, or the device and inode columns
// of one of its /proc/<pid>/maps lines, are the file's (dev, ino). No name is
// compared, so no link or rename can point the search at another file.
//
// The maps are read as a stream through one small buffer, never whole, and
// a process whose executable already matches is not read further. Runs on
// its caller's thread and changes nothing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <boost/filesystem/path.hpp>

// A file's identity as stat gives it.
struct px_file_key_t
{
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;

    bool operator==(px_file_key_t const& other) const { return dev == other.dev && ino == other.ino; }
    bool operator<(px_file_key_t const& other) const
    {
        return std::tie(dev, ino) < std::tie(other.dev, other.ino);
    }
};

// Reads a maps file piece by piece: `feed` takes the bytes in any slicing
// and calls `found` with the line's address range ("start-end"), its device
// (major and minor joined as stat gives st_dev) and its inode, for each line
// that has an inode; lines without one (anonymous memory, the heap, the
// stack, ...) and malformed lines give nothing. Holds no more than one
// line's address range between calls.
class px_maps_reader_t
{
public:
    // Return false to stop: later bytes are then ignored.
    using found_t = bool (*)(void* context, char const* range, px_file_key_t const& key);

    px_maps_reader_t(found_t found, void* context) : found_(found), context_(context) {}

    // False once `found` asked to stop.
    bool feed(char const* data, std::size_t size);
    bool stopped() const { return stopped_; }

private:
    void end_line();

    found_t found_;
    void* context_;
    // The field of the current line: 0 range, 1 permissions, 2 offset,
    // 3 major, 4 minor, 5 inode, 6 the rest.
    int field_ = 0;
    bool bad_ = false;
    bool stopped_ = false;
    bool digits_ = false;
    std::uint64_t major_ = 0;
    std::uint64_t minor_ = 0;
    std::uint64_t inode_ = 0;
    // "start-end" of the current line: two 16-digit numbers and a dash.
    char range_[40] = {};
    std::size_t range_size_ = 0;
};

// The distinct pids, ascending, of the processes under `proc` (standing for
// /proc) that run or map one of `files`. A process that cannot be looked at
// (gone meanwhile, ...) is passed over with a Debug line "Get pids for exe: "
// and the error. Throws boost::filesystem::filesystem_error when `proc`
// cannot be listed.
std::vector<int> px_get_pids_for_files(std::vector<px_file_key_t> const& files,
                                       boost::filesystem::path const& proc = "/proc");

// Whether the process directory `dir` (/proc/<pid>) shows a process that
// runs or maps one of `files`; `buffer` is the reading room for its maps.
// Throws boost::filesystem::filesystem_error when its entries cannot be read;
// a process without an address space (a kernel thread, a process that has
// ended) uses nothing.
bool px_process_uses(boost::filesystem::path const& dir, std::vector<px_file_key_t> const& files,
                     std::vector<char>& buffer);
