#include "scan/px_cure_stage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/dir_names.h"
#include "common/ext4_mount.h"
#include "common/loop_device.h"
#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "common/tmpfs_mount.h"
#include "scan/px_held_file.h"

// Named: the test files of a folder may be built as one unit.
namespace cure_stage_test {

std::uint32_t const owner = 1000;

void write_file(std::string const& path, std::string const& text, mode_t mode = 0600)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(fd, text.data(), text.size()));
    ::close(fd);
}

// A user's file "home/a.com" on a file system of the test's own (tmpfs or
// ext4), held as the healer holds it and staged, and a file of root's,
// "secret" (0600), beside the user's directory.
class CureStage : public testing::TestWithParam<char const*>
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: a stage is root's";
        if (std::string(GetParam()) == "tmpfs") {
            tmpfs_ = std::make_unique<tmpfs_mount_t>();
            if (!tmpfs_->valid())
                GTEST_SKIP() << tmpfs_->reason();
            top_ = tmpfs_->path();
        } else {
            ext4_ = std::make_unique<ext4_mount_t>();
            if (!ext4_->valid())
                GTEST_SKIP() << ext4_->reason();
            top_ = ext4_->path();
        }
        secret = top_ + "/secret";
        write_file(secret, "root's\n");
    }

    // A fresh "<dir>/a.com" of the user's, held and staged.
    void prepare(std::string const& dir)
    {
        stage.remove();
        opened.reset();
        held = px_held_file_t();
        home = top_ + "/" + dir;
        ASSERT_EQ(0, ::mkdir(home.c_str(), 0755));
        ASSERT_EQ(0, ::chown(home.c_str(), owner, owner));
        file_path = home + "/a.com";
        write_file(file_path, "infected\n", 0640);
        ASSERT_EQ(0, ::chown(file_path.c_str(), owner, owner));
        boost::system::error_code ec;
        ASSERT_TRUE(px_open_held_dir(file_path, nullptr, held, ec)) << ec.message();
        struct stat st {};
        ASSERT_EQ(0, ::lstat(file_path.c_str(), &st));
        opened = px_open_held_file(held, st.st_dev, st.st_ino, ec);
        ASSERT_TRUE(opened.valid()) << ec.message();
        ASSERT_TRUE(stage.make(opened, held.st, held.name, ec)) << ec.message();
    }

    std::string in_stage(std::string const& name) const { return stage.path().string() + "/" + name; }

    std::unique_ptr<tmpfs_mount_t> tmpfs_;
    std::unique_ptr<ext4_mount_t> ext4_;
    std::string top_;
    std::string secret;
    std::string home;
    std::string file_path;
    px_held_file_t held;
    px_fd_t opened;
    px_cure_stage_t stage;
};

// What an engine (or an exchange undone) left in the stage, and where each
// object is once the stage is gone: the cure's own files are removed, a
// hard link's other name stays, anything else the engine made is removed
// where it is, following nothing, with a Warning; only what came in from the
// file's directory is back there under a free name, with a Warning naming
// it.
TEST_P(CureStage, RemovalRemovesWhatTheCureMadeAndPutsBackWhatCameIn)
{
    struct case_t
    {
        char const* name;
        // Leaves objects in the stage; `stage` may be told of one that
        // came in from outside.
        std::function<void()> engine;
        // "name=kind" in the user's directory once the stage is gone (the
        // file itself "a.com=file").
        std::vector<std::string> after;
        // Warnings naming what was removed or where an object went.
        std::vector<std::string> warnings;
    };
    auto const mkdir_with_file = [&](std::string const& dir) {
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((dir + "/sub").c_str(), 0755));
        write_file(dir + "/sub/kept", "kept\n");
    };
    std::vector<case_t> const cases = {
        {"the private link alone", [] {}, {"a.com=file"}, {}},
        {"the engine's regular files", [&] { write_file(in_stage("a.com.kelpra~"), "clean\n"); },
         {"a.com=file"}, {}},
        {"a hard link of another file",
         [&] { ASSERT_EQ(0, ::link(secret.c_str(), in_stage("h").c_str())); }, {"a.com=file"}, {}},
        {"a directory tree the engine made", [&] { mkdir_with_file(in_stage("d")); }, {"a.com=file"},
         {"Cure: a directory that the engine made in the cure's private directory, \"STAGE/d\", is removed"}},
        {"a directory at the file's name, with links out of the stage in it",
         [&] {
             ASSERT_EQ(0, ::unlink(in_stage("a.com").c_str()));
             mkdir_with_file(in_stage("a.com"));
             std::string const roots = secret.substr(0, secret.rfind('/'));
             ASSERT_EQ(0, ::symlink(roots.c_str(), in_stage("a.com/sub/up").c_str()));
             ASSERT_EQ(0, ::symlink(secret.c_str(), in_stage("a.com/secret").c_str()));
         },
         {"a.com=file"},
         {"Cure: a directory that the engine made in the cure's private directory, \"STAGE/a.com\", is removed"}},
        {"a symbolic link, a FIFO and a device",
         [&] {
             ASSERT_EQ(0, ::symlink(secret.c_str(), in_stage("l").c_str()));
             ASSERT_EQ(0, ::mkfifo(in_stage("p").c_str(), 0600));
             ASSERT_EQ(0, ::mknod(in_stage("n").c_str(), S_IFCHR | 0600, makedev(1, 3))) << std::strerror(errno);
         },
         {"a.com=file"},
         {"Cure: a symbolic link that the engine made in the cure's private directory, \"STAGE/l\", is removed",
          "Cure: a device that the engine made in the cure's private directory, \"STAGE/n\", is removed",
          "Cure: a FIFO that the engine made in the cure's private directory, \"STAGE/p\", is removed"}},
        {"a directory that came in from outside, at a taken name",
         [&] {
             ASSERT_EQ(0, ::unlink(in_stage("a.com").c_str()));
             mkdir_with_file(in_stage("a.com"));
             stage.hand_back("a.com");
         },
         {"a.com=file", "a.com.1=directory"},
         {"Cure: a directory found in the cure's private directory, \"STAGE/a.com\", moved back to \"HOME/a.com.1\""}},
        {"a file that came in from outside",
         [&] {
             write_file(in_stage("mine"), "the user's\n");
             stage.hand_back("mine");
         },
         {"a.com=file", "mine=file"},
         {"Cure: a file found in the cure's private directory, \"STAGE/mine\", moved back to \"HOME/mine\""}},
    };
    unsigned n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        prepare("case" + std::to_string(++n));
        if (HasFatalFailure())
            return;
        stage.put_back_to(held.dir, held.dir_path);
        c.engine();
        if (HasFatalFailure())
            return;
        std::string const path = stage.path().string();
        scoped_log_capture_t capture;
        stage.remove();
        EXPECT_FALSE(boost::filesystem::exists(path)) << path;
        std::vector<std::string> after;
        for (auto const& name : px_names_in(home)) {
            struct stat st {};
            ASSERT_EQ(0, ::lstat((home + "/" + name).c_str(), &st));
            after.push_back(name + "=" + (S_ISREG(st.st_mode)   ? "file"
                                          : S_ISDIR(st.st_mode) ? "directory"
                                          : S_ISLNK(st.st_mode) ? "link"
                                          : S_ISFIFO(st.st_mode) ? "fifo"
                                                                 : "device"));
        }
        EXPECT_EQ(c.after, after);
        std::vector<std::string> expected;
        for (std::string line : c.warnings) {
            line.replace(line.find("STAGE"), 5, path);
            if (line.find("HOME") != std::string::npos)
                line.replace(line.find("HOME"), 4, home);
            expected.push_back(line);
        }
        // In the order the directory lists them.
        std::vector<std::string> warnings = capture.log().texts(NB_LOG_WARNING);
        std::sort(warnings.begin(), warnings.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, warnings);
        // The file itself and root's file keep their one name each and
        // their content; a tree put back keeps what is in it.
        struct stat st {};
        ASSERT_EQ(0, ::lstat(file_path.c_str(), &st));
        EXPECT_EQ(1u, st.st_nlink);
        ASSERT_EQ(0, ::lstat(secret.c_str(), &st));
        EXPECT_EQ(1u, st.st_nlink);
        EXPECT_EQ("root's\n", read_file_or_empty(secret));
        for (auto const& name : after) {
            if (name.find("=directory") != std::string::npos) {
                EXPECT_EQ("kept\n", read_file_or_empty(home + "/" + name.substr(0, name.find('=')) + "/sub/kept"));
            }
        }
    }
}

// Without the file's directory (a stage a crash left) nothing but regular
// files goes: a directory stays, and so does the stage, with Warnings.
TEST_P(CureStage, WithoutTheFilesDirectoryOnlyRegularFilesGo)
{
    prepare("home");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(0, ::mkdir(in_stage("d").c_str(), 0755));
    write_file(in_stage("d/kept"), "kept\n");
    write_file(in_stage("x"), "x\n");
    std::string const path = stage.path().string();
    {
        scoped_log_capture_t capture;
        stage.remove();
        auto const warnings = capture.log().texts(NB_LOG_WARNING);
        ASSERT_EQ(2u, warnings.size()) << testing::PrintToString(warnings);
        EXPECT_EQ("Cure: a directory that no cure made is left in a cure's private directory: \"" + path + "/d\"", warnings[0]);
        EXPECT_EQ(0u, warnings[1].find("Cure: cannot remove the cure's private directory ")) << warnings[1];
    }
    EXPECT_EQ(std::set<std::string>{"d"}, px_names_in(path));
    EXPECT_EQ("kept\n", read_file_or_empty(path + "/d/kept"));
    EXPECT_EQ(std::set<std::string>{"a.com"}, px_names_in(home));
    boost::filesystem::remove_all(path);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, CureStage, testing::Values("tmpfs", "ext4"),
                         [](testing::TestParamInfo<char const*> const& info) { return std::string(info.param); });

} // namespace cure_stage_test
