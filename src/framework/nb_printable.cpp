#include "framework/nb_printable.h"

namespace {

// The length of the well-formed UTF-8 sequence of a printable character
// that starts `text` at `at` (a lead byte from 0xc2 up), or 0 when there is
// none.
std::size_t printable_sequence(std::string_view text, std::size_t at)
{
    auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char const lead = byte(at);
    std::size_t length;
    // The range of the second byte narrows for some leads: no overlong form,
    // no surrogate (U+D800 to U+DFFF), nothing past U+10FFFF.
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (text.size() - at < length)
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xbf)
            return 0;
    // C1 controls: U+0080 to U+009F.
    if (lead == 0xc2 && byte(at + 1) <= 0x9f)
        return 0;
    // Characters that reorder or split what a terminal shows: the line and
    // paragraph separators and the bidirectional embeddings and overrides
    // (U+2028 to U+202E), and the bidirectional isolates (U+2066 to U+2069).
    if (lead == 0xe2 && byte(at + 1) == 0x80 && byte(at + 2) >= 0xa8 && byte(at + 2) <= 0xae)
        return 0;
    if (lead == 0xe2 && byte(at + 1) == 0x81 && byte(at + 2) >= 0xa6 && byte(at + 2) <= 0xa9)
        return 0;
    // Invisible format characters that change what a name looks like: the
    // zero-width space, non-joiner and joiner and the left-to-right and
    // right-to-left marks (U+200B to U+200F), the Arabic letter mark
    // (U+061C), the word joiner (U+2060) and the zero-width no-break space
    // (U+FEFF).
    if (lead == 0xe2 && byte(at + 1) == 0x80 && byte(at + 2) >= 0x8b && byte(at + 2) <= 0x8f)
        return 0;
    if ((lead == 0xd8 && byte(at + 1) == 0x9c) || (lead == 0xe2 && byte(at + 1) == 0x81 && byte(at + 2) == 0xa0)
        || (lead == 0xef && byte(at + 1) == 0xbb && byte(at + 2) == 0xbf))
        return 0;
    return length;
}

} // namespace

std::string nb_printable(std::string_view text)
{
    static char const hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto const byte = static_cast<unsigned char>(text[at]);
        if (byte == '\\') {
            out += "\\\\";
            ++at;
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += static_cast<char>(byte);
            ++at;
        } else if (std::size_t const length = byte >= 0x80 ? printable_sequence(text, at) : 0) {
            out.append(text, at, length);
            at += length;
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
            ++at;
        }
    }
    return out;
}
