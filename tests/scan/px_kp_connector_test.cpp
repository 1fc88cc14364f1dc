// The engine connector against the stand-in engine over real local sockets:
// what each request carries on the wire (read back from the engine's
// journal), how answers and progress reach the owner, and making a
// connector.
#include "scan/px_kp_connector_fixture.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <map>

#include <boost/filesystem/exception.hpp>
#include <google/protobuf/util/message_differencer.h>

#include "common/scratch_dir.h"

namespace kp_connector_test {
using ::testing::HasSubstr;

namespace {

// --- What file requests carry -----------------------------------------------

TEST_F(KpConnector, FileRequestsCarryTheOwnersOptions)
{
    // Each row gets a fresh connector, so nothing one row sets can show in the next. The expected
    // text lists just the fields that must be present; a field it leaves out must be unset in the
    // request too.
    struct row_t
    {
        char const* name;
        std::function<void(px_kp_connector_t&)> set;
        char const* expected;  // the kp.ScanFileRequest the engine receives
    };
    // Three fields are set and the rest stay at their defaults, so the row shows both at once:
    // archive level 3, time-out 1500 and heuristics off come from here, while the packer, mail and
    // container levels stay at 8.
    px::FlowOptions flow_set;
    flow_set.set_archive_max_level(3);
    flow_set.set_scan_timeout_ms(1500);
    flow_set.set_heuristic_analysis(false);
    // A scan request yields a time-out of 0 in the file request, where flow and proxy options
    // yield 30000 by default. It also fills max_size_to_extract, which those two leave unset.
    px::ScanRequest scan_set;
    scan_set.set_max_size_to_extract(4096);
    scan_set.set_max_compression_ratio(100);
    scan_set.set_shell_trace(true);  // boot requests only: never in a file request

    // The cure field appears only in rows that call set_cure: without that call it is absent,
    // which differs from false. The last row shows that an untouched connector sends the path and
    // no other option.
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
             // This is a reference to the connector's own template, so the writes take effect on
             // the next scan_file. No options object is applied in this row, hence heuristics and
             // the packer, mail and container levels stay absent from what is expected.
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

    // One engine serves all rows and its journal grows across them, so the count of requests sent
    // so far tells how many entries to wait for.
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

        // After the third row, for example, the journal must hold three entries, and the last of
        // them is this row's.
        auto journal = engine.wait_journal(sent);
        ASSERT_EQ(sent, journal.size());
        kp::ClientMessage const& m = journal.back().request;
        EXPECT_EQ(kp::ClientMessage::SCAN_FILE_REQUEST, m.tag());
        EXPECT_EQ(41u, m.serial());
        // Presence is checked apart from the value: MEDIUM is the schema's default, so the next
        // check would pass even if no priority had been sent.
        ASSERT_TRUE(m.has_priority());
        EXPECT_EQ(kp::MEDIUM, m.priority());
        EXPECT_FALSE(m.has_scan_boot_request());
        std::string diff;
        google::protobuf::util::MessageDifferencer differ;
        // The string must be attached before Compare, which fills it; on a mismatch it is printed
        // with the failure.
        differ.ReportDifferencesToString(&diff);
        // The default comparison treats a field set to its default value as different from an
        // unset one. That is what makes an explicit zero time-out or a false cure in the rows
        // count.
        EXPECT_TRUE(differ.Compare(request_from_text(row.expected), m.scan_file_request())) << diff;
    }
}

// Options, cure and priority stay on the connector from one request to the next, and each request
// carries the template as it stood when scan_file was called. All calls are made before the event
// loop runs, so a template read only at sending time would show up here as wrong values in the
// earlier requests.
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
    // Request 7 therefore mixes both sources: the size limit of 1000 from the scan request
    // remains, while the archive level goes from 8 to 0 and the time-out from 0 to 30000.
    c->set_scan_options(px::FlowOptions());  // leaves max_size_to_extract alone
    // Set after request 6 was made, so 6 must not carry it, while 7 and 8 must.
    c->set_cure(true);
    c->scan_file(7, "/c");
    c->scan_file(8, "/d", kp::LOW);

    // A second connector to the same engine shows that the kept values belong to one connector and
    // are not shared.
    recorder_t other_owner;
    auto fresh = connect(engine, other_owner);
    fresh->scan_file(9, "/e");  // never sent with a priority: carries none

    ASSERT_TRUE(run_until([&] { return owner.events.size() == 4 && other_owner.events.size() == 1; }));
    auto journal = engine.wait_journal(5);
    ASSERT_EQ(5u, journal.size());
    // Two links write to the same journal and their order relative to each other is not fixed, so
    // the entries are looked up by serial.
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

// The connector numbers requests from 1 when the caller gives no serial. Serials chosen by the
// caller, 100 and 200 here, do not move that counter, and file and boot requests share it. The
// returned values run 1, 2, 3, then 4 is lost to the refused request, then 5.
TEST_F(KpConnector, SerialsFollowTheNumberingRules)
{
    kelpra_process_t engine;
    recorder_t owner;
    auto c = connect(engine, owner);
    // Needed before scan_boot, because the boot request waits for its disk steps to answer.
    c->set_disk_ops(no_disk_steps());

    EXPECT_EQ(1u, c->scan_file("/a", kp::MEDIUM));
    c->scan_file(100, "/b");
    c->scan_file(200, "/c", kp::LOW);
    EXPECT_EQ(2u, c->scan_file("/d", kp::MEDIUM));
    EXPECT_EQ(3u, c->scan_boot("/dev/none"));

    // A request too large to send takes its serial all the same.
    try {
        // The path alone is 64 MiB, and the message around it is larger still. The refusal is
        // thrown out of scan_file itself and does not reach the owner as a link error, so the link
        // stays usable for the next request.
        c->scan_file(std::string(67108864, 'x'), kp::MEDIUM);
        ADD_FAILURE() << "an oversized request was accepted";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(qm::make_error_code(qm::EC_BAD_MESSAGE_SIZE), e.code());
        EXPECT_THAT(e.what(), HasSubstr("async_send_message"));
    }
    EXPECT_EQ(5u, c->scan_file("/e", kp::MEDIUM));

    // Seven requests were attempted and six answers come: serial 4 never left.
    ASSERT_TRUE(run_until([&] { return owner.events.size() == 6; }));
    std::vector<std::uint32_t> answered, journalled;
    for (auto const& e : owner.events)
        answered.push_back(e.serial);
    for (auto const& e : engine.wait_journal(6))
        journalled.push_back(e.request.serial());
    // The boot request leaves once its disk steps have answered, after the
    // file request made after it.
    std::vector<std::uint32_t> const expected = {1, 100, 200, 2, 5, 3};
    // The engine has no delay rule here, so it answers in the order it receives, and one list
    // serves for both checks.
    EXPECT_EQ(expected, journalled);
    EXPECT_EQ(expected, answered);
    EXPECT_FALSE(owner.count(event_t::LINK_ERROR));
}

// --- Answers ----------------------------------------------------------------

TEST_F(KpConnector, EngineVerdictsReachTheOwner)
{
    // The archive rule names three members, two of them with a threat, so the report must hold
    // three items of which two are infected.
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
        // The size the report must give. For the test string that is its length plus 10, for "head
        // " and " tail". The file with the string past the prefix reports its whole size although
        // the string is not found. Objects that are missing or not opened report 0.
        std::size_t size;
        std::vector<std::string> viruses;  // of the top report
        std::vector<std::string> infected_items;
        int error;  // 0: none
    };
    // The order matters: row i is sent with serial i + 1 and compared with event i, and the checks
    // after the loop pick the adware and archive reports by index 2 and 3. A row added above those
    // shifts them.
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
    // All requests go out on one link before any answer is read, so the answers follow each other
    // through the same reused message.
    for (std::size_t i = 0; i < rows.size(); ++i)
        c->scan_file(static_cast<std::uint32_t>(i + 1), rows[i].path, kp::MEDIUM);
    ASSERT_TRUE(run_until([&] { return owner.events.size() == rows.size(); }));

    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        event_t const& e = owner.events[i];
        // Fatal, since the fields read below belong to a report.
        ASSERT_EQ(event_t::REPORT, e.kind);
        EXPECT_EQ(i + 1, e.serial);
        EXPECT_EQ(rows[i].path, e.report.object());
        EXPECT_EQ(rows[i].size, e.report.size());
        EXPECT_EQ("core-7", e.report.core_fingerprint());
        std::vector<std::string> viruses, infected;
        for (auto const& v : e.report.virus())
            viruses.push_back(v.name());
        // Members without a threat are skipped, so readme.txt does not appear in the list, though
        // it counts among the three items checked below.
        for (auto const& item : e.report.item())
            if (item.virus_size() > 0)
                infected.push_back(item.object());
        EXPECT_EQ(rows[i].viruses, viruses);
        EXPECT_EQ(rows[i].infected_items, infected);
        // An absent error is turned into 0, the value the rows use for none.
        EXPECT_EQ(rows[i].error, e.report.has_error() ? e.report.error() : 0);
    }
    EXPECT_EQ(qm::KP_ADWARE, owner.events[2].report.virus(0).type());
    EXPECT_EQ(3, owner.events[3].report.item_size());
    EXPECT_EQ("ZIP", owner.events[3].report.archive().name());
}

// The engine holds back the first answer for 300 ms, so the second request is answered first. Both
// the serial and the object are checked, so an answer handed over under the other request's serial
// would fail.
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

    // The interval is part of the template, so it applies from request 2 on; request 1 was sent
    // without it.
    c->set_info_interval_ms(100);
    c->scan_file(2, path, kp::MEDIUM);
    ASSERT_TRUE(run_until([&] { return owner.count(event_t::REPORT) == 2; }));
    // Each progress message names the chain of objects from the outermost inwards, joined here
    // with a bar: the archive itself first, then the archive with each member in turn.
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
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::vector<std::string>{path, path + "|one", path + "|two"}), chains);
    // The report ends a request: no progress may follow it.
    EXPECT_EQ(event_t::REPORT, owner.events.back().kind);
}

// The engine sends two messages nobody asked for before each answer. The owner must still hear two
// events in all, the two reports, and the link must stay open.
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
    // Here n counts the directory and the slash as well. It must not be smaller than those,
    // because the subtraction is unsigned and would wrap to a huge length.
    auto path_of_length = [&](std::size_t n) {
        std::string p = scratch.path() + "/";
        return p + std::string(n - p.size(), 'k');
    };

    kelpra_options_t options;
    // On Linux a socket address holds 108 bytes of path, so 107 characters and the terminating
    // zero just fit, and 108 characters do not.
    options.socket_path = path_of_length(107);
    kelpra_process_t engine(options);
    recorder_t owner;
    auto c = connect(engine, owner);
    c->scan_file(1, "/x", kp::MEDIUM);
    ASSERT_TRUE(run_until([&] { return owner.count(event_t::REPORT) == 1; }));

    // Counted after the first link is up, so descriptors the event loop opened for itself are
    // already included and only a leak from the failed create would change the number.
    int const before = open_descriptors();
    try {
        px_kp_connector_t::create(io, path_of_length(108));
        ADD_FAILURE() << "a 108-byte path was accepted";
    } catch (boost::filesystem::filesystem_error const& e) {
        // This handler must come first, since filesystem_error derives from system_error and would
        // otherwise be taken by the next one. A connect that was attempted and failed throws this
        // type with the path in it; a path that is too long must be refused before that.
        ADD_FAILURE() << "the path was tried: " << e.what();
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(boost::system::error_code(ENAMETOOLONG, boost::system::system_category()), e.code());
    }
    EXPECT_EQ(before, open_descriptors());
}

// A failed connect throws from create, with the path in the exception, and leaves no descriptor
// open. Two causes are told apart: no socket file at all, and a socket file without a listener.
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
        // Binding creates the socket file, and closing the descriptor does not remove it. As
        // listen was never called, a connect to it is refused rather than not found.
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
        // Otherwise the first row would see those descriptors appear between its two counts and
        // take them for a leak.
        warm.open();
    }
    // The texts hold Linux's own error numbers, 2 and 111, and the system's wording for them.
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
            // The text helper must add nothing to and drop nothing from what the exception says
            // itself.
            EXPECT_EQ(row.what, nb_exception_text(e));
        }
        EXPECT_EQ(before, open_descriptors());
    }
}

} // namespace

} // namespace kp_connector_test
