/*
 * Checks how a description of an executable is built from a file on disk and printed as JSON. The
 * fixture writes a three-byte file into a scratch directory, so that size, digest and times can be
 * compared with known values or with stat. The failure tests tell a missing path, a directory and
 * an absent argument list apart by exception type and code.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include "common/scratch_dir.h"
#include "framework/nb_error.h"
#include "framework/nb_exe_info.h"

namespace {

class ExeInfo : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir_ = px_make_scratch_dir("px-exe");
        file_ = dir_ / "prog";
        // The content is fixed because abc_md5 and the expected size of 3 depend on it.
        int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT, 0700);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "abc", 3), 3);
        ::close(fd);
    }
    void TearDown() override { boost::filesystem::remove_all(dir_); }

    boost::filesystem::path dir_;
    boost::filesystem::path file_;
};

// The digest is kept as 16 raw bytes, not as hex text, and the length is passed so that it does
// not hang on a terminator.
std::string const abc_md5("\x90\x01\x50\x98\x3c\xd2\x4f\xb0\xd6\x96\x3f\x7d\x28\xe1\x7f\x72", 16);

TEST_F(ExeInfo, Md5OfAFileAndOfAMissingOne)
{
    EXPECT_EQ(nb_file_md5(file_), abc_md5);
    auto const missing = dir_ / "missing";
    try {
        nb_file_md5(missing);
        FAIL() << "no exception";
    } catch (nb_proto_exception_t const& e) {
        // The errno has been translated into a qm.Error code, but the text still shows the
        // system's code and the path behind an "MD5: " prefix.
        EXPECT_EQ(e.code(), qm::EC_NO_SUCH_ENTRY);
        EXPECT_EQ(std::string(e.what()),
                  "MD5: open: No such file or directory [system:2]: \"" + missing.string() + "\"");
    }
}

TEST_F(ExeInfo, FillsEveryField)
{
    struct stat st;
    // Taken before the call, as the source of the expected times. The install time is compared
    // with st_ctime, the inode change time.
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // A relative path resolves against the current directory.
    auto const cwd = boost::filesystem::current_path();
    boost::filesystem::current_path(dir_);
    qm::AppExeInfo info = nb_fill_exe_info("1.2.3.4", "prog");
    // The working directory belongs to the whole process, and TearDown deletes dir_, so it is put
    // back before anything is checked.
    boost::filesystem::current_path(cwd);
    EXPECT_EQ(info.version(), "1.2.3.4");
    EXPECT_EQ(info.install_time(), static_cast<std::uint64_t>(st.st_ctime));
    EXPECT_EQ(info.modification_time(), static_cast<std::uint64_t>(st.st_mtime));
    EXPECT_EQ(info.exe_size(), 3u);
    EXPECT_EQ(info.exe_md5(), abc_md5);
    EXPECT_TRUE(info.has_exe_owner());
    // Only root can give a file away, and only then is the owner's name known in advance.
    if (::getuid() == 0) {
        EXPECT_EQ(info.exe_owner(), "root");
        // An owner without a password entry shows as its number.
        ASSERT_EQ(::chown(file_.c_str(), 54321, 54321), 0);
        EXPECT_EQ(nb_fill_exe_info("v", file_).exe_owner(), "54321");
    }
}

TEST_F(ExeInfo, Failures)
{
    EXPECT_THROW(nb_fill_exe_info("v", dir_ / "missing"), boost::filesystem::filesystem_error);
    try {
        // A directory can be examined without error, so it is turned down by its kind and not by
        // an errno.
        nb_fill_exe_info("v", dir_);
        FAIL() << "no exception";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(e.code(), qm::make_error_code(qm::EC_NOT_A_REGULAR_FILE));
    }
    try {
        nb_exe_info_from_args("v", 0, nullptr);
        FAIL() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Unknown exe path");
    }
}

TEST(PrintJson, CamelCaseNamesBase64BytesAndStringIntegers)
{
    qm::AppExeInfo info;
    info.set_version("1.0.0.1");
    info.set_exe_size(3);
    info.set_exe_owner("root");
    info.set_exe_md5(abc_md5);
    std::ostringstream out;
    // Fields come out in an order of their own, not the order they were set: the owner was set
    // before the digest but is printed after it. The 64-bit size is a quoted string. The owner is
    // base64 like the digest, so the 4 bytes of "root" take 8 characters, two of them padding.
    nb_print_json(out, info);
    EXPECT_EQ(out.str(),
              R"({"version":"1.0.0.1","exeSize":"3","exeMd5":"kAFQmDzST7DWlj99KOF/cg==","exeOwner":"cm9vdA=="})");
    std::ostringstream empty;
    // Unset fields are left out, not printed with default values.
    nb_print_json(empty, qm::AppExeInfo());
    EXPECT_EQ(empty.str(), "{}");
}

} // namespace
