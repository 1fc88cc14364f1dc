// The kernel's answer for a user, asked on the authorizer's worker: files of
// root and of other users in plain, private and sticky directories. The
// tests run as root and judge for uid 1000.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/scratch_dir.h"
#include "framework/nb_error.h"
#include "framework/nb_fs_identity.h"
#include "threats/px_threat_authorizer.h"

namespace {

using need_t = px_threat_authorizer_t::need_t;

std::uint32_t const user = 1000;
// A second unprivileged uid, so that a file can belong neither to root nor to the user being
// judged. The sticky directory cases need this third party.
std::uint32_t const other = 1001;

struct case_t
{
    char const* name;
    mode_t dir_mode;
    std::uint32_t dir_owner;
    mode_t file_mode;
    std::uint32_t file_owner;
    need_t need;
    bool allowed;
};

class ThreatAuthorizer : public testing::Test
{
protected:
    // The directory above the cases must be searchable by others. Without that, uid 1000 could
    // reach no file below it, and the allowed cases would be refused for the wrong reason.
    void SetUp() override { ::chmod(top.path().c_str(), 0755); }

    // A directory `d` holding the file "f", both as the case says.
    std::string make(case_t const& c, std::string const& d)
    {
        std::string const dir = top.path() + "/" + d;
        // The directory starts as 0700 and gets its owner and mode last, once the file in it is
        // finished. The explicit chmod calls are needed because the umask can take bits off the
        // modes given to mkdir and fopen.
        EXPECT_EQ(0, ::mkdir(dir.c_str(), 0700));
        std::string const file = dir + "/f";
        scratch_write(file);
        EXPECT_EQ(0, ::chown(file.c_str(), c.file_owner, c.file_owner));
        EXPECT_EQ(0, ::chmod(file.c_str(), c.file_mode));
        EXPECT_EQ(0, ::chown(dir.c_str(), c.dir_owner, c.dir_owner));
        EXPECT_EQ(0, ::chmod(dir.c_str(), c.dir_mode));
        return file;
    }

    // Returns void because a failing ASSERT leaves the function with a plain return. Such a
    // failure ends this helper but not the test that called it.
    static void scratch_write(std::string const& path)
    {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(nullptr, f);
        std::fputs("content", f);
        std::fclose(f);
    }

    // The answer of the worker, through the event loop.
    boost::system::error_code ask(std::uint32_t uid, std::string const& path, need_t need)
    {
        // Starts as an error no case expects, so a handler that never ran cannot pass for a
        // permission or for a refusal.
        boost::system::error_code result = qm::make_error_code(qm::EC_UNEXPECTED_ERROR);
        bool answered = false;
        authorizer.async_check(uid, path, need, [&](boost::system::error_code const& ec) {
            result = ec;
            answered = true;
        });
        EXPECT_FALSE(answered) << "never inside the call";
        // run() leaves the context stopped once it is out of work, and a later run() would then
        // return at once. Restarting lets one test ask many times.
        io.restart();
        io.run();
        EXPECT_TRUE(answered);
        return result;
    }

    // Members are destroyed in reverse order: the authorizer goes before the loop it refers to,
    // and the scratch directory goes last.
    scratch_dir_t top{"threat-authorizer"};
    boost::asio::io_context io;
    px_threat_authorizer_t authorizer{io};
};

} // namespace

TEST_F(ThreatAuthorizer, FollowsTheKernelsRuleForTheUser)
{
    // Unlinking is judged by the directory's write and search bits, so root's 0644 file in a 0777
    // directory may go. The sticky bit narrows this to the owner of the file or of the directory.
    // 0733 & ~0011 is 0722: others may write but not search, which is not enough even for the
    // file's owner. Writing needs the file's own write bit and a searchable way to it.
    case_t const cases[] = {
        {"root's file in root's 0755 directory: no unlink", 0755, 0, 0644, 0, need_t::unlink_file, false},
        {"root's file in a 0777 directory: unlink", 0777, 0, 0644, 0, need_t::unlink_file, true},
        {"own file in own directory: unlink", 0755, user, 0600, user, need_t::unlink_file, true},
        {"writable directory without search: no unlink", 0733 & ~0011, 0, 0644, user, need_t::unlink_file, false},
        {"another user's file in a sticky 1777 directory: no unlink", 01777, 0, 0666, other, need_t::unlink_file,
         false},
        {"own file in a sticky 1777 directory: unlink", 01777, 0, 0644, user, need_t::unlink_file, true},
        {"another user's file in own sticky directory: unlink", 01777, user, 0644, other, need_t::unlink_file, true},
        {"root's 0644 file: no write", 0777, 0, 0644, 0, need_t::write_file, false},
        {"root's 0666 file: write", 0755, 0, 0666, 0, need_t::write_file, true},
        {"own 0600 file: write", 0755, 0, 0600, user, need_t::write_file, true},
        {"own 0444 file: no write", 0777, user, 0444, user, need_t::write_file, false},
        {"a 0666 file in a directory the user may not search: no write", 0700, 0, 0666, 0, need_t::write_file,
         false},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter gives each case a new directory, d0, d1 and so on, since make() expects its
        // mkdir to succeed.
        std::string const file = make(c, "d" + std::to_string(n++));
        boost::system::error_code const ec = ask(user, file, c.need);
        if (c.allowed)
            EXPECT_FALSE(ec) << ec.message();
        else
            EXPECT_EQ(qm::make_error_code(qm::EC_PERMISSION_DENIED), ec) << ec.message();
        // The same file asked about for uid 0: the refusals above thus come from the user's rights
        // and not from the file or the path.
        EXPECT_FALSE(ask(0, file, c.need)) << "root may always";
        EXPECT_EQ(0, ::access(file.c_str(), F_OK)) << "a check changes nothing";
    }
}

TEST_F(ThreatAuthorizer, RefusesAUsersPathThroughAnyLinkAndNamesAMissingFile)
{
    // Everything here would be allowed to the user but for the links.
    ::chmod(top.path().c_str(), 0777);
    std::string const dir = top.path() + "/dir";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0777));
    ::chmod(dir.c_str(), 0777);
    std::string const target = dir + "/target";
    scratch_write(target);
    ::chmod(target.c_str(), 0666);
    ASSERT_EQ(0, ::symlink(target.c_str(), (top.path() + "/link").c_str()));
    ASSERT_EQ(0, ::symlink("dir", (top.path() + "/dirlink").c_str()));
    // /proc/<pid>/root is a link the kernel provides to that process's root directory. The path
    // therefore leads to the very same target file, but through a link that stands in no directory
    // of the test.
    std::string const magic = "/proc/" + std::to_string(::getpid()) + "/root" + target;
    struct path_case_t
    {
        char const* name;
        std::string path;
    };
    path_case_t const paths[] = {
        {"a link at the end", top.path() + "/link"},
        {"a link to a directory on the way", top.path() + "/dirlink/target"},
        {"a process's root on the way", magic},
    };
    for (auto const& c : paths) {
        SCOPED_TRACE(c.name);
        for (need_t need : {need_t::write_file, need_t::unlink_file, need_t::present}) {
            boost::system::error_code const ec = ask(user, c.path, need);
            EXPECT_EQ(qm::make_error_code(qm::EC_PERMISSION_DENIED), ec) << ec.message();
        }
    }
    // Refused for the link itself, not for a right the user lacks.
    EXPECT_EQ(qm::make_error_code(qm::EC_PERMISSION_DENIED),
              px_threat_authorizer_t::check(nb_fs_identity_t(0), magic, need_t::write_file));
    for (need_t need : {need_t::write_file, need_t::unlink_file, need_t::present})
        EXPECT_FALSE(ask(user, target, need)) << "the same file by its own path";
    // With present and uid 0 the linked path is accepted, although the loop above saw the same
    // path refused to the user for all three needs.
    EXPECT_FALSE(ask(0, magic, need_t::present)) << "root looks at the name as it stands";

    // A missing name must keep its own error and not be turned into a refusal. The comparison is
    // with a portable error condition, so a code of another category that maps to it is equal too.
    boost::system::error_code const missing = ask(user, top.path() + "/missing", need_t::unlink_file);
    EXPECT_EQ(boost::system::errc::no_such_file_or_directory, missing) << missing.message();
}

TEST_F(ThreatAuthorizer, AnswersNothingAfterStop)
{
    bool answered = false;
    // The request is made before the stop, so its answer may already be on the way. After stop()
    // the handler must stay uncalled, and run() must still return: a request that kept the loop
    // busy would hang the test here.
    authorizer.async_check(user, top.path(), need_t::write_file, [&](boost::system::error_code const&) {
        answered = true;
    });
    authorizer.stop();
    io.run();
    EXPECT_FALSE(answered);
}
