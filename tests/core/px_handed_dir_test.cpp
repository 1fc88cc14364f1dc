#include "core/px_handed_dir.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/dir_names.h"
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

// A file handed for a cure reaches its own content through the binding, at
// its own name in a place of its own; a process whose mount namespace does
// not see the binding meets nothing there, never an empty file it would
// read as clean.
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
    px_handed_mount_t mount = places->hand(opened, "x", ec);
    ASSERT_TRUE(mount.made()) << ec.message();
    EXPECT_EQ(content, read_file_or_empty(mount.path()));
    EXPECT_EQ(lib.path() + "/.pellax-handed/", mount.path().substr(0, mount.path().size() - 34));
    EXPECT_EQ("/x", mount.path().substr(mount.path().size() - 2));
    EXPECT_EQ("nothing: " + std::string(std::strerror(ENOENT)), blind.look(mount.path()));
    mount.detach();
    places->close();
}

namespace {

// What an engine may leave beside the file it was handed itself: a file,
// a device, a FIFO, a symbolic link and a directory with a file in it,
// each under a "<file><suffix>" name; the suffixes of those that are not
// regular files.
std::vector<std::string> leave_beside(std::string const& file)
{
    std::ofstream(file + ".tmp") << "a temporary copy\n";
    EXPECT_EQ(0, ::mknod((file + ".dev").c_str(), S_IFCHR | 0644, makedev(1, 3)));
    EXPECT_EQ(0, ::mkfifo((file + ".fifo").c_str(), 0644));
    EXPECT_EQ(0, ::symlink("/", (file + ".link").c_str()));
    EXPECT_EQ(0, ::mkdir((file + ".dir").c_str(), 0755));
    EXPECT_EQ(0, ::mkdir((file + ".dir/deeper").c_str(), 0755));
    std::ofstream(file + ".dir/deeper/inner") << "inner\n";
    return {".dev", ".fifo", ".link", ".dir"};
}

class HandedPlaces : public testing::Test
{
protected:
    void SetUp() override
    {
        var_lib_.reset(::open(lib_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(var_lib_.valid());
        std::string why;
        places_ = px_handed_dir_t::open(var_lib_, lib_.path(), why);
        ASSERT_TRUE(places_) << why;
        opened_.reset(::open(files_.write("x.com", "the checked file\n").c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(opened_.valid());
    }
    void TearDown() override
    {
        if (places_)
            places_->close();
    }

    std::string top() const { return lib_.path() + "/.pellax-handed"; }

    // The Warnings that say each of `suffixes` beside `handed` removed.
    static std::vector<std::string> removed(std::string const& handed, std::vector<std::string> const& suffixes)
    {
        std::vector<std::string> lines;
        std::vector<std::string> const kinds = {"a device", "a FIFO", "a symbolic link", "a directory"};
        for (std::size_t i = 0; i < suffixes.size(); ++i)
            lines.push_back("Cure: " + kinds[i] + " that the engine made in the cure's private directory, \""
                            + handed + suffixes[i] + "\", is removed");
        return lines;
    }

    scratch_dir_t lib_{"handed-lib"};
    scratch_dir_t files_{"handed-files"};
    px_fd_t var_lib_;
    std::shared_ptr<px_handed_dir_t> places_;
    px_fd_t opened_;
};

} // namespace

// Whatever the engine made beside a file handed itself goes with the
// binding, on every road the daemon lets go of it: its answer (detach), its
// stop (close), and the next start after a crash (open again); each object
// but a regular file with the Warning of a cure's stage, and nothing is left
// in the handed places but the daemon's descriptors.
TEST_F(HandedPlaces, WhatTheEngineMadeBesideAFileHandedItselfGoesOnEveryRoad)
{
    enum class road_t { answer, stop, crash };
    for (road_t const road : {road_t::answer, road_t::stop, road_t::crash}) {
        SCOPED_TRACE(static_cast<int>(road));
        scoped_log_capture_t capture;
        boost::system::error_code ec;
        px_handed_mount_t mount = places_->hand(opened_, "x.com", ec);
        ASSERT_TRUE(mount.made()) << ec.message();
        std::string const handed = mount.path();
        std::vector<std::string> const suffixes = leave_beside(handed);
        std::string const place = handed.substr(0, handed.rfind('/'));
        std::shared_ptr<px_handed_dir_t> next;
        switch (road) {
        case road_t::answer:
            EXPECT_FALSE(mount.no_room());
            mount.detach();
            break;
        case road_t::stop:
            places_->close();
            break;
        case road_t::crash: {
            // The binding is left as a killed daemon leaves it.
            std::string why;
            next = px_handed_dir_t::open(var_lib_, lib_.path(), why);
            ASSERT_TRUE(next) << why;
            break;
        }
        }
        auto warnings = capture.log().texts(NB_LOG_WARNING);
        std::sort(warnings.begin(), warnings.end());
        std::vector<std::string> expected = removed(handed, suffixes);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, warnings);
        EXPECT_EQ("the checked file\n", read_file_or_empty(files_.path() + "/x.com"));
        struct stat st {};
        EXPECT_NE(0, ::lstat(place.c_str(), &st)) << place;
        if (road != road_t::stop) {
            EXPECT_EQ(std::set<std::string>{"fd"}, px_names_in(top()));
        }
        if (road != road_t::answer) {
            mount = px_handed_mount_t();
            std::string why;
            places_ = next ? next : px_handed_dir_t::open(var_lib_, lib_.path(), why);
            ASSERT_TRUE(places_) << why;
        }
    }
}

// An engine that fills the place of the file it was handed itself fills
// that place alone: the daemon tells it full, and another file is handed
// meanwhile with all the room it needs.
TEST_F(HandedPlaces, AnEngineThatFillsItsPlaceTakesNoOtherCuresRoom)
{
    boost::system::error_code ec;
    px_handed_mount_t full = places_->hand(opened_, "x.com", ec);
    ASSERT_TRUE(full.made()) << ec.message();
    std::string const place = full.path().substr(0, full.path().rfind('/'));
    int made = 0;
    while (::mkdir((place + "/" + std::to_string(made)).c_str(), 0700) == 0)
        ++made;
    EXPECT_EQ(ENOSPC, errno);
    EXPECT_LT(made, 1000) << "a place holds a few hundred names at most";
    EXPECT_TRUE(full.no_room());

    px_fd_t const other(::open(files_.write("y.com", "another\n").c_str(), O_RDONLY | O_CLOEXEC));
    px_handed_mount_t roomy = places_->hand(other, "y.com", ec);
    ASSERT_TRUE(roomy.made()) << ec.message();
    EXPECT_FALSE(roomy.no_room());
    EXPECT_EQ("another\n", read_file_or_empty(roomy.path()));
    std::string const beside = roomy.path() + ".tmp";
    std::ofstream(beside) << std::string(64 << 10, 'c');
    EXPECT_EQ(std::string(64 << 10, 'c'), read_file_or_empty(beside));
    scoped_log_capture_t capture;
    full.detach();
    EXPECT_EQ(static_cast<std::size_t>(made), capture.log().texts(NB_LOG_WARNING).size());
    roomy.detach();
    EXPECT_EQ(std::set<std::string>{"fd"}, px_names_in(top()));
}
