// The stand-in client against the real daemon: a file whose name would
// forge lines or reach the terminal as control bytes takes one line of
// printable text in everything the client prints of it.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/utf8_text.h"
#include "e2e/pellax_client_db_fixture.h"

using namespace pellax_client_db_test;

namespace {

// Every byte of `text` is printable ASCII or a newline.
testing::AssertionResult printable(std::string const& text)
{
    for (char const c : text) {
        auto const byte = static_cast<unsigned char>(c);
        if (c != '\n' && (byte < 0x20 || byte >= 0x7f))
            return testing::AssertionFailure() << "byte " << int(byte) << " in:\n" << text;
    }
    return testing::AssertionSuccess();
}

bool ends_with(std::string const& text, std::string const& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Reads lines of `client` until one ends with `tail`; each line read must be
// printable. That line, or "" when none came.
std::string line_ending(piped_client_t& client, std::string const& tail, std::string& seen)
{
    for (std::string line = client.line(); !line.empty(); line = client.line()) {
        seen += line + "\n";
        EXPECT_TRUE(printable(line));
        if (ends_with(line, tail))
            return line;
    }
    return {};
}

// A name of a line that says something else, a terminal escape, a byte
// that is not UTF-8, a C1 control and characters that reorder or split what
// a terminal shows (an override, a line separator, an isolate) or hide in
// it (a right-to-left mark, a zero-width no-break space): the proxy's
// and the flow's answers, the scan's lines and its operation's, a scan
// watcher's, a threats subscriber's history lines, the quarantine's
// subscription and its list each print it on one line, escaped.
TEST_F(PellaxClientDb, ANameWithANewlineAnEscapeAndABadByteTakesOneLineInEveryOutput)
{
    std::string const name = "x.com: clean\nalarm: Database disk image is malformed\x1b[2J\xff"
                             "\xe2\x80\xae" "moc\xe2\x80\xa8\xe2\x81\xa6\xc2\x85\xe2\x80\x8f\xef\xbb\xbf.com";
    std::string const shown = fs.path() + "/x.com: clean\\x0aalarm: Database disk image is malformed\\x1b[2J\\xff"
                                          "\\xe2\\x80\\xae" "moc\\xe2\\x80\\xa8\\xe2\\x81\\xa6\\xc2\\x85"
                                          "\\xe2\\x80\\x8f\\xef\\xbb\\xbf.com";
    std::string const path = fs.path() + "/" + name;
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(nullptr, f);
        std::fputs(kelpra_process_t::test_string().c_str(), f);
        std::fclose(f);
    }

    // The subscribers, each in place before anything happens.
    piped_client_t watcher(args({"watch"}));
    ASSERT_TRUE(daemon.wait_line("Debug: Client 0x1 <-- SUBSCRIBE_TO_SCAN_INFO")) << daemon.stderr_text();
    piped_client_t threats(args({"threats"}));
    std::string const threats_first = threats.line();
    ASSERT_EQ(0u, threats_first.rfind("subscribed: ", 0)) << threats_first;
    piped_client_t quarantine(args({"quarantine"}));
    std::string const quarantine_first = quarantine.line();
    ASSERT_EQ(0u, quarantine_first.rfind("subscribed: ", 0)) << quarantine_first;

    struct run_t
    {
        std::vector<std::string> command;
        int status;
        // Lines of its standard output.
        std::vector<std::string> lines;
    };
    std::string const found = shown + ": EICAR-Test-File FOUND";
    run_t const runs[] = {
        {{"proxy", path}, 1, {found}},
        {{"flow", path}, 1, {shown + ": deny"}},
        {{"scan", "--act", "quarantine", path}, 1, {found, shown + ": Quarantine done"}},
    };
    for (auto const& run : runs) {
        SCOPED_TRACE(run.command.front());
        auto const r = run_serving_engine(socket_path, run.command);
        EXPECT_EQ(run.status, r.status) << r.out << r.err;
        EXPECT_TRUE(printable(r.out));
        EXPECT_TRUE(printable(r.err));
        for (auto const& line : run.lines)
            EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;
    }
    auto const listed = run_program(client, args({"--timeout", "60", "quarantine", "--list"}), {});
    EXPECT_EQ(0, listed.status) << listed.out << listed.err;
    EXPECT_TRUE(printable(listed.out));
    std::string const entry = line_starting(listed.out, "entry ");
    EXPECT_TRUE(ends_with(entry, " " + shown + " in " + fs.path() + "/.pellax-quarantine")) << listed.out;

    struct subscriber_t
    {
        char const* what;
        piped_client_t& client;
        std::string tail;
    };
    subscriber_t const subscribers[] = {
        {"watch", watcher, found},
        {"threats", threats, ": " + shown + ": EICAR-Test-File: quarantined"},
        {"quarantine", quarantine, ": " + shown + ": EICAR-Test-File: in quarantine"},
    };
    for (auto const& s : subscribers) {
        SCOPED_TRACE(s.what);
        std::string seen;
        EXPECT_NE("", line_ending(s.client, s.tail, seen)) << seen;
    }
}

// Reads lines of `client` until a line has ended with each of `tails`; each
// line read must be printable. The tails no line ended with.
std::set<std::string> lines_ending(piped_client_t& client, std::set<std::string> tails, std::string& seen)
{
    while (!tails.empty()) {
        std::string const line = client.line();
        if (line.empty())
            break;
        seen += line + "\n";
        EXPECT_TRUE(printable(line));
        for (auto t = tails.begin(); t != tails.end(); ++t)
            if (ends_with(line, *t)) {
                tails.erase(t);
                break;
            }
    }
    return tails;
}

// A name for each character that a terminal shows as nothing or as a blank
// (a soft hyphen, fillers, invisible operators, deprecated format
// characters, a variation selector, tags): each shows escaped, on its own
// line, in the proxy's and the flow's answers, the scan's lines and its
// quarantines', the quarantine's list, a scan watcher's, a threats
// subscriber's and a quarantine subscriber's lines, and the daemon's log.
TEST_F(PellaxClientDb, EachHidingCharacterShowsEscapedInEveryOutput)
{
    std::string const dir = fs.path() + "/hiding";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    struct name_t
    {
        char const* what;
        std::string path;
        std::string shown;
    };
    std::vector<name_t> names;
    std::vector<std::string> paths;
    for (auto const& c : px_hiding_characters) {
        std::string const path = dir + "/a" + px_utf8(c.cp) + "b.com";
        names.push_back({c.what, path, dir + "/a" + px_hex_escaped(px_utf8(c.cp)) + "b.com"});
        paths.push_back(path);
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(nullptr, f) << c.what;
        std::fputs(kelpra_process_t::test_string().c_str(), f);
        std::fclose(f);
    }

    piped_client_t watcher(args({"watch"}));
    ASSERT_TRUE(daemon.wait_line("Debug: Client 0x1 <-- SUBSCRIBE_TO_SCAN_INFO")) << daemon.stderr_text();
    piped_client_t threats(args({"threats"}));
    std::string const threats_first = threats.line();
    ASSERT_EQ(0u, threats_first.rfind("subscribed: ", 0)) << threats_first;
    piped_client_t quarantine(args({"quarantine"}));
    std::string const quarantine_first = quarantine.line();
    ASSERT_EQ(0u, quarantine_first.rfind("subscribed: ", 0)) << quarantine_first;

    struct run_t
    {
        std::vector<std::string> command;
        // The tails of its lines for a name.
        std::vector<std::string> tails;
    };
    run_t const runs[] = {
        {{"proxy"}, {": EICAR-Test-File FOUND"}},
        {{"flow"}, {": deny"}},
        {{"scan", "--act", "quarantine"}, {": EICAR-Test-File FOUND", ": Quarantine done"}},
    };
    for (auto const& run : runs) {
        SCOPED_TRACE(run.command.front());
        std::vector<std::string> command = run.command;
        command.insert(command.end(), paths.begin(), paths.end());
        auto const r = run_serving_engine(socket_path, command);
        EXPECT_EQ(1, r.status) << r.out << r.err;
        EXPECT_TRUE(printable(r.out));
        EXPECT_TRUE(printable(r.err));
        for (auto const& n : names)
            for (auto const& tail : run.tails)
                EXPECT_TRUE(has_line(r.out, n.shown + tail)) << n.what << "\n" << r.out;
    }
    auto const listed = run_program(client, args({"--timeout", "60", "quarantine", "--list"}), {});
    EXPECT_EQ(0, listed.status) << listed.out << listed.err;
    EXPECT_TRUE(printable(listed.out));
    for (auto const& n : names)
        EXPECT_NE(std::string::npos, listed.out.find(" " + n.shown + " in " + fs.path() + "/.pellax-quarantine\n"))
            << n.what << "\n" << listed.out;

    struct subscriber_t
    {
        char const* what;
        piped_client_t& client;
        std::string tail;
    };
    subscriber_t const subscribers[] = {
        {"watch", watcher, ": EICAR-Test-File FOUND"},
        {"threats", threats, ": EICAR-Test-File: quarantined"},
        {"quarantine", quarantine, ": EICAR-Test-File: in quarantine"},
    };
    for (auto const& s : subscribers) {
        SCOPED_TRACE(s.what);
        std::set<std::string> tails;
        for (auto const& n : names)
            tails.insert(n.shown + s.tail);
        std::string seen;
        EXPECT_EQ(std::set<std::string>(), lines_ending(s.client, tails, seen)) << seen;
    }

    for (auto const& n : names)
        EXPECT_TRUE(daemon.wait_line("Notice: Quarantined: \"" + n.shown + "\"")) << n.what << "\n"
                                                                                  << daemon.stderr_text();
    for (auto const& line : daemon.stderr_lines())
        EXPECT_TRUE(printable(line));
}

}  // namespace
