/*
 * Checks how processes are matched to files by device and inode. The first tests feed maps text
 * straight into the reader in slices and collect the keys that its callback receives. The later
 * ones call the finder, first on a made-up proc tree in a scratch directory and then on a forked
 * child in the real /proc. Expected keys come from stat on the fixture files, and the made-up maps
 * lines print those same numbers, so a match never depends on the path text.
 */
#include "tasks/px_process_finder.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/scratch_dir.h"

namespace fs = boost::filesystem;
using ::testing::ElementsAre;

namespace {

px_file_key_t key_of(std::string const& path)
{
    // The struct starts zeroed, so a path that cannot be looked at gives the key 0, 0.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return px_file_key_t{st.st_dev, st.st_ino};
}

// A maps line for `key` at `range` with `path` after it.
std::string maps_line(std::string const& range, px_file_key_t const& key, std::string const& path)
{
    // Device numbers are printed in hexadecimal and the inode in decimal, as the kernel does. The
    // path is joined on afterwards as a string, so its length is not bound by this buffer.
    char head[128];
    std::snprintf(head, sizeof head, "%s r-xp 00000000 %02x:%02x %llu", range.c_str(), ::major(key.dev),
                  ::minor(key.dev), static_cast<unsigned long long>(key.ino));
    return std::string(head) + (path.empty() ? " \n" : "                 " + path + "\n");
}

using seen_t = std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>;

bool record(void* context, char const* range, px_file_key_t const& key)
{
    // The range is stored as a std::string, so the list does not depend on the reader's buffer
    // after the call. Returning true asks for the next line.
    static_cast<seen_t*>(context)->emplace_back(range, key.dev, key.ino);
    return true;
}

} // namespace

// Whatever the slicing of the bytes, the same lines come out.
TEST(MapsReader, GivesTheDeviceAndInodeOfEveryLineWithAnInodeInAnySlicing)
{
    // Four of the eight lines give a key. The two with inode 0, the one whose inode 9abc is not
    // decimal and the garbage give none. The device 103:1f is hexadecimal, hence makedev(0x103,
    // 0x1f), and the last inode is the largest 64-bit number.
    std::string const text =
        "00400000-0040b000 r-xp 00000000 08:01 123    /bin/cat\n"
        "7f00-7f01 rw-p 00000000 00:00 0 \n"
        "7f02-7f03 rw-p 00000000 00:00 0                  [heap]\n"
        "7F03-7F04 r--s 0000A000 Fd:0a 9abc  /not decimal\n"
        "7f04-7f05 r--p 00000000 103:1f 77 /crlf/file\r\n"
        "7f06-7f07 r--p 00000000 08:01 78\n"
        "garbage line\n"
        "7f05-7f06 r--p 00000000 08:01 18446744073709551615 /last/line";
    seen_t const expected{{"00400000-0040b000", ::makedev(8, 1), 123},
                          {"7f04-7f05", ::makedev(0x103, 0x1f), 77},
                          {"7f06-7f07", ::makedev(8, 1), 78},
                          {"7f05-7f06", ::makedev(8, 1), 18446744073709551615ull}};
    for (std::size_t step : {text.size(), std::size_t(1), std::size_t(7)}) {
        SCOPED_TRACE(step);
        seen_t seen;
        px_maps_reader_t reader(&record, &seen);
        for (std::size_t at = 0; at < text.size(); at += step)
            reader.feed(text.data() + at, std::min(step, text.size() - at));
        // The text has no final newline; this one ends the last line, whose bytes came in earlier
        // calls.
        reader.feed("\n", 1);
        EXPECT_EQ(expected, seen);
    }
}

TEST(MapsReader, StopsWhenAskedTo)
{
    int calls = 0;
    // The callback returns true on its first call (1 < 2) and false on its second.
    px_maps_reader_t reader([](void* c, char const*, px_file_key_t const&) { return ++*static_cast<int*>(c) < 2; },
                            &calls);
    std::string const line = "1-2 r--p 0 08:01 5 /x\n";
    EXPECT_TRUE(reader.feed(line.data(), line.size()));
    // The first of these three lines is the second call and stops the reader; the other two must
    // not reach the callback.
    EXPECT_FALSE(reader.feed((line + line + line).data(), 3 * line.size()));
    EXPECT_TRUE(reader.stopped());
    EXPECT_EQ(2, calls);
}

class ProcessFinder : public ::testing::Test
{
protected:
    ProcessFinder()
    {
        threat = dir.write("threat", "threat");
        other = dir.write("other", "other");
        proc = dir.path() + "/proc";
        fs::create_directories(proc);
    }

    // A process entry /proc/<pid> running `exe`, mapping what `maps` says.
    void process(int pid, std::string const& exe, std::string const& maps)
    {
        std::string const d = proc + "/" + std::to_string(pid);
        fs::create_directories(d);
        if (!exe.empty())
            fs::create_symlink(exe, d + "/exe");
        dir.write("proc/" + std::to_string(pid) + "/maps", maps);
    }

    scratch_dir_t dir{"px-finder"};
    std::string threat, other, proc;
};

TEST_F(ProcessFinder, FindsTheProcessesByInodeNeverByName)
{
    px_file_key_t const t = key_of(threat), o = key_of(other);
    // Same inode number, next device: the inode alone must not be enough for a match.
    px_file_key_t const elsewhere{t.dev + 1, t.ino};
    std::string filler;
    for (int i = 0; i < 2000; ++i) // well past one read
        filler += maps_line("1000-2000", o, "/usr/lib/some/long/path/to/a/library-" + std::to_string(i) + ".so");

    process(30, threat, maps_line("1-2", o, other));                // runs it
    process(31, other, maps_line("1-2", o, other) + maps_line("3-4", t, "/renamed")); // maps it
    process(32, other, filler + maps_line("5-6", t, "") + filler);  // maps it deep in a large maps
    process(33, other, maps_line("1-2", o, threat));                // maps another inode under the name
    process(34, other, maps_line("1-2", elsewhere, threat));        // the inode on another device
    process(35, "", "");                                            // a kernel thread
    process(36, threat + ".gone", maps_line("1-2", t, threat));     // exe cannot be looked at
    fs::create_directories(proc + "/self");
    fs::create_directories(proc + "/12ab");

    // ElementsAre also checks the order, so the pids must come out ascending. Process 36 is left
    // out although its maps hold the wanted inode.
    EXPECT_THAT(px_get_pids_for_files({t}, proc), ElementsAre(30, 31, 32));
    EXPECT_THAT(px_get_pids_for_files({o, t}, proc), ElementsAre(30, 31, 32, 33, 34));
    EXPECT_TRUE(px_get_pids_for_files({}, proc).empty());
    EXPECT_THROW(px_get_pids_for_files({t}, proc + "/missing"), fs::filesystem_error);
}

// A real process: its executable is found through /proc/<pid>/exe, under
// any name of the inode.
TEST_F(ProcessFinder, FindsARunningCopyThroughAnotherNameOfItsInode)
{
    std::string const exe = dir.path() + "/sleeper";
    // A copy has an inode of its own, so other running sleeps do not match.
    fs::copy_file("/bin/sleep", exe);
    ::chmod(exe.c_str(), 0755);
    std::string const second = dir.path() + "/second-name";
    ASSERT_EQ(0, ::link(exe.c_str(), second.c_str()));
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::execl(exe.c_str(), exe.c_str(), "1000", static_cast<char*>(nullptr));
        ::_exit(1);
    }
    // Until execl is done the link names the test program, so poll it for up to 1000 times 10 ms.
    bool started = false;
    for (int i = 0; i < 1000 && !started; ++i) {
        boost::system::error_code ec;
        started = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string() == exe;
        if (!started)
            ::usleep(10000);
    }
    // EXPECT rather than ASSERT, which would return here and leave the child running.
    EXPECT_TRUE(started);
    auto const found = px_get_pids_for_files({key_of(second)});
    EXPECT_THAT(found, ::testing::Contains(pid));
    std::vector<char> buffer;
    EXPECT_TRUE(px_process_uses("/proc/" + std::to_string(pid), {key_of(second)}, buffer));
    EXPECT_FALSE(px_process_uses("/proc/" + std::to_string(pid), {key_of(threat)}, buffer));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_FALSE(px_process_uses("/proc/" + std::to_string(pid), {key_of(second)}, buffer)) << "gone";
}
