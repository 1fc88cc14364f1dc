#include <gtest/gtest.h>

#include <cerrno>

#include "framework/nb_fs_error.h"

namespace {

// The code is the errno value in the system category, and the text is
// boost::filesystem's own: the call, the message, then each path given.
TEST(FsError, CallPathsAndErrno)
{
    auto const one = nb_fs_error("lstat", "/q/a", ENOENT);
    EXPECT_EQ(one.code(), nb_errno_code(ENOENT));
    EXPECT_EQ(one.path1(), "/q/a");
    EXPECT_TRUE(one.path2().empty());
    EXPECT_STREQ(one.what(), "lstat: No such file or directory [system:2]: \"/q/a\"");

    auto const two = nb_fs_error("rename", "/q/a", "/r/b", EXDEV);
    EXPECT_EQ(two.code(), nb_errno_code(EXDEV));
    EXPECT_EQ(two.path2(), "/r/b");
    EXPECT_STREQ(two.what(), "rename: Invalid cross-device link [system:18]: \"/q/a\", \"/r/b\"");
}

} // namespace
