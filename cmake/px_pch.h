// The precompiled header of the sanitizer tree's C++ targets (clang): the
// standard and Boost headers that most translation units include. Compiled
// once per group of targets with the same flags (CMakeLists.txt), each unity
// batch loads it instead of parsing them. gcc goes without: loading the file
// into every batch cost it more than parsing the headers.
//
// Only headers from outside src/ belong here, or every object would be rebuilt whenever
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
