// Operations on quarantine entries as clients see them: restore (by root or
// by a user, never through a link, set-id bits only root to root, or taken
// over by a client's restore handler), delete, cure by the stand-in engine
// (one that misreports a deletion included) and refused operations answered
// by file id, subscribers told of the change, and locks that hold other
// clients' operations back. Entries are planted on a
// tmpfs of the test's own as the quarantine writes them (root's 0700 qdir,
// the data file still the user's, root's 0600 info file) and found by a
// discovery, whose notification gives their file id.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/cure_request.h"
#include "common/child_run.h"
#include "common/client_peer.h"
#include "common/daemon_fixture.h"
#include "common/kelpra_process.h"
#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "common/sqlite_shell.h"
#include "core/px_config.h"
#include "kelpra/kelpra_cure.h"
#include "pellax_client_ipc.pb.h"
#include "quarantine.pb.h"
#include "scan/px_quarantine_path.h"
#include "common/tmpfs_mount.h"
#include "quarantine/quarantine_samples.h"

namespace {

using M = px::ClientMessage;
using S = px::ServerMessage;

std::string const id_a = "0123abcd-0000-4000-8000-0000000000f1";
// Serves both as the owner of planted files and as the uid of the unprivileged client, so that
// "the user's own file" means the same on both sides.
std::uint32_t const user = 1000;

// Tests share one course: plant() writes an entry, subscribe_and_find() has the daemon index it
// and returns its file id, op() or lock() builds a request for that id, and op_answer() or
// answered() reads the result. Clients on socket_path act as root, those on client_socket(user) as
// the user.
class QuarantineOps : public daemon_fixture_t
{
protected:
    void SetUp() override
    {
        // The skip leaves SetUp before anything is created, and googletest does not run the body
        // of a skipped test.
        if (!fs_.valid())
            GTEST_SKIP() << fs_.reason();
        // Below the mount point: daemons of other tests look for quarantines
        // at mount points.
        area = fs_.path() + "/d";
        ::mkdir(area.c_str(), 0755);
        q = area + "/" + px_qdir_name;
        ::mkdir(q.c_str(), 0700);
        // Just the name: no file is created here, so a restore finds its origin free unless a test
        // puts something there.
        target = area + "/a.exe";
    }

    std::string db() const { return lib.path() + "/" + px_config_t::quarantine_db_name + ".db"; }

    qm::PellaxConfig config() const
    {
        qm::PellaxConfig c = client_config();
        c.set_var_lib_dir(lib.path());
        return c;
    }

    // The entry of "<tmpfs>/a.exe", recorded with `uid` and `mode`; its
    // data file holds `bytes`.
    void plant(std::uint32_t uid, std::uint32_t mode, std::string const& bytes = "threat bytes")
    {
        std::string const data = q + "/" + id_a + ".d2";
        std::ofstream(data) << bytes;
        // The assertion requires a void function. A failure ends plant() alone, and the calling
        // test then fails on what it finds missing.
        ASSERT_EQ(0, ::chown(data.c_str(), uid, uid));
        ::chmod(data.c_str(), 0600);
        qm::QEntry e;
        e.set_entry_id(id_a);
        // Relative to the quarantine directory, so "../a.exe" is the same place as `target`, which
        // is recorded as the reported object below.
        e.set_restore_path("../a.exe");
        e.set_creation_time(1);
        e.mutable_report()->set_object(target);
        struct stat st {};
        ::lstat(data.c_str(), &st);
        // Unlike the permission bits, the device and inode are the data file's real ones, so they
        // can be read only once that file exists.
        e.mutable_stat()->set_dev(st.st_dev);
        e.mutable_stat()->set_ino(st.st_ino);
        e.mutable_stat()->set_uid(uid);
        e.mutable_stat()->set_gid(uid);
        // The recorded mode is that of the original file, with its type bits. The data file itself
        // stays at 0600, so a restored mode of 0755 must come from this record.
        e.mutable_stat()->set_mode(S_IFREG | mode);
        e.mutable_stat()->set_size(bytes.size());
        std::string const info = q + "/" + id_a + ".i2";
        std::ofstream(info, std::ios::binary) << e.SerializeAsString();
        ::chmod(info.c_str(), 0600);
    }

    // Accepts the next message and no other. Where a notification may come first, op_answer() is
    // the one to use.
    static testing::AssertionResult answered(client_peer_t& client, S::ServerMessageTag tag, S& message)
    {
        if (auto r = client.receive(message, 20000); !r)
            return r;
        if (message.tag() != tag)
            return testing::AssertionFailure() << "got " << message.ShortDebugString();
        return testing::AssertionSuccess();
    }

    // Subscribes `client` and discovers the tmpfs: the planted entry's file
    // id. (The daemon may index the tmpfs already as a mount point's.)
    std::int64_t subscribe_and_find(client_peer_t& client)
    {
        subscribe(client);
        return find(client);
    }

    static void subscribe(client_peer_t& client)
    {
        M m;
        m.set_tag(M::SUBSCRIBE_TO_QUARANTINE);
        client.send(m);
        S answer;
        EXPECT_TRUE(answered(client, S::QUARANTINE_SUBSCRIBED, answer));
    }

    // The answer to the operation just sent, notifications passed over.
    static S op_answer(client_peer_t& client)
    {
        S answer;
        while (client.receive(answer, 20000) && answer.tag() == S::QUARANTINE_NOTIFICATION)
            answer.Clear();
        EXPECT_EQ(S::QUARANTINE_OP_RESPONSE, answer.tag()) << answer.ShortDebugString();
        return answer;
    }

    // Whether both files of the planted entry are there.
    bool entry_whole() const
    {
        return boost::filesystem::exists(q + "/" + id_a + ".d2") && boost::filesystem::exists(q + "/" + id_a + ".i2");
    }

    // Discovers the tmpfs again on a subscribed `client`: the file id of
    // the entry planted last.
    std::int64_t find(client_peer_t& client)
    {
        M m;
        m.set_tag(M::DISCOVERY_QUARANTINE_REQUEST);
        m.add_qpath(area);
        client.send(m);
        S answer;
        // Reads up to the response whether or not a notification comes first: there is none when
        // the entry was indexed before this request.
        while (client.receive(answer, 20000) && answer.tag() == S::QUARANTINE_NOTIFICATION)
            continue;
        EXPECT_EQ(S::DISCOVERY_QUARANTINE_RESPONSE, answer.tag());
        // The id is taken from the database, by original path, because the notification may be
        // missing or may name other entries.
        std::string const id = px_sqlite_shell(db(), "SELECT file_id FROM file WHERE " + mine() + ";");
        // No row gives -1, which the callers' checks for a positive id turn into a failure.
        return id.empty() ? -1 : std::stoll(id);
    }

    // The condition that picks out the planted entry by its original path, shared by find() and
    // rows().
    std::string mine() const { return "CAST(original_path AS TEXT)='" + target + "'"; }

    static M op(std::uint32_t serial, qm::QEntryAction action, std::int64_t file_id, std::string const& to = "")
    {
        return px_quarantine_op_message(serial, action, file_id, to);
    }

    // Builds lock and unlock requests alike; the tag decides which.
    static M lock(M::ClientMessageTag tag, std::uint32_t serial, std::int64_t file_id)
    {
        M m;
        m.set_tag(tag);
        m.set_serial(serial);
        m.set_file_id(file_id);
        return m;
    }

    // The planted entry's rows (other quarantines of the machine may be indexed too).
    std::string rows() const { return px_sqlite_shell(db(), "SELECT COUNT(*) FROM file WHERE " + mine() + ";"); }

    tmpfs_mount_t fs_;
    scratch_dir_t lib{"quarantine-ops-lib"};
    std::string area, q, target;
};

TEST_F(QuarantineOps, RootRestoresAUsersFileToItsPlaceAndSubscribersAreTold)
{
    plant(user, 0755);
    struct stat data;
    // Kept to compare the inode after the restore.
    ASSERT_EQ(0, ::lstat((q + "/" + id_a + ".d2").c_str(), &data));
    start_serving(config(), 0);
    client_peer_t client(socket_path);
    std::int64_t const file_id = subscribe_and_find(client);
    ASSERT_GT(file_id, 0);

    // Something at the place: refused, the entry and its row stay.
    std::ofstream(target) << "newer";
    // The origin is occupied by a different file, which must be neither replaced nor changed.
    client.send(op(1, qm::QENTRY_ACTION_RESTORE, file_id));
    S answer;
    ASSERT_TRUE(answered(client, S::QUARANTINE_OP_RESPONSE, answer));
    EXPECT_EQ(1u, answer.serial());
    EXPECT_EQ(qm::EC_FILE_EXISTS, answer.error().code()) << answer.ShortDebugString();
    // A response names the action when it was carried out; a refusal carries the error instead.
    EXPECT_FALSE(answer.has_q_op());
    EXPECT_EQ("1\n", rows());
    EXPECT_EQ("newer", read_file_or_empty(target));
    // Frees the place, so that the same request succeeds next and the occupied target is shown to
    // have been the sole obstacle.
    boost::filesystem::remove(target);

    client.send(op(2, qm::QENTRY_ACTION_RESTORE, file_id));
    ASSERT_TRUE(answered(client, S::QUARANTINE_OP_RESPONSE, answer));
    EXPECT_EQ(2u, answer.serial());
    EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString();
    EXPECT_EQ(qm::QENTRY_ACTION_RESTORE, answer.q_op());
    // Here the notification follows the response, while a discovery sends them the other way
    // round.
    ASSERT_TRUE(answered(client, S::QUARANTINE_NOTIFICATION, answer));
    ASSERT_EQ(1, answer.qentry_ids_size());
    EXPECT_EQ(file_id, answer.qentry_ids(0).file_id());

    struct stat st;
    ASSERT_EQ(0, ::lstat(target.c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    EXPECT_EQ(user, st.st_uid);
    // The same inode shows that the data file was moved to its place and not copied, so its
    // content and owner come with it.
    EXPECT_EQ(data.st_ino, st.st_ino);
    EXPECT_EQ("threat bytes", read_file_or_empty(target));
    EXPECT_FALSE(boost::filesystem::exists(q + "/" + id_a + ".d2"));
    EXPECT_FALSE(boost::filesystem::exists(q + "/" + id_a + ".i2"));
    EXPECT_EQ("0\n", rows());
    EXPECT_TRUE(daemon.wait_line(
        "Notice: Quarantine: restored to \"" + target + "\": entry " + id_a + " (\"" + target + "\")", 5000));

    // The row is gone: the id is unknown now.
    client.send(op(3, qm::QENTRY_ACTION_DELETE, file_id));
    // The id is not an alias for the path: once the row is gone, an operation on it fails even
    // though the restored file exists.
    ASSERT_TRUE(answered(client, S::QUARANTINE_OP_RESPONSE, answer));
    EXPECT_EQ(qm::EC_RECORD_NOT_FOUND, answer.error().code());
}

// A qdir above the file, not at a mount point, that a crash left with an
// entry half-made (the data file and the info temporary): the start-up pass
// does not visit it, the synchronisation of the next run completes the
// entry, which is then indexed and restorable.
TEST_F(QuarantineOps, AnEntryACrashLeftHalfMadeInAQdirAboveTheFileIsCompletedAfterARestart)
{
    start_serving(config(), 0);
    {
        // The block ends the client's connection before the daemon is stopped. The discovery sees
        // an empty quarantine directory, which is enough to have it recorded as persistent.
        client_peer_t client(socket_path);
        subscribe_and_find(client);  // the qdir is known from now on
    }
    ASSERT_EQ(q + "\n", px_sqlite_shell(db(), "SELECT CAST(path AS TEXT) FROM persistent WHERE CAST(path AS TEXT)='"
                                                  + q + "';"));
    daemon.signal(SIGTERM);
    ASSERT_EQ(107, daemon.wait_exit());

    // No daemon is running now, so the half-made state below cannot be noticed or repaired before
    // the restart.
    plant(user, 0644);
    std::string const info = q + "/" + id_a + ".i2";
    // Renaming a complete info file to its temporary name leaves what a crash between writing and
    // renaming would: the data file and "<id>.i2~".
    ASSERT_EQ(0, ::rename(info.c_str(), (info + "~").c_str()));

    pellax_process_t again;
    ASSERT_TRUE(again.configure(config()));
    client_peer_t client(px_client_socket(again, 0));
    // No discovery is asked for in this run; the subscription has to reach the directory through
    // its persistent row.
    subscribe(client);
    EXPECT_TRUE(boost::filesystem::exists(info)) << again.stderr_text();
    EXPECT_FALSE(boost::filesystem::exists(info + "~"));
    EXPECT_TRUE(again.has_line("Info: Quarantine recovery: completed \"" + info + "\""));
    ASSERT_EQ("1\n", rows()) << again.stderr_text();
    // Read directly and not through find(), whose discovery could itself have indexed the entry.
    std::int64_t const file_id = std::stoll(px_sqlite_shell(db(), "SELECT file_id FROM file WHERE " + mine() + ";"));

    client.send(op(1, qm::QENTRY_ACTION_RESTORE, file_id));
    S answer = op_answer(client);
    EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString();
    EXPECT_EQ(qm::QENTRY_ACTION_RESTORE, answer.q_op());
    EXPECT_EQ("threat bytes", read_file_or_empty(target));
    EXPECT_FALSE(boost::filesystem::exists(info));
}

TEST_F(QuarantineOps, TheEngineCuresAnEntryInPlaceOrByDeletingItOrFindsNothingToCure)
{
    plant(user, 0644);
    std::string const data = q + "/" + id_a + ".d2";
    std::string const info = q + "/" + id_a + ".i2";
    // The exact bytes of the info file, to show later that a failed cure writes nothing to it.
    std::string const planted = read_file_or_empty(info);
    start_serving(config(), 0);
    kelpra_process_t engine;
    client_peer_t client(socket_path);
    std::int64_t const file_id = subscribe_and_find(client);
    ASSERT_GT(file_id, 0);

    // Asks for a cure of the entry holding `bytes`, answers the engine
    // lookup it makes, and returns the response.
    auto cure_holding = [&](std::uint32_t serial, std::string const& bytes) {
        std::ofstream(data) << bytes;
        client.send(op(serial, qm::QENTRY_ACTION_CURE, file_id));
        // The daemon's request has to be answered between sending the operation and reading its
        // response, since the response depends on the engine's verdict.
        EXPECT_TRUE(answer_kp(engine.socket_path())) << daemon.stderr_text();
        S answer;
        EXPECT_TRUE(answered(client, S::QUARANTINE_OP_RESPONSE, answer));
        EXPECT_EQ(serial, answer.serial());
        return answer;
    };

    // The engine cannot cure it: the entry stays as it was.
    S answer = cure_holding(1, "kelpra: cure fails\n");
    EXPECT_EQ(qm::EC_CAN_NOT_BE_CURED, answer.error().code()) << answer.ShortDebugString();
    EXPECT_FALSE(answer.has_q_op());
    // Byte for byte the same: the failed attempt leaves no record in the entry's history.
    EXPECT_EQ(planted, read_file_or_empty(info));
    EXPECT_EQ("kelpra: cure fails\n", read_file_or_empty(data));
    EXPECT_EQ("1\n", rows());

    answer = cure_holding(2, "kelpra: cure\n");
    EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString();
    EXPECT_EQ(qm::QENTRY_ACTION_CURE, answer.q_op());
    ASSERT_TRUE(answered(client, S::QUARANTINE_NOTIFICATION, answer));
    EXPECT_TRUE(daemon.wait_line("Notice: Quarantine: cured: entry " + id_a + " (\"" + target + "\")", 5000));
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(data));
    // The cured file still belongs to the user, although a root daemon and an engine have handled
    // it.
    EXPECT_EQ(user, px_lstat_of(data).st_uid);
    qm::QEntry stored;
    ASSERT_TRUE(stored.ParseFromString(read_file_or_empty(info)));
    // One record, not two, as the failed attempt before it was not written down.
    ASSERT_EQ(1, stored.history_size());
    qm::QEntryOperation const& cure = stored.history(0);
    EXPECT_EQ(qm::QENTRY_ACTION_CURE, cure.action());
    EXPECT_EQ(qm::EC_OK, cure.result());
    EXPECT_TRUE(cure.rescan_report().cured()) << cure.ShortDebugString();
    EXPECT_FALSE(cure.rescan_report().cured_by_deletion());
    // Where the entry lies is not stored in its own file. A restore handler is nevertheless told
    // the directory, so it is filled in on the way.
    EXPECT_FALSE(stored.has_chunk_id());
    EXPECT_FALSE(stored.has_quarantine_dir());
    struct stat const info_st = px_lstat_of(info);
    // The info file has been written again and must have kept its owner and mode.
    EXPECT_EQ(0u, info_st.st_uid);
    EXPECT_EQ(0600u, info_st.st_mode & 07777);
    EXPECT_EQ("1\n", rows());

    // Nothing left to cure: recorded as a cure all the same.
    answer = cure_holding(3, "clean bytes\n");
    EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString();
    EXPECT_EQ(qm::QENTRY_ACTION_CURE, answer.q_op());
    ASSERT_TRUE(answered(client, S::QUARANTINE_NOTIFICATION, answer));
    ASSERT_TRUE(stored.ParseFromString(read_file_or_empty(info)));
    ASSERT_EQ(2, stored.history_size());
    EXPECT_EQ(qm::QENTRY_ACTION_CURE, stored.history(1).action());
    // The records of a real cure and of a file that needed none share action and result; the
    // report's cured flag tells them apart.
    EXPECT_FALSE(stored.history(1).rescan_report().cured()) << stored.history(1).ShortDebugString();
    EXPECT_EQ("clean bytes\n", read_file_or_empty(data));

    // Cured again, now by deletion: the entry and its row are gone.
    answer = cure_holding(4, "kelpra: cure deletes\n");
    EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString();
    EXPECT_EQ(qm::QENTRY_ACTION_CURE, answer.q_op());
    ASSERT_TRUE(answered(client, S::QUARANTINE_NOTIFICATION, answer));
    // The subscriber learns of the removal by the file id it already knows, although the row
    // behind that id is gone.
    ASSERT_EQ(1, answer.qentry_ids_size());
    EXPECT_EQ(file_id, answer.qentry_ids(0).file_id());
    EXPECT_FALSE(boost::filesystem::exists(data));
    EXPECT_FALSE(boost::filesystem::exists(info));
    EXPECT_EQ("0\n", rows());

    client.send(op(5, qm::QENTRY_ACTION_CURE, file_id));
    ASSERT_TRUE(answered(client, S::QUARANTINE_OP_RESPONSE, answer));
    EXPECT_EQ(qm::EC_RECORD_NOT_FOUND, answer.error().code());
}

TEST_F(QuarantineOps, RefusedOperationsLeaveTheEntry)
{
    // Owned by root and closed to others, so the user has no right to the file that could justify
    // an operation.
    plant(0, 0600);
    start_serving(config(), 0);
    client_peer_t root(socket_path);
    std::int64_t const file_id = subscribe_and_find(root);
    ASSERT_GT(file_id, 0);
    client_peer_t ann(client_socket(user));

    struct case_t
    {
        char const* name;
        client_peer_t* client;
        M request;
        int expected;
    };
    // Three cases fail on the user's rights and three on the request itself, sent by root. None
    // may alter the entry, because they share one planted file and its id.
    case_t const cases[] = {
        {"a user deleting root's 0600 file", &ann, op(1, qm::QENTRY_ACTION_DELETE, file_id), qm::EC_PERMISSION_DENIED},
        {"a user restoring root's 0600 file", &ann, op(2, qm::QENTRY_ACTION_RESTORE, file_id),
         qm::EC_PERMISSION_DENIED},
        {"a user curing root's file", &ann, op(3, qm::QENTRY_ACTION_CURE, file_id), qm::EC_PERMISSION_DENIED},
        {"a relative restore path", &root, op(4, qm::QENTRY_ACTION_RESTORE, file_id, "x/a.exe"),
         qm::EC_NOT_ABSOLUTE_PATH},
        {"a rescan", &root, op(5, qm::QENTRY_ACTION_RESCAN, file_id), qm::EC_INVALID_OPERATION},
        {"an unknown file id", &root, op(6, qm::QENTRY_ACTION_DELETE, file_id + 100), qm::EC_RECORD_NOT_FOUND},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.client->send(c.request);
        S answer;
        ASSERT_TRUE(answered(*c.client, S::QUARANTINE_OP_RESPONSE, answer));
        // The serial ties the answer to its request, so one case cannot pass on the answer of
        // another.
        EXPECT_EQ(c.request.serial(), answer.serial());
        EXPECT_EQ(c.expected, answer.error().code()) << answer.ShortDebugString();
        EXPECT_FALSE(answer.has_q_op());
    }
    EXPECT_EQ("1\n", rows());
    EXPECT_TRUE(boost::filesystem::exists(q + "/" + id_a + ".d2"));
    EXPECT_TRUE(boost::filesystem::exists(q + "/" + id_a + ".i2"));
}

TEST_F(QuarantineOps, AUserRestoresRootsReadableEntryOnlyToItsOrigin)
{
    // Readable by the user, unlike the 0600 file above. That is enough for a restore to the origin
    // but not for one to a place of the user's choosing.
    plant(0, 0644);
    // The user may write both directories: only the owner rule can refuse.
    std::string const other = fs_.path() + "/u";
    ASSERT_EQ(0, ::mkdir(other.c_str(), 0755));
    ASSERT_EQ(0, ::chown(other.c_str(), user, user));
    ASSERT_EQ(0, ::chown(area.c_str(), user, user));
    start_serving(config(), 0);
    client_peer_t root(socket_path);
    std::int64_t const file_id = subscribe_and_find(root);
    ASSERT_GT(file_id, 0);
    client_peer_t ann(client_socket(user));

    struct case_t
    {
        char const* name;
        std::string to;
        std::string lands;
        int expected;
    };
    // The refusal must come first: the successful restore takes the entry out of the quarantine
    // and would leave nothing for the other case.
    case_t const cases[] = {
        {"to another directory", other + "/a.exe", other + "/a.exe", qm::EC_PERMISSION_DENIED},
        {"to its origin", "", target, qm::EC_OK},
    };
    std::uint32_t serial = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ann.send(op(++serial, qm::QENTRY_ACTION_RESTORE, file_id, c.to));
        S const answer = op_answer(ann);
        EXPECT_EQ(c.expected, answer.error().code()) << answer.ShortDebugString();
        EXPECT_EQ(c.expected == qm::EC_OK, answer.has_q_op());
        EXPECT_EQ(c.expected == qm::EC_OK, boost::filesystem::exists(c.lands));
        // The row follows the outcome: still there after the refusal, gone after the restore.
        EXPECT_EQ(c.expected == qm::EC_OK ? "0\n" : "1\n", rows());
    }
    struct stat const st = px_lstat_of(target);
    // The file goes back as root's although the user asked for it.
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ("threat bytes", read_file_or_empty(target));
}

TEST_F(QuarantineOps, SetIdBitsComeBackOnlyWhenRootRestoresRootsFile)
{
    // The user must be able to write in the directory, or its own restore below would fail for
    // another reason than the one under test.
    ASSERT_EQ(0, ::chown(area.c_str(), user, user));
    start_serving(config(), 0);
    client_peer_t root(socket_path);
    subscribe(root);
    client_peer_t ann(client_socket(user));

    struct case_t
    {
        char const* name;
        std::uint32_t owner;
        std::uint32_t mode;
        client_peer_t* by;
        std::uint32_t restored;
    };
    // Both the owner of the file and the client decide. 06755 is 04000 and 02000 on top of 0755,
    // so losing both set-id bits leaves 0755.
    case_t const cases[] = {
        {"root's setuid file, by root", 0, 04755, &root, 04755},
        {"root's setgid file, by root", 0, 02755, &root, 02755},
        {"root's setuid and setgid file, by the user", 0, 06755, &ann, 0755},
        {"the user's setuid and setgid file, by root", user, 06755, &root, 0755},
    };
    std::uint32_t serial = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A restore uses up its entry, so each case plants a new one under the same entry id and
        // asks for its new file id.
        plant(c.owner, c.mode);
        std::int64_t const file_id = find(root);
        ASSERT_GT(file_id, 0);
        c.by->send(op(++serial, qm::QENTRY_ACTION_RESTORE, file_id));
        S const answer = op_answer(*c.by);
        EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString();
        EXPECT_EQ(qm::QENTRY_ACTION_RESTORE, answer.q_op());
        struct stat const st = px_lstat_of(target);
        EXPECT_EQ(c.owner, st.st_uid);
        // The mask 07777 keeps the set-id and sticky bits in the comparison; 0777 would hide the
        // difference these cases look for.
        EXPECT_EQ(c.restored, st.st_mode & 07777);
        // Clears the origin, as the next case's restore would otherwise fail because the file
        // exists.
        boost::filesystem::remove(target);
    }
}

TEST_F(QuarantineOps, ARestoreFollowsNoLinkAtTheTargetNorInPlaceOfItsDirectory)
{
    plant(user, 0755);
    std::string const outside = fs_.path() + "/outside";
    ASSERT_EQ(0, ::mkdir(outside.c_str(), 0777));
    ASSERT_EQ(0, ::chown(area.c_str(), user, user));
    // What the user planted in its directory: the origin names a file
    // outside, and "l" stands for the directory outside.
    ASSERT_EQ(0, ::symlink((outside + "/x.sh").c_str(), target.c_str()));
    // A link to a real directory, so a restore that followed it would succeed and leave a file
    // outside.
    ASSERT_EQ(0, ::symlink(outside.c_str(), (area + "/l").c_str()));
    start_serving(config(), 0);
    client_peer_t root(socket_path);
    std::int64_t const file_id = subscribe_and_find(root);
    ASSERT_GT(file_id, 0);
    client_peer_t ann(client_socket(user));

    struct case_t
    {
        char const* name;
        client_peer_t* by;
        std::string to;
        int expected;
    };
    // A link at the target counts as an existing file even though it points nowhere, and a link in
    // the place of a directory does not count as a directory. The rule is the same for root and
    // for the user.
    case_t const cases[] = {
        {"root, onto a dangling link at the origin", &root, "", qm::EC_FILE_EXISTS},
        {"the user, onto it", &ann, "", qm::EC_FILE_EXISTS},
        {"root, below a link in place of the directory", &root, area + "/l/a.exe", qm::EC_NOT_A_DIRECTORY},
        {"the user, below it", &ann, area + "/l/a.exe", qm::EC_NOT_A_DIRECTORY},
    };
    std::uint32_t serial = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.by->send(op(++serial, qm::QENTRY_ACTION_RESTORE, file_id, c.to));
        S const answer = op_answer(*c.by);
        EXPECT_EQ(c.expected, answer.error().code()) << answer.ShortDebugString();
        EXPECT_FALSE(answer.has_q_op());
        // Nothing was created through either link, neither "x.sh" by the dangling one nor "a.exe"
        // by the other.
        EXPECT_TRUE(px_names_in(outside).empty());
        EXPECT_EQ(outside + "/x.sh", boost::filesystem::read_symlink(target).string());
        // The entry has to survive each refusal, since the following cases use the same file id.
        EXPECT_TRUE(entry_whole());
        EXPECT_EQ("1\n", rows());
    }
}

TEST_F(QuarantineOps, ARestoreHandlerAboveTheEntryDecidesTheAnswerAndNothingMovesHere)
{
    plant(user, 0644);
    start_serving(config(), 0);
    client_peer_t client(socket_path);
    std::int64_t const file_id = subscribe_and_find(client);
    ASSERT_GT(file_id, 0);
    client_peer_t handler(socket_path);
    M registration = px_client_message(M::REGISTER_HANDLERS_REQUEST);
    registration.mutable_handlers()->set_restore_qentry(true);
    // The handler is registered for a path, here the quarantine directory that holds the entry,
    // and not for single entries.
    registration.add_hpath(q);
    handler.send(registration);
    S registered;
    ASSERT_TRUE(answered(handler, S::REGISTER_HANDLERS_RESPONSE, registered));
    ASSERT_FALSE(registered.has_error()) << registered.ShortDebugString();
    // Both destinations below lie in this directory, so the handler must be given the same device
    // and inode each time.
    struct stat const dir = px_lstat_of(area);

    struct case_t
    {
        char const* name;
        std::string to;
        int answer;
    };
    // Both cases leave the entry in place: the first is refused, and in the second this handler
    // accepts without moving anything. That is why one entry serves both.
    case_t const cases[] = {
        {"refused by the handler", area + "/b.exe", qm::EC_PERMISSION_DENIED},
        {"taken by the handler, to the origin", "", qm::EC_OK},
    };
    std::uint32_t serial = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        client.send(op(++serial, qm::QENTRY_ACTION_RESTORE, file_id, c.to));
        S request;
        // The handler is asked before the client hears anything, so its request has to be read and
        // answered first.
        ASSERT_TRUE(answered(handler, S::HANDLE_RESTORE_QENTRY_REQUEST, request)) << daemon.stderr_text();
        EXPECT_EQ(id_a, request.qentry().entry_id());
        EXPECT_EQ(q, request.qentry().quarantine_dir());
        EXPECT_EQ(c.to, request.restore_path()) << "handed over as asked, also when empty";
        EXPECT_EQ(dir.st_dev, request.restore_dir_stat().dev());
        EXPECT_EQ(dir.st_ino, request.restore_dir_stat().ino());
        M reply = px_client_message(M::HANDLE_RESTORE_QENTRY_RESPONSE);
        // This serial belongs to the daemon's request to the handler and must come back in the
        // reply; the client's own serial is a separate one, checked below.
        reply.set_serial(request.serial());
        // A reply without an error means that the handler has taken the restore over.
        if (c.answer != qm::EC_OK)
            reply.mutable_error()->set_code(static_cast<qm::ErrorCode>(c.answer));
        handler.send(reply);

        S const answer = op_answer(client);
        EXPECT_EQ(serial, answer.serial());
        EXPECT_EQ(c.answer, answer.error().code()) << answer.ShortDebugString();
        EXPECT_EQ(c.answer == qm::EC_OK, answer.has_q_op());
        // Even after success the files stay where they are. The daemon leaves the moving to the
        // handler and merely passes its verdict on.
        EXPECT_TRUE(entry_whole());
        EXPECT_FALSE(boost::filesystem::exists(target));
        EXPECT_FALSE(boost::filesystem::exists(area + "/b.exe"));
        EXPECT_EQ("1\n", rows());
    }

    // The entry waits while its restore is with the handler: a delete of it
    // is answered only after the restore.
    client.send(op(++serial, qm::QENTRY_ACTION_RESTORE, file_id));
    S request;
    ASSERT_TRUE(answered(handler, S::HANDLE_RESTORE_QENTRY_REQUEST, request)) << daemon.stderr_text();
    client.send(op(++serial, qm::QENTRY_ACTION_DELETE, file_id));
    // Listens until nothing arrives for the time given. Notifications may come in, but a response
    // here would mean the delete had overtaken the restore.
    for (S early; client.receive(early, 500); early.Clear())
        EXPECT_EQ(S::QUARANTINE_NOTIFICATION, early.tag()) << "the delete waits for the restore";
    EXPECT_TRUE(entry_whole());
    M reply = px_client_message(M::HANDLE_RESTORE_QENTRY_RESPONSE);
    reply.set_serial(request.serial());
    handler.send(reply);
    S const restored = op_answer(client);
    // The serial was raised twice, for the restore and then the delete, so the restore's answer
    // carries one less than the current value.
    EXPECT_EQ(serial - 1, restored.serial());
    EXPECT_FALSE(restored.has_error()) << restored.ShortDebugString();
    S const deleted = op_answer(client);
    EXPECT_EQ(serial, deleted.serial());
    EXPECT_FALSE(deleted.has_error()) << deleted.ShortDebugString();
    // The entry was still there after the restore, so the waiting delete finds it and removes it.
    EXPECT_FALSE(boost::filesystem::exists(q + "/" + id_a + ".d2"));
    EXPECT_EQ("0\n", rows());
}

// An engine that cures on the path it is handed, as it may: the entry ends
// as its report says, whether or not a subscription reads the quarantine
// while the cure is under way, and no copy or link of the file is left.
TEST_F(QuarantineOps, AnEngineCuringThePathItIsHandedLeavesTheEntryAsItsReportSays)
{
    start_serving(config(), 0);
    kelpra_process_t engine;
    client_peer_t client(socket_path);
    subscribe(client);
    std::string const data = q + "/" + id_a + ".d2";
    std::string const info = q + "/" + id_a + ".i2";
    std::string const top = fs_.path();
    struct case_t
    {
        char const* mark;
        // The entry stays, its data file cured.
        bool kept;
        // The data file is still the inode planted.
        bool same_inode;
    };
    // The last two flags give what must be seen afterwards. A rename keeps the inode, a
    // replacement brings a new one, and after a deletion there is nothing left to compare.
    case_t const cases[] = {
        {"kelpra: cure\n", true, true},
        {"kelpra: cure nofollow\n", true, true},
        {"kelpra: cure renames\n", true, true},
        {"kelpra: cure replaces\n", true, false},
        {"kelpra: cure deletes\n", false, false},
    };
    std::uint32_t serial = 0;
    // Runs the five marks twice, ten cures in all, first undisturbed and then with a second client
    // reading the quarantine in the middle.
    for (bool const subscription : {false, true}) {
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(c.mark) + (subscription ? " (a subscription meanwhile)" : ""));
            // The mark is the whole content of the data file, and its size is recorded to match.
            plant(user, 0644, c.mark);
            struct stat planted {};
            ASSERT_EQ(0, ::lstat(data.c_str(), &planted));
            std::int64_t const file_id = find(client);
            ASSERT_GT(file_id, 0);
            client.send(op(++serial, qm::QENTRY_ACTION_CURE, file_id));
            // Declared outside the condition so that the second client stays connected until the
            // case is finished.
            std::unique_ptr<client_peer_t> other;
            if (subscription) {
                // Reads the quarantine while the cure waits for the engine.
                other = std::make_unique<client_peer_t>(socket_path);
                subscribe(*other);
                find(*other);
            }
            // Answered after the second client's discovery has completed, so that its reading
            // falls within the cure.
            EXPECT_TRUE(answer_kp(engine.socket_path())) << daemon.stderr_text();
            S const answer = op_answer(client);
            EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString() << daemon.stderr_text();
            EXPECT_EQ(qm::QENTRY_ACTION_CURE, answer.q_op());
            if (c.kept) {
                EXPECT_EQ(kelpra_cured_text, read_file_or_empty(data));
                struct stat now {};
                ASSERT_EQ(0, ::lstat(data.c_str(), &now));
                EXPECT_EQ(c.same_inode, now.st_ino == planted.st_ino);
                // A further link would leave the file reachable by another name after the cure.
                EXPECT_EQ(1u, now.st_nlink) << "no other link of it";
                EXPECT_EQ(user, now.st_uid);
                EXPECT_EQ(0600u, now.st_mode & 07777);
                qm::QEntry stored;
                ASSERT_TRUE(stored.ParseFromString(read_file_or_empty(info)));
                ASSERT_LE(1, stored.history_size());
                // Looks at the last record, whatever number of them there is.
                EXPECT_EQ(qm::QENTRY_ACTION_CURE, stored.history(stored.history_size() - 1).action());
                EXPECT_EQ("1\n", rows());
                // Two names are the data file and the info file; a third would be a leftover of
                // the cure.
                EXPECT_EQ(2u, px_names_in(q).size()) << testing::PrintToString(px_names_in(q));
            } else {
                EXPECT_TRUE(px_names_in(q).empty()) << testing::PrintToString(px_names_in(q));
                EXPECT_EQ("0\n", rows());
            }
            // The private link and its directory are gone.
            EXPECT_TRUE(px_stages_in(top).empty()) << testing::PrintToString(px_stages_in(top));
            if (c.kept) {
                // A kept entry is deleted so that the next case starts with an empty directory;
                // after a cure by deletion it is empty already.
                client.send(op(++serial, qm::QENTRY_ACTION_DELETE, file_id));
                EXPECT_FALSE(op_answer(client).has_error());
            }
        }
    }
}

// A report of deletion while the file is still at the engine, at the name
// it was handed or at the report's new name, deleted nothing: the cure
// fails with that reason, and the entry stays as it was, recorded.
TEST_F(QuarantineOps, AnEngineReportingACureByDeletionThatLeftAFileFailsAndKeepsTheEntry)
{
    plant(user, 0644);
    std::string const data = q + "/" + id_a + ".d2";
    std::string const info = q + "/" + id_a + ".i2";
    start_serving(config(), 0);
    kelpra_process_t engine;
    client_peer_t client(socket_path);
    std::int64_t const file_id = subscribe_and_find(client);
    ASSERT_GT(file_id, 0);
    // Compared after both cases, to show that neither false report was written into the entry.
    std::string const recorded = read_file_or_empty(info);

    struct case_t
    {
        char const* name;
        char const* mark;
        // The data file's content after: the engine may have rewritten the
        // file before it renamed it, which the answer says.
        std::string left;
        std::string what;
    };
    std::string const kept = "the engine reported a deletion, but the file is still there";
    // The two cases differ in whether the engine touched the file. In the first the mark itself is
    // still the content; in the second the cured text is there, and the error has ", and has been
    // changed" added to it.
    case_t const cases[] = {
        {"the data file left as it was", "kelpra: cure deletes, file kept\n", "kelpra: cure deletes, file kept\n",
         kept},
        {"a cured file at a new path", "kelpra: cure deletes, new path\n", kelpra_cured_text,
         kept + ", and has been changed"},
    };
    std::uint32_t serial = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(data) << c.mark;
        client.send(op(++serial, qm::QENTRY_ACTION_CURE, file_id));
        EXPECT_TRUE(answer_kp(engine.socket_path())) << daemon.stderr_text();
        S const answer = op_answer(client);
        ASSERT_TRUE(answer.has_error()) << answer.ShortDebugString();
        EXPECT_EQ(qm::EC_CAN_NOT_BE_CURED, answer.error().code());
        EXPECT_EQ(c.what, answer.error().what());
        EXPECT_EQ(c.left, read_file_or_empty(data));
        // The engine's new name must not remain: the file is back under the name the entry
        // expects, with the content checked above.
        EXPECT_FALSE(boost::filesystem::exists(data + ".kelpra"));
        EXPECT_EQ(recorded, read_file_or_empty(info)) << "the entry's record is as it was";
        EXPECT_EQ("1\n", rows());
        EXPECT_TRUE(daemon.wait_line("Error: Quarantine: entry " + id_a + " (\"" + target + "\") not cured: " + c.what,
                                     5000))
            << daemon.stderr_text();
    }
    // A delete that succeeds shows that the failed cures left the entry usable and not still
    // marked as in progress.
    client.send(op(++serial, qm::QENTRY_ACTION_DELETE, file_id));
    S const answer = op_answer(client);
    EXPECT_EQ(qm::QENTRY_ACTION_DELETE, answer.q_op()) << answer.ShortDebugString();
    EXPECT_TRUE(px_names_in(q).empty()) << "nothing left behind";
}

TEST_F(QuarantineOps, ALockHoldsOtherClientsOperationsUntilItsHolderUnlocksOrLeaves)
{
    plant(user, 0644);
    start_serving(config(), 0);
    // Held by pointer so that the connection can be ended in the middle of the test.
    auto a = std::make_unique<client_peer_t>(socket_path);
    std::int64_t const file_id = subscribe_and_find(*a);
    ASSERT_GT(file_id, 0);
    client_peer_t b(socket_path);
    client_peer_t ann(client_socket(user));
    S answer;

    ann.send(lock(M::QUARANTINE_LOCK_REQUEST, 1, file_id));
    ASSERT_TRUE(answered(ann, S::QUARANTINE_LOCK_RESPONSE, answer));
    // The file was recorded as the user's own, and the lock is refused to the user all the same.
    EXPECT_EQ(qm::EC_PERMISSION_DENIED, answer.error().code());
    EXPECT_FALSE(answer.has_path());

    a->send(lock(M::QUARANTINE_LOCK_REQUEST, 2, file_id));
    ASSERT_TRUE(answered(*a, S::QUARANTINE_LOCK_RESPONSE, answer));
    EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString();
    // A granted lock gives its holder the path of the data file; the refusals carry no path.
    EXPECT_EQ(q + "/" + id_a + ".d2", answer.path());
    a->send(lock(M::QUARANTINE_LOCK_REQUEST, 3, file_id));
    ASSERT_TRUE(answered(*a, S::QUARANTINE_LOCK_RESPONSE, answer));
    // Asking twice is an error even for the holder; the second request neither waits nor extends
    // the lock.
    EXPECT_EQ(qm::EC_ALREADY_IN_PROGRESS, answer.error().code());
    EXPECT_FALSE(answer.has_path());

    // An unknown id is answered with an error, yet the lock on it is taken, as the next request
    // shows.
    a->send(lock(M::QUARANTINE_LOCK_REQUEST, 4, file_id + 100));
    ASSERT_TRUE(answered(*a, S::QUARANTINE_LOCK_RESPONSE, answer));
    EXPECT_EQ(qm::EC_RECORD_NOT_FOUND, answer.error().code());
    a->send(lock(M::QUARANTINE_LOCK_REQUEST, 5, file_id + 100));
    ASSERT_TRUE(answered(*a, S::QUARANTINE_LOCK_RESPONSE, answer));
    EXPECT_EQ(qm::EC_ALREADY_IN_PROGRESS, answer.error().code()) << "the unknown id stays locked";

    b.send(op(6, qm::QENTRY_ACTION_DELETE, file_id));
    // The delete gets no refusal. It waits, and the data file must still be there meanwhile.
    EXPECT_FALSE(b.receive(answer, 500)) << "no answer while A holds the lock";
    EXPECT_TRUE(boost::filesystem::exists(q + "/" + id_a + ".d2"));
    a->send(lock(M::QUARANTINE_UNLOCK_REQUEST, 7, file_id));
    // B's waiting delete goes on by itself after the unlock and is answered under its original
    // serial, 6.
    ASSERT_TRUE(answered(b, S::QUARANTINE_OP_RESPONSE, answer));
    EXPECT_EQ(6u, answer.serial());
    EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString();
    EXPECT_EQ(qm::QENTRY_ACTION_DELETE, answer.q_op());
    EXPECT_FALSE(boost::filesystem::exists(q + "/" + id_a + ".d2"));

    // A leaves holding the unknown id: a waiting operation goes on.
    b.send(op(8, qm::QENTRY_ACTION_DELETE, file_id + 100));
    EXPECT_FALSE(b.receive(answer, 500));
    // Destroying the client closes its connection, which has to release the lock it still holds on
    // the unknown id.
    a.reset();
    ASSERT_TRUE(answered(b, S::QUARANTINE_OP_RESPONSE, answer));
    EXPECT_EQ(8u, answer.serial());
    EXPECT_EQ(qm::EC_RECORD_NOT_FOUND, answer.error().code());
}

// A restore waiting behind A's lock, whose client leaves (it gave up
// waiting): after the unlock nobody asks for it any more, and the entry
// stays in the quarantine.
TEST_F(QuarantineOps, ARestoreWaitingForALockIsDroppedWhenItsClientLeaves)
{
    plant(user, 0644);
    start_serving(config(), 0);
    client_peer_t a(socket_path);
    std::int64_t const file_id = subscribe_and_find(a);
    ASSERT_GT(file_id, 0);
    S answer;
    a.send(lock(M::QUARANTINE_LOCK_REQUEST, 1, file_id));
    ASSERT_TRUE(answered(a, S::QUARANTINE_LOCK_RESPONSE, answer));
    ASSERT_FALSE(answer.has_error()) << answer.ShortDebugString();

    // Counts the log lines that report a quarantine connection as destroyed. 28 is the length of
    // the prefix compared and 11 that of ": destroyed"; the size check keeps the subtraction from
    // wrapping on short lines.
    auto const departures = [this] {
        auto const lines = daemon.stderr_lines();
        return std::count_if(lines.begin(), lines.end(), [](std::string const& l) {
            return l.compare(0, 28, "Debug: Quarantine connection") == 0
                && l.size() > 11 && l.compare(l.size() - 11, 11, ": destroyed") == 0;
        });
    };
    // Taken before B connects, so that connections that ended earlier are not mistaken for B's.
    auto const before = departures();
    {
        client_peer_t b(socket_path);
        b.send(op(2, qm::QENTRY_ACTION_RESTORE, file_id, area + "/b.exe"));
        EXPECT_FALSE(b.receive(answer, 500)) << "held back by the lock";
    }
    // Waits up to 200 times 50 ms, ten seconds in all. The unlock must not be sent before the
    // daemon has noticed that B left, or the restore could still run on B's behalf.
    for (int i = 0; i < 200 && departures() == before; ++i)
        ::usleep(50000);
    ASSERT_GT(departures(), before) << daemon.stderr_text();

    a.send(lock(M::QUARANTINE_UNLOCK_REQUEST, 3, file_id));
    // Work on entries runs in order: the answer to a later lock comes after
    // anything the unlock set going.
    a.send(lock(M::QUARANTINE_LOCK_REQUEST, 4, file_id));
    // The unlock and the lock are sent back to back, so messages of other kinds are passed over
    // until the answer to the second lock arrives.
    do
        ASSERT_TRUE(a.receive(answer, 20000)) << daemon.stderr_text();
    while (answer.tag() != S::QUARANTINE_LOCK_RESPONSE);
    EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString();
    // By now a restore set going by the unlock would have finished, so a whole entry and two empty
    // destinations show that it was dropped.
    EXPECT_TRUE(entry_whole());
    EXPECT_FALSE(boost::filesystem::exists(area + "/b.exe"));
    EXPECT_FALSE(boost::filesystem::exists(target));
    EXPECT_EQ("1\n", rows());
}

TEST_F(QuarantineOps, TheStandInClientLocksAndRestoresAnEntry)
{
    std::string const tool = PX_BINARY_DIR "/tools/pellax-client";
    plant(user, 0644);
    start_serving(config(), 0);
    client_peer_t client(socket_path);
    std::int64_t const file_id = subscribe_and_find(client);
    ASSERT_GT(file_id, 0);
    std::string const id = std::to_string(file_id);

    // This command keeps its connection, and with it the lock, until it is ended; it is therefore
    // started in the background and not run to its end.
    program_run_t holder(tool, {"pellax-client", "--socket", socket_path, "quarantine", "lock", id}, {});
    // The test's own client connected first, so the tool is client 0x2. Waiting for its answer
    // ensures that the lock is held before the restore is sent.
    ASSERT_TRUE(daemon.wait_line("Debug: Client 0x2 --> QUARANTINE_LOCK_RESPONSE", 15000)) << daemon.stderr_text();
    program_run_t restore(tool, {"pellax-client", "--socket", socket_path, "quarantine", "restore", id, "--to",
                                 area + "/b.exe"}, {});
    ::usleep(300000);
    EXPECT_FALSE(boost::filesystem::exists(area + "/b.exe")) << "held back by the lock";
    // Ending the holder closes its connection, and the lock goes with it without an unlock
    // request.
    ASSERT_EQ(0, ::kill(holder.pid(), SIGTERM));
    auto const held = holder.wait();
    EXPECT_EQ("locked " + id + ": " + q + "/" + id_a + ".d2\n", held.out) << held.err;
    // The restore started earlier completes now; it was waiting, not refused, so its status is 0.
    auto const restored = restore.wait();
    EXPECT_EQ(0, restored.status) << restored.out << restored.err;
    EXPECT_EQ("entry " + id + ": restored to " + area + "/b.exe\n", restored.out);
    EXPECT_TRUE(boost::filesystem::exists(area + "/b.exe"));

    // The restored entry has left the quarantine, so its old file id is unknown and the tool
    // reports failure with status 2.
    auto const again = run_program(tool, {"pellax-client", "--socket", socket_path, "quarantine", "delete", id}, {});
    EXPECT_EQ(2, again.status) << again.out << again.err;
}

}  // namespace
