// The fixture of the cure reconcile tests: a user's file on a tmpfs of the
// test's own, held and staged as the healer holds and stages it.
#pragma once

#include "scan/px_cure_reconcile.h"
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/dir_names.h"
#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "common/tmpfs_mount.h"
#include "framework/nb_error.h"
#include "scan/px_cure_place.h"
#include "scan/px_quarantine_path.h"

inline constexpr std::uint32_t reconcile_owner = 1000;

inline std::string reconcile_write_file(std::string const& path, std::string const& text)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(static_cast<ssize_t>(text.size()), ::write(fd, text.data(), text.size()));
    ::close(fd);
    return path;
}

// A user's file "home/a.com" (uid 1000, mode 0640) on a tmpfs of the test's
// own, checked and held as the healer holds it, and staged for the engine.
class CureReconcile : public testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: a stage is root's";
        if (!mount.valid())
            GTEST_SKIP() << mount.reason();
        prepare("home");
    }

    // The file "<dir>/a.com", held and staged anew.
    void prepare(std::string const& dir)
    {
        stage.remove();
        opened.reset();
        held = px_held_file_t();
        home = mount.path() + "/" + dir;
        ASSERT_EQ(0, ::mkdir(home.c_str(), 0755));
        ASSERT_EQ(0, ::chown(home.c_str(), reconcile_owner, reconcile_owner));
        file_path = reconcile_write_file(home + "/a.com", "infected\n");
        ASSERT_EQ(0, ::chown(file_path.c_str(), reconcile_owner, reconcile_owner));
        ASSERT_EQ(0, ::chmod(file_path.c_str(), 0640));
        boost::system::error_code ec;
        ASSERT_TRUE(px_open_held_dir(file_path, nullptr, held, ec)) << ec.message();
        struct stat st {};
        ASSERT_EQ(0, ::lstat(file_path.c_str(), &st));
        dev = st.st_dev;
        ino = st.st_ino;
        opened = px_open_held_file(held, dev, ino, ec);
        ASSERT_TRUE(opened.valid()) << ec.message();
        ASSERT_TRUE(stage.make(opened, held.st, held.name, ec)) << ec.message();
        stage.put_back_to(held.dir, held.dir_path);
    }

    // Where the stages are made: the root of the file's mount.
    std::string top() const { return mount.path(); }
    // The stages there.
    std::vector<std::string> stages() const
    {
        std::vector<std::string> out;
        for (auto const& name : px_names_in(top()))
            if (px_is_cure_stage_name(name))
                out.push_back(name);
        return out;
    }

    tmpfs_mount_t mount;
    std::string home;
    std::string file_path;
    px_held_file_t held;
    px_fd_t opened;
    px_cure_stage_t stage;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
};
