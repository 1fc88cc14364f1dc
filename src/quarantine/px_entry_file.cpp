/*
 * Makes entry ids, and writes and reads the info record of a quarantine entry. A record is
 * serialized, written under a temporary name and fsynced by px_write_info_temp, then renamed into
 * place by px_commit_info_temp; px_write_info_file runs both and fsyncs the directory. A caller
 * that runs the two steps itself must keep that order and sync the directory on its own.
 * px_read_info_file checks the opened file before parsing it. Ids are cut from one pool of random
 * bytes that threads share under a mutex.
 */
#include "quarantine/px_entry_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include "framework/nb_error.h"
#include "framework/nb_file_io.h"
#include "framework/nb_fs_error.h"
#include "framework/px_path_util.h"
#include "quarantine/px_file_move.h"
#include "scan/px_file.h"
#include "scan/px_known_qdirs.h"
#include "scan/px_quarantine_path.h"

namespace fs = boost::filesystem;

namespace {

// Bounds the buffer that px_read_info_file allocates from the size the file reports.
std::size_t const max_info_size = 64u << 20;

[[noreturn]] void throw_fs(char const* what, fs::path const& path, boost::system::error_code const& ec)
{
    throw fs::filesystem_error(what, path, ec);
}

// A name that is already gone (ENOENT) counts as removed, since all the caller needs is a free
// name.
void remove_stale(int qdir_fd, fs::path const& qdir, std::string const& temp)
{
    if (nb_retry_eintr([&] { return ::unlinkat(qdir_fd, temp.c_str(), 0); }) != 0 && errno != ENOENT)
        throw nb_fs_error("unlink", qdir / temp, errno);
}

// Random bytes from the kernel, drawn a pool at a time: a burst of
// quarantines asks it once every 32 ids. What is handed out is wiped from
// the pool; a child of fork() draws its own.
class random_pool_t
{
public:
    // A forked child inherits a copy of the pool; with left_ at 0 its first take() refills, where
    // otherwise parent and child would hand out the same bytes. The handler captures nothing, so
    // it can reach only static state.
    random_pool_t() { ::pthread_atfork(nullptr, nullptr, [] { left_ = 0; }); }

    void take(unsigned char* out, std::size_t size)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A remainder too small for the request is dropped, not joined with new bytes. `size` must
        // not exceed the pool's 512 bytes.
        if (left_ < size) {
            fill();
            left_ = sizeof pool_;
        }
        // Bytes are taken front to back: after two ids of 16 bytes left_ is 480, so the next
        // starts at offset 512 - 480 = 32.
        unsigned char* const from = pool_ + sizeof pool_ - left_;
        std::memcpy(out, from, size);
        std::memset(from, 0, size);
        left_ -= size;
    }

private:
    void fill()
    {
        // getrandom may deliver fewer bytes than asked or be interrupted, so the loop goes on
        // until the pool is full. If it throws, left_ is still too small and the next take() fills
        // again.
        std::size_t got = 0;
        while (got < sizeof pool_) {
            ssize_t const n = ::getrandom(pool_ + got, sizeof pool_ - got, 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw boost::system::system_error(errno, boost::system::system_category(), "getrandom");
            }
            got += static_cast<std::size_t>(n);
        }
    }

    std::mutex mutex_;
    unsigned char pool_[512];
    // Not taken yet, at the end of the pool; the only state a child of
    // fork() resets (one pool per process).
    static std::size_t left_;
};

std::size_t random_pool_t::left_ = 0;

} // namespace

std::string px_new_entry_id()
{
    static random_pool_t pool;
    unsigned char b[16];
    pool.take(b, sizeof b);
    // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant,
    // binary 10: 0xff turns into 0x4f and 0xbf. The other 122 bits stay random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    // 32 hex digits, 4 dashes and the terminating zero.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

void px_write_info_temp(int qdir_fd, fs::path const& qdir, std::string const& entry_id, qm::QEntry const& entry)
{
    std::string const temp = px_info_temp_name(entry_id);
    fs::path const path = qdir / temp;
    std::string bytes;
    if (!entry.IsInitialized() || !entry.SerializeToString(&bytes))
        throw_fs("serialize", path, qm::make_error_code(qm::EC_INVALID_ARGUMENT));
    // Used twice: O_EXCL makes the open fail with EEXIST on a leftover, which is removed before
    // the one retry. A second EEXIST is thrown.
    auto const open_new = [&] {
        return px_fd_t(nb_retry_eintr([&] {
            return ::openat(qdir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }));
    };
    px_fd_t fd = open_new();
    // A temporary an earlier run left under this name goes first.
    if (!fd.valid() && errno == EEXIST) {
        remove_stale(qdir_fd, qdir, temp);
        fd = open_new();
    }
    if (!fd.valid())
        throw nb_fs_error("open", path, errno);
    // From here the temporary is this call's own, so every failure removes it before the error
    // goes on.
    try {
        boost::system::error_code ec;
        nb_write(fd, bytes.data(), bytes.size(), ec);
        if (ec)
            throw_fs("nb_write", path, ec);
        while (::fsync(fd) != 0)
            if (errno != EINTR)
                throw nb_fs_error("fsync", path, errno);
    } catch (...) {
        ::unlinkat(qdir_fd, temp.c_str(), 0);
        throw;
    }
}

void px_commit_info_temp(int qdir_fd, fs::path const& qdir, std::string const& entry_id, bool replace)
{
    std::string const temp = px_info_temp_name(entry_id);
    std::string const name = px_info_file_name(entry_id);
    boost::system::error_code ec;
    if (replace) {
        if (nb_retry_eintr([&] { return ::renameat(qdir_fd, temp.c_str(), qdir_fd, name.c_str()); }) != 0)
            ec = nb_errno_code(errno);
    } else {
        px_rename_noreplace(qdir_fd, temp, qdir_fd, name, ec);
    }
    if (ec)
        throw fs::filesystem_error("rename", qdir / temp, qdir / name, ec);
    // A failed fstatat is passed over: the rename already stands, and only the note of the file's
    // identity is skipped.
    struct stat st;
    if (::fstatat(qdir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        px_note_entry_file(qdir_fd, name, st.st_dev, st.st_ino);
}

void px_write_info_file(int qdir_fd, fs::path const& qdir, qm::QEntry const& entry)
{
    px_write_info_temp(qdir_fd, qdir, entry.entry_id(), entry);
    try {
        px_commit_info_temp(qdir_fd, qdir, entry.entry_id(), true);
    } catch (...) {
        ::unlinkat(qdir_fd, px_info_temp_name(entry.entry_id()).c_str(), 0);
        throw;
    }
    // Makes the rename itself durable. It stands outside the try because the temporary no longer
    // exists under its old name.
    px_fsync_dir(qdir_fd, qdir);
}

void px_read_info_file(int qdir_fd, fs::path const& qdir, std::string const& name, qm::QEntry& entry)
{
    fs::path const path = qdir / name;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type is checked
    // afterwards.
    px_fd_t fd(nb_retry_eintr(
        [&] { return ::openat(qdir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (!fd.valid())
        throw nb_fs_error("open", path, errno);
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw nb_fs_error("fstat", path, errno);
    // Judged on the descriptor, so the file checked is the file read even if the name changes
    // meanwhile. Mode 0640 passes, while 0620 & 022 leaves 020 and is refused.
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
        throw_fs("px_read_info_file", path, qm::make_error_code(qm::EC_PERMISSION_DENIED));
    if (static_cast<std::uint64_t>(st.st_size) > max_info_size)
        throw_fs("px_read_info_file", path, qm::make_error_code(qm::EC_DATA_CORRUPTED));
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t const n = ::read(fd, &bytes[got], bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw nb_fs_error("read", path, errno);
        // The file ended before the size fstat gave; the buffer is cut to what was read and the
        // parser decides.
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    if (!entry.ParseFromString(bytes))
        throw_fs("px_read_info_file", path, qm::make_error_code(qm::EC_DATA_CORRUPTED));
}
