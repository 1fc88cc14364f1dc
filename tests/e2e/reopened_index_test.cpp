// The daemon's own discovery on the quarantine database that replaces a
// broken one. A subscriber alarmed by the failure subscribes again at once;
// when a client handles discovery, that subscription is answered while the
// handler is still being asked, over an index the discovery has not filled
// yet. Whatever the order, every entry of the volume's quarantine directory
// (and of a directory the handler adds) is in the index when the subscriber
// is told QUARANTINE_SUBSCRIBED, or announced to it afterwards. The volume
// is a tmpfs of the test's own.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/client_peer.h"
#include "common/daemon_fixture.h"
#include "common/private_mounts.h"
#include "common/scratch_dir.h"
#include "common/sqlite_shell.h"
#include "common/tmpfs_mount.h"
#include "core/px_config.h"
#include "quarantine.pb.h"
#include "scan/px_quarantine_path.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

enum class handler_t
{
    none,     // no client handles discovery
    nothing,  // a handler that answers no directory
    extra,    // a handler that answers a directory of its own
};

struct reopen_case_t
{
    char const* name;
    handler_t handler;
};

std::ostream& operator<<(std::ostream& out, reopen_case_t const& c) { return out << c.name; }

std::string const volume_a = "0123abcd-0000-4000-8000-0000000000a1";
std::string const volume_b = "0123abcd-0000-4000-8000-0000000000a2";
std::string const shared_c = "0123abcd-0000-4000-8000-0000000000c1";

class ReopenedIndex : public daemon_fixture_t, public testing::WithParamInterface<reopen_case_t>
{
protected:
    static void SetUpTestSuite() { px_private_mounts(); }

    void SetUp() override
    {
        if (!px_private_mounts().empty())
            GTEST_SKIP() << px_private_mounts();
        if (!fs.valid())
            GTEST_SKIP() << fs.reason();
        ::chmod(fs.path().c_str(), 0755);
        volume_q = qdir(fs.path());
        plant(volume_q, volume_a);
        plant(volume_q, volume_b);
        shared_q = qdir(share.path());
        plant(shared_q, shared_c);
        qm::PellaxConfig config = client_config();
        config.set_var_lib_dir(lib.path());
        ASSERT_NO_FATAL_FAILURE(start_serving(config, 0));
    }

    static std::string qdir(std::string const& root)
    {
        std::string const q = root + "/" + px_qdir_name;
        EXPECT_EQ(0, ::mkdir(q.c_str(), 0700)) << q;
        return q;
    }

    static void plant(std::string const& q, std::string const& id)
    {
        qm::QEntry entry;
        entry.set_entry_id(id);
        entry.set_restore_path("../x");
        entry.set_creation_time(1);
        entry.mutable_report()->set_object("/home/ann/" + id);
        entry.mutable_stat()->set_dev(1);
        entry.mutable_stat()->set_ino(2);
        entry.mutable_stat()->set_size(4);
        std::ofstream(q + "/" + id + ".d2") << "data";
        std::ofstream(q + "/" + id + ".i2", std::ios::binary) << entry.SerializeAsString();
        ::chmod((q + "/" + id + ".d2").c_str(), 0600);
        ::chmod((q + "/" + id + ".i2").c_str(), 0600);
    }

    std::string db(std::string const& suffix = "") const
    {
        return lib.path() + "/" + px_config_t::quarantine_db_name + suffix + ".db";
    }

    // The planted entries among the rows of `file`.
    std::set<std::string> indexed(std::string const& file) const
    {
        std::istringstream rows(px_sqlite_shell(file, "SELECT CAST(uuid AS TEXT) FROM file;"));
        std::set<std::string> ids;
        for (std::string id; std::getline(rows, id);)
            if (id == volume_a || id == volume_b || id == shared_c)
                ids.insert(id);
        return ids;
    }

    // Receives until a message of `tag`; an empty message when none comes.
    S expect(client_peer_t& client, S::ServerMessageTag tag)
    {
        S message;
        while (client.receive(message, 20000))
            if (message.tag() == tag)
                return message;
        ADD_FAILURE() << "no " << S::ServerMessageTag_Name(tag) << "\n" << daemon.stderr_text();
        return S();
    }

    // The file table's root page overwritten under the daemon, which reads
    // it again after another process's write.
    testing::AssertionResult damage_file_table() const
    {
        std::string const out = px_sqlite_shell(db(), "PRAGMA wal_checkpoint(TRUNCATE); SELECT rootpage, "
                                                      "(SELECT page_size FROM pragma_page_size) FROM sqlite_master "
                                                      "WHERE name='file';");
        std::string const last = out.substr(out.rfind('\n', out.size() - 2) + 1);
        long const page = std::stol(last);
        long const size = std::stol(last.substr(last.find('|') + 1));
        {
            std::fstream file(db(), std::ios::in | std::ios::out | std::ios::binary);
            file.seekp((page - 1) * size);
            file << std::string(static_cast<std::size_t>(size), '\xff');
            if (!file)
                return testing::AssertionFailure() << "cannot write " << db();
        }
        std::string const wrote =
            px_sqlite_shell(db(), "INSERT INTO persistent VALUES (CAST('/elsewhere' AS BLOB), 1);");
        if (!wrote.empty())
            return testing::AssertionFailure() << wrote;
        return testing::AssertionSuccess();
    }

    tmpfs_mount_t fs;
    scratch_dir_t lib{"reopened-index-lib"};
    scratch_dir_t share{"reopened-index-share"};
    std::string volume_q, shared_q;
};

} // namespace

TEST_P(ReopenedIndex, EveryEntryIsIndexedAtTheSubscriptionOrAnnouncedAfterIt)
{
    reopen_case_t const& c = GetParam();
    client_peer_t subscriber(socket_path);
    subscriber.send(px_client_message(M::SUBSCRIBE_TO_QUARANTINE));
    ASSERT_EQ(db(), expect(subscriber, S::QUARANTINE_SUBSCRIBED).dbpath());
    ASSERT_EQ((std::set<std::string>{volume_a, volume_b}), indexed(db())) << "the first discovery found the volume";

    std::unique_ptr<client_peer_t> handler;
    if (c.handler != handler_t::none) {
        handler = std::make_unique<client_peer_t>(socket_path);
        M registration = px_client_message(M::REGISTER_HANDLERS_REQUEST);
        registration.mutable_handlers()->set_discovery(true);
        handler->send(registration);
        S const registered = expect(*handler, S::REGISTER_HANDLERS_RESPONSE);
        ASSERT_FALSE(registered.has_error()) << registered.ShortDebugString();
    }

    // A lock reads the damaged table: the database is given up, the
    // subscriber alarmed, and the next file opened.
    ASSERT_TRUE(damage_file_table());
    client_peer_t trigger(socket_path);
    M lock = px_client_message(M::QUARANTINE_LOCK_REQUEST);
    lock.set_serial(1);
    lock.set_file_id(1);
    trigger.send(lock);
    EXPECT_EQ(qm::EC_DATA_CORRUPTED, expect(trigger, S::QUARANTINE_LOCK_RESPONSE).error().code());
    EXPECT_EQ(qm::EC_DATA_CORRUPTED, expect(subscriber, S::QUARANTINE_ALARM).error().code());
    subscriber.send(px_client_message(M::SUBSCRIBE_TO_QUARANTINE));

    S asked;
    if (handler) {
        asked = expect(*handler, S::HANDLE_DISCOVERY_REQUEST);
        ASSERT_TRUE(asked.has_serial()) << asked.ShortDebugString();
    }
    // Answered while the handler has not answered yet.
    S const subscribed = expect(subscriber, S::QUARANTINE_SUBSCRIBED);
    std::string const next = db("_1");
    ASSERT_EQ(next, subscribed.dbpath());
    std::set<std::string> known = indexed(next);

    std::set<std::string> expected{volume_a, volume_b};
    if (handler) {
        M response = px_client_message(M::HANDLE_DISCOVERY_RESPONSE);
        response.set_serial(asked.serial());
        if (c.handler == handler_t::extra) {
            response.add_qpath(shared_q);
            expected.insert(shared_c);
        }
        handler->send(response);
    }
    S notification;
    while (!std::includes(known.begin(), known.end(), expected.begin(), expected.end()) &&
           subscriber.receive(notification, 20000))
        if (notification.tag() == S::QUARANTINE_NOTIFICATION)
            for (auto const& id : notification.qentry_ids())
                known.insert(id.entry_id());
    EXPECT_TRUE(std::includes(known.begin(), known.end(), expected.begin(), expected.end()))
        << testing::PrintToString(known) << "\n" << daemon.stderr_text();
    EXPECT_EQ(expected, indexed(next));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReopenedIndex,
                         testing::Values(reopen_case_t{"no_handler", handler_t::none},
                                         reopen_case_t{"a_handler_answering_nothing", handler_t::nothing},
                                         reopen_case_t{"a_handler_answering_an_extra_directory", handler_t::extra}),
                         [](testing::TestParamInfo<reopen_case_t> const& info) { return info.param.name; });
