// The engine connector against the stand-in engine over real local sockets:
// what each request carries on the wire (read back from the engine's
// journal), how answers, progress and link failures reach the owner, and the
// disk steps around boot-record scans.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "common/kelpra_process.h"
#include "common/local_listener.h"
#include "common/monitor_peer.h"
#include "common/run_until.h"
#include "common/scratch_dir.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "kelpra/kelpra_rules.h"
#include "scan/px_kp_connector.h"
#include "tasks/px_disk.h"
#include "tasks/px_disk_worker.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

class capture_log_t : public nb_log_t
{
public:
    void open() override {}
    void print(int level, std::string const& text) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(nb_log_format_line(level, text));
    }
    void out_of_memory() noexcept override {}

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct event_t
{
    enum kind_t { REPORT, INFO, LINK_ERROR, NOT_SENT, GIVEN_UP };
    kind_t kind = REPORT;
    std::uint32_t serial = 0;
    qm::ScanReport report;
    kp::ScanFileInfo info;
    boost::system::error_code ec;
    std::string text;
};

class recorder_t : public px_kp_connector_t::delegate
{
public:
    void on_scan_report(std::uint32_t serial, qm::ScanReport const& report) override
    {
        event_t e;
        e.kind = event_t::REPORT;
        e.serial = serial;
        e.report = report;
        record(e);
    }
    void on_scan_info(std::uint32_t serial, kp::ScanFileInfo const& info) override
    {
        event_t e;
        e.kind = event_t::INFO;
        e.serial = serial;
        e.info = info;
        record(e);
    }
    void on_link_error(boost::system::error_code const& ec) override
    {
        event_t e;
        e.kind = event_t::LINK_ERROR;
        e.ec = ec;
        record(e);
    }
    void on_scan_given_up(std::uint32_t serial) override
    {
        event_t e;
        e.kind = event_t::GIVEN_UP;
        e.serial = serial;
        record(e);
    }
    void on_boot_not_sent(std::uint32_t serial, std::exception_ptr const& error) override
    {
        event_t e;
        e.kind = event_t::NOT_SENT;
        e.serial = serial;
        e.text = nb_exception_ptr_text(error);
        record(e);
    }

    std::size_t count(event_t::kind_t kind) const
    {
        std::size_t n = 0;
        for (auto const& e : events)
            n += e.kind == kind;
        return n;
    }

    std::vector<event_t> events;
    std::function<void(event_t const&)> then;

private:
    void record(event_t const& e)
    {
        events.push_back(e);
        if (then)
            then(e);
    }
};

std::string connector_address(px_kp_connector_t const* c)
{
    std::ostringstream s;
    s << static_cast<void const*>(c);
    return s.str();
}

kp::ScanFileRequest request_from_text(std::string const& text)
{
    kp::ScanFileRequest r;
    google::protobuf::TextFormat::Parser parser;
    parser.AllowPartialMessage(true);
    EXPECT_TRUE(parser.ParseFromString(text, &r)) << text;
    return r;
}

// Disk steps that touch no disk: an empty list at once, a re-read that
// succeeds at once, short waits.
px_kp_connector_t::disk_ops_t no_disk_steps()
{
    px_kp_connector_t::disk_ops_t ops;
    ops.prepare = [](std::string const&, px_kp_connector_t::prepared_t const& done) {
        google::protobuf::RepeatedPtrField<qm::Disk> none;
        done(none, nullptr);
    };
    ops.reread = [](std::string const&, std::function<void(bool)> const& done) { done(true); };
    ops.pause = std::chrono::milliseconds(1);
    return ops;
}

int open_descriptors()
{
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (::readdir(d))
        ++n;
    ::closedir(d);
    return n;
}

class KpConnector : public ::testing::Test
{
protected:
    void SetUp() override
    {
        log = std::make_shared<capture_log_t>();
        nb_log_threshold = NB_LOG_DEBUG;
        nb_log_set_sink(log);
    }

    // Runs the event loop until `done` holds; false when the time ran out.
    bool run_until(std::function<bool()> const& done, std::chrono::milliseconds timeout = 30s)
    {
        return px_run_until(io, done, timeout, 10ms);
    }

    void run_for(std::chrono::milliseconds span)
    {
        auto const deadline = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_one_for(10ms);
        }
    }

    std::shared_ptr<px_kp_connector_t> connect(kelpra_process_t const& engine, recorder_t& owner)
    {
        auto c = px_kp_connector_t::create(io, engine.socket_path());
        c->set_delegate(&owner);
        return c;
    }

    std::string write_file(kelpra_process_t const& engine, std::string const& name, std::string const& content)
    {
        std::string const path = engine.dir() + "/" + name;
        std::ofstream(path) << content;
        return path;
    }

    std::string fifo(kelpra_process_t const& engine, std::string const& name)
    {
        std::string const path = engine.dir() + "/" + name;
        EXPECT_EQ(0, ::mkfifo(path.c_str(), 0644)) << std::strerror(errno);
        return path;
    }

    // A sparse file with the test string right after the engine's prefix.
    std::string past_prefix(kelpra_process_t const& engine, std::string const& name)
    {
        std::string const path = engine.dir() + "/" + name;
        std::string const text = kelpra_process_t::test_string();
        int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(static_cast<ssize_t>(text.size()),
                  ::pwrite(fd, text.data(), text.size(), static_cast<off_t>(kelpra_scan_prefix)));
        ::close(fd);
        return path;
    }

    bool has_line(std::string const& line) const
    {
        auto const lines = log->lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    std::vector<std::string> warnings_of(px_kp_connector_t const* c) const
    {
        std::vector<std::string> found;
        std::string const prefix = "Warning: Kelpra " + connector_address(c) + ": ";
        for (auto const& line : log->lines())
            if (line.compare(0, prefix.size(), prefix) == 0)
                found.push_back(line.substr(prefix.size()));
        return found;
    }

    std::shared_ptr<capture_log_t> log;
    boost::asio::io_context io;
};

// --- What file requests carry -----------------------------------------------

TEST_F(KpConnector, FileRequestsCarryTheOwnersOptions)
{
    struct row_t
    {
        char const* name;
        std::function<void(px_kp_connector_t&)> set;
        char const* expected;  // the kp.ScanFileRequest the engine receives
    };
    px::FlowOptions flow_set;
    flow_set.set_archive_max_level(3);
    flow_set.set_scan_timeout_ms(1500);
    flow_set.set_heuristic_analysis(false);
    px::ScanRequest scan_set;
    scan_set.set_max_size_to_extract(4096);
    scan_set.set_max_compression_ratio(100);
    scan_set.set_shell_trace(true);  // boot requests only: never in a file request

    row_t const rows[] = {
        {"default scan request, cure off",
         [](px_kp_connector_t& c) { c.set_scan_options(px::ScanRequest()); c.set_cure(false); },
         "path: '/srv/f' scan_timeout_ms: 0 cure: false heuristic_analysis: true packer_max_level: 8 "
         "archive_max_level: 8 mail_max_level: 8 container_max_level: 8 max_compression_ratio: 500 "
         "max_size_to_extract: 18446744073709551615"},
        {"scan request with fields set",
         [&](px_kp_connector_t& c) { c.set_scan_options(scan_set); },
         "path: '/srv/f' scan_timeout_ms: 0 heuristic_analysis: true packer_max_level: 8 "
         "archive_max_level: 8 mail_max_level: 8 container_max_level: 8 max_compression_ratio: 100 "
         "max_size_to_extract: 4096"},
        {"default flow options, cure off",
         [](px_kp_connector_t& c) { c.set_scan_options(px::FlowOptions()); c.set_cure(false); },
         "path: '/srv/f' scan_timeout_ms: 30000 cure: false heuristic_analysis: true packer_max_level: 8 "
         "archive_max_level: 0 mail_max_level: 8 container_max_level: 8 max_compression_ratio: 500"},
        {"flow options with fields set",
         [&](px_kp_connector_t& c) { c.set_scan_options(flow_set); },
         "path: '/srv/f' scan_timeout_ms: 1500 heuristic_analysis: false packer_max_level: 8 "
         "archive_max_level: 3 mail_max_level: 8 container_max_level: 8 max_compression_ratio: 500"},
        {"default proxy options",
         [](px_kp_connector_t& c) { c.set_scan_options(px::ProxyOptions()); },
         "path: '/srv/f' scan_timeout_ms: 30000 heuristic_analysis: true packer_max_level: 8 "
         "archive_max_level: 0 mail_max_level: 8 container_max_level: 8 max_compression_ratio: 500"},
        {"fixed values through the template accessor, progress interval",
         [](px_kp_connector_t& c) {
             kp::ScanFileRequest& r = c.mutable_file_request();
             r.set_scan_timeout_ms(600000);
             r.set_archive_max_level(0);
             r.set_max_compression_ratio(3000);
             c.set_cure(true);
             c.set_info_interval_ms(250);
         },
         "path: '/srv/f' scan_timeout_ms: 600000 cure: true archive_max_level: 0 "
         "max_compression_ratio: 3000 info_interval_ms: 250"},
        {"nothing set", [](px_kp_connector_t&) {}, "path: '/srv/f'"},
    };

    kelpra_process_t engine;
    std::size_t sent = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        recorder_t owner;
        auto c = connect(engine, owner);
        row.set(*c);
        c->scan_file(41, "/srv/f", kp::MEDIUM);
        ++sent;
        ASSERT_TRUE(run_until([&] { return owner.count(event_t::REPORT) == 1; }));
        EXPECT_EQ(41u, owner.events.back().serial);
        c->close();

        auto journal = engine.wait_journal(sent);
        ASSERT_EQ(sent, journal.size());
        kp::ClientMessage const& m = journal.back().request;
        EXPECT_EQ(kp::ClientMessage::SCAN_FILE_REQUEST, m.tag());
        EXPECT_EQ(41u, m.serial());
        ASSERT_TRUE(m.has_priority());
        EXPECT_EQ(kp::MEDIUM, m.priority());
        EXPECT_FALSE(m.has_scan_boot_request());
        std::string diff;
        google::protobuf::util::MessageDifferencer differ;
        differ.ReportDifferencesToString(&diff);
        EXPECT_TRUE(differ.Compare(request_from_text(row.expected), m.scan_file_request())) << diff;
    }
}

TEST_F(KpConnector, TemplatesAreStickyAcrossRequests)
{
    kelpra_process_t engine;
    recorder_t owner;
    auto c = connect(engine, owner);
    px::ScanRequest scan;
    scan.set_max_size_to_extract(1000);
    c->set_scan_options(scan);
    c->scan_file(5, "/a", kp::HIGH);
    c->scan_file(6, "/b");                  // keeps HIGH
    c->set_scan_options(px::FlowOptions());  // leaves max_size_to_extract alone
    c->set_cure(true);
    c->scan_file(7, "/c");
    c->scan_file(8, "/d", kp::LOW);

    recorder_t other_owner;
    auto fresh = connect(engine, other_owner);
    fresh->scan_file(9, "/e");  // never sent with a priority: carries none

    ASSERT_TRUE(run_until([&] { return owner.events.size() == 4 && other_owner.events.size() == 1; }));
    auto journal = engine.wait_journal(5);
    ASSERT_EQ(5u, journal.size());
    std::map<std::uint32_t, kp::ClientMessage> by_serial;
    for (auto const& e : journal)
        by_serial[e.request.serial()] = e.request;

    EXPECT_EQ(kp::HIGH, by_serial[5].priority());
    EXPECT_TRUE(by_serial[6].has_priority());
    EXPECT_EQ(kp::HIGH, by_serial[6].priority());
    EXPECT_EQ("/b", by_serial[6].scan_file_request().path());
    EXPECT_FALSE(by_serial[6].scan_file_request().has_cure());

    kp::ScanFileRequest const& c7 = by_serial[7].scan_file_request();
    EXPECT_EQ(kp::HIGH, by_serial[7].priority());
    EXPECT_EQ(1000u, c7.max_size_to_extract());
    EXPECT_EQ(0u, c7.archive_max_level());
    EXPECT_EQ(30000u, c7.scan_timeout_ms());
    EXPECT_TRUE(c7.cure());
    EXPECT_EQ(kp::LOW, by_serial[8].priority());
    EXPECT_TRUE(by_serial[8].scan_file_request().cure());

    EXPECT_FALSE(by_serial[9].has_priority());
    EXPECT_EQ(kp::MEDIUM, by_serial[9].priority());  // the schema default
    EXPECT_FALSE(by_serial[9].scan_file_request().has_cure());
}

TEST_F(KpConnector, SerialsFollowTheNumberingRules)
{
    kelpra_process_t engine;
    recorder_t owner;
    auto c = connect(engine, owner);
    c->set_disk_ops(no_disk_steps());

    EXPECT_EQ(1u, c->scan_file("/a", kp::MEDIUM));
    c->scan_file(100, "/b");
    c->scan_file(200, "/c", kp::LOW);
    EXPECT_EQ(2u, c->scan_file("/d", kp::MEDIUM));
    EXPECT_EQ(3u, c->scan_boot("/dev/none"));

    // A request too large to send takes its serial all the same.
    try {
        c->scan_file(std::string(67108864, 'x'), kp::MEDIUM);
        ADD_FAILURE() << "an oversized request was accepted";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(qm::make_error_code(qm::EC_BAD_MESSAGE_SIZE), e.code());
        EXPECT_THAT(e.what(), HasSubstr("async_send_message"));
    }
    EXPECT_EQ(5u, c->scan_file("/e", kp::MEDIUM));

    ASSERT_TRUE(run_until([&] { return owner.events.size() == 6; }));
    std::vector<std::uint32_t> answered, journalled;
    for (auto const& e : owner.events)
        answered.push_back(e.serial);
    for (auto const& e : engine.wait_journal(6))
        journalled.push_back(e.request.serial());
    // The boot request leaves once its disk steps have answered, after the
    // file request made after it.
    std::vector<std::uint32_t> const expected = {1, 100, 200, 2, 5, 3};
    EXPECT_EQ(expected, journalled);
    EXPECT_EQ(expected, answered);
    EXPECT_FALSE(owner.count(event_t::LINK_ERROR));
}

// --- Answers ----------------------------------------------------------------

TEST_F(KpConnector, EngineVerdictsReachTheOwner)
{
    kelpra_options_t options;
    options.fingerprint = "core-7";
    options.rules =
        "virus */adware.bin KP_ADWARE Test.Adware\n"
        "archive */a.zip ZIP readme.txt inner/x.com:1:Test.Known inner/y.doc:2:Test.Mod\n";
    kelpra_process_t engine(options);

    struct row_t
    {
        char const* name;
        std::string path;
        std::size_t size;
        std::vector<std::string> viruses;  // of the top report
        std::vector<std::string> infected_items;
        int error;  // 0: none
    };
    std::vector<row_t> const rows = {
        {"clean file", write_file(engine, "clean.txt", "hello"), 5, {}, {}, 0},
        {"test string inside",
         write_file(engine, "t.com", "head " + kelpra_process_t::test_string() + " tail"),
         kelpra_process_t::test_string().size() + 10, {"EICAR-Test-File"}, {}, 0},
        {"name rule", write_file(engine, "adware.bin", "ab"), 2, {"Test.Adware"}, {}, 0},
        {"archive with nested threats", write_file(engine, "a.zip", "PK"), 2, {},
         {"inner/x.com", "inner/y.doc"}, 0},
        // Answers go through one message the link reuses, unless they are
        // large: what one answer held must not show in the next.
        {"answer larger than the link keeps", engine.dir() + "/" + std::string(5000, 'n'), 0, {}, {},
         qm::KP_NAME_TOO_LONG},
        {"missing file", engine.dir() + "/missing", 0, {}, {}, qm::KP_FILE_NOT_FOUND},
        // What is not a regular file is not opened: a pipe without a writer
        // would block the engine.
        {"pipe", fifo(engine, "pipe"), 0, {}, {}, qm::KP_FILE_NOT_REGULAR},
        // A pseudo file that reads on for terabytes is read no further than
        // the prefix, and so is any file.
        {"endless pseudo file", "/proc/self/pagemap", 0, {}, {}, 0},
        {"test string past the prefix", past_prefix(engine, "late.com"),
         kelpra_scan_prefix + kelpra_process_t::test_string().size(), {}, {}, 0},
    };

    recorder_t owner;
    auto c = connect(engine, owner);
    c->set_scan_options(px::ScanRequest());
    for (std::size_t i = 0; i < rows.size(); ++i)
        c->scan_file(static_cast<std::uint32_t>(i + 1), rows[i].path, kp::MEDIUM);
    ASSERT_TRUE(run_until([&] { return owner.events.size() == rows.size(); }));

    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        event_t const& e = owner.events[i];
        ASSERT_EQ(event_t::REPORT, e.kind);
        EXPECT_EQ(i + 1, e.serial);
        EXPECT_EQ(rows[i].path, e.report.object());
        EXPECT_EQ(rows[i].size, e.report.size());
        EXPECT_EQ("core-7", e.report.core_fingerprint());
        std::vector<std::string> viruses, infected;
        for (auto const& v : e.report.virus())
            viruses.push_back(v.name());
        for (auto const& item : e.report.item())
            if (item.virus_size() > 0)
                infected.push_back(item.object());
        EXPECT_EQ(rows[i].viruses, viruses);
        EXPECT_EQ(rows[i].infected_items, infected);
        EXPECT_EQ(rows[i].error, e.report.has_error() ? e.report.error() : 0);
    }
    EXPECT_EQ(qm::KP_ADWARE, owner.events[2].report.virus(0).type());
    EXPECT_EQ(3, owner.events[3].report.item_size());
    EXPECT_EQ("ZIP", owner.events[3].report.archive().name());
}

TEST_F(KpConnector, AnswersAreMatchedBySerialWhateverTheirOrder)
{
    kelpra_options_t options;
    options.rules = "delay */slow 300\n";
    kelpra_process_t engine(options);
    recorder_t owner;
    auto c = connect(engine, owner);
    c->scan_file(1, engine.dir() + "/slow", kp::MEDIUM);
    c->scan_file(2, engine.dir() + "/fast", kp::MEDIUM);
    ASSERT_TRUE(run_until([&] { return owner.events.size() == 2; }));
    EXPECT_EQ(2u, owner.events[0].serial);
    EXPECT_EQ(engine.dir() + "/fast", owner.events[0].report.object());
    EXPECT_EQ(1u, owner.events[1].serial);
    EXPECT_EQ(engine.dir() + "/slow", owner.events[1].report.object());
}

TEST_F(KpConnector, ProgressIsPassedOnOnlyWhenAskedFor)
{
    kelpra_options_t options;
    options.rules = "archive */a.zip ZIP one two\n";
    kelpra_process_t engine(options);
    std::string const path = write_file(engine, "a.zip", "PK");
    recorder_t owner;
    auto c = connect(engine, owner);

    c->scan_file(1, path, kp::MEDIUM);  // interval 0: no progress
    ASSERT_TRUE(run_until([&] { return owner.count(event_t::REPORT) == 1; }));
    EXPECT_EQ(0u, owner.count(event_t::INFO));

    c->set_info_interval_ms(100);
    c->scan_file(2, path, kp::MEDIUM);
    ASSERT_TRUE(run_until([&] { return owner.count(event_t::REPORT) == 2; }));
    std::vector<std::string> chains;
    for (auto const& e : owner.events) {
        if (e.kind != event_t::INFO)
            continue;
        EXPECT_EQ(2u, e.serial);
        std::string chain;
        for (auto const& o : e.info.object())
            chain += (chain.empty() ? "" : "|") + o;
        chains.push_back(chain);
    }
    EXPECT_EQ((std::vector<std::string>{path, path + "|one", path + "|two"}), chains);
    EXPECT_EQ(event_t::REPORT, owner.events.back().kind);
}

TEST_F(KpConnector, UnaskedEngineMessagesReachNoOwnerOperation)
{
    kelpra_options_t options;
    options.unasked = true;  // INFO_NOTIFICATION and REMOTE_ENGINE_MESSAGE before every answer
    kelpra_process_t engine(options);
    recorder_t owner;
    auto c = connect(engine, owner);
    c->scan_file(1, "/x", kp::MEDIUM);
    c->scan_file(2, "/y", kp::MEDIUM);
    ASSERT_TRUE(run_until([&] { return owner.count(event_t::REPORT) == 2; }));
    EXPECT_EQ(2u, owner.events.size());
    EXPECT_TRUE(c->is_open());
}

// --- Creating a connector ---------------------------------------------------

TEST_F(KpConnector, SocketPathLength)
{
    // A private directory, then a name that pads the whole path to the size.
    scratch_dir_t scratch{"px-kp"};
    auto path_of_length = [&](std::size_t n) {
        std::string p = scratch.path() + "/";
        return p + std::string(n - p.size(), 'k');
    };

    kelpra_options_t options;
    options.socket_path = path_of_length(107);
    kelpra_process_t engine(options);
    recorder_t owner;
    auto c = connect(engine, owner);
    c->scan_file(1, "/x", kp::MEDIUM);
    ASSERT_TRUE(run_until([&] { return owner.count(event_t::REPORT) == 1; }));

    int const before = open_descriptors();
    try {
        px_kp_connector_t::create(io, path_of_length(108));
        ADD_FAILURE() << "a 108-byte path was accepted";
    } catch (boost::filesystem::filesystem_error const& e) {
        ADD_FAILURE() << "the path was tried: " << e.what();
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(boost::system::error_code(ENAMETOOLONG, boost::system::system_category()), e.code());
    }
    EXPECT_EQ(before, open_descriptors());
}

TEST_F(KpConnector, ConnectFailures)
{
    scratch_dir_t scratch{"px-kp"};
    // A socket file that nobody listens on.
    std::string const refused = scratch.path() + "/dead.sock";
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, refused.c_str());
        ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
        ::close(fd);
    }
    struct row_t
    {
        std::string path;
        int errno_value;
        std::string what;
    };
    std::string const missing = scratch.path() + "/missing.sock";
    {
        // The event loop's own descriptors come with its first socket.
        boost::asio::local::stream_protocol::socket warm(io);
        warm.open();
    }
    row_t const rows[] = {
        {missing, ENOENT, "connect: No such file or directory [system:2]: \"" + missing + "\""},
        {refused, ECONNREFUSED, "connect: Connection refused [system:111]: \"" + refused + "\""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path);
        int const before = open_descriptors();
        try {
            px_kp_connector_t::create(io, row.path);
            ADD_FAILURE() << "connected";
        } catch (boost::filesystem::filesystem_error const& e) {
            EXPECT_EQ(boost::system::error_code(row.errno_value, boost::system::system_category()), e.code());
            EXPECT_EQ(row.what, e.what());
            EXPECT_EQ(row.what, nb_exception_text(e));
        }
        EXPECT_EQ(before, open_descriptors());
    }
}

// --- Requests the engine does not answer -------------------------------------

// Sets the connectors' answer grace for one test.
class scoped_answer_grace_t
{
public:
    explicit scoped_answer_grace_t(std::chrono::milliseconds grace)
        : saved_(px_kp_connector_t::answer_grace)
    {
        px_kp_connector_t::answer_grace = grace;
    }
    ~scoped_answer_grace_t() { px_kp_connector_t::answer_grace = saved_; }

private:
    std::chrono::milliseconds const saved_;
};

TEST_F(KpConnector, UnansweredRequestsAreGivenUpAndResultsOfNoRequestDropped)
{
    EXPECT_EQ(30s, px_kp_connector_t::answer_grace) << "the daemon's grace";
    scoped_answer_grace_t const grace(100ms);
    kelpra_options_t options;
    options.rules = "stray */stray-*\ndelay */late 2000\n";
    kelpra_process_t engine(options);
    recorder_t owner;
    auto c = connect(engine, owner);
    // With a scan time-out the limit is that plus the grace; without one,
    // ten graces.
    c->mutable_file_request().set_scan_timeout_ms(100);
    c->scan_file(1, "/srv/stray-a", kp::MEDIUM);
    c->scan_file(4, "/srv/late", kp::MEDIUM);
    c->mutable_file_request().set_scan_timeout_ms(0);
    c->scan_file(2, "/srv/stray-b", kp::MEDIUM);
    c->scan_file(3, "/srv/fine", kp::MEDIUM);
    ASSERT_TRUE(run_until([&] { return owner.count(event_t::GIVEN_UP) == 3; }));
    // The late answer to a request given up is dropped like a stray one.
    ASSERT_TRUE(run_until([&] { return engine.journal().size() == 4; }));
    run_for(2500ms);

    std::vector<std::pair<event_t::kind_t, std::uint32_t>> seen;
    for (auto const& e : owner.events)
        seen.emplace_back(e.kind, e.serial);
    std::vector<std::pair<event_t::kind_t, std::uint32_t>> const expected = {
        {event_t::REPORT, 3}, {event_t::GIVEN_UP, 1}, {event_t::GIVEN_UP, 4}, {event_t::GIVEN_UP, 2}};
    EXPECT_EQ(expected, seen);
    EXPECT_TRUE(c->is_open());
    std::vector<std::string> const warnings = warnings_of(c.get());
    ASSERT_EQ(4u, warnings.size()) << ::testing::PrintToString(warnings);
    EXPECT_EQ(1, std::count(warnings.begin(), warnings.end(),
                            "Result with serial " + std::to_string(0x80000001u)
                                + " answers no request in flight: dropped (later ones without a line)"));
    EXPECT_EQ(1, std::count(warnings.begin(), warnings.end(), "No result for request 1 within 200 ms: given up"));
    EXPECT_EQ(1, std::count(warnings.begin(), warnings.end(), "No result for request 4 within 200 ms: given up"));
    EXPECT_EQ(1, std::count(warnings.begin(), warnings.end(), "No result for request 2 within 1000 ms: given up"));

    // A serial given up may be asked again, and its answer counts.
    c->scan_file(1, "/srv/fine", kp::MEDIUM);
    ASSERT_TRUE(run_until([&] { return owner.count(event_t::REPORT) == 2; }));
    EXPECT_EQ(1u, owner.events.back().serial);
}

// --- Losing the link --------------------------------------------------------

TEST_F(KpConnector, EngineClosingTheLinkIsReportedOnce)
{
    kelpra_options_t options;
    options.rules = "close */close-me\n";
    kelpra_process_t engine(options);
    recorder_t owner;
    auto c = connect(engine, owner);
    c->scan_file(1, "/srv/close-me", kp::MEDIUM);
    ASSERT_TRUE(run_until([&] { return owner.count(event_t::LINK_ERROR) == 1; }));
    EXPECT_EQ(qm::make_error_code(qm::EC_LINK_DISCONNECTED), owner.events.back().ec);
    EXPECT_FALSE(c->is_open());
    EXPECT_EQ(std::vector<std::string>{"Link disconnected"}, warnings_of(c.get()));

    // Later requests are dropped without a word.
    EXPECT_NO_THROW(c->scan_file(2, "/srv/later", kp::MEDIUM));
    EXPECT_NO_THROW(c->scan_file("/srv/later", kp::MEDIUM));
    run_for(300ms);
    EXPECT_EQ(1u, owner.events.size());
    EXPECT_EQ(1u, engine.journal().size());
    EXPECT_EQ(1u, warnings_of(c.get()).size());
}

TEST_F(KpConnector, MalformedAnswerEndsThatLinkOnly)
{
    kelpra_options_t options;
    options.rules = "malformed */bad-answer\n";
    kelpra_process_t engine(options);
    recorder_t owner;
    auto c = connect(engine, owner);
    c->scan_file(1, "/srv/bad-answer", kp::MEDIUM);
    // Nothing leaves the event loop: run_until would rethrow it.
    ASSERT_NO_THROW(ASSERT_TRUE(run_until([&] { return owner.count(event_t::LINK_ERROR) == 1; })));
    EXPECT_EQ(1u, owner.events.size());
    EXPECT_EQ(qm::make_error_code(qm::EC_BAD_MESSAGE_FORMAT), owner.events.back().ec);
    EXPECT_FALSE(c->is_open());
    EXPECT_EQ(std::vector<std::string>{"Invalid IPC message format [qm.Error:8]"}, warnings_of(c.get()));

    // Another link to the same engine goes on working.
    recorder_t next_owner;
    auto next = connect(engine, next_owner);
    next->scan_file(2, "/srv/fine", kp::MEDIUM);
    ASSERT_TRUE(run_until([&] { return next_owner.count(event_t::REPORT) == 1; }));
    run_for(100ms);
    EXPECT_EQ(1u, owner.events.size());
}

TEST_F(KpConnector, OwnerClosingHearsNothingMore)
{
    kelpra_options_t options;
    options.delay_ms = 150;
    kelpra_process_t engine(options);

    // Closed right after the request.
    recorder_t owner;
    auto c = connect(engine, owner);
    c->scan_file(1, "/srv/a", kp::MEDIUM);
    c->close();

    // Closed, and released, from inside the first answer.
    recorder_t inner_owner;
    auto inner = connect(engine, inner_owner);
    std::weak_ptr<px_kp_connector_t> watch = inner;
    inner_owner.then = [&](event_t const&) {
        inner->close();
        inner.reset();
    };
    inner->scan_file(1, "/srv/b", kp::MEDIUM);
    inner->scan_file(2, "/srv/c", kp::MEDIUM);

    ASSERT_TRUE(run_until([&] { return inner_owner.events.size() == 1; }));
    run_for(500ms);
    EXPECT_TRUE(owner.events.empty());
    EXPECT_EQ(1u, inner_owner.events.size());
    EXPECT_EQ(event_t::REPORT, inner_owner.events[0].kind);
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(warnings_of(c.get()).empty());
}

// --- Boot-record scans ------------------------------------------------------

TEST_F(KpConnector, BootRequestsCarryAFreshDiskListAndTheDiskStepsFrameThem)
{
    kelpra_options_t options;
    options.rules = "cured /dev/fake-cured\n";
    kelpra_process_t engine(options);
    recorder_t owner;
    auto c = connect(engine, owner);

    std::vector<std::string> steps;
    int listings = 0;
    px_kp_connector_t::disk_ops_t ops;
    ops.prepare = [&](std::string const& d, px_kp_connector_t::prepared_t const& done) {
        steps.push_back("prepare " + d);
        google::protobuf::RepeatedPtrField<qm::Disk> disks;
        ++listings;
        qm::Disk* disk = disks.Add();
        disk->set_dev_path("/dev/disk" + std::to_string(listings));
        disk->set_cylinders(1);
        disk->set_heads(255);
        disk->set_sectors(63);
        disk->set_size(2048);
        qm::Partition* p = disk->add_partitions();
        p->set_dev_path("/dev/disk" + std::to_string(listings) + "p1");
        p->set_offset(2048);
        done(disks, nullptr);
    };
    ops.reread = [&](std::string const& d, std::function<void(bool)> const& done) {
        steps.push_back("reread " + d);
        done(true);
    };
    ops.pause = 1ms;
    c->set_disk_ops(ops);
    owner.then = [&](event_t const& e) { steps.push_back("report " + std::to_string(e.serial)); };

    c->set_boot_scan_timeout_ms(5000);
    c->set_boot_heuristic_analysis(false);
    c->set_boot_shell_trace(true);
    c->set_scan_options(px::ScanRequest());  // the file template is not the boot template
    EXPECT_EQ(1u, c->scan_boot("/dev/fake"));
    EXPECT_EQ(2u, c->scan_boot("/dev/fake-cured"));
    ASSERT_TRUE(run_until([&] { return owner.events.size() == 2; }));

    EXPECT_EQ((std::vector<std::string>{"prepare /dev/fake", "prepare /dev/fake-cured", "report 1",
                                        "reread /dev/fake-cured", "report 2"}),
              steps);
    EXPECT_TRUE(owner.events[0].report.boot());
    EXPECT_TRUE(owner.events[1].report.cured());

    auto journal = engine.wait_journal(2);
    ASSERT_EQ(2u, journal.size());
    for (int i = 0; i < 2; ++i) {
        kp::ClientMessage const& m = journal[i].request;
        EXPECT_EQ(kp::ClientMessage::SCAN_BOOT_REQUEST, m.tag());
        EXPECT_EQ(static_cast<std::uint32_t>(i + 1), m.serial());
        EXPECT_FALSE(m.has_priority());
        EXPECT_FALSE(m.has_scan_file_request());
        kp::ScanBootRequest const& b = m.scan_boot_request();
        EXPECT_EQ(5000u, b.scan_timeout_ms());
        EXPECT_FALSE(b.heuristic_analysis());
        EXPECT_TRUE(b.shell_trace());
        EXPECT_FALSE(b.has_cure());
        ASSERT_EQ(1, b.disks_size()) << "the list of the request before is dropped";
        EXPECT_EQ("/dev/disk" + std::to_string(i + 1), b.disks(0).dev_path());
        EXPECT_EQ(2048u, b.disks(0).partitions(0).offset());
    }
    EXPECT_EQ("/dev/fake-cured", journal[1].request.scan_boot_request().path());
}

// The waits after a boot result are timers: the event loop serves other
// work meanwhile. A cured boot record adds the re-read and, when that
// succeeded, a second wait.
TEST_F(KpConnector, BootResultsWaitOnTimersWhileTheLoopGoesOn)
{
    struct case_t
    {
        char const* device;
        int pauses;       // waits before the report, at the least
        bool rereads;     // the re-read step runs
    };
    case_t const cases[] = {
        {"/dev/plain", 1, false},
        {"/dev/cured-ok", 2, true},
        {"/dev/cured-fails", 1, true},
    };
    kelpra_options_t options;
    options.rules = "cured /dev/cured-*\n";
    kelpra_process_t engine(options);
    auto const pause = 150ms;
    for (case_t const& c : cases) {
        SCOPED_TRACE(c.device);
        recorder_t owner;
        auto link = connect(engine, owner);
        std::vector<std::string> reread;
        std::chrono::steady_clock::time_point reread_answered;
        px_kp_connector_t::disk_ops_t ops = no_disk_steps();
        ops.reread = [&](std::string const& d, std::function<void(bool)> const& done) {
            reread.push_back(d);
            // Answers later, as the worker does.
            boost::asio::post(io, [&, done, ok = d == "/dev/cured-ok"] {
                reread_answered = std::chrono::steady_clock::now();
                done(ok);
            });
        };
        ops.pause = pause;
        link->set_disk_ops(ops);

        std::vector<std::string> order;
        boost::asio::steady_timer other(io, 20ms);
        other.async_wait([&](boost::system::error_code const&) { order.push_back("other work"); });
        auto const sent = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point reported;
        owner.then = [&](event_t const&) {
            reported = std::chrono::steady_clock::now();
            order.push_back("report");
        };
        link->scan_boot(c.device);
        ASSERT_TRUE(run_until([&] { return owner.events.size() == 1; }));
        EXPECT_EQ((std::vector<std::string>{"other work", "report"}), order);
        EXPECT_GE(reported - sent, c.pauses * pause);
        EXPECT_EQ(c.rereads ? std::vector<std::string>{c.device} : std::vector<std::string>{}, reread);
        if (c.rereads && c.pauses == 1) {
            EXPECT_LT(reported - reread_answered, pause) << "no second wait after a failed re-read";
        }
        link->close();
    }
}

// What the link brings after a boot result, its failure included, waits for
// that result's disk steps: the owner hears everything in arrival order.
TEST_F(KpConnector, ArrivalsWaitBehindABootResult)
{
    local_listener_t listener{"kp-connector-test", "engine.sock"};
    recorder_t owner;
    auto c = px_kp_connector_t::create(io, listener.path());
    c->set_delegate(&owner);
    monitor_peer_t engine(listener.accept());
    engine.skip_stats = false;
    px_kp_connector_t::disk_ops_t ops = no_disk_steps();
    ops.pause = 200ms;
    c->set_disk_ops(ops);

    EXPECT_EQ(1u, c->scan_boot("/dev/asked"));
    std::string request;
    ASSERT_TRUE(run_until([&] { return !engine.quiet(1); }));
    ASSERT_TRUE(engine.receive_raw(request));
    c->scan_file(7, "/srv/f", kp::MEDIUM);
    ASSERT_TRUE(run_until([&] { return !engine.quiet(1); }));
    ASSERT_TRUE(engine.receive_raw(request));
    auto const send = [&](kp::ServerMessage const& m) {
        std::string const body = m.SerializeAsString();
        engine.send_raw(px_frame_header(static_cast<std::uint32_t>(body.size())) + body);
    };
    kp::ServerMessage boot;
    boot.set_tag(kp::ServerMessage::SCAN_BOOT_RESULT);
    boot.set_serial(1);
    boot.mutable_scan_report()->set_object("/dev/asked");
    boot.mutable_scan_report()->set_boot(true);
    send(boot);
    kp::ServerMessage file;
    file.set_tag(kp::ServerMessage::SCAN_FILE_RESULT);
    file.set_serial(7);
    file.mutable_scan_report()->set_object("/srv/f");
    send(file);
    kp::ServerMessage info;
    info.set_tag(kp::ServerMessage::SCAN_FILE_INFO);
    info.set_serial(7);
    info.mutable_scan_info()->add_object("/srv/f");
    send(info);
    engine.close();

    std::vector<std::string> warned_before_report;
    owner.then = [&](event_t const& e) {
        if (e.kind == event_t::REPORT && e.serial == 1)
            warned_before_report = warnings_of(c.get());
    };
    ASSERT_TRUE(run_until([&] { return owner.count(event_t::LINK_ERROR) == 1; }));
    ASSERT_EQ(4u, owner.events.size());
    EXPECT_EQ(event_t::REPORT, owner.events[0].kind);
    EXPECT_EQ(1u, owner.events[0].serial);
    EXPECT_EQ(event_t::REPORT, owner.events[1].kind);
    EXPECT_EQ(7u, owner.events[1].serial);
    EXPECT_EQ(event_t::INFO, owner.events[2].kind);
    EXPECT_EQ(event_t::LINK_ERROR, owner.events[3].kind);
    EXPECT_EQ(qm::make_error_code(qm::EC_LINK_DISCONNECTED), owner.events[3].ec);
    EXPECT_TRUE(warned_before_report.empty()) << "the failure is logged when it is delivered";
    EXPECT_EQ(std::vector<std::string>{"Link disconnected"}, warnings_of(c.get()));
    EXPECT_FALSE(c->is_open());
}

// Closed by its owner, the link sends nothing more and reports nothing more,
// whichever step is under way.
TEST_F(KpConnector, ClosingDropsTheBootStepsUnderWay)
{
    kelpra_process_t engine;
    recorder_t owner;

    // While the disks are being listed: the request never goes out.
    auto listing = connect(engine, owner);
    px_kp_connector_t::prepared_t pending;
    px_kp_connector_t::disk_ops_t ops = no_disk_steps();
    ops.prepare = [&](std::string const&, px_kp_connector_t::prepared_t const& done) { pending = done; };
    listing->set_disk_ops(ops);
    listing->scan_boot("/dev/listing");
    listing->close();
    google::protobuf::RepeatedPtrField<qm::Disk> none;
    pending(none, nullptr);

    // While its result waits: the result never reaches the owner.
    auto waiting = connect(engine, owner);
    ops = no_disk_steps();
    ops.pause = 100ms;
    waiting->set_disk_ops(ops);
    waiting->scan_boot("/dev/waiting");
    ASSERT_TRUE(run_until([&] { return has_line("Debug: px_disk_post_scan: \"/dev/waiting\""); }));
    waiting->close();
    run_for(300ms);

    EXPECT_TRUE(owner.events.empty());
    auto const journal = engine.wait_journal(1, 300ms);
    ASSERT_EQ(1u, journal.size());
    EXPECT_EQ("/dev/waiting", journal[0].request.scan_boot_request().path());
}

TEST_F(KpConnector, BootRequestsThatCannotBeMadeGoToTheOwner)
{
    kelpra_process_t engine;
    recorder_t owner;
    auto c = connect(engine, owner);
    EXPECT_THROW(c->scan_boot("/dev/no-steps"), std::logic_error);

    px_kp_connector_t::disk_ops_t ops = no_disk_steps();
    ops.prepare = [](std::string const&, px_kp_connector_t::prepared_t const& done) {
        google::protobuf::RepeatedPtrField<qm::Disk> none;
        done(none, std::make_exception_ptr(std::runtime_error("no list")));
    };
    c->set_disk_ops(ops);
    EXPECT_EQ(1u, c->scan_boot("/dev/unlisted")) << "the refused call took no serial";
    EXPECT_TRUE(owner.events.empty()) << "never heard of from inside scan_boot";
    c->scan_file(3, "/srv/after", kp::MEDIUM);
    ASSERT_TRUE(run_until([&] { return owner.events.size() == 2; }));
    EXPECT_EQ(event_t::NOT_SENT, owner.events[0].kind);
    EXPECT_EQ(1u, owner.events[0].serial);
    EXPECT_EQ("no list", owner.events[0].text);
    EXPECT_EQ(3u, owner.events[1].serial);
    auto const journal = engine.wait_journal(1);
    ASSERT_EQ(1u, journal.size()) << "only the file request went out";
    EXPECT_EQ(kp::ClientMessage::SCAN_FILE_REQUEST, journal[0].request.tag());
}

// An engine that names another object in its boot result, or answers a
// serial it was never asked: the disk re-read after the scan is always the
// one the request named.
TEST_F(KpConnector, BootPostScanFollowsTheRequestNotTheAnswer)
{
    local_listener_t listener{"kp-connector-test", "engine.sock"};
    recorder_t owner;
    auto c = px_kp_connector_t::create(io, listener.path());
    c->set_delegate(&owner);
    monitor_peer_t engine(listener.accept());
    engine.skip_stats = false;

    std::vector<std::string> rereads;
    px_kp_connector_t::disk_ops_t ops = no_disk_steps();
    ops.reread = [&](std::string const& d, std::function<void(bool)> const& done) {
        rereads.push_back(d);
        done(true);
    };
    c->set_disk_ops(ops);

    EXPECT_EQ(1u, c->scan_boot("/dev/asked"));
    auto const answer = [&](std::uint32_t serial, std::string const& object) {
        kp::ServerMessage m;
        m.set_tag(kp::ServerMessage::SCAN_BOOT_RESULT);
        m.set_serial(serial);
        m.mutable_scan_report()->set_object(object);
        m.mutable_scan_report()->set_boot(true);
        m.mutable_scan_report()->set_cured(true);
        std::string const body = m.SerializeAsString();
        engine.send_raw(px_frame_header(static_cast<std::uint32_t>(body.size())) + body);
    };
    answer(1, "/dev/other");
    answer(1, "/dev/again");  // answered a second time
    answer(9, "/dev/never-asked");
    ASSERT_TRUE(run_until([&] { return owner.events.size() == 3; }));
    EXPECT_EQ(std::vector<std::string>{"/dev/asked"}, rereads);
    c->close();
}

// With the real disk steps on the disk worker, on a path that is no disk: the
// flush is refused with a warning and never reaches a device, the request
// goes out with the machine's device-only disk list, and the result waits for
// the pause.
TEST_F(KpConnector, BootRequestWithTheRealDiskSteps)
{
    kelpra_process_t engine;
    std::string const device = write_file(engine, "not-a-disk", "x");
    recorder_t owner;
    auto c = connect(engine, owner);
    px_disk_worker_t worker(io);
    c->set_disk_ops(worker.connector_ops());
    auto const sent = std::chrono::steady_clock::now();
    EXPECT_EQ(1u, c->scan_boot(device));
    std::chrono::steady_clock::time_point answered;
    owner.then = [&](event_t const&) { answered = std::chrono::steady_clock::now(); };
    ASSERT_TRUE(run_until([&] { return owner.events.size() == 1; }));
    EXPECT_GE(answered - sent, 500ms);
    EXPECT_EQ(device, owner.events[0].report.object());
    EXPECT_TRUE(has_line("Warning: Preparing to scan disk: Not a disk or MBR partition: \"" + device + "\""));

    auto journal = engine.wait_journal(1);
    ASSERT_EQ(1u, journal.size());
    kp::ScanBootRequest const& b = journal[0].request.scan_boot_request();
    EXPECT_EQ(device, b.path());
    // Other tests may attach and detach loop devices meanwhile: compare the
    // machine's other disks only.
    auto const stable = [](auto const& list) {
        std::vector<std::string> out;
        for (auto const& disk : list)
            if (disk.dev_path().rfind("/dev/loop", 0) != 0)
                out.push_back(disk.SerializeAsString());
        return out;
    };
    EXPECT_EQ(stable(px_enumerate_disks(true)), stable(b.disks()));
    for (auto const& disk : b.disks()) {
        EXPECT_FALSE(disk.has_mount_point());
        EXPECT_FALSE(disk.has_label());
    }
    c->close();
}

} // namespace
