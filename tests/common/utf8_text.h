// Building names of given code points, and the form a printed name shows
// them in, for tests of what the daemon and the client print. Header-only.
#pragma once

#include <string>

// The UTF-8 form of the code point `cp` (a scalar value).
inline std::string px_utf8(char32_t cp)
{
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return out;
}

// Every byte of `bytes` written as \xNN, as a printed name shows a byte it
// escapes.
inline std::string px_hex_escaped(std::string const& bytes)
{
    static char const hex[] = "0123456789abcdef";
    std::string out;
    for (char const c : bytes) {
        auto const b = static_cast<unsigned char>(c);
        out += {'\\', 'x', hex[b >> 4], hex[b & 0xf]};
    }
    return out;
}

struct px_named_code_point_t
{
    char const* what;
    char32_t cp;
};

// Characters a terminal shows as nothing, or as a blank that looks like no
// character at all, so that a<U+2063>b.exe would look like ab.exe, or like a
// plain space, so that a<U+00A0>b.exe would look like "a b.exe": every
// printed or logged name shows each of them escaped.
inline constexpr px_named_code_point_t px_hiding_characters[] = {
    {"U+00A0 no-break space", 0x00a0},
    {"U+2000 en quad", 0x2000},
    {"U+2007 figure space", 0x2007},
    {"U+200A hair space", 0x200a},
    {"U+202F narrow no-break space", 0x202f},
    {"U+205F medium mathematical space", 0x205f},
    {"U+3000 ideographic space", 0x3000},
    {"U+00AD soft hyphen", 0x00ad},
    {"U+034F combining grapheme joiner", 0x034f},
    {"U+115F Hangul choseong filler", 0x115f},
    {"U+1160 Hangul jungseong filler", 0x1160},
    {"U+180E Mongolian vowel separator", 0x180e},
    {"U+2061 function application", 0x2061},
    {"U+2062 invisible times", 0x2062},
    {"U+2063 invisible separator", 0x2063},
    {"U+2064 invisible plus", 0x2064},
    {"U+206A inhibit symmetric swapping", 0x206a},
    {"U+206B activate symmetric swapping", 0x206b},
    {"U+206C inhibit Arabic form shaping", 0x206c},
    {"U+206D activate Arabic form shaping", 0x206d},
    {"U+206E national digit shapes", 0x206e},
    {"U+206F nominal digit shapes", 0x206f},
    {"U+3164 Hangul filler", 0x3164},
    {"U+FE0F variation selector 16", 0xfe0f},
    {"U+FFA0 halfwidth Hangul filler", 0xffa0},
    {"U+1D173 musical symbol begin beam", 0x1d173},
    {"U+E0001 language tag", 0xe0001},
    {"U+E0041 tag Latin capital letter A", 0xe0041},
};
