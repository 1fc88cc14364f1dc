// Information about the daemon's own executable (the standalone dump switch).
#pragma once

#include <ostream>
#include <string>

#include <boost/filesystem/path.hpp>
#include <google/protobuf/message.h>

#include "application.pb.h"

// Fills the record from argv[0]; throws std::runtime_error "Unknown exe path"
// when there is no argument.
qm::AppExeInfo nb_exe_info_from_args(std::string const& version, int argc, char** argv);

// Version, times, size, MD5 and owner of the program at `program`, resolved
// against the current directory. Throws on any failure.
qm::AppExeInfo nb_fill_exe_info(std::string const& version, boost::filesystem::path const& program);

// The 16 raw bytes of the file's MD5 digest; throws nb_proto_exception_t.
std::string nb_file_md5(boost::filesystem::path const& path);

// Writes `message` as one line of JSON ("{}" when it cannot be converted).
std::ostream& nb_print_json(std::ostream& out, google::protobuf::Message const& message);
