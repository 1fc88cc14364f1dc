// Quoting of outside text in log lines.
#include <string>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "framework/nb_log_quote.h"

namespace {

TEST(LogQuote, EscapesQuotesAmpersandsAndControlBytesOnly)
{
    struct case_t
    {
        std::string text;
        std::string quoted;
    };
    case_t const cases[] = {
        {"", "\"\""},
        {"/home/user/file name.txt", "\"/home/user/file name.txt\""},
        {"a\"b&c", "\"a&\"b&&c\""},
        {"line\nWarning: forged", "\"line\\x0aWarning: forged\""},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
        {"tab\tcr\r", "\"tab\\x09cr\\x0d\""},
        // Bytes from 0x80 up (UTF-8 among them) and backslashes pass as they are.
        {"caf\xc3\xa9 \\x41 \x80\xff", "\"caf\xc3\xa9 \\x41 \x80\xff\""},
        {" ~", "\" ~\""},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.quoted, nb_log_quoted(c.text));
        EXPECT_EQ(c.quoted, nb_log_quoted(boost::filesystem::path(c.text)));
    }
}

}  // namespace
