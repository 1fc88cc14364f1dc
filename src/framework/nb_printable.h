// Outside text (paths, names, database rows, a peer's texts) made fit for one
// line of a terminal or a pipe, without quotes: every byte below 0x20, the
// byte 0x7f, the bytes of each C1 control (U+0080 to U+009F), of the line
// and paragraph separators and of the bidirectional embeddings, overrides
// and isolates (U+2028 to U+202E, U+2066 to U+2069), of the invisible format
// characters (U+200B to U+200F, U+061C, U+2060, U+FEFF), and every byte that is
// not part of a well-formed UTF-8 sequence (a stray continuation byte, a
// sequence cut short, an overlong form, a surrogate, a code point past
// U+10FFFF) are written as \xNN (two lower-case hex digits), and a backslash
// as \\; so the text starts no new line, sends no escape sequence to a
// terminal, is not shown reordered or with hidden characters, and names the bytes it came from
// unambiguously. Everything else, UTF-8 beyond ASCII included, passes
// unchanged.
#pragma once

#include <string>
#include <string_view>

std::string nb_printable(std::string_view text);
