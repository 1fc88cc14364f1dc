// The first quarantine subscription over many entries on disk: the time from
// SUBSCRIBE_TO_QUARANTINE to QUARANTINE_SUBSCRIBED, with every entry's row in
// the quarantine database, through the daemon's registry in this process,
// against a plain loop that reads and parses the same info files, checks
// their data files and inserts the same rows in one transaction on a
// connection with the same pragmas. Both run three times, alternately, on
// the same planted quarantine directory; medians and their ratio are
// printed, and the resident memory the daemon grew by during its
// subscription, per entry.
//
//     bench_quarantine_subscribe [ENTRIES]      (default 100000)
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/scratch_dir.h"
#include "core/px_config.h"
#include "core/px_inventory.h"
#include "quarantine/px_quarantine_engine.h"
#include "scan/px_quarantine_path.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Builds an id of 36 characters in the 8-4-4-4-12 layout. The last group holds the low 48 bits of
// the index, which alone keeps the ids distinct, and the first group holds the bits above the
// lowest 16. Index 70000 is 0x11170, so it gives 00000001-0000-4000-8000-000000011170. The loop in
// plain() relies on the length of 36.
std::string entry_id(std::size_t i)
{
    char id[64];
    std::snprintf(id, sizeof id, "%08zx-0000-4000-8000-%012zx", (i >> 16) & 0xffffffffu, i & 0xffffffffffffu);
    return id;
}

// Writes one info file and one data file per entry under a quarantine directory in `root` and
// returns that directory's path. main calls it once, before the rounds, so that planting stays
// outside both measurements.
std::string plant(std::string const& root, std::size_t entries)
{
    std::string const q = root + "/" + px_qdir_name;
    ::mkdir(q.c_str(), 0700);
    for (std::size_t i = 0; i < entries; ++i) {
        qm::QEntry entry;
        std::string const id = entry_id(i);
        entry.set_entry_id(id);
        entry.set_restore_path("../downloads/file-" + std::to_string(i) + ".bin");
        entry.set_creation_time(1700000000);
        entry.set_detection_time(1700000000);
        entry.mutable_report()->set_object("/home/user/downloads/file-" + std::to_string(i) + ".bin");
        auto* virus = entry.mutable_report()->add_virus();
        virus->set_name("Test.Virus.Name");
        virus->set_type(qm::KP_KNOWN_VIRUS);
        auto* stat = entry.mutable_stat();
        stat->set_dev(2049);
        // A different inode number for each entry; like the rest of this stat it is only recorded
        // in the entry and is not that of the planted data file.
        stat->set_ino(100000 + i);
        // Matches the four bytes "data" written to the data file below.
        stat->set_size(4);
        stat->set_uid(1000);
        stat->set_gid(1000);
        stat->set_mode(0100644);
        std::ofstream(q + "/" + id + ".d2") << "data";
        // The temporary stream is destroyed at the end of the statement, so the bytes are written
        // out and the file closed before its mode is changed.
        std::ofstream(q + "/" + id + ".i2", std::ios::binary) << entry.SerializeAsString();
        ::chmod((q + "/" + id + ".i2").c_str(), 0600);
    }
    return q;
}

// Resident memory of this process in KiB, taken from the kernel's status file. atol skips the
// blanks after the label and stops at the unit; without such a line the result is 0.
long rss_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// Takes SQLITE_DONE and SQLITE_ROW as success besides SQLITE_OK, so the same helper serves exec,
// prepare and step.
void check(int rc, sqlite3* db, char const* what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// The plain loop: seconds for reading and indexing every entry of `q`.
double plain(std::string const& lib, std::string const& q)
{
    // The clock covers opening the database, the schema, listing and sorting the names and the
    // final commit, not just the loop over the entries.
    auto const start = clock_type::now();
    sqlite3* db = nullptr;
    check(sqlite3_open((lib + "/plain.db").c_str(), &db), db, "open");
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
    // The batch ends inside an open transaction, which the COMMIT after the loop closes; without
    // it each insert would be a transaction of its own. The single quarantine row gets id 1, the
    // value the insert statement names, so the foreign key holds.
    check(sqlite3_exec(db,
                       "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                       "CREATE TABLE quarantine (quarantine_id INTEGER PRIMARY KEY AUTOINCREMENT, path BLOB);"
                       "CREATE TABLE file ( file_id INTEGER PRIMARY KEY AUTOINCREMENT, quarantine_id INTEGER NOT "
                       "NULL, uuid BLOB NOT NULL, dev INTEGER NOT NULL, ino INTEGER NOT NULL, original_path BLOB "
                       "NOT NULL, entry BLOB NOT NULL, director INTEGER, FOREIGN KEY(quarantine_id) REFERENCES "
                       "quarantine(quarantine_id));"
                       "BEGIN IMMEDIATE; INSERT INTO quarantine (path) VALUES ('q');",
                       nullptr, nullptr, nullptr),
          db, "schema");
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO file (quarantine_id, uuid, dev, ino, original_path, entry) VALUES (1, ?, "
                             "?, ?, ?, ?);",
                             -1, &insert, nullptr),
          db, "prepare");
    // closedir closes the descriptor its stream was made from, so the stream gets a duplicate and
    // dir_fd stays open for the openat and fstatat calls below.
    int const dir_fd = ::open(q.c_str(), O_RDONLY | O_DIRECTORY);
    DIR* dir = ::fdopendir(::dup(dir_fd));
    std::vector<std::string> ids;
    while (dirent* d = ::readdir(dir)) {
        // An info file's name is 36 characters of id plus the 3 of ".i2", 39 in all; data files
        // and the dot entries fall through.
        std::string const name = d->d_name;
        if (name.size() == 39 && name.compare(36, 3, ".i2") == 0)
            ids.push_back(name.substr(0, 36));
    }
    ::closedir(dir);
    // readdir gives no particular order; sorting makes the rows go in by id.
    std::sort(ids.begin(), ids.end());
    std::string bytes;
    for (auto const& id : ids) {
        int const fd = ::openat(dir_fd, (id + ".i2").c_str(), O_RDONLY | O_NOFOLLOW);
        struct stat st;
        ::fstat(fd, &st);
        // One buffer serves all entries and is set to each file's size, so a short read shows up
        // as a length mismatch.
        bytes.resize(static_cast<std::size_t>(st.st_size));
        if (::read(fd, &bytes[0], bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("read");
        ::close(fd);
        qm::QEntry entry;
        if (!entry.ParseFromString(bytes))
            throw std::runtime_error("parse");
        ::fstatat(dir_fd, (id + ".d2").c_str(), &st, AT_SYMLINK_NOFOLLOW);
        // The planted info files lack these two fields; they are added before serializing, so the
        // stored blob is larger than the file that was read.
        entry.set_chunk_id("801:2");
        entry.set_quarantine_dir(q);
        std::string const blob = entry.SerializeAsString();
        // Parameters count from 1 in the order of the question marks; quarantine_id is a literal
        // and takes none. SQLITE_TRANSIENT makes SQLite copy the bytes during the call.
        sqlite3_bind_blob(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(entry.stat().dev()));
        sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(entry.stat().ino()));
        auto const& object = entry.report().object();
        sqlite3_bind_blob(insert, 4, object.data(), static_cast<int>(object.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert, 5, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        check(sqlite3_step(insert), db, "insert");
        // A stepped statement must be reset before new values can be bound to it for the next
        // entry.
        sqlite3_reset(insert);
        sqlite3_clear_bindings(insert);
    }
    ::close(dir_fd);
    // Must come before the owner closes the connection, because sqlite3_close refuses while a
    // statement is still prepared.
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db, "commit");
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Turns the connection's callbacks into flags that daemon() polls between turns of the event loop;
// the callbacks this run has no use for do nothing.
struct subscriber_t : px_quarantine_connection_t::delegate_t
{
    void discovery_quarantine_response(boost::system::error_code const&, std::vector<std::string> const&) override
    {
        discovered = true;
    }
    void quarantine_subscribed(std::string const&) override { subscribed = true; }
    void quarantine_notification(std::vector<px::QEntryId> const&) override {}
    std::uint64_t relayed_notification(std::vector<px::QEntryId> const&) override { return 0; }
    void relay_stalled() override {}
    void quarantine_alarm(boost::system::error_code const&) override { failed = true; }
    void quarantine_op_response(std::uint32_t, boost::system::error_code const&, boost::optional<qm::QEntryAction>,
                                qm::ScanReport const*) override
    {
    }
    void quarantine_lock_response(std::uint32_t, boost::system::error_code const&, std::string const&) override {}

    bool discovered = false;
    bool subscribed = false;
    bool failed = false;
};

// The daemon: seconds for the first subscription; `rss` gets the growth.
double daemon(std::string const& lib, std::string const& root, long& rss)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair");
    // Declared outside the block so that the registry is destroyed before the function returns,
    // with its teardown left out of the time.
    double seconds = 0;
    {
        px_inventory_t registry(fds[1]);
        auto config = std::make_unique<qm::PellaxConfig>();
        config->set_log_level(qm::LOG_LEVEL_ERROR);
        config->mutable_actual_log()->set_type(qm::Log::STDERR);
        // main passes a new scratch directory each round, so no round finds the state of an
        // earlier one.
        config->set_var_lib_dir(lib);
        registry.set_config(std::move(config));
        auto client = std::make_shared<subscriber_t>();
        auto connection = registry.quarantine_engine->create_connection(client);
        // Takes the flag by reference, since a callback sets it while the loop runs. The 100 ms
        // limit brings control back to test the flags even when no handler is ready.
        auto turn_until = [&](bool const& flag) {
            while (!flag && !client->failed)
                registry.io.run_one_for(std::chrono::milliseconds(100));
            if (client->failed)
                throw std::runtime_error("quarantine alarm");
        };
        connection->discovery_quarantine_request({root}, 0);  // records the directory, indexes nothing
        turn_until(client->discovered);
        // Read after the discovery, so what the registry and that request took is not counted as
        // growth.
        long const before = rss_kib();
        auto const start = clock_type::now();
        connection->subscribe_to_quarantine();
        turn_until(client->subscribed);
        seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        rss = rss_kib() - before;
    }
    ::close(fds[0]);
    return seconds;
}

// Sorts its own copy, leaving the caller's order alone. The vector must not be empty; 0.9, 0.5,
// 0.7 gives element 1 of the sorted values, 0.7.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    std::size_t const entries = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    scratch_dir_t area("bench-quarantine-area");
    std::string const q = plant(area.path(), entries);
    std::vector<double> plain_s, daemon_s;
    std::vector<long> growth;
    // Plain and daemon runs alternate, so a slow drift of the machine weighs on both alike.
    for (int round = 0; round < 3; ++round) {
        {
            scratch_dir_t lib("bench-quarantine-plain");
            plain_s.push_back(plain(lib.path(), q));
        }
        scratch_dir_t lib("bench-quarantine-daemon");
        long rss = 0;
        daemon_s.push_back(daemon(lib.path(), area.path(), rss));
        growth.push_back(rss);
        std::printf("round %d: plain %.3f s, daemon %.3f s, daemon RSS growth %ld KiB\n", round + 1,
                    plain_s.back(), daemon_s.back(), rss);
    }
    // Both sides handle the same entries, so the ratio of rates is p / d: with 100000 entries, p =
    // 2 s and d = 4 s give 50000/s, 25000/s and 0.50x.
    double const p = median(plain_s), d = median(daemon_s);
    // Sorted so that growth[1] is the middle of the three rounds; 20000 KiB over 100000 entries
    // would print as 204.8 bytes each.
    std::sort(growth.begin(), growth.end());
    std::printf("entries: %zu\nplain loop: %.0f entries/s (median %.3f s)\nfirst subscription: %.0f entries/s "
                "(median %.3f s)\nsubscription/plain: %.2fx (goal: at least 0.5x)\n"
                "daemon resident memory growth: %.1f bytes per entry (median)\n",
                entries, entries / p, p, entries / d, d, p / d, growth[1] * 1024.0 / entries);
    return 0;
}
