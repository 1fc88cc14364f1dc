/*
 * Runs the quarantine mover against real file systems mounted for the tests, then checks the files
 * left on disk, the codes reported, the log lines and the order of callbacks. Most tests go
 * through mover_site_t, which mounts a tmpfs, plants a file and turns the mover's asynchronous
 * calls into blocking ones by running the event loop until the completion sets a flag. A threat
 * records the file as it was when px_threat_of() ran, so a test takes the threat first and
 * disturbs the file afterwards. The flag test needs an ext4 of its own, and the last two put a
 * recording client link in the mover's place. Planting files changes their owner to uid 1000, so
 * the tests need the rights to do that as well as to mount.
 */
#include "quarantine/px_quarantine.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/ext4_mount.h"
#include "common/read_file.h"
#include "common/run_until.h"
#include "framework/nb_error.h"
#include "framework/nb_log_quote.h"
#include "scan/px_quarantine_path.h"
#include "quarantine/quarantine_samples.h"
#include "common/tmpfs_mount.h"
#include "threats/px_attribute_manager.h"
#include "threats/px_op_handler_registry.h"
#include "threats/px_threat.h"

namespace fs = boost::filesystem;

namespace {

boost::system::error_code sys_error(int e)
{
    // Error codes compare equal only if the category matches as well as the number, so an expected
    // errno has to be built in the system category, as the mover's own results are.
    return boost::system::error_code(e, boost::system::system_category());
}

// Every path below a qdir that group or others may read or change.
std::vector<std::string> open_to_others(std::string const& root)
{
    std::vector<std::string> out;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        std::string const p = it->path().string();
        // The trailing slash in the pattern restricts the check to what lies inside a qdir; the
        // qdir itself is not matched, and the first test checks its 0700 separately. Links are
        // left out because Linux reports mode 0777 for them whatever they point to.
        if (p.find(std::string("/") + px_qdir_name + "/") != std::string::npos
            && (px_lstat_of(p).st_mode & 077) != 0 && !fs::is_symlink(it->path()))
            out.push_back(p);
    }
    return out;
}

// The mover on a test-run event loop, with F = <tmpfs>/sub/a.exe (uid 1000,
// mode 0755).
struct mover_site_t
{
    // False when no tmpfs can be mounted (mnt.reason() says why).
    bool start()
    {
        if (!mnt.valid())
            return false;
        root = mnt.path();
        qdir = root + "/" + px_qdir_name;
        file = plant_file("sub/a.exe", "threat body");
        // The handlers pointer is still null here, so the mover does the work itself. It is the
        // pointer object that is handed over, not what it points to: tests that want a client
        // handler assign t.handlers after start(), and the mover finds the registry then.
        mover = std::make_unique<px_quarantine_t>(io, attributes, handlers);
        mover->new_entry.connect([this](px_quarantine_t::entry_ptr_t const& e) {
            order.push_back("new_entry");
            entries.push_back(e);
        });
        return true;
    }

    std::string plant_file(std::string const& name, std::string const& content)
    {
        std::string const p = root + "/" + name;
        fs::create_directories(fs::path(p).parent_path());
        // The temporary stream is closed at the end of this statement, so the content is on the
        // file before its owner and mode change and before a caller takes its stat.
        std::ofstream(p) << content;
        EXPECT_EQ(::chown(p.c_str(), 1000, 1000), 0);
        EXPECT_EQ(::chmod(p.c_str(), 0755), 0);
        return p;
    }

    boost::system::error_code quarantine(std::shared_ptr<px_threat_t> const& threat)
    {
        bool done = false;
        boost::system::error_code result;
        // The callback writes to locals of this function by reference, which works because the
        // function does not go on until the loop has run that callback. It logs "completion" into
        // the same list as the new_entry slot, so tests can compare the order of the two.
        mover->async_quarantine(threat, 0, [&](boost::system::error_code const& ec) {
            order.push_back("completion");
            result = ec;
            done = true;
        });
        EXPECT_TRUE(px_run_until(io, [&] { return done; }));
        return result;
    }

    boost::system::error_code remove(std::shared_ptr<px_threat_t> const& threat, std::uint32_t uid = 0)
    {
        bool done = false;
        boost::system::error_code result;
        mover->async_delete(uid, threat, [&](boost::system::error_code const& ec) {
            result = ec;
            done = true;
        });
        EXPECT_TRUE(px_run_until(io, [&] { return done; }));
        return result;
    }

    // Members are destroyed in reverse order, and this one relies on it: the mover goes before the
    // handlers, attributes and io_context it was given references to, and the tmpfs goes last,
    // after everything that may still use files on it.
    tmpfs_mount_t mnt;
    std::string root;
    std::string qdir;
    std::string file;
    boost::asio::io_context io;
    px_attribute_manager_t attributes;
    std::unique_ptr<px_op_handler_registry_t> handlers;
    std::unique_ptr<px_quarantine_t> mover;
    std::vector<std::string> order;
    std::vector<px_quarantine_t::entry_ptr_t> entries;
};

TEST(QuarantineMover, AFileBecomesADataFileBesideItsInfoFile)
{
    mover_site_t t;
    if (!t.start())
        GTEST_SKIP() << t.mnt.reason();
    // Taken before the move, because afterwards the path is gone; the inode, device and mtime kept
    // here are what the data file and the stored entry are compared with.
    struct stat const before = px_lstat_of(t.file);
    auto const threat = px_threat_of(t.file, qm::APP_JUVANE);
    scoped_log_capture_t capture;
    std::time_t const start = std::time(nullptr);
    ASSERT_EQ(t.quarantine(threat), qm::make_error_code(qm::EC_OK));

    EXPECT_FALSE(fs::exists(fs::symlink_status(t.file)));
    struct stat const q = px_lstat_of(t.qdir);
    EXPECT_EQ(q.st_uid, 0u);
    EXPECT_EQ(q.st_mode, S_IFDIR | 0700u);
    auto const names = px_names_in(t.qdir);
    ASSERT_EQ(names.size(), 2u);
    // The data file and the info file share one 36-character entry id and differ only in the
    // suffix, so it does not matter which of the two names the set sorts first.
    std::string const id = names.begin()->substr(0, 36);
    EXPECT_EQ(names, (std::set<std::string>{id + ".d2", id + ".i2"}));
    EXPECT_TRUE(px_is_quarantine_path(t.qdir + "/" + id + ".d2"));

    struct stat const data = px_lstat_of(t.qdir + "/" + id + ".d2");
    // An unchanged inode shows that the file was renamed into the qdir and not copied. It also
    // keeps its owner, uid 1000, while its mode drops from 0755 to 0600, which takes away the
    // execute bits and all access for group and others.
    EXPECT_EQ(data.st_ino, before.st_ino);
    EXPECT_EQ(data.st_uid, 1000u);
    EXPECT_EQ(data.st_mode, S_IFREG | 0600u);
    EXPECT_EQ(read_file_or_empty(t.qdir + "/" + id + ".d2"), "threat body");
    struct stat const info = px_lstat_of(t.qdir + "/" + id + ".i2");
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode, S_IFREG | 0600u);
    EXPECT_TRUE(open_to_others(t.root).empty());

    qm::QEntry stored;
    ASSERT_TRUE(stored.ParseFromString(read_file_or_empty(t.qdir + "/" + id + ".i2")));
    EXPECT_EQ(stored.entry_id(), id);
    // In the 8-4-4-4-12 form of a UUID, index 14 is the first character of the third group, the
    // version digit; 4 marks a random UUID.
    EXPECT_EQ(id[14], '4');
    // The path is relative to the qdir, not to the mount point: from <root>/<qdir>, one step up
    // and then sub/a.exe leads back to where the file was.
    EXPECT_EQ(stored.restore_path(), "../sub/a.exe");
    EXPECT_EQ(stored.report().object(), t.file);
    EXPECT_EQ(stored.report().virus(0).name(), "EICAR-Test-File");
    EXPECT_EQ(stored.stat().dev(), before.st_dev);
    EXPECT_EQ(stored.stat().ino(), before.st_ino);
    EXPECT_EQ(stored.stat().size(), 11u);
    EXPECT_EQ(stored.stat().uid(), 1000u);
    // The entry holds the stat from before the move: 0100755 is a regular file with mode 0755,
    // although the data file is 0600 by now. The size of 11 is the length of "threat body".
    EXPECT_EQ(stored.stat().mode(), 0100755u);
    EXPECT_EQ(stored.stat().mtime(), static_cast<std::uint64_t>(before.st_mtime));
    EXPECT_EQ(stored.history_size(), 0);
    // Where the entry is kept is not written into the info file. The entry announced by new_entry
    // does carry the chunk id and the qdir, as checked further down, so the two must not be
    // compared as equal messages.
    EXPECT_FALSE(stored.has_chunk_id());
    EXPECT_FALSE(stored.has_quarantine_dir());
    EXPECT_FALSE(stored.has_who());
    EXPECT_EQ(stored.detection_time(), 1700000000u);
    EXPECT_GE(stored.creation_time(), static_cast<std::uint64_t>(start));
    EXPECT_EQ(stored.origin(), qm::APP_JUVANE);

    EXPECT_EQ(t.order, (std::vector<std::string>{"completion", "new_entry"}));
    ASSERT_EQ(t.entries.size(), 1u);
    EXPECT_EQ(t.entries[0]->entry_id(), id);
    EXPECT_EQ(t.entries[0]->quarantine_dir(), t.qdir);
    EXPECT_EQ(t.entries[0]->chunk_id(), px_chunk_id(q.st_dev, q.st_ino));
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "Quarantine: mountpoint detected " + nb_log_quoted(t.root)));
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "Using quarantine: " + nb_log_quoted(t.qdir)));
}

// A threat named through a linked directory or by a path with "." or ".."
// parts is moved as the file it is, and its entry records where it really
// was.
TEST(QuarantineMover, AFileNamedThroughALinkOrDotPartsIsRecordedAtItsRealPlace)
{
    struct case_t
    {
        char const* name;
        char const* given;  // below the tmpfs
    };
    case_t const cases[] = {
        { "a linked directory", "/link/a.exe" },
        { "a dot part", "/sub/./a.exe" },
        { "a dot-dot part", "/sub/../sub/a.exe" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        mover_site_t t;
        if (!t.start())
            GTEST_SKIP() << t.mnt.reason();
        // Both this link and the plain directory lead to the same file, so a correct entry looks
        // the same in each case: "/sub/../sub/a.exe" and "/link/a.exe" both end up as
        // "../sub/a.exe".
        fs::create_directory_symlink(t.root + "/sub", t.root + "/link");
        auto const threat = px_threat_of(t.root + c.given);
        ASSERT_EQ(t.quarantine(threat), qm::make_error_code(qm::EC_OK));
        EXPECT_FALSE(fs::exists(fs::symlink_status(t.file)));
        ASSERT_EQ(t.entries.size(), 1u);
        EXPECT_EQ(t.entries[0]->restore_path(), "../sub/a.exe");
        EXPECT_EQ(t.entries[0]->quarantine_dir(), t.qdir);
    }
}

TEST(QuarantineMover, AFailureLeavesTheFileAndTheQdirAsTheyWere)
{
    // A throwaway site tries the mount once, so that a machine without tmpfs skips the whole test;
    // inside the loop a failed start() is then a real failure.
    if (!mover_site_t().mnt.valid())
        GTEST_SKIP() << "cannot mount a tmpfs";
    struct case_t
    {
        char const* name;
        std::function<void(mover_site_t&)> arrange;
        boost::system::error_code expected;
        std::string warning;  // start of the Warning line
    };
    case_t const cases[] = {
        { "file replaced since detection",
          [](mover_site_t& t) {
              fs::remove(t.file);
              t.plant_file("sub/a.exe", "other body");
          },
          qm::make_error_code(qm::EC_FILE_WAS_CHANGED), "Quarantine: px_move_file: " },
        { "file gone", [](mover_site_t& t) { fs::remove(t.file); }, sys_error(ENOENT), "Quarantine: lstat: " },
        { "storage monitor's qdir",
          [](mover_site_t& t) { std::ofstream(t.qdir + "/LORVIK") << ""; },
          px_make_error_code(PX_ERR_LORVIK_QUARANTINE_DIR), "Quarantine: LORVIK quarantine directory" },
        { "read-only file system",
          [](mover_site_t& t) { ASSERT_TRUE(t.mnt.remount_read_only()); }, sys_error(EROFS),
          "Quarantine: mkdir: Read-only file system" },
        { "full file system",
          [](mover_site_t& t) {
              // Flushing after each block makes a failed write show in the stream's state, which
              // ends the loop at the next insertion. Without it the stream's buffer could hide the
              // moment the file system became full.
              std::ofstream filler(t.root + "/filler");
              std::string const block(4096, 'x');
              while (filler << block)
                  filler.flush();
          },
          sys_error(ENOSPC), "Quarantine: nb_write: No space left on device" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        mover_site_t t;
        ASSERT_TRUE(t.start());
        auto const threat = px_threat_of(t.file);
        // A qdir from an earlier quarantine, except on the read-only one.
        if (std::string(c.name) != "read-only file system") {
            // This gives the qdir one finished entry. The storage monitor's marker needs an
            // existing directory to go into, and on the full file system the failure then comes
            // from writing, not from mkdir. The read-only case needs the opposite, since its
            // expected warning is about mkdir.
            ASSERT_EQ(t.quarantine(px_threat_of(t.plant_file("earlier", "x"))), qm::make_error_code(qm::EC_OK));
        }
        c.arrange(t);
        bool const existed = fs::exists(t.file);
        std::string const content = existed ? read_file_or_empty(t.file) : "";
        auto const before = px_names_in(t.qdir);
        scoped_log_capture_t capture;
        EXPECT_EQ(t.quarantine(threat), c.expected);
        // Comparing the names with those from before the attempt catches a half-written info file
        // or a data file left behind by a failed move.
        EXPECT_EQ(px_names_in(t.qdir), before);
        EXPECT_EQ(fs::exists(t.file), existed);
        if (existed) {
            EXPECT_EQ(read_file_or_empty(t.file), content);
        }
        auto const warnings = capture.log().texts(NB_LOG_WARNING);
        ASSERT_EQ(warnings.size(), 1u);
        // Searching backwards from position 0 can match at the start only, so this is a prefix
        // test; the rest of the line may vary.
        EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
        std::vector<std::string> const earlier{"completion", "new_entry"};
        // The order list also holds the events of the preparatory quarantine. For a full file
        // system, for example, the whole list is completion, new_entry, completion.
        std::vector<std::string> expected = std::string(c.name) == "read-only file system"
                                                ? std::vector<std::string>{}
                                                : earlier;
        expected.push_back("completion");  // and no new_entry
        EXPECT_EQ(t.order, expected);
    }
}

TEST(QuarantineMover, ALinkSwappedInForTheDataFileGetsNoModeChange)
{
    mover_site_t t;
    if (!t.start())
        GTEST_SKIP() << t.mnt.reason();
    std::string const victim = t.plant_file("victim", "secret");
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    // The hook runs once the file has its new name in the qdir. It moves the real data file away
    // and puts a link to the victim under that name, so a mode change made by path would hit the
    // victim and turn its 0644 into 0600. The moved inode still has to end up with 0600.
    t.mover->set_after_move_hook([&](fs::path const& data) {
        fs::rename(data, t.root + "/moved-away");
        fs::create_symlink(victim, data);
    });
    EXPECT_EQ(t.quarantine(px_threat_of(t.file)), qm::make_error_code(qm::EC_OK));
    EXPECT_EQ(px_lstat_of(victim).st_mode, S_IFREG | 0644u);
    EXPECT_EQ(px_lstat_of(t.root + "/moved-away").st_mode, S_IFREG | 0600u);
}

TEST(QuarantineMover, DeleteRemovesOnlyTheRecordedRegularFile)
{
    if (!mover_site_t().mnt.valid())
        GTEST_SKIP() << "cannot mount a tmpfs";
    struct case_t
    {
        char const* name;
        std::function<void(mover_site_t&)> arrange;
        boost::system::error_code expected;
    };
    case_t const cases[] = {
        { "the recorded file", [](mover_site_t&) {}, qm::make_error_code(qm::EC_OK) },
        { "replaced since detection",
          [](mover_site_t& t) {
              fs::remove(t.file);
              t.plant_file("sub/a.exe", "other");
          },
          qm::make_error_code(qm::EC_FILE_WAS_CHANGED) },
        // A user's path passes through no link, not even to its own file.
        { "a link to the recorded file",
          [](mover_site_t& t) {
              fs::rename(t.file, t.root + "/real");
              fs::create_symlink(t.root + "/real", t.file);
          },
          qm::make_error_code(qm::EC_PERMISSION_DENIED) },
        { "already gone", [](mover_site_t& t) { fs::remove(t.file); }, sys_error(ENOENT) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        mover_site_t t;
        ASSERT_TRUE(t.start());
        auto const threat = px_threat_of(t.file);
        c.arrange(t);
        // symlink_status looks at the name itself, so in the link case the link counts as the file
        // that exists. Afterwards the name must be gone if the delete succeeded and otherwise be
        // as before: "already gone" expects false both times.
        bool const existed = fs::exists(fs::symlink_status(t.file));
        EXPECT_EQ(t.remove(threat, 1000), c.expected);
        EXPECT_EQ(fs::exists(fs::symlink_status(t.file)), existed && c.expected != qm::make_error_code(qm::EC_OK));
    }
}

TEST(QuarantineMover, RequestsQueuedWhenTheMoverGoesNeverComplete)
{
    mover_site_t t;
    if (!t.start())
        GTEST_SKIP() << t.mnt.reason();
    int completions = 0;
    t.mover->async_quarantine(px_threat_of(t.file), 0, [&](boost::system::error_code const&) { ++completions; });
    t.mover->async_delete(0u, px_threat_of(t.file), [&](boost::system::error_code const&) { ++completions; });
    t.mover.reset();
    // Restarting clears a stopped state, in which poll() would return at once; the zero below
    // means something only if handlers already queued on the loop get their chance to run.
    t.io.restart();
    t.io.poll();
    EXPECT_EQ(completions, 0);
}

TEST(QuarantineMover, TheRecoveryPassRunsBeforeTheFirstRequest)
{
    mover_site_t t;
    if (!t.start())
        GTEST_SKIP() << t.mnt.reason();
    ASSERT_EQ(t.quarantine(px_threat_of(t.plant_file("earlier", "x"))), qm::make_error_code(qm::EC_OK));
    std::string const id = "0123abcd-0000-4000-8000-00000000abcd";
    std::ofstream(t.qdir + "/" + id + ".d2") << "data";
    // A data file with an info file still under its "~" name stands for a quarantine cut short
    // before the last rename. The pass has to give the info file its final name.
    std::ofstream(t.qdir + "/" + id + ".i2~") << px_sample_qentry_of(id, t.qdir + "/" + id + ".d2").SerializeAsString();
    // Nothing waits for the pass itself. The request after it is enough, because its completion
    // means that the pass has been through the directory.
    t.mover->recover();
    ASSERT_EQ(t.quarantine(px_threat_of(t.file)), qm::make_error_code(qm::EC_OK));
    auto const names = px_names_in(t.qdir);
    EXPECT_EQ(names.count(id + ".i2"), 1u);
    EXPECT_EQ(names.count(id + ".i2~"), 0u);
    // Three pairs of data and info file: the earlier entry, the recovered one and the one just
    // made.
    EXPECT_EQ(names.size(), 6u);
}

int flags_of(std::string const& path)
{
    px_fd_t fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
    int flags = 0;
    if (!fd.valid() || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        return -1;
    return flags;
}

bool set_flags_of(std::string const& path, int flags)
{
    // FS_IOC_SETFLAGS replaces the whole flag word, so callers read the flags first and pass them
    // back with the bits they want added or cleared.
    px_fd_t fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
    return fd.valid() && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
}

// An immutable file in an append-only directory, on an ext4 of the test's
// own (which keeps inode flags), with a qdir planted beside the directory.
TEST(QuarantineMover, FlagsAreLiftedForTheMoveAndComeBackOnTheDataFileAndTheDirectory)
{
    int const lift = FS_IMMUTABLE_FL | FS_APPEND_FL;
    ext4_mount_t const ext4;
    if (!ext4.valid())
        GTEST_SKIP() << "no ext4 of the test's own: " << ext4.reason();
    std::string const base = ext4.path() + "/qflags";
    fs::create_directories(base);
    // Setting a flag is also the probe for whether the file system keeps them. It is cleared again
    // right after, since nothing could be removed from or renamed out of an append-only base,
    // including the final clean-up.
    if (!set_flags_of(base, flags_of(base) | FS_APPEND_FL))
        GTEST_SKIP() << base << " keeps no settable inode flags";
    set_flags_of(base, flags_of(base) & ~lift);
    std::string const qdir = base + "/" + px_qdir_name;
    std::string const dir = base + "/ad";
    std::string const file = dir + "/a.exe";
    fs::create_directories(dir);
    ASSERT_EQ(::mkdir(qdir.c_str(), 0700), 0);
    std::ofstream(file) << "threat";
    auto const threat = px_threat_of(file);
    // The content and the threat's stat had to come first, as an immutable file cannot be written.
    // Now the rename is blocked twice: an immutable file cannot be renamed, and an append-only
    // directory does not let an entry go.
    ASSERT_TRUE(set_flags_of(file, flags_of(file) | FS_IMMUTABLE_FL));
    ASSERT_TRUE(set_flags_of(dir, flags_of(dir) | FS_APPEND_FL));

    boost::asio::io_context io;
    px_attribute_manager_t attributes;
    std::unique_ptr<px_op_handler_registry_t> handlers;
    px_quarantine_t mover(io, attributes, handlers);
    bool done = false;
    boost::system::error_code result;
    mover.async_quarantine(threat, 0, [&](boost::system::error_code const& ec) {
        result = ec;
        done = true;
    });
    EXPECT_TRUE(px_run_until(io, [&] { return done; }));
    EXPECT_EQ(result, qm::make_error_code(qm::EC_OK));
    // The flags come back once the completion has run; a later request
    // runs after that.
    done = false;
    mover.async_delete(0u, threat, [&](boost::system::error_code const&) { done = true; });
    EXPECT_TRUE(px_run_until(io, [&] { return done; }));
    EXPECT_FALSE(fs::exists(file));
    std::string data;
    for (auto const& e : fs::directory_iterator(qdir))
        if (e.path().extension() == ".d2")
            data = e.path().string();
    ASSERT_FALSE(data.empty());
    EXPECT_TRUE(flags_of(data) & FS_IMMUTABLE_FL);
    EXPECT_TRUE(flags_of(dir) & FS_APPEND_FL);

    // Both flags have to be off again before remove_all(), which could otherwise delete neither
    // the data file nor the contents of the directory.
    set_flags_of(data, flags_of(data) & ~lift);
    set_flags_of(dir, flags_of(dir) & ~lift);
    fs::remove_all(base);
}

// A client link that took quarantine and delete over; it keeps what it got.
class handler_link_t : public px_op_handler_t::delegate_t
{
public:
    using paths_t = px_op_handler_t::paths_t;

    void handle_cure_request(std::uint32_t, std::string const&) override {}
    void handle_quarantine_request(std::uint32_t serial, qm::QEntry qentry) override
    {
        quarantines.emplace_back(serial, std::move(qentry));
    }
    void handle_delete_request(std::uint32_t serial, std::string const& path, qm::FileStat stat) override
    {
        // Written as "serial path dev:ino", so one string comparison covers the request's number,
        // its path and the identity of the file.
        deletes.push_back(std::to_string(serial) + " " + path + " " + std::to_string(stat.dev()) + ":"
                          + std::to_string(stat.ino()));
    }
    void handle_restore_qentry_request(std::uint32_t, qm::QEntry, std::string const&, qm::FileStat) override {}
    void handle_discovery_request(std::uint32_t, paths_t const&, paths_t const&) override {}
    void handle_update_qentry_request(std::uint32_t, qm::QEntry) override {}
    std::string const& handler_name() const override { return name_; }

    std::vector<std::pair<std::uint32_t, qm::QEntry>> quarantines;
    std::vector<std::string> deletes;

private:
    std::string name_ = "Client 0x1";
};

TEST(QuarantineMover, AClientHandlerTakesTheOperationsOverAndNothingIsTouched)
{
    mover_site_t t;
    if (!t.start())
        GTEST_SKIP() << t.mnt.reason();
    handler_link_t link;
    // Assigned after start(), when the mover already exists; it looks at the pointer again for
    // each request it comes to.
    t.handlers = std::make_unique<px_op_handler_registry_t>(t.io);
    px::Handlers flags;
    flags.set_quarantine(true);
    flags.set_delete_(true);
    auto const handler = t.handlers->register_handlers(link, flags, {t.root});
    struct stat const before = px_lstat_of(t.file);

    bool done = false;
    boost::system::error_code result;
    t.mover->async_quarantine(px_threat_of(t.file), 0, [&](boost::system::error_code const& ec) {
        t.order.push_back("completion");
        result = ec;
        done = true;
    });
    ASSERT_TRUE(px_run_until(t.io, [&] { return !link.quarantines.empty(); }));
    // A copy that the test completes like a client would. The request leaves the restore path,
    // chunk id and quarantine directory unset, because the client decides where the file goes.
    qm::QEntry sent = link.quarantines.at(0).second;
    EXPECT_TRUE(px_is_entry_id(sent.entry_id()));
    EXPECT_EQ(sent.restore_path(), "");
    EXPECT_FALSE(sent.has_chunk_id());
    EXPECT_FALSE(sent.has_quarantine_dir());
    EXPECT_EQ(sent.stat().ino(), before.st_ino);
    EXPECT_EQ(sent.report().object(), t.file);
    EXPECT_FALSE(fs::exists(t.qdir));
    sent.set_chunk_id("1:2");
    sent.set_quarantine_dir("/elsewhere");
    sent.set_restore_path("../a.exe");
    EXPECT_FALSE(handler->on_quarantine_response(link.quarantines.at(0).first, sent, qm::Error()));
    // Waiting for the entry too matters because new_entry follows the completion, so the loop
    // could stop between the two.
    ASSERT_TRUE(px_run_until(t.io, [&] { return done && !t.entries.empty(); }));
    EXPECT_EQ(result, qm::make_error_code(qm::EC_OK));
    EXPECT_EQ(t.order, (std::vector<std::string>{"completion", "new_entry"}));
    EXPECT_EQ(t.entries.at(0)->quarantine_dir(), "/elsewhere");
    // The test's client reported success without moving anything, so a file still in place shows
    // that the mover left the work to the handler entirely.
    EXPECT_TRUE(fs::exists(t.file));

    done = false;
    t.mover->async_delete(0u, px_threat_of(t.file), [&](boost::system::error_code const& ec) {
        result = ec;
        done = true;
    });
    ASSERT_TRUE(px_run_until(t.io, [&] { return !link.deletes.empty(); }));
    // The delete is the second request sent through this registry, hence serial 2; the answer
    // below has to carry the same number to reach it.
    EXPECT_EQ(link.deletes.at(0), "2 " + t.file + " " + std::to_string(before.st_dev) + ":"
                                      + std::to_string(before.st_ino));
    qm::Error refused;
    refused.set_code(qm::EC_PERMISSION_DENIED);
    EXPECT_FALSE(handler->on_delete_response(2, refused));
    ASSERT_TRUE(px_run_until(t.io, [&] { return done; }));
    EXPECT_EQ(result, qm::make_error_code(qm::EC_PERMISSION_DENIED));
    EXPECT_TRUE(fs::exists(t.file));
    // The link is declared after the site and so is destroyed before the registry; it has to be
    // unregistered while it is still there.
    t.handlers->unregister(handler, qm::make_error_code(qm::EC_LINK_DISCONNECTED));
}

// The handlers are looked up when the worker comes to the request, not when
// it was queued: one registered while the request waits takes it over.
TEST(QuarantineMover, AHandlerRegisteredWhileTheRequestWaitsTakesItOver)
{
    mover_site_t t;
    if (!t.start())
        GTEST_SKIP() << t.mnt.reason();
    t.handlers = std::make_unique<px_op_handler_registry_t>(t.io);
    gate_t gate;
    std::atomic<bool> held{false};
    t.mover->set_after_move_hook([&](fs::path const&) {
        // exchange() returns the old value, so the first move alone stops at the gate and later
        // ones pass. The flag is atomic because the hook sets it on the worker while the event
        // loop's thread polls it.
        if (!held.exchange(true))
            gate.pass();
    });
    std::string const second = t.plant_file("sub/b.exe", "threat body");
    std::vector<boost::system::error_code> results;
    for (auto const& file : {t.file, second})
        t.mover->async_quarantine(px_threat_of(file), 0,
                                  [&](boost::system::error_code const& ec) { results.push_back(ec); });
    // From here the first file has been moved and the worker stands in the hook, with the second
    // request still queued behind it. The handler is registered in exactly this state, before the
    // gate opens.
    ASSERT_TRUE(px_run_until(t.io, [&] { return held.load(); }));
    handler_link_t link;
    px::Handlers flags;
    flags.set_quarantine(true);
    auto const handler = t.handlers->register_handlers(link, flags, {t.root});
    gate.open();

    // The second request is never answered, so the wait is for its arrival at the link and not for
    // a second result.
    ASSERT_TRUE(px_run_until(t.io, [&] { return !results.empty() && !link.quarantines.empty(); }));
    EXPECT_EQ(results.at(0), qm::make_error_code(qm::EC_OK));
    EXPECT_FALSE(fs::exists(t.file)) << "the first was moved before the handler came";
    EXPECT_EQ(link.quarantines.at(0).second.report().object(), second);
    EXPECT_TRUE(fs::exists(second));
    t.handlers->unregister(handler, qm::make_error_code(qm::EC_LINK_DISCONNECTED));
}

} // namespace
