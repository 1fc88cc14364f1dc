// Outside text made fit for one printed line.
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/read_file.h"
#include "common/utf8_text.h"
#include "framework/nb_invisible_ranges.h"
#include "framework/nb_printable.h"

namespace {

// Escaping works byte by byte: each byte of a refused sequence becomes a backslash, an x and two
// lower-case hex digits, while accepted UTF-8 is copied unchanged. In the input c3 c3 a9 the first
// c3 has no continuation byte behind it, so it alone is escaped and c3 a9 survives as one
// character.
TEST(Printable, EscapesControlsBackslashesReorderingCharactersAndWhatIsNotUtf8Only)
{
    struct case_t
    {
        char const* what;
        // Held as a std::string because one row contains a NUL. That row passes its length, 6,
        // since a bare literal would end at the NUL.
        std::string text;
        std::string printed;
    };
    // A C++ hex escape takes in every hex digit after it, so a literal is split where the next
    // character is one: without the split before "b", the b would be read as part of \xa8. In the
    // printed column a doubled backslash stands for one character. Blanks are escaped only in the
    // run that ends the input: "a.exe  " gives two \x20, but in "a \x01" the input ends with a
    // control, so the blank stays.
    case_t const cases[] = {
        {"empty", "", ""},
        {"plain ASCII, quotes and ampersands", "/home/u/a \"b\" & c~.txt", "/home/u/a \"b\" & c~.txt"},
        {"a forged second line", "x.com: clean\nalarm: forged\nz", "x.com: clean\\x0aalarm: forged\\x0az"},
        {"C0 controls, DEL and a NUL", std::string("\x00\x01\t\r\x1f\x7f", 6), "\\x00\\x01\\x09\\x0d\\x1f\\x7f"},
        {"a terminal escape", "\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
        {"a backslash, so an escape's text is told from its byte", "a\\x0a\\", "a\\\\x0a\\\\"},
        {"UTF-8 of two, three and four bytes", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
        {"the first and last shown code points of each length", "\xc2\xa1\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf",
         "\xc2\xa1\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
        {"C1 controls (CSI, NEL)", "\xc2\x9b" "31m \xc2\x85", "\\xc2\\x9b" "31m \\xc2\\x85"},
        {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a\\xe2\\x80\\xa8" "b\\xe2\\x80\\xa9" "c"},
        {"bidirectional embeddings and overrides, U+202A to U+202E",
         "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae" "exe.txt",
         "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad\\xe2\\x80\\xae" "exe.txt"},
        {"bidirectional isolates, U+2066 to U+2069", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         "\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
        {"the neighbours of those ranges pass (U+2027, U+2030, U+2070)", "\xe2\x80\xa7\xe2\x80\xb0\xe2\x81\xb0",
         "\xe2\x80\xa7\xe2\x80\xb0\xe2\x81\xb0"},
        {"zero-width space, non-joiner, joiner and the two marks, U+200B to U+200F",
         "a\xe2\x80\x8b" "b\xe2\x80\x8c" "c\xe2\x80\x8d" "d\xe2\x80\x8e" "e\xe2\x80\x8f" "f",
         "a\\xe2\\x80\\x8b" "b\\xe2\\x80\\x8c" "c\\xe2\\x80\\x8d" "d\\xe2\\x80\\x8e" "e\\xe2\\x80\\x8f" "f"},
        {"the Arabic letter mark, the word joiner and the zero-width no-break space",
         "\xd8\x9c" "a\xe2\x81\xa0" "b\xef\xbb\xbf" "c",
         "\\xd8\\x9c" "a\\xe2\\x81\\xa0" "b\\xef\\xbb\\xbf" "c"},
        {"their neighbours pass (U+1FFE, U+2010, U+061B, U+061D, U+205E, U+FEFE, U+FF00)",
         "\xe1\xbf\xbe\xe2\x80\x90\xd8\x9b\xd8\x9d\xe2\x81\x9e\xef\xbb\xbe\xef\xbc\x80",
         "\xe1\xbf\xbe\xe2\x80\x90\xd8\x9b\xd8\x9d\xe2\x81\x9e\xef\xbb\xbe\xef\xbc\x80"},
        {"spaces that pass for a plain one: no-break, en to hair, narrow no-break, medium, ideographic",
         "a\xc2\xa0" "b\xe2\x80\x80" "c\xe2\x80\x8a" "d\xe2\x80\xaf" "e\xe2\x81\x9f" "f\xe3\x80\x80" "g",
         "a\\xc2\\xa0" "b\\xe2\\x80\\x80" "c\\xe2\\x80\\x8a" "d\\xe2\\x80\\xaf" "e\\xe2\\x81\\x9f" "f\\xe3\\x80\\x80" "g"},
        {"plain spaces pass inside and at the start", "  a b  c", "  a b  c"},
        {"plain spaces at the end, each of them", "a.exe  ", "a.exe\\x20\\x20"},
        {"a text of plain spaces only", "   ", "\\x20\\x20\\x20"},
        {"a plain space before an escaped last character is not at the end", "a \x01", "a \\x01"},
        {"a backslash after a plain space at the end", "a \\", "a \\\\"},
        {"bytes that start nothing", "\xff\xfe\x80\xbf", "\\xff\\xfe\\x80\\xbf"},
        {"overlong forms", "\xc0\xaf \xc1\xbf \xe0\x80\xaf \xf0\x80\x80\xaf",
         "\\xc0\\xaf \\xc1\\xbf \\xe0\\x80\\xaf \\xf0\\x80\\x80\\xaf"},
        {"a surrogate and a code point past U+10FFFF", "\xed\xa0\x80 \xf4\x90\x80\x80 \xf5\x80\x80\x80",
         "\\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80 \\xf5\\x80\\x80\\x80"},
        {"sequences cut short, in the middle and at the end", "\xe2\x82x\xf0\x9f\x98",
         "\\xe2\\x82x\\xf0\\x9f\\x98"},
        {"a lead byte before a whole sequence", "\xc3\xc3\xa9", "\\xc3\xc3\xa9"},
        {"a name with a newline, an escape and 0xff",
         "bad\nalarm: Database disk image is malformed\x1b[31m\xff.com",
         "bad\\x0aalarm: Database disk image is malformed\\x1b[31m\\xff.com"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.printed, nb_printable(c.text)) << c.what;
}

// Characters that a terminal shows as nothing, or as a blank that looks like
// no character, in the middle of a name: each is escaped, byte by byte.
TEST(Printable, EscapesEveryCharacterThatHidesOrPassesForAPlainSpace)
{
    // Copied into a vector so that the four code points below can be checked by the same loop.
    std::vector<px_named_code_point_t> cases(std::begin(px_hiding_characters), std::end(px_hiding_characters));
    cases.insert(cases.end(), {
                                  {"U+2065, reserved among the invisible operators", 0x2065},
                                  {"U+FFF9 interlinear annotation anchor", 0xfff9},
                                  {"U+E0100 variation selector 17", 0xe0100},
                                  {"U+E0FFF, reserved for more tags and selectors", 0xe0fff},
                              });
    for (auto const& c : cases) {
        // The character stands between visible letters, so the rule for blanks at the end of a
        // text cannot be what escapes it. U+2065, for instance, is e2 81 a5 in UTF-8 and must give
        // a\xe2\x81\xa5b.exe.
        std::string const shown = "a" + px_hex_escaped(px_utf8(c.cp)) + "b.exe";
        EXPECT_EQ(shown, nb_printable("a" + px_utf8(c.cp) + "b.exe")) << c.what;
        // Asks the lookup directly as well, so a failure shows whether the lookup or the escaping
        // around it missed the character.
        EXPECT_TRUE(nb_invisible(c.cp)) << c.what;
    }
}

// Every code point beyond ASCII is escaped exactly when the table names it:
// the UTF-8 reading and the lookup miss no range's first or last one.
TEST(Printable, EscapesTheCodePointsOfItsTableAndNoOthers)
{
    // Moves forward together with cp and never back, which is right only while the table's ranges
    // are in ascending order and do not overlap.
    auto range = std::begin(nb_invisible_ranges);
    // ASCII is left out because it has rules of its own for controls, the backslash and blanks at
    // the end. The C1 controls from 0x80 are included, so the table has to list them too.
    for (char32_t cp = 0x80; cp <= 0x10ffff; ++cp) {
        // Surrogates have no well-formed UTF-8 encoding; the table test above covers their bytes
        // as malformed input.
        if (cp >= 0xd800 && cp <= 0xdfff)
            continue;
        // Leaves range at the first entry that ends at or after cp, or at the end of the table. It
        // is a loop because cp may pass several entries at once, as when it jumps over the
        // surrogates.
        while (range != std::end(nb_invisible_ranges) && range->last < cp)
            ++range;
        // The entry is known to end at or after cp, so only its start is left to compare. With a
        // range of 0x100 to 0x102, cp 0xff is not listed, 0x100 to 0x102 are, and at 0x103 the
        // loop above has moved on.
        bool const listed = range != std::end(nb_invisible_ranges) && range->first <= cp;
        std::string const text = px_utf8(cp);
        std::string const printed = nb_printable(text);
        if (printed != (listed ? px_hex_escaped(text) : text)) {
            // The result is shown as hex because the characters in question would be invisible in
            // the message. The cast makes the stream print the code point as a number.
            ADD_FAILURE() << "U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(cp) << " printed as "
                          << px_hex_escaped(printed) << (listed ? ", not escaped" : ", escaped");
            // ADD_FAILURE does not end the test. Without this return, one fault in the decoding
            // could report up to a million code points.
            return;
        }
    }
}

// The committed table is what scripts/unicode-invisible makes of the
// machine's Unicode data (package unicode-data, which scripts/setup
// installs); after a new version of that data, the script makes it anew.
TEST(Printable, TheTableIsTheOneUnicodesDataGives)
{
    std::string const data = "/usr/share/unicode";
    // Without the data there is nothing to compare with, so the test is skipped, which says
    // nothing about whether the table is current.
    if (read_file_or_empty(data + "/DerivedCoreProperties.txt").empty())
        GTEST_SKIP() << data << " holds no Unicode data (apt-get install unicode-data)";
    std::string const script = PX_SOURCE_DIR "/scripts/unicode-invisible";
    auto const made = run_program("/bin/bash", {"bash", script, data}, {"PATH=/usr/bin:/bin"});
    // Fatal, because after a failed script the comparison below would blame the table for
    // incomplete output.
    ASSERT_EQ(0, made.status) << made.err;
    // Compares the whole header, its comments included, so an edit by hand fails here even if the
    // ranges stay the same.
    EXPECT_EQ(read_file_or_empty(PX_SOURCE_DIR "/src/framework/nb_invisible_ranges.h"), made.out)
        << "src/framework/nb_invisible_ranges.h is not the table of the Unicode data in " << data
        << ": scripts/unicode-invisible > src/framework/nb_invisible_ranges.h";
}

// Whatever the bytes, the result is one line of printable ASCII and
// well-formed UTF-8.
TEST(Printable, EveryByteValueGivesOneLineWithoutControls)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    // In ascending order no lead byte is followed by a continuation byte, and where the copies
    // meet 0xff is followed by 0x00. No multi-byte character can form, so every byte from 0x80 up
    // must be escaped and the result is pure ASCII.
    std::string const printed = nb_printable(all + all);
    for (char const c : printed) {
        // Where char is signed, a byte from 0x80 up would be negative and the failure would print
        // a misleading number.
        auto const byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte >= 0x20 && byte < 0x7f) << int(byte);
    }
}

}  // namespace
