#include "core/px_handed_dir.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "framework/px_fd.h"

namespace {

// What a process in a mount namespace made before the binding meets at the
// handed name: "socket, open: <errno text>", "regular, <n> bytes", ...
class blind_reader_t
{
public:
    blind_reader_t()
    {
        if (::pipe2(to_, O_CLOEXEC) != 0 || ::pipe2(from_, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to_[1]);
            ::close(from_[0]);
            bool const alone = ::unshare(CLONE_NEWNS) == 0
                               && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
            char const ready = alone ? '1' : '0';
            if (::write(from_[1], &ready, 1) != 1 || !alone)
                ::_exit(2);
            char path[4096] = {};
            ssize_t const n = ::read(to_[0], path, sizeof path - 1);
            if (n <= 0)
                ::_exit(3);
            std::string seen;
            struct stat st {};
            if (::lstat(path, &st) != 0) {
                seen = std::string("nothing: ") + std::strerror(errno);
            } else {
                seen = S_ISSOCK(st.st_mode) ? "socket" : S_ISREG(st.st_mode) ? "regular" : "other";
                int const fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                char buffer[64];
                seen += fd < 0 ? std::string(", open: ") + std::strerror(errno)
                               : ", " + std::to_string(::read(fd, buffer, sizeof buffer)) + " bytes";
            }
            ssize_t const written = ::write(from_[1], seen.data(), seen.size());
            ::_exit(written == static_cast<ssize_t>(seen.size()) ? 0 : 4);
        }
        ::close(to_[0]);
        ::close(from_[1]);
        char ready = 0;
        ready_ = pid_ > 0 && ::read(from_[0], &ready, 1) == 1 && ready == '1';
    }
    ~blind_reader_t()
    {
        ::close(to_[1]);
        ::close(from_[0]);
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }
    blind_reader_t(blind_reader_t const&) = delete;
    blind_reader_t& operator=(blind_reader_t const&) = delete;

    bool ready() const { return ready_; }
    std::string look(std::string const& path)
    {
        if (::write(to_[1], path.data(), path.size()) != static_cast<ssize_t>(path.size()))
            return "not asked";
        ::close(to_[1]);
        to_[1] = -1;
        std::string seen;
        char buffer[256];
        for (ssize_t n; (n = ::read(from_[0], buffer, sizeof buffer)) > 0;)
            seen.append(buffer, static_cast<std::size_t>(n));
        return seen;
    }

private:
    int to_[2] = {-1, -1};
    int from_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool ready_ = false;
};

} // namespace

// A file handed for a cure reaches its own content through the binding; a
// process whose mount namespace does not see the binding meets a name it
// cannot open, never an empty file it would read as clean.
TEST(HandedDir, AHandedFileWithoutItsBindingCannotBeRead)
{
    scratch_dir_t lib("handed-lib");
    scratch_dir_t files("handed-files");
    std::string const content = "the checked file\n";
    std::string const file = files.write("x", content);
    px_fd_t const var_lib(::open(lib.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(var_lib.valid());
    std::string why;
    auto const places = px_handed_dir_t::open(var_lib, lib.path(), why);
    ASSERT_TRUE(places) << why;

    blind_reader_t blind;
    ASSERT_TRUE(blind.ready());
    px_fd_t const opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    boost::system::error_code ec;
    px_handed_mount_t mount = places->hand(opened, ec);
    ASSERT_TRUE(mount.made()) << ec.message();
    EXPECT_EQ(content, read_file_or_empty(mount.path()));
    EXPECT_EQ("socket, open: " + std::string(std::strerror(ENXIO)), blind.look(mount.path()));
    mount.detach();
    places->close();
}
