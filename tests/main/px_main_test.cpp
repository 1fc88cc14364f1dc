// The daemon binary started without COM_QUELM_MONITOR, and with a value of
// it that is no number.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "common/child_run.h"
#include "common/scratch_dir.h"
#include "framework/nb_exe_info.h"

namespace {

std::string const binary = PX_BINARY_DIR "/quelm-pellax";
std::string const version_line = std::string("quelm-pellax ") + PX_VERSION_TEXT + "\n";

// Starts the daemon with its own path as the first argument, as a shell would. The list is taken
// by value because that path is inserted into it.
child_result_t run(std::vector<std::string> args, std::vector<std::string> env = {})
{
    args.insert(args.begin(), binary);
    return run_program(binary, args, env);
}

TEST(Standalone, Switches)
{
    std::string const help = "Command line options:\n"
                             "  -h [ --help ]         print help message and exit\n"
                             "  -v [ --version ]      print version and exit\n\n";
    // Long switches may be shortened and ignore case, and help wins when both switches are given.
    // A stray word is treated like no argument at all: status 1 with the hint on standard output.
    // A switch that cannot be parsed gives 125, with its line on standard error.
    struct row_t
    {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } const rows[] = {
        {{}, 1, "Cannot run standalone. See quelm-pellax(1) for details.\n", ""},
        {{"--version"}, 0, version_line, ""},
        {{"-v"}, 0, version_line, ""},
        {{"--VERSION"}, 0, version_line, ""},
        {{"--ver"}, 0, version_line, ""},
        {{"--help"}, 0, help, ""},
        {{"--Help"}, 0, help, ""},
        {{"-hv"}, 0, help, ""},
        {{"-h", "-v"}, 0, help, ""},
        {{"--foo"}, 125, "", "Error: unrecognised option '--foo'\n"},
        {{"-x"}, 125, "", "Error: unrecognised option '-x'\n"},
        {{"--help=1"}, 125, "", "Error: option '--help' does not take any arguments\n"},
        {{"stray"}, 1, "Cannot run standalone. See quelm-pellax(1) for details.\n", ""},
    };
    for (auto const& row : rows) {
        auto r = run(row.args);
        // Names the row by its first argument, so the row with "-h" and "-v" appears as "-h" in a
        // failure.
        std::string const label = row.args.empty() ? "(none)" : row.args[0];
        EXPECT_EQ(r.status, row.status) << label;
        EXPECT_EQ(r.out, row.out) << label;
        EXPECT_EQ(r.err, row.err) << label;
    }
}

std::string base64(std::string const& raw)
{
    // Base64 gives 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a terminating
    // zero. A digest of 16 bytes needs 4 * 6 + 1 = 25 bytes of room; the call returns 24, and the
    // resize below cuts the zero off.
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<unsigned char const*>(raw.data()), static_cast<int>(raw.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Returns the 16 raw bytes of the digest and not hex digits, because the expected output carries
// them in base64. The file is read in blocks, so the size of the binary does not matter.
std::string md5_of_file(std::string const& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        EVP_DigestUpdate(ctx, buf, n);
    unsigned char digest[16];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    std::fclose(f);
    return std::string(reinterpret_cast<char*>(digest), len);
}

TEST(Standalone, DumpAppInfoByAbsolutePath)
{
    // A shortened form of --dump-app-info, which the next test spells out. The help text expected
    // above does not list this switch.
    auto r = run({"--dump"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    struct stat st;
    ASSERT_EQ(::stat(binary.c_str(), &st), 0);
    // An owner without a passwd entry is expected as the decimal user id. Either form is then
    // encoded in base64.
    struct passwd* pw = ::getpwuid(st.st_uid);
    std::string const owner = pw ? pw->pw_name : std::to_string(st.st_uid);
    // Compared as one string, so the order of the keys and the quotes around the numbers count
    // too. The times and the size come from stat and the digest from the file itself, so the test
    // needs no change when the binary is rebuilt.
    std::string const expected = std::string("{\"version\":\"") + PX_VERSION_TEXT + "\",\"installTime\":\"" +
                                 std::to_string(st.st_ctime) + "\",\"modificationTime\":\"" +
                                 std::to_string(st.st_mtime) + "\",\"exeSize\":\"" + std::to_string(st.st_size) +
                                 "\",\"exeMd5\":\"" + base64(md5_of_file(binary)) + "\",\"exeOwner\":\"" +
                                 base64(owner) + "\"}\n";
    EXPECT_EQ(r.out, expected);
}

TEST(Standalone, DumpAppInfoThroughPathFromAnotherDirectory)
{
    std::string const dir = std::string(PX_BINARY_DIR);
    // The first argument is a bare name and the working directory is "/", so the name alone does
    // not lead to the binary. The result is an empty object with status 0, not an error.
    auto r = run_program(binary, {"quelm-pellax", "--dump-app-info"}, {"PATH=" + dir}, "/");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{}\n");
    EXPECT_EQ(r.err, "");
}

// One Error line names the variable, its value (escaped) and what is wrong
// with it, and says who sets it; the exit line follows, nothing else.
TEST(DaemonMode, MonitorVariableThatIsNoNumber)
{
    std::string const no_number = "not a decimal number (digits after at most one sign, nothing else)";
    // The same kinds of values as in the conversion test of nb_process_test.cpp, but here through
    // the whole daemon, so the version line comes first and the exit line last.
    struct row_t
    {
        std::string value;
        std::string shown;
        std::string why;
    } const rows[] = {
        {"", "", "empty"},
        {"+", "+", no_number},
        {"-", "-", no_number},
        {" 7", " 7", no_number},
        {"7 ", "7\\x20", no_number},
        {"x1", "x1", no_number},
        {"abc\n", "abc\\x0a", no_number},
        {"2147483648", "2147483648", "out of the range of a descriptor number"},
    };
    for (auto const& row : rows) {
        std::string const expected = std::string("Notice: Pellax ") + PX_VERSION_TEXT + "\n"
                                     "Error: COM_QUELM_MONITOR is \"" + row.shown + "\": " + row.why
                                     + ": the configuration daemon that starts quelm-pellax sets it to the number of "
                                       "the socket it hands over (unset, the daemon only answers its switches, see "
                                       "--help)\n"
                                       "Notice: Exit with status 125 (Unexpected error)\n";
        // No switch is given: the variable alone takes the daemon away from the standalone answer
        // with status 1.
        auto r = run({}, {"COM_QUELM_MONITOR=" + row.value});
        EXPECT_EQ(r.status, 125) << "'" << row.value << "'";
        EXPECT_EQ(r.out, "") << "'" << row.value << "'";
        EXPECT_EQ(r.err, expected) << "'" << row.value << "'";
    }
}

// A number that is no open descriptor, or one that is not a socket, is
// named with the variable, before the registry is built.
TEST(DaemonMode, MonitorVariableThatIsNoSocket)
{
    std::string name;
    // The daemon gets this file under the same number, which is what lets the last row name it by
    // std::to_string(file).
    int const file = px_make_scratch_file("px_main_monitor", name);  // inherited by the daemon
    ASSERT_LE(0, file);
    ::unlink(name.c_str());
    std::string const start = std::string("Notice: Pellax ") + PX_VERSION_TEXT + "\n";
    std::string const said = ", not the descriptor of the socket that the configuration daemon hands over: ";
    std::string const end = "Notice: Exit with status 125 (Unexpected error)\n";
    struct row_t
    {
        std::string value;
        std::string why;
    } const rows[] = {
        {"99", "Bad file descriptor [system:9]"},
        {"-3", "Bad file descriptor [system:9]"},
        {std::to_string(file), "Socket operation on non-socket [system:88]"},
    };
    for (auto const& row : rows) {
        auto r = run({}, {"COM_QUELM_MONITOR=" + row.value});
        EXPECT_EQ(r.status, 125) << row.value;
        EXPECT_EQ(r.out, "") << row.value;
        // The whole of standard error is compared, so any further line between the start and the
        // exit line, such as one from a later stage of the start, fails the test.
        EXPECT_EQ(r.err, start + "Error: COM_QUELM_MONITOR is \"" + row.value + "\"" + said + row.why + "\n" + end)
            << row.value;
    }
    ::close(file);
}

} // namespace
