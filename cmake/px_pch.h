// The precompiled header of the project's C++ targets: the standard and
// Boost headers that most translation units include. Parsing them is most of
// the front end's time in a source of this tree; compiled once per group of
// targets with the same flags (CMakeLists.txt), each source loads them
// instead. Measured on one library source, this saves about a quarter of its
// compile time with clang (the sanitizer tree) and a tenth with gcc.
//
// Kept to these few: a bigger header (protobuf, the schema headers, Boost's
// signals and threads) made gcc's sources slower, not faster, as each one
// loads the whole file and emits what the extra headers define. Only headers
// from outside src/ belong here, or every object would be rebuilt whenever
// that header changes. Sources go on including what they use, so the tree
// also builds without it (-DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON).
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
