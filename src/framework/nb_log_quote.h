// Quoting of outside text (paths, names, comments) in double quotes, with '&'
// before every '"' and '&' inside, in the two forms the daemon writes.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

// The log's form: inside the quotes the text is escaped as nb_printable
// escapes it (controls, bytes that are not well-formed UTF-8, the
// characters that reorder a line or hide in it, and the backslash itself),
// so that a name starts no new log line, sends nothing to a terminal, shows
// every character it holds, and two names never log alike.
std::string nb_log_quoted(std::string const& text);
std::string nb_log_quoted(boost::filesystem::path const& path);

// The form of error texts that may be sent to peers, which they rely on (a
// client escapes them again when it prints them): only bytes below 0x20 and
// the byte 0x7f are written as \xNN (two lower-case hex digits); other
// bytes, backslashes included, pass unchanged.
std::string nb_wire_quoted(std::string const& text);
std::string nb_wire_quoted(boost::filesystem::path const& path);
