#include "framework/nb_printable.h"

#include <algorithm>
#include <iterator>

#include "framework/nb_invisible_ranges.h"

namespace {

// The length of the well-formed UTF-8 sequence that starts `text` at `at`
// (a lead byte from 0xc2 up) and its code point, or 0 when there is none.
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& cp)
{
    auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char const lead = byte(at);
    std::size_t length;
    // The range of the second byte narrows for some leads: no overlong form,
    // no surrogate (U+D800 to U+DFFF), nothing past U+10FFFF.
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        cp = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        cp = lead & 0x0f;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        cp = lead & 0x07;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (text.size() - at < length)
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xbf)
            return 0;
        cp = cp << 6 | (byte(at + i) & 0x3f);
    }
    return length;
}

// nb_printable, or nb_one_line when `backslash` is false.
std::string escaped(std::string_view text, bool backslash)
{
    static char const hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    // The plain spaces from here on end the text: a terminal shows none of
    // them.
    std::size_t const trailing = text.find_last_not_of(' ') + 1;
    for (std::size_t at = 0; at < text.size();) {
        auto const byte = static_cast<unsigned char>(text[at]);
        if (byte == '\\' && backslash) {
            out += "\\\\";
            ++at;
            continue;
        }
        if (byte == ' ' && at >= trailing) {
            out += "\\x20";
            ++at;
            continue;
        }
        if (byte >= 0x20 && byte < 0x7f) {
            out += static_cast<char>(byte);
            ++at;
            continue;
        }
        char32_t cp = 0;
        std::size_t const length = byte >= 0x80 ? utf8_sequence(text, at, cp) : 0;
        if (length != 0 && !nb_invisible(cp)) {
            out.append(text, at, length);
            at += length;
            continue;
        }
        // A byte that is no character of its own, or each byte of a
        // character that is escaped.
        for (std::size_t const end = at + std::max<std::size_t>(length, 1); at < end; ++at) {
            auto const b = static_cast<unsigned char>(text[at]);
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xf];
        }
    }
    return out;
}

} // namespace

bool nb_invisible(char32_t cp)
{
    // The first range that ends at or after `cp`.
    auto const range = std::lower_bound(std::begin(nb_invisible_ranges), std::end(nb_invisible_ranges), cp,
                                        [](nb_code_point_range_t const& r, char32_t c) { return r.last < c; });
    return range != std::end(nb_invisible_ranges) && range->first <= cp;
}

std::string nb_printable(std::string_view text)
{
    return escaped(text, true);
}

std::string nb_one_line(std::string_view text)
{
    return escaped(text, false);
}
