// The manual page the standalone refusal points to, quelm-pellax(1): put in
// place by the build's install rule, rendered by man without a complaint,
// naming every exit status the daemon ends with, each with the text of its
// exit line, and describing every environment variable the sources read.
#include <map>
#include <regex>
#include <set>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "error.pb.h"
#include "framework/nb_error.h"

namespace {

std::vector<std::string> const tool_env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "MANWIDTH=1000"};

class ManualPage : public testing::Test
{
protected:
    void SetUp() override
    {
        auto const installed = run_program(
            "/usr/bin/cmake", {"cmake", "--install", PX_BINARY_DIR, "--prefix", prefix.path(), "--component", "man"},
            tool_env);
        ASSERT_EQ(0, installed.status) << installed.out << installed.err;
        std::string const page = prefix.path() + "/share/man/man1/quelm-pellax.1";
        ASSERT_TRUE(boost::filesystem::exists(page)) << installed.out;
        auto const rendered = run_program("/usr/bin/man", {"man", "-l", page}, tool_env);
        ASSERT_EQ(0, rendered.status) << rendered.err;
        EXPECT_EQ("", rendered.err);
        text = rendered.out;
    }

    scratch_dir_t prefix{"man-install"};
    std::string text;
};

// The statuses the daemon's code ends the process with, found where it ends
// it: a literal status given to the exit, a literal _exit, and an error code
// thrown as itself, which only the process entry and the worker queues catch,
// and they end the process with it. A failure thrown as an exception ends it
// with that failure's code, which the page says in words.
std::set<int> exit_statuses_in_sources()
{
    std::regex const literal(R"re(\b(?:_exit|nb_exit_with_status|exit_now)\(\s*([0-9]+)\s*\))re");
    std::regex const code(R"re(\b(?:throw|_exit\(|nb_exit_with_status\(|exit_now\()\s*qm::(EC_[A-Z_0-9]+)\b)re");
    std::set<int> statuses;
    for (auto const& e : boost::filesystem::recursive_directory_iterator(PX_SOURCE_DIR "/src")) {
        if (!boost::filesystem::is_regular_file(e.status()))
            continue;
        std::string const source = read_file_or_empty(e.path().string());
        for (std::sregex_iterator m(source.begin(), source.end(), literal), end; m != end; ++m)
            statuses.insert(std::stoi((*m)[1]));
        for (std::sregex_iterator m(source.begin(), source.end(), code), end; m != end; ++m) {
            qm::ErrorCode value{};
            EXPECT_TRUE(qm::ErrorCode_Parse((*m)[1], &value)) << (*m)[1] << " in " << e.path();
            statuses.insert(value);
        }
    }
    return statuses;
}

// The statuses listed in the EXIT STATUS section, each with the text the
// exit line gives it.
std::map<int, std::string> exit_statuses_on_page(std::string const& text)
{
    auto const begin = text.find("\nEXIT STATUS\n");
    EXPECT_NE(std::string::npos, begin) << text;
    if (begin == std::string::npos)
        return {};
    // Up to the next section's heading, a line that starts in column 0.
    std::string const rest = text.substr(begin + std::string("\nEXIT STATUS\n").size() - 1);
    std::smatch next;
    std::string const body =
        std::regex_search(rest, next, std::regex("\n[A-Z]")) ? rest.substr(0, next.position(0)) : rest;
    std::map<int, std::string> statuses;
    std::regex const tag(R"re(\n {7}([0-9]+)(?: +([^:\n]*))?)re");
    for (std::sregex_iterator m(body.begin(), body.end(), tag), end; m != end; ++m)
        statuses[std::stoi((*m)[1])] = (*m)[2];
    return statuses;
}

TEST_F(ManualPage, ListsEveryExitStatusOfTheDaemonAndNoOtherWithTheTextOfItsExitLine)
{
    std::set<int> const ends = exit_statuses_in_sources();
    // The process entry's own: a switch answered, and a start without one.
    ASSERT_TRUE(ends.count(qm::EC_OK) && ends.count(1)) << testing::PrintToString(ends);
    std::map<int, std::string> const listed = exit_statuses_on_page(text);
    for (int status : ends) {
        auto const found = listed.find(status);
        if (found == listed.end()) {
            ADD_FAILURE() << "status " << status << " is not in EXIT STATUS:\n" << testing::PrintToString(listed);
            continue;
        }
        // 1 has the monitor link's text; the standalone refusal shares it.
        EXPECT_EQ(nb_enum_text<qm::ErrorCode>(status), found->second) << status;
    }
    for (auto const& entry : listed)
        EXPECT_TRUE(ends.count(entry.first)) << "status " << entry.first << " (" << entry.second
                                             << ") is listed, but the daemon never ends with it";
}

// Every environment variable the sources read, found where they read it.
TEST_F(ManualPage, EveryEnvironmentVariableTheDaemonReadsIsDescribed)
{
    std::regex const read(R"re((?:getenv|px_env_milliseconds)\(\s*"([A-Z_0-9]+)")re");
    std::set<std::string> names;
    for (auto const& e : boost::filesystem::recursive_directory_iterator(PX_SOURCE_DIR "/src")) {
        if (!boost::filesystem::is_regular_file(e.status()))
            continue;
        std::string const source = read_file_or_empty(e.path().string());
        for (std::sregex_iterator m(source.begin(), source.end(), read), end; m != end; ++m)
            names.insert((*m)[1]);
    }
    ASSERT_TRUE(names.count("COM_QUELM_MONITOR")) << testing::PrintToString(names);
    std::string const section = text.substr(text.find("\nENVIRONMENT\n"));
    for (auto const& name : names)
        EXPECT_NE(std::string::npos, section.find("\n       " + name + "\n")) << name << "\n" << section;
}

TEST_F(ManualPage, NamesItselfAsTheRefusalDoes)
{
    EXPECT_EQ(0u, text.find("QUELM-PELLAX(1)")) << text.substr(0, 200);
}

}  // namespace
