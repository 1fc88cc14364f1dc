// The manual page the standalone refusal points to, quelm-pellax(1): put in
// place by the build's install rule, rendered by man without a complaint,
// naming every exit status the daemon ends with, each with the text of its
// exit line, and describing every environment variable the sources read.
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

TEST_F(ManualPage, EveryExitStatusIsListedWithTheTextOfItsExitLine)
{
    // The statuses of the process entry, the monitor link, the configuration,
    // SIGTERM, the engine link and the terminate handler.
    int const statuses[] = {qm::EC_OK,          qm::EC_MONITOR_IPC_ERROR, qm::EC_BAD_MESSAGE_FORMAT,
                            qm::EC_NO_MEMORY,   qm::EC_BAD_CONFIG,        qm::EC_APP_TERMINATED,
                            qm::EC_UNEXPECTED_ERROR};
    std::string const section = text.substr(text.find("\nEXIT STATUS\n"));
    for (int status : statuses) {
        std::string const line = std::to_string(status) + " +" + nb_enum_text<qm::ErrorCode>(status);
        EXPECT_TRUE(std::regex_search(section, std::regex("\n +" + line))) << line << "\n" << section;
    }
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
