// Outside text (paths, names, database rows, a peer's texts) made fit for one
// line of a terminal or a pipe, without quotes: every byte below 0x20, the
// byte 0x7f, the two bytes of each C1 control (U+0080 to U+009F) and every
// byte that is not part of a well-formed UTF-8 sequence (a stray
// continuation byte, a sequence cut short, an overlong form, a surrogate, a
// code point past U+10FFFF) are written as \xNN (two lower-case hex
// digits), and a backslash as \\; so the text starts no new line, sends no
// escape sequence to a terminal, and names the bytes it came from
// unambiguously. Everything else, UTF-8 beyond ASCII included, passes
// unchanged.
#pragma once

#include <string>
#include <string_view>

std::string nb_printable(std::string_view text);
