// Outside text (paths, names, database rows, a peer's texts) made fit for one
// line of a terminal or a pipe, without quotes: every byte below 0x20, the
// byte 0x7f, the bytes of every character that a terminal would not show as
// itself, and every byte that is not part of a well-formed UTF-8 sequence (a
// stray continuation byte, a sequence cut short, an overlong form, a
// surrogate, a code point past U+10FFFF) are written as \xNN (two lower-case
// hex digits), and a backslash as \\. The characters escaped are those of
// Unicode's data (nb_invisible_ranges.h, made by scripts/unicode-invisible):
// the controls and format characters (general categories Cc and Cf), the
// line and paragraph separators (Zl, Zp), every space but the plain one (the
// no-break, wide and narrow spaces of Zs), the bidirectional controls, and
// every default-ignorable code point (fillers, variation selectors, tags,
// invisible operators, and the code points reserved for more of them). The
// plain spaces at the end of the text are written as \x20 too. So the text
// starts no new line, sends no escape sequence to a terminal, is not shown
// reordered or with hidden characters, never looks like another ("a.exe "
// and "a.exe", "a b" with a no-break space and with a plain one), and names
// the bytes it came from unambiguously. Everything else, UTF-8 beyond ASCII
// included, passes unchanged.
#pragma once

#include <string>
#include <string_view>

std::string nb_printable(std::string_view text);

// As nb_printable, but a backslash passes unchanged: for a whole text in
// which names were escaped already (a log line), so that nothing else in it,
// a name an exception's text holds as it is included, starts a new line or
// hides in it; an escape already written stays as it is.
std::string nb_one_line(std::string_view text);

// Whether nb_printable escapes the code point `cp` (a scalar value, not a
// surrogate).
bool nb_invisible(char32_t cp);
