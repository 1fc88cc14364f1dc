/*
 * Builds a private tree of executables and libraries and hands out the strings needed to run from
 * it. The constructor does all the work and throws when a copy fails; path() and library_env()
 * only join names to the scratch directory and check nothing.
 */
#include "common/build_copy.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <stdexcept>

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

namespace {

void copy_executable(fs::path const& from, fs::path const& to)
{
    // Both steps share ec: a failed directory creation skips the copy, and the one check below
    // reports either.
    boost::system::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (!ec)
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec)
        throw std::runtime_error("cannot copy " + from.string() + " to " + to.string() + ": " + ec.message());
    if (::chmod(to.c_str(), 0755) != 0)
        throw std::runtime_error("cannot chmod " + to.string());
}

} // namespace

build_copy_t::build_copy_t(std::vector<std::string> const& programs)
    : dir_("px-build-copy")
{
    fs::path const build(PX_BINARY_DIR);
    fs::path const top(dir_.path());
    ::chmod(top.c_str(), 0755);
    // For "tools/kelpra" the walk up opens tools and stops at top; for "quelm-pellax" the parent
    // is top already.
    for (auto const& program : programs) {
        copy_executable(build / program, top / program);
        // Every directory of the copy is open to other users.
        for (fs::path p = (top / program).parent_path(); p != top; p = p.parent_path())
            ::chmod(p.c_str(), 0755);
    }
    // The build's own shared libraries sit at the top of the build tree.
    if (::mkdir((top / "lib").c_str(), 0755) != 0 || ::chmod((top / "lib").c_str(), 0755) != 0)
        throw std::runtime_error("cannot make " + (top / "lib").string());
    for (fs::directory_iterator it(build), end; it != end; ++it) {
        std::string const name = it->path().filename().string();
        // Versioned names such as "libx.so.1" pass too, and status() follows symbolic links, so a
        // link to a library counts as a regular file.
        if (name.compare(0, 3, "lib") == 0 && name.find(".so") != std::string::npos
            && fs::is_regular_file(it->status()))
            copy_executable(it->path(), top / "lib" / name);
    }
    struct statvfs vfs;
    if (::statvfs(top.c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOEXEC) != 0)
        throw std::runtime_error(top.string() + " is on a file system mounted noexec");
}

std::string build_copy_t::path(std::string const& program) const
{
    return dir_.path() + "/" + program;
}

std::string build_copy_t::library_env() const
{
    return "LD_LIBRARY_PATH=" + dir_.path() + "/lib";
}
