// The mark of the daemon that writes a var_lib_dir's databases: taken once,
// refused to any other holder with the holder named, kept when the file is
// opened and closed elsewhere, and never taken on a file that is not the
// daemon's alone.
#include "core/px_var_lib_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/read_file.h"
#include "common/scratch_dir.h"

namespace {

using result_t = px_var_lib_lock_t::result_t;

class VarLibLock : public testing::Test
{
protected:
    result_t take(px_var_lib_lock_t& lock, std::string& what)
    {
        int const fd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        result_t const r = lock.take(fd, dir.path(), what);
        ::close(fd);
        return r;
    }

    std::string file() const { return dir.path() + "/" + px_var_lib_lock_t::file_name; }

    scratch_dir_t dir{"var-lib-lock"};
};

TEST_F(VarLibLock, OneHolderAtATimeNamedToTheOthers)
{
    px_var_lib_lock_t first;
    std::string what;
    ASSERT_EQ(result_t::taken, take(first, what)) << what;
    struct stat st;
    ASSERT_EQ(0, ::stat(file().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(std::to_string(::getpid()) + "\n", read_file_or_empty(file()));

    // Another holder (a lock of its own descriptor is another process's as
    // far as the lock goes), also after a descriptor of the file was opened
    // and closed elsewhere.
    int const elsewhere = ::open(file().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(elsewhere, 0);
    ::close(elsewhere);
    px_var_lib_lock_t second;
    EXPECT_EQ(result_t::held_elsewhere, take(second, what));
    EXPECT_EQ("process " + std::to_string(::getpid()) + " holds " + file(), what);
    EXPECT_FALSE(second.held());
    EXPECT_EQ(std::to_string(::getpid()) + "\n", read_file_or_empty(file())) << "left as it was";

    first.release();
    EXPECT_EQ(result_t::taken, take(second, what)) << what;
}

TEST_F(VarLibLock, AFileThatIsNotTheDaemonsAloneIsNotTaken)
{
    struct case_t
    {
        char const* name;
        void (*make)(std::string const& file);
    };
    case_t const cases[] = {
        {"a symbolic link", [](std::string const& file) { ASSERT_EQ(0, ::symlink("/etc/hostname", file.c_str())); }},
        {"readable by others",
         [](std::string const& file) {
             int const fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
             ASSERT_GE(fd, 0);
             ::fchmod(fd, 0644);
             ::close(fd);
         }},
        {"a directory", [](std::string const& file) { ASSERT_EQ(0, ::mkdir(file.c_str(), 0700)); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(file().c_str());
        ::rmdir(file().c_str());
        c.make(file());
        px_var_lib_lock_t lock;
        std::string what;
        EXPECT_EQ(result_t::failed, take(lock, what));
        EXPECT_EQ(0u, what.find(file() + ": ")) << what;
        EXPECT_FALSE(lock.held());
    }
}

}  // namespace
