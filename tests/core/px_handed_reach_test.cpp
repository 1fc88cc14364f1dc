// Where the handed places are reached after var_lib_dir, or a directory
// above it, was renamed, moved below a user's directory, had its places
// taken off, or was removed while they were open: paths are handed where they
// are now, or none with why.
#include "core/px_handed_reach.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "core/px_handed_dir.h"
#include "framework/px_fd.h"

namespace {

// "<top>/a/v": var_lib_dir; "<top>/u": a directory of uid 1000.
struct layout_t
{
    std::string top;
    std::string var_lib() const { return top + "/a/v"; }
    std::string places() const { return var_lib() + "/" + px_handed_dir_t::name; }
};

struct case_t
{
    char const* name;
    // Does it to the layout; returns var_lib_dir's new path (empty: none).
    std::function<std::string(layout_t const&)> act;
    // Empty: the places are reached below the new path; else a part of why
    // not.
    char const* why_not;
};

} // namespace

TEST(HandedReach, PathsAreHandedWhereThePlacesAreNowOrNoneWithWhy)
{
    case_t const cases[] = {
        {"var_lib_dir renamed",
         [](layout_t const& l) {
             EXPECT_EQ(0, ::rename(l.var_lib().c_str(), (l.top + "/a/v.old").c_str()));
             EXPECT_EQ(0, ::mkdir(l.var_lib().c_str(), 0700));
             return l.top + "/a/v.old";
         },
         ""},
        {"a directory above renamed",
         [](layout_t const& l) {
             EXPECT_EQ(0, ::rename((l.top + "/a").c_str(), (l.top + "/b").c_str()));
             return l.top + "/b/v";
         },
         ""},
        {"moved below a user's directory",
         [](layout_t const& l) {
             EXPECT_EQ(0, ::rename(l.var_lib().c_str(), (l.top + "/u/v").c_str()));
             return l.top + "/u/v";
         },
         "owned by uid 1000"},
        {"its places taken off",
         [](layout_t const& l) {
             EXPECT_EQ(0, ::umount2(l.places().c_str(), MNT_DETACH));
             return l.var_lib();
         },
         "is not the daemon's handed places any more (taken off or removed)"},
        {"removed",
         [](layout_t const& l) {
             EXPECT_EQ(0, ::umount2(l.places().c_str(), MNT_DETACH));
             boost::filesystem::remove_all(l.var_lib());
             return std::string();
         },
         "\" was removed"},
    };
    for (case_t const& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir_t top("handed-reach");
        layout_t const l{top.path()};
        ASSERT_EQ(0, ::mkdir((l.top + "/a").c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(l.var_lib().c_str(), 0700));
        ASSERT_EQ(0, ::mkdir((l.top + "/u").c_str(), 0755));
        ASSERT_EQ(0, ::chown((l.top + "/u").c_str(), 1000, 1000));
        std::string const file = top.write("x", "the checked file\n");
        px_fd_t const var_lib(::open(l.var_lib().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::string why;
        auto const places = px_handed_dir_t::open(var_lib, l.var_lib(), why);
        ASSERT_TRUE(places) << why;
        ASSERT_EQ(l.places() + "/fd/", places->fd_prefix());

        std::string const now = c.act(l);
        // Until it has looked, the last place found is handed for a cure
        // only after a look, and for a scan not while a change is seen.
        places->unsure();
        EXPECT_EQ("", places->fd_prefix()) << "unsure";
        bool const reached = places->follow(why);
        px_fd_t const opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        boost::system::error_code ec;
        px_handed_mount_t mount = places->hand(opened, ec);
        if (*c.why_not == '\0') {
            EXPECT_TRUE(reached) << why;
            std::string const moved = now + "/" + px_handed_dir_t::name;
            EXPECT_EQ(moved, places->path().string());
            EXPECT_EQ(moved + "/fd/", places->fd_prefix());
            EXPECT_EQ("the checked file\n", read_file_or_empty(moved + "/fd/" + std::to_string(opened.get())));
            ASSERT_TRUE(mount.made()) << ec.message();
            EXPECT_EQ(0u, mount.path().rfind(moved + "/", 0)) << mount.path();
            EXPECT_EQ("the checked file\n", read_file_or_empty(mount.path()));
        } else {
            EXPECT_FALSE(reached);
            EXPECT_NE(std::string::npos, why.find(c.why_not)) << why;
            EXPECT_EQ("", places->fd_prefix());
            EXPECT_FALSE(mount.made());
            EXPECT_EQ(why, ec.message());
        }
        mount.detach();
        places->close();
    }
}
