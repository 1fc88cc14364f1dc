// Quoting of outside text (paths, names, comments) in log lines: in double
// quotes, with '&' before every '"' and '&' inside, and every byte below 0x20
// and the byte 0x7f written as \xNN (two lower-case hex digits), so that no
// such text can start a new log line. Other bytes pass unchanged.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

std::string nb_log_quoted(std::string const& text);
std::string nb_log_quoted(boost::filesystem::path const& path);
