// Entry operations of a quarantine directory on a tmpfs of the test's own:
// who may delete and restore which entry, how a restore reaches its target
// (never through a link a user planted, never over an existing name), the
// permission bits a restored file gets, the history element each operation
// appends, and a restore handed to a client's restore handler.
#include "quarantine/px_quarantine_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <functional>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/read_file.h"
#include "common/registry_fixture.h"
#include "error.pb.h"
#include "framework/nb_error.h"
#include "core/px_task_queue.h"
#include "quarantine/px_entry_file.h"
#include "quarantine/px_handed_restore.h"
#include "quarantine/px_qdir.h"
#include "scan/px_known_qdirs.h"
#include "scan/px_quarantine_path.h"
#include "quarantine_samples.h"
#include "threats/px_op_handler.h"
#include "threats/px_op_handler_registry.h"
#include "common/tmpfs_mount.h"

namespace {

// Several helpers have a parameter called `id` too and take this one as its default, which is why
// they write `::id`.
std::string const id = "0123abcd-0000-4000-8000-0000000000e1";
std::uint32_t const user = 1000;

// The code a call throws, EC_OK (0) when it returns.
template <class F>
int code_of(F const& call)
{
    // Turns a refusal into a number that fits a case table. Exceptions of other types pass through
    // to the caller.
    try {
        call();
        return 0;
    } catch (boost::system::system_error const& e) {
        return e.code().value();
    }
}

class QuarantineDirOps : public testing::Test
{
protected:
    void SetUp() override
    {
        // The skip leaves `SetUp` here, before `dir` and `reach` are made. `TearDown` still runs,
        // which is why it checks `reach` for null.
        if (!fs_.valid())
            GTEST_SKIP() << fs_.reason();
        home = fs_.path() + "/home";
        other = fs_.path() + "/other";
        outside = fs_.path() + "/outside";
        for (auto const& d : {home, other, outside}) {
            ::mkdir(d.c_str(), 0755);
            // All three directories go to the user first, then `outside` goes back to root. With
            // mode 0755 the user can write to `home` and `other` but not to `outside`.
            ASSERT_EQ(0, ::chown(d.c_str(), user, user));
        }
        ::chown(outside.c_str(), 0, 0);
        qdir = home + "/" + px_qdir_name;
        ::mkdir(qdir.c_str(), 0700);
        struct stat st;
        // `px_open_qdir` fills `st` as well as returning the descriptor, so it has to run before
        // the chunk id is derived from the device and inode. The descriptor then moves into the
        // directory object, which owns it from there on.
        px_fd_t fd = px_open_qdir(qdir, st);
        dir = std::make_unique<px_quarantine_dir_t>(qdir, px_chunk_id(st.st_dev, st.st_ino), std::move(fd));
        reach = std::make_unique<px_qdir_reach_t>(px_qdir_reach_t{
            *registry.inventory->attribute_manager, px_task_queue_t::create(registry.inventory->io),
            *registry.inventory});
    }

    void TearDown() override
    {
        // Stops the queue while the registry and the directory object, which its tasks may use,
        // still exist.
        if (reach)
            reach->queue->stop();
    }

    // Runs `call` on the worker of the reach's queue, as the quarantine
    // thread does, the event loop running here meanwhile; rethrows what it
    // threw.
    template <class F>
    void on_worker(F const& call)
    {
        bool done = false;
        std::exception_ptr error;
        // The call runs on the worker, and `done` is set by a task posted back to the loop. The
        // post comes after the catch block, so `error` is already stored when the loop sees
        // `done`.
        reach->queue->enqueue([&] {
            try {
                call();
            } catch (...) {
                error = std::current_exception();
            }
            reach->queue->post([&] { done = true; });
        });
        ASSERT_TRUE(registry.run_until([&] { return done; }));
        // Rethrows on the test's own thread, so that callers such as `code_of` can catch what was
        // thrown on the worker.
        if (error)
            std::rethrow_exception(error);
    }

    // An entry of a file that was "<home>/a.exe", recorded with `uid` and
    // `mode`; its data file belongs to `owner`.
    void plant(std::uint32_t uid, std::uint32_t mode, std::uint32_t owner, std::string const& id = ::id)
    {
        // `uid` goes into the record and `owner` onto the data file, so a test can make the two
        // disagree. The data file has mode 0600 whatever `mode` says; the recorded mode matters
        // when the file is restored.
        std::string const data = qdir + "/" + px_data_file_name(id);
        std::ofstream(data) << "threat bytes";
        ASSERT_EQ(0, ::chown(data.c_str(), owner, owner));
        ::chmod(data.c_str(), 0600);
        qm::QEntry e = px_sample_qentry(id);
        e.set_restore_path("../a.exe");
        e.mutable_report()->set_object(home + "/a.exe");
        e.mutable_stat()->set_uid(uid);
        e.mutable_stat()->set_gid(uid);
        e.mutable_stat()->set_mode(S_IFREG | mode);
        // The length of "threat bytes": 6 + 1 + 5 = 12.
        e.mutable_stat()->set_size(12);
        struct stat st;
        px_fd_t fd = px_open_qdir(qdir, st);
        px_write_info_file(fd, qdir, e);
    }

    bool entry_whole() const
    {
        // Compares the complete set of names, so a missing file fails the check and so does a
        // leftover temporary one.
        return px_names_in(qdir) == std::set<std::string>{px_data_file_name(id), px_info_file_name(id)};
    }

    int restore(std::uint32_t uid, std::string const& to = "", std::string const& id = ::id)
    {
        // Goes through the worker because a restore may need the event loop while it runs.
        // `restored` is assigned on success alone; after a refusal it still holds the entry of an
        // earlier restore.
        return code_of([&] { on_worker([&] { restored = dir->restore_qentry(uid, id, to, *reach); }); });
    }

    // Declared first and so destroyed last: the descriptor in `dir` is closed before the tmpfs is
    // unmounted.
    tmpfs_mount_t fs_;
    registry_fixture_t registry;
    std::string home, other, outside, qdir;
    std::unique_ptr<px_quarantine_dir_t> dir;
    std::shared_ptr<qm::QEntry> restored;
    std::unique_ptr<px_qdir_reach_t> reach;
};

TEST_F(QuarantineDirOps, RestoreToTheOriginKeepsTheFileAndRecordsTheTarget)
{
    plant(user, 0755, user);
    // Taken before the restore, because the data file has left the directory afterwards. An equal
    // inode proves that the file was moved and not copied.
    struct stat const before = px_lstat_of(qdir + "/" + px_data_file_name(id));
    ASSERT_EQ(0, restore(0));
    struct stat const after = px_lstat_of(home + "/a.exe");
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(user, after.st_uid);
    // The data file had 0600 while it was in quarantine, so 0755 can only have come from the
    // record.
    EXPECT_EQ(0755u, after.st_mode & 07777);
    EXPECT_EQ("threat bytes", read_file_or_empty(home + "/a.exe"));
    EXPECT_TRUE(px_names_in(qdir).empty());
    ASSERT_EQ(1, restored->history_size());
    EXPECT_EQ(qm::QENTRY_ACTION_RESTORE, restored->history(0).action());
    EXPECT_EQ(0, restored->history(0).result());
    EXPECT_EQ(home + "/a.exe", restored->history(0).restore_path());
}

TEST_F(QuarantineDirOps, WhoMayDeleteAndRestoreFollowsTheRecordedOwnerAndTheTargetDirectory)
{
    struct case_t
    {
        char const* name;
        std::uint32_t recorded_uid, mode, uid;
        char const* op;  // "delete", "restore", "restore-other", "restore-outside", "relative"
        int expected;
    };
    // What decides is the recorded owner and mode, together with the target. Root's 0600 file is
    // closed to the user altogether. Root's 0644 file may go back to its origin but not to a place
    // of the user's choice. The user's own file may go elsewhere, provided that the user can write
    // to the target directory. Root passes these checks but still has to give an absolute path.
    case_t const cases[] = {
        {"a user deleting root's 0600 file", 0, 0600, user, "delete", qm::EC_PERMISSION_DENIED},
        {"a user restoring root's 0600 file", 0, 0600, user, "restore", qm::EC_PERMISSION_DENIED},
        {"a user restoring root's 0644 file elsewhere", 0, 0644, user, "restore-other", qm::EC_PERMISSION_DENIED},
        {"a user restoring root's 0644 file to its origin", 0, 0644, user, "restore", 0},
        {"a user restoring its own file elsewhere", user, 0755, user, "restore-other", 0},
        {"a user restoring into a directory it cannot write", user, 0755, user, "restore-outside",
         qm::EC_PERMISSION_DENIED},
        {"a relative restore path", user, 0755, 0, "relative", qm::EC_NOT_ABSOLUTE_PATH},
        {"a user deleting its own file", user, 0600, user, "delete", 0},
        {"root deleting a user's file", user, 0600, 0, "delete", 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused case leaves its entry behind and an allowed restore leaves a file at the
        // target, so both are cleared before the next case is planted.
        boost::filesystem::remove_all(qdir + "/" + px_data_file_name(id));
        boost::filesystem::remove(qdir + "/" + px_info_file_name(id));
        for (auto const& d : {home, other, outside})
            boost::filesystem::remove(d + "/a.exe");
        plant(c.recorded_uid, c.mode, c.recorded_uid);
        std::string const op = c.op;
        int got = 0;
        if (op == "delete")
            got = code_of([&] { dir->delete_qentry(c.uid, id, *reach); });
        else if (op == "restore")
            got = restore(c.uid);
        else if (op == "restore-other")
            got = restore(c.uid, other + "/a.exe");
        else if (op == "restore-outside")
            got = restore(c.uid, outside + "/a.exe");
        else
            got = restore(c.uid, "other/a.exe");
        EXPECT_EQ(c.expected, got);
        // Both directions are checked: a refusal leaves exactly the two files, and a success must
        // not leave the entry whole.
        EXPECT_EQ(c.expected != 0, entry_whole()) << "a refused operation leaves the entry as it was";
    }
}

TEST_F(QuarantineDirOps, TheRecordIsTrustedOnlyWhenTheDataFileBelongsToTheRecordedOwner)
{
    // The record names the user, but the data file belongs to root. The two disagree, so the
    // record cannot be relied on to decide who may do what, and even root's restore is refused.
    plant(user, 0755, 0);
    EXPECT_EQ(qm::EC_DATA_CORRUPTED, restore(0));
    EXPECT_EQ(qm::EC_DATA_CORRUPTED, code_of([&] { dir->delete_qentry(user, id, *reach); }));
    EXPECT_TRUE(entry_whole());
    EXPECT_FALSE(boost::filesystem::exists(home + "/a.exe"));
}

TEST_F(QuarantineDirOps, LinkTricksAtTheTargetAreRefusedWithoutWritingOutside)
{
    struct case_t
    {
        char const* name;
        std::function<void()> trick;
        std::string restore_to;  // empty: the origin
    };
    // In the first case the link itself has the target's name. In the second "sub2" leads to
    // `outside`, so "sub2/a.exe" would land there. In the third "up" leads to the root of the
    // tmpfs, so "up/outside/a.exe" gets to the same place through a link that is not the direct
    // parent.
    case_t const cases[] = {
        {"a dangling link at the target",
         [this] { ::symlink((outside + "/x.sh").c_str(), (home + "/a.exe").c_str()); }, ""},
        {"a link in place of the target's parent",
         [this] {
             ::mkdir((home + "/sub").c_str(), 0755);
             ::symlink(outside.c_str(), (home + "/sub2").c_str());
         },
         "/sub2/a.exe"},
        {"a link higher up the target's path",
         [this] { ::symlink(fs_.path().c_str(), (home + "/up").c_str()); }, "/up/outside/a.exe"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Root is included because the mode of `outside` would not stop it: its refusal has to
        // come from the link. For the user the directory's permissions would be an obstacle
        // anyway.
        for (uid_t uid : {0u, user}) {
            boost::filesystem::remove_all(qdir + "/" + px_data_file_name(id));
            boost::filesystem::remove(qdir + "/" + px_info_file_name(id));
            // `remove` deletes a link itself and not what it points to, so `outside` and the tmpfs
            // root survive the clean-up.
            for (auto const& name : {"/a.exe", "/sub", "/sub2", "/up"})
                boost::filesystem::remove(home + name);
            plant(user, 0755, user);
            c.trick();
            std::string const to = c.restore_to.empty() ? "" : home + c.restore_to;
            // Any refusal will do here; what counts is that the entry stays whole and that nothing
            // appears in `outside`.
            EXPECT_NE(0, restore(uid, to));
            EXPECT_TRUE(entry_whole());
            EXPECT_TRUE(px_names_in(outside).empty());
        }
    }
}

TEST_F(QuarantineDirOps, ARestoreNeverReplacesAFileAtTheTarget)
{
    plant(user, 0755, user);
    std::ofstream(home + "/a.exe") << "newer";
    // Root is refused as well, so this is not a matter of permissions: an existing name is left
    // alone, and the newer contents stay.
    EXPECT_EQ(qm::EC_FILE_EXISTS, restore(0));
    EXPECT_EQ("newer", read_file_or_empty(home + "/a.exe"));
    EXPECT_TRUE(entry_whole());
}

TEST_F(QuarantineDirOps, SetIdBitsComeBackOnlyForRootsFileRestoredByRoot)
{
    struct case_t
    {
        char const* name;
        std::uint32_t recorded_uid, uid;
        std::uint32_t expected_mode;
    };
    // 04755 is 0755 plus the set-user-id bit. It survives only when both the recorded owner and
    // the caller are root; in the other three rows the bit is dropped and 0755 remains.
    case_t const cases[] = {
        {"root's setuid file restored by root", 0, 0, 04755},
        {"root's setuid file restored by a user", 0, user, 0755},
        {"a user's setuid file restored by its user", user, user, 0755},
        {"a user's setuid file restored by root", user, 0, 0755},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the file restored by the previous case, which would otherwise make this restore
        // fail with `EC_FILE_EXISTS`.
        boost::filesystem::remove(home + "/a.exe");
        plant(c.recorded_uid, 04755, c.recorded_uid);
        ASSERT_EQ(0, restore(c.uid));
        EXPECT_EQ(c.expected_mode, px_lstat_of(home + "/a.exe").st_mode & 07777);
    }
}

TEST_F(QuarantineDirOps, DeleteRemovesBothFilesAndAnInfoFileAloneIsNoEntry)
{
    plant(user, 0644, user);
    auto entry = dir->delete_qentry(0, id, *reach);
    EXPECT_TRUE(px_names_in(qdir).empty());
    ASSERT_EQ(1, entry->history_size());
    EXPECT_EQ(qm::QENTRY_ACTION_DELETE, entry->history(0).action());

    plant(user, 0644, user);
    ::unlink((qdir + "/" + px_data_file_name(id)).c_str());
    // Without its data file the entry counts as not found. The call fails, yet it clears away the
    // orphaned info file, so the directory is empty afterwards.
    EXPECT_EQ(qm::EC_RECORD_NOT_FOUND, code_of([&] { dir->delete_qentry(0, id, *reach); }))
        << "the info file alone is removed";
    EXPECT_TRUE(px_names_in(qdir).empty());
}

// Ten thousand entries made, then deleted or restored, a hundred live at a
// time (the tmpfs is small): the register of the entries' files holds each
// live entry's two files, and again only what it held before once they end.
TEST_F(QuarantineDirOps, EndedEntriesLeaveNothingOfTheirFilesNoted)
{
    // A baseline and not an assumed zero, since entries that earlier tests in the same process
    // left behind may still be noted.
    std::size_t const before = px_noted_entry_files();
    int const live = 100;
    auto const id_of = [](int i) {
        // Pads the number to the 12 digits of an id's last group: 42 becomes ten zeros followed by
        // "42". Each of the 10000 entries so gets an id of its own.
        std::string const n = std::to_string(i);
        return "0123abcd-0000-4000-8000-" + std::string(12 - n.size(), '0') + n;
    };
    for (int round = 0; round < 100; ++round) {
        int const first = round * live;
        for (int i = first; i < first + live; ++i) {
            ASSERT_NO_FATAL_FAILURE(plant(user, 0644, user, id_of(i)));
            dir->read(id_of(i));  // as a list does
        }
        // 100 live entries with two files each make 200 above the baseline. A leak shows up as a
        // higher count in the round where it happens.
        ASSERT_EQ(before + 2 * live, px_noted_entry_files());
        for (int i = first; i < first + live; ++i) {
            // Each entry gets a target of its own, because a restore does not replace an existing
            // file. Even numbers are deleted and odd ones restored, so both ways of ending an
            // entry are covered.
            std::string const target = home + "/a" + std::to_string(i) + ".exe";
            if (i % 2 == 0)
                ASSERT_EQ(0, code_of([&] { dir->delete_qentry(0, id_of(i), *reach); })) << i;
            else
                ASSERT_EQ(0, restore(0, target, id_of(i))) << i;
            ::unlink(target.c_str());
        }
        ASSERT_TRUE(px_names_in(qdir).empty());
        ASSERT_EQ(before, px_noted_entry_files()) << "round " << round;
    }
}

TEST_F(QuarantineDirOps, TheRewrittenInfoFileHoldsNeitherChunkNorDirectory)
{
    plant(user, 0644, user);
    auto entry = dir->read(id);
    // Reading adds the chunk id to the entry in memory. Were it missing here, its absence from the
    // stored file below would prove nothing.
    EXPECT_FALSE(entry->chunk_id().empty());
    qm::QEntryOperation& cure = *entry->add_history();
    cure.set_action(qm::QENTRY_ACTION_CURE);
    cure.set_action_time(1700000001);
    cure.set_result(qm::EC_OK);
    // The caller passes the entry as read, chunk id included; `write_info` has to leave out what
    // holds for the present location alone, and keep the added history.
    on_worker([&] { dir->write_info(*entry, *reach); });
    qm::QEntry stored;
    ASSERT_TRUE(stored.ParseFromString(read_file_or_empty(qdir + "/" + px_info_file_name(id))));
    EXPECT_FALSE(stored.has_chunk_id());
    EXPECT_FALSE(stored.has_quarantine_dir());
    EXPECT_EQ(1, stored.history_size());
    EXPECT_EQ(0u, px_lstat_of(qdir + "/" + px_info_file_name(id)).st_uid);
}

// A client registered as restore handler above the qdir.
struct restore_handler_t : px_op_handler_t::delegate_t
{
    void handle_cure_request(std::uint32_t, std::string const&) override {}
    void handle_quarantine_request(std::uint32_t, qm::QEntry) override {}
    void handle_delete_request(std::uint32_t, std::string const&, qm::FileStat) override {}
    void handle_restore_qentry_request(std::uint32_t s, qm::QEntry q, std::string const& path,
                                       qm::FileStat) override
    {
        // A serial other than 0 tells the test that a request has arrived, and the answer has to
        // carry the same number.
        serial = s;
        entry = q;
        restore_path = path;
    }
    void handle_discovery_request(std::uint32_t, px_op_handler_t::paths_t const&, px_op_handler_t::paths_t const&) override {}
    void handle_update_qentry_request(std::uint32_t, qm::QEntry) override {}
    std::string const& handler_name() const override { return name; }

    std::string name = "test handler";
    std::uint32_t serial = 0;
    qm::QEntry entry;
    // Starts with a value that no request sends, so an empty path that was received differs from
    // no request at all.
    std::string restore_path = "unset";
};

TEST_F(QuarantineDirOps, ARestoreHandlerAboveTheEntryIsHandedItAfterTheChecksAndNothingMovesHere)
{
    plant(user, 0755, user);
    restore_handler_t client;
    px::Handlers handlers;
    // The client registers for restores alone, and for the root of the tmpfs, which lies above the
    // quarantine directory.
    handlers.set_restore_qentry(true);
    auto handler = registry.inventory->op_handlers->register_handlers(client, handlers, {fs_.path()});

    // A user the target's directory refuses is answered here, and the
    // client is never asked.
    EXPECT_EQ(qm::EC_PERMISSION_DENIED, restore(user + 1));
    std::unique_ptr<px_handed_restore_t> handed;
    try {
        on_worker([&] { dir->restore_qentry(0, id, "", *reach); });
        ADD_FAILURE() << "not handed over";
    } catch (px_handed_restore_t const& e) {
        // The handover arrives as an exception. It is copied because the test goes on using it
        // after the catch block has ended.
        handed = std::make_unique<px_handed_restore_t>(e);
    }
    ASSERT_TRUE(handed);
    // The throw alone sends nothing; the client is asked once `start` is called.
    EXPECT_EQ(0u, client.serial);
    EXPECT_EQ(home + "/a.exe", handed->target());

    // The same handover is started twice, first answered with a refusal and then with success. The
    // serial is set back to 0 each time, so that the wait below sees the new request and not the
    // old one.
    for (int answer : {int(qm::EC_PERMISSION_DENIED), 0}) {
        SCOPED_TRACE(answer);
        client.serial = 0;
        // -1 means "no answer yet"; 0 would not do, because it is the code of a success.
        int got = -1;
        handed->start([&got](qm::Error const& error) { got = error.code(); });
        ASSERT_TRUE(registry.run_until([&] { return client.serial != 0; }));
        EXPECT_EQ("", client.restore_path) << "the requested path, empty";
        EXPECT_EQ(qdir, client.entry.quarantine_dir());
        qm::Error error;
        error.set_code(static_cast<qm::ErrorCode>(answer));
        EXPECT_FALSE(handler->on_restore_qentry_response(client.serial, error));
        ASSERT_TRUE(registry.run_until([&] { return got != -1; }));
        EXPECT_EQ(answer, got);
        // Holds for the successful answer too: the client is the one that moves the files, and
        // this side leaves both the entry and the target as they are.
        EXPECT_TRUE(entry_whole());
        EXPECT_FALSE(boost::filesystem::exists(home + "/a.exe"));
    }
    // A separate step after a successful answer: it appends the history element with the target,
    // as a restore done here would.
    restored = dir->finish_restore(std::make_shared<qm::QEntry>(handed->entry()), handed->target());
    ASSERT_EQ(1, restored->history_size());
    EXPECT_EQ(qm::QENTRY_ACTION_RESTORE, restored->history(0).action());
    EXPECT_EQ(home + "/a.exe", restored->history(0).restore_path());
    // The registry was given a reference to `client`, a local variable, so the registration has to
    // end before the test returns.
    registry.inventory->op_handlers->unregister(handler, qm::make_error_code(qm::EC_LINK_DISCONNECTED));
}

}  // namespace
