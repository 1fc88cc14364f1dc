// The daemon's log names every file of a scan and its quarantine on one line
// of printable text, and no two names alike: a name that holds a newline and
// one that holds the text of its escape, bytes that are not UTF-8, C1
// controls and characters that reorder what a terminal shows.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/pellax_client_db_fixture.h"

using namespace pellax_client_db_test;

namespace {

TEST_F(PellaxClientDb, EveryNameLogsOnOneLineAndNoTwoAlike)
{
    std::string const dir = fs.path() + "/names";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    struct name_t
    {
        char const* what;
        std::string name;
        std::string logged;
    };
    name_t const names[] = {
        {"a newline", "new\nline.com", "new\\x0aline.com"},
        {"the text of a newline's escape", "new\\x0aline.com", "new\\\\x0aline.com"},
        {"a backslash and n", "lit\\nline.com", "lit\\\\nline.com"},
        {"a byte that is not UTF-8", "\xff.com", "\\xff.com"},
        {"the text of that byte's escape", "\\xff.com", "\\\\xff.com"},
        {"U+0085 (NEL)", "nel\xc2\x85.com", "nel\\xc2\\x85.com"},
        {"U+009B (CSI)", "csi\xc2\x9b" "31m.com", "csi\\xc2\\x9b" "31m.com"},
        {"U+202E (RLO)", "rlo\xe2\x80\xae" "moc.exe", "rlo\\xe2\\x80\\xae" "moc.exe"},
        {"U+2028 (line separator)", "ls\xe2\x80\xa8" "two.com", "ls\\xe2\\x80\\xa8" "two.com"},
        {"U+200F (RLM) and U+061C (ALM)", "rlm\xe2\x80\x8f\xd8\x9c" "moc.exe", "rlm\\xe2\\x80\\x8f\\xd8\\x9c" "moc.exe"},
        {"U+200B (zero-width space), U+2060 and U+FEFF", "zw\xe2\x80\x8b\xe2\x81\xa0\xef\xbb\xbf" ".com",
         "zw\\xe2\\x80\\x8b\\xe2\\x81\\xa0\\xef\\xbb\\xbf" ".com"},
    };
    std::vector<std::string> command = {"scan", "--act", "quarantine"};
    std::string included;
    for (auto const& n : names) {
        std::string const path = dir + "/" + n.name;
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(nullptr, f) << n.what;
        std::fputs(kelpra_process_t::test_string().c_str(), f);
        std::fclose(f);
        command.push_back(path);
        included += (included.empty() ? "\"" : ", \"") + dir + "/" + n.logged + "\"";
    }
    auto const r = run_serving_engine(socket_path, command);
    EXPECT_EQ(1, r.status) << r.out << r.err;

    // The scan's start names every path it was given, and each quarantine
    // names its file.
    EXPECT_TRUE(daemon.has_line("Info: Scan #1: Included: " + included)) << daemon.stderr_text();
    std::set<std::string> logged;
    for (auto const& n : names) {
        std::string const line = "Notice: Quarantined: \"" + dir + "/" + n.logged + "\"";
        EXPECT_TRUE(daemon.wait_line(line)) << n.what << "\n" << daemon.stderr_text();
        logged.insert(line);
    }
    EXPECT_EQ(std::size(names), logged.size());
    for (auto const& line : daemon.stderr_lines()) {
        for (char const c : line) {
            auto const byte = static_cast<unsigned char>(c);
            EXPECT_TRUE(byte >= 0x20 && byte < 0x7f) << "byte " << int(byte) << " in " << line;
        }
    }
}

}  // namespace
