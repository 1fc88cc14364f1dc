// Quoting of outside text in log lines and in texts sent to peers.
#include <set>
#include <string>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "framework/nb_log_quote.h"

namespace {

TEST(LogQuote, EscapesQuotesAmpersandsAndWhatTheClientEscapesInTheLogOnly)
{
    struct case_t
    {
        std::string text;
        std::string logged;
        std::string wire;
    };
    case_t const cases[] = {
        {"", "\"\"", "\"\""},
        {"/home/user/file name.txt", "\"/home/user/file name.txt\"", "\"/home/user/file name.txt\""},
        {"a\"b&c", "\"a&\"b&&c\"", "\"a&\"b&&c\""},
        {"line\nWarning: forged", "\"line\\x0aWarning: forged\"", "\"line\\x0aWarning: forged\""},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\"", "\"\\x00\\x01\\x1f\\x7f\""},
        {"tab\tcr\r", "\"tab\\x09cr\\x0d\"", "\"tab\\x09cr\\x0d\""},
        {" ~", "\" ~\"", "\" ~\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
        // The log tells a backslash from an escape; the wire keeps it.
        {"lit\\x0aline", "\"lit\\\\x0aline\"", "\"lit\\x0aline\""},
        {"\x80\xff", "\"\\x80\\xff\"", "\"\x80\xff\""},
        {"nel\xc2\x85" "csi\xc2\x9b", "\"nel\\xc2\\x85csi\\xc2\\x9b\"", "\"nel\xc2\x85" "csi\xc2\x9b\""},
        {"rlo\xe2\x80\xae" "ls\xe2\x80\xa8", "\"rlo\\xe2\\x80\\xaels\\xe2\\x80\\xa8\"",
         "\"rlo\xe2\x80\xae" "ls\xe2\x80\xa8\""},
        {"a&\"\\\n", "\"a&&&\"\\\\\\x0a\"", "\"a&&&\"\\\\x0a\""},
        // A space at the end shows in the log; the wire leaves it to the client.
        {"a.exe ", "\"a.exe\\x20\"", "\"a.exe \""},
        {"a\xc2\xa0" "b", "\"a\\xc2\\xa0b\"", "\"a\xc2\xa0" "b\""},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.logged, nb_log_quoted(c.text)) << c.text;
        EXPECT_EQ(c.logged, nb_log_quoted(boost::filesystem::path(c.text))) << c.text;
        EXPECT_EQ(c.wire, nb_wire_quoted(c.text)) << c.text;
        EXPECT_EQ(c.wire, nb_wire_quoted(boost::filesystem::path(c.text))) << c.text;
    }
}

// Names that the wire's form gives alike each log as a text of their own.
TEST(LogQuote, NoTwoNamesLogAlike)
{
    std::string const names[] = {"a\nb", "a\\x0ab", "a\\\nb", "a&\"b", "a\"b", "a\xff", "a\\xff", "a\xc2\x85",
                                 "a\\xc2\\x85", "a.exe", "a.exe ", "a.exe\\x20", "a.exe\xc2\xa0", "a b", "a\xc2\xa0" "b"};
    std::set<std::string> logged;
    for (auto const& name : names)
        EXPECT_TRUE(logged.insert(nb_log_quoted(name)).second) << nb_log_quoted(name);
}

}  // namespace
