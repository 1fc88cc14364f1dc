/*
 * Walks the numeric directories under proc_ and reports each chosen process's executable and
 * mapped files to a delegate. run() filters by owner first, then calls process_exe() and
 * process_maps(). These per-process steps pass standard exceptions to on_error(), so a process
 * that vanishes midway does not end the walk, whereas an error in listing proc_ itself leaves
 * run(). px_collect_process_paths() supplies a delegate that logs errors and gathers the paths in
 * a set, so a library mapped by many processes comes out once.
 */
#include "tasks/px_proc_traverse.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/thread/thread.hpp>
#include <boost/xpressive/xpressive_static.hpp>

#include "framework/nb_error.h"
#include "framework/nb_fs_error.h"
#include "framework/nb_log.h"
#include "framework/px_path_util.h"
#include "scan/px_file.h"
#include "tasks/px_scan_log.h"

namespace fs = boost::filesystem;
namespace xp = boost::xpressive;

namespace {

std::size_t const maps_step = 0x8000;

// One line of a maps file; s1 is the path (possibly empty).
xp::sregex const& maps_line()
{
    using namespace boost::xpressive;
    // In "7f00-7f10 r-xp 00000000 08:01 1234   /usr/lib/x.so" the run of spaces after 1234 is
    // consumed before s1 begins, so s1 starts at the slash. A line with nothing after the spaces
    // still matches, with s1 empty.
    static sregex const line = +xdigit >> '-' >> +xdigit >> ' ' >> repeat<4>(_) >> ' '
        >> +xdigit >> ' ' >> +xdigit >> ':' >> +xdigit >> ' ' >> +xdigit >> +as_xpr(' ')
        >> (s1 = *~_ln) >> _ln;
    return line;
}

bool all_digits(std::string const& name)
{
    // The empty name needs its own test, since all_of is true for an empty range.
    return !name.empty()
        && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The whole content of a /proc file, read in growing steps.
std::string read_proc_file(fs::path const& path)
{
    px_fd_t fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        throw nb_fs_error("open", path, errno);
    std::string buffer;
    for (;;) {
        std::size_t const used = buffer.size();
        // The buffer grows before the read and is trimmed to what arrived: after a first read of
        // 4000 bytes it holds 4000, and the next read writes from there. A short read is therefore
        // not taken for the end; only a read of 0 is.
        buffer.resize(used + maps_step);
        ssize_t n;
        do
            n = ::read(fd, &buffer[used], maps_step);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            throw nb_fs_error("read", path, errno);
        buffer.resize(used + static_cast<std::size_t>(n));
        if (n == 0)
            return buffer;
    }
}

// An empty command line marks a kernel thread.
bool empty_cmdline(fs::path const& dir)
{
    // A failed open or read answers false, so the caller reports its original error instead of
    // dropping it.
    px_fd_t fd(::open((dir / "cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    char c;
    ssize_t n;
    do
        n = ::read(fd, &c, 1);
    while (n < 0 && errno == EINTR);
    return n == 0;
}

class path_collector_t : public px_proc_traverse_t::delegate_t
{
public:
    explicit path_collector_t(px_scan_log_t const& log) : log_(log) {}

    void on_executable(int, fs::path const& path) override { on_path(path); }
    void on_mapped_file(int, fs::path const& path) override { on_path(path); }
    void on_error(std::exception const& e) override
    {
        log_.write(NB_LOG_WARNING,
            [&] { return std::string("Proc traverse: ") + nb_exception_text(e); });
    }

    std::set<fs::path> collected;

private:
    void on_path(fs::path const& path) { collected.insert(path); }

    px_scan_log_t const& log_;
};

} // namespace

px_proc_traverse_t::px_proc_traverse_t(delegate_t& delegate,
                                       boost::optional<std::uint32_t> only_uid, fs::path proc)
    : delegate_(&delegate)
    , only_uid_(only_uid)
    , proc_(std::move(proc))
{
}

void px_proc_traverse_t::run()
{
    for (fs::directory_iterator it(proc_), end; it != end; ++it) {
        std::string const name = it->path().filename().string();
        if (!all_digits(name))
            continue;
        int const pid = boost::lexical_cast<int>(name);
        // A walk that is stopped ends here, not after every process.
        boost::this_thread::interruption_point();
        fs::path const dir = proc_ / name;
        // Without only_uid_ every process is taken and its status file is not read.
        if (only_uid_ && !owned(dir))
            continue;
        process_exe(pid, dir);
        process_maps(pid, dir);
    }
}

bool px_proc_traverse_t::owned(fs::path const& dir)
{
    try {
        std::string const status = px_read_file(dir / "status");
        // The newline in the pattern ties the match to the start of a line, and its 5 characters
        // are what the next search skips. For "Uid:\t1000\t1000" the digits build 1, 10, 100, 1000
        // and stop at the tab, so just the first id, the real one, is compared.
        std::string::size_type const at = status.find("\nUid:");
        if (at == std::string::npos)
            return false;
        std::uint32_t real = 0;
        std::string::size_type i = status.find_first_not_of(" \t", at + 5);
        if (i == std::string::npos || !std::isdigit(static_cast<unsigned char>(status[i])))
            return false;
        for (; i < status.size() && std::isdigit(static_cast<unsigned char>(status[i])); ++i)
            real = real * 10 + static_cast<std::uint32_t>(status[i] - '0');
        // Dereferencing is valid because run() calls this only when only_uid_ is set.
        return real == *only_uid_;
    } catch (std::exception const& e) {
        delegate_->on_error(e);
        return false;
    }
}

void px_proc_traverse_t::process_exe(int pid, fs::path const& dir)
{
    try {
        try {
            delegate_->on_executable(pid, fs::canonical(dir / "exe"));
        } catch (fs::filesystem_error const& e) {
            // A kernel thread has no executable to resolve, which also shows as "no such file".
            // The empty command line tells it apart; anything else is rethrown to the outer
            // handler and reported.
            if (e.code() == boost::system::errc::no_such_file_or_directory && empty_cmdline(dir))
                return; // a kernel thread
            throw;
        }
    } catch (std::exception const& e) {
        delegate_->on_error(e);
    }
}

void px_proc_traverse_t::process_maps(int pid, fs::path const& dir)
{
    try {
        // The matches refer into this buffer, so it has to outlive the iterator.
        std::string const buffer = read_proc_file(dir / "maps");
        xp::sregex_iterator it(buffer.begin(), buffer.end(), maps_line()), end;
        for (; it != end; ++it) {
            std::string const path = (*it)[1].str();
            // Drops anonymous mappings, whose path is empty, and bracketed names such as "[heap]",
            // which are not files.
            if (!path.empty() && path[0] == '/')
                delegate_->on_mapped_file(pid, path);
        }
    } catch (std::exception const& e) {
        delegate_->on_error(e);
    }
}

std::set<fs::path> px_collect_process_paths(px_scan_log_t const& log,
                                            boost::optional<std::uint32_t> only_uid,
                                            fs::path const& proc)
{
    path_collector_t collector(log);
    px_proc_traverse_t(collector, only_uid, proc).run();
    // A member of a local object is not moved implicitly on return, so without std::move the whole
    // set would be copied.
    return std::move(collector.collected);
}
