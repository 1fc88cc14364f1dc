/*
 * Searches a proc tree for the processes that run or map one of the wanted files.
 * px_get_pids_for_files picks the numeric directories and asks px_process_uses about them; that
 * function compares the executable first, then streams maps through px_maps_reader_t, which hands
 * parsed lines to on_line for the verdict. The answer comes back through match_t and the reader's
 * stop flag, so reading ends at the first match. One buffer serves the whole walk.
 */
#include "tasks/px_process_finder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <boost/filesystem/exception.hpp>
#include <boost/thread/thread.hpp>

#include "framework/nb_error.h"
#include "framework/nb_fs_error.h"
#include "framework/nb_log.h"
#include "framework/px_path_util.h"
#include "scan/px_file.h"

namespace fs = boost::filesystem;

namespace {

std::size_t const read_step = 0x10000;

bool contains(std::vector<px_file_key_t> const& files, px_file_key_t const& key)
{
    return std::find(files.begin(), files.end(), key) != files.end();
}

// What a maps line is checked against, for one process.
struct match_t
{
    std::string const* dir;
    std::vector<px_file_key_t> const* files;
    bool found = false;
};

// A line whose inode is wanted but whose device is not: some file systems
// (btrfs subvolumes) show another device in maps than stat gives, so the
// mapping's own link in map_files has the last word.
bool on_line(void* context, char const* range, px_file_key_t const& key)
{
    auto& m = *static_cast<match_t*>(context);
    bool same_inode = false;
    // The loop goes on after a device mismatch, because a later wanted file may have the same
    // inode number and the right device. With (1, 50) and (2, 50) wanted, a line for (2, 50) fails
    // on the first and matches on the second, without a stat.
    for (auto const& f : *m.files) {
        if (f.ino != key.ino)
            continue;
        if (f.dev == key.dev) {
            m.found = true;
            return false;
        }
        same_inode = true;
    }
    if (!same_inode)
        return true;
    struct stat st;
    // A failed stat counts as no match and the reading goes on: the mapping may be gone by now, or
    // map_files may be closed to this caller.
    if (::stat((*m.dir + "/map_files/" + range).c_str(), &st) == 0
        && contains(*m.files, px_file_key_t{static_cast<std::uint64_t>(st.st_dev),
                                            static_cast<std::uint64_t>(st.st_ino)})) {
        m.found = true;
        return false;
    }
    return true;
}

} // namespace

// The state lives in the members, so a piece may end in the middle of a number. For "7f00-7f10
// r-xp 00001000 fd:01 1234 /lib/x" the range is copied, two fields are skipped, fd becomes major
// 15 * 16 + 13 = 253, 01 becomes minor 1, and 1234 is read as decimal; the space after it moves on
// to field 6.
bool px_maps_reader_t::feed(char const* data, std::size_t size)
{
    for (std::size_t i = 0; i < size && !stopped_; ++i) {
        if (bad_ || field_ == 6) {
            // The rest of the line (the path, mostly) in one step.
            void const* const end = std::memchr(data + i, '\n', size - i);
            if (!end)
                break;
            i = static_cast<std::size_t>(static_cast<char const*>(end) - data);
            end_line();
            continue;
        }
        char const c = data[i];
        if (c == '\n') {
            end_line();
            continue;
        }
        switch (field_) {
        case 0:
            // At most 39 characters are kept, which leaves the last byte of range_ for the
            // terminator that end_line writes; a longer range spoils the line.
            if (c == ' ')
                field_ = 1;
            else if (range_size_ + 1 < sizeof range_)
                range_[range_size_++] = c;
            else
                bad_ = true;
            break;
        case 1:
        case 2:
            if (c == ' ')
                ++field_;
            break;
        case 3:
        case 4: {
            char const end = field_ == 3 ? ':' : ' ';
            if (c == end && digits_) {
                ++field_;
                digits_ = false;
                break;
            }
            int const v = px_hex_digit_value(c);
            std::uint64_t& n = field_ == 3 ? major_ : minor_;
            if (v < 0 || n >> 32)
                bad_ = true;
            else
                n = n * 16 + static_cast<std::uint64_t>(v);
            digits_ = true;
            break;
        }
        case 5:
            // The bound is tested before the multiplication, so an inode that would pass the
            // 64-bit maximum spoils the line instead of wrapping round to another file's number.
            if (c == ' ' && digits_) {
                field_ = 6;
            } else if (c >= '0' && c <= '9'
                       && inode_ <= (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
                inode_ = inode_ * 10 + static_cast<std::uint64_t>(c - '0');
                digits_ = true;
            } else {
                bad_ = true;
            }
            break;
        }
    }
    return !stopped_;
}

void px_maps_reader_t::end_line()
{
    // The inode may end the line itself when the mapping has no path.
    bool const complete = field_ == 6 || (field_ == 5 && digits_);
    if (!bad_ && complete && inode_ != 0 && range_size_ > 0) {
        range_[range_size_] = '\0';
        px_file_key_t const key{static_cast<std::uint64_t>(::makedev(static_cast<unsigned>(major_),
                                                                      static_cast<unsigned>(minor_))),
                                inode_};
        if (!found_(context_, range_, key))
            stopped_ = true;
    }
    field_ = 0;
    bad_ = false;
    digits_ = false;
    major_ = minor_ = inode_ = 0;
    range_size_ = 0;
}

bool px_process_uses(fs::path const& dir, std::vector<px_file_key_t> const& files, std::vector<char>& buffer)
{
    std::string const base = dir.string();
    std::string const exe = base + "/exe";
    struct stat st;
    if (::stat(exe.c_str(), &st) == 0) {
        if (contains(files, px_file_key_t{static_cast<std::uint64_t>(st.st_dev),
                                          static_cast<std::uint64_t>(st.st_ino)}))
            return true;
    } else if (errno == ENOENT) {
        // A kernel thread, or a process that has ended: no address space.
        return false;
    } else {
        throw nb_fs_error("stat", exe, errno);
    }

    std::string const maps = base + "/maps";
    px_fd_t fd(::open(maps.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        // The process may end between the stat and this open, or during the read below. That is a
        // plain no, while other errors go to the caller.
        if (errno == ENOENT || errno == ESRCH)
            return false;
        throw nb_fs_error("open", maps, errno);
    }
    if (buffer.size() < read_step)
        buffer.resize(read_step);
    match_t match{&base, &files};
    px_maps_reader_t reader(&on_line, &match);
    for (;;) {
        ssize_t const n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ESRCH)
                return false;
            throw nb_fs_error("read", maps, errno);
        }
        if (n == 0 || !reader.feed(buffer.data(), static_cast<std::size_t>(n)))
            break;
    }
    // If the text did end in a newline, the extra one closes an empty line, which reports nothing.
    if (!reader.stopped())
        reader.feed("\n", 1); // a last line without its newline
    return match.found;
}

std::vector<int> px_get_pids_for_files(std::vector<px_file_key_t> const& files, fs::path const& proc)
{
    std::vector<int> pids;
    if (files.empty())
        return pids;
    DIR* const d = ::opendir(proc.c_str());
    if (!d)
        throw nb_fs_error("opendir", proc.string(), errno);
    std::unique_ptr<DIR, int (*)(DIR*)> const owner(d, &::closedir);
    std::vector<char> buffer;
    std::string const base = proc.string() + "/";
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end;
        // clearing it first tells the two apart.
        errno = 0;
        dirent const* const e = ::readdir(d);
        if (!e) {
            if (errno != 0)
                throw nb_fs_error("readdir", proc.string(), errno);
            break;
        }
        char const* const name = e->d_name;
        std::size_t const length = std::strlen(name);
        // Nine digits at most keep atoi within int: 999999999 fits, ten digits might not. Names
        // such as "self" are passed over.
        if (length == 0 || length > 9 || !std::all_of(name, name + length, [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        // A walk that is stopped ends here, not after every process.
        boost::this_thread::interruption_point();
        try {
            if (px_process_uses(base + name, files, buffer))
                pids.push_back(std::atoi(name));
        } catch (std::exception const& error) {
            NB_LOG(NB_LOG_DEBUG, std::string("Get pids for exe: ") + nb_exception_text(error));
        }
    }
    std::sort(pids.begin(), pids.end());
    // The directory changes while it is read, so an entry may come up twice. unique removes
    // neighbours only, hence the sort first.
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return pids;
}
