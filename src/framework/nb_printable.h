// Outside text (paths, names, database rows, a peer's texts) made fit for one
// line of a terminal or a pipe, without quotes: every byte below 0x20, the
// byte 0x7f, the bytes of every character that a terminal would not show as
// itself, and every byte that is not part of a well-formed UTF-8 sequence (a
// stray continuation byte, a sequence cut short, an overlong form, a
// surrogate, a code point past U+10FFFF) are written as \xNN (two lower-case
// hex digits), and a backslash as \\. The characters escaped are those of
// Unicode's data (nb_invisible_ranges.h, made by scripts/unicode-invisible):
// the controls and format characters (general categories Cc and Cf), the
// line and paragraph separators (Zl, Zp), the bidirectional controls, and
// every default-ignorable code point (fillers, variation selectors, tags,
// invisible operators, and the code points reserved for more of them). So
// the text starts no new line, sends no escape sequence to a terminal, is
// not shown reordered or with hidden characters, and names the bytes it came
// from unambiguously. Everything else, UTF-8 beyond ASCII included, passes
// unchanged.
#pragma once

#include <string>
#include <string_view>

std::string nb_printable(std::string_view text);

// Whether nb_printable escapes the code point `cp` (a scalar value, not a
// surrogate).
bool nb_invisible(char32_t cp);
