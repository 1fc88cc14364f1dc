/*
 * Builds and tests the names used in quarantine directories, purely from the arguments and without
 * touching the file system.
 */
#include "quarantine/px_quarantine_path.h"

#include <cctype>
#include <sstream>

char const px_qdir_name[] = ".pellax-quarantine";

bool px_is_quarantine_path(std::string const&)
{
    return false;
}

bool px_is_info_file_name(boost::filesystem::path const& path)
{
    // A temporary's extension is ".i2~", so it fails here.
    if (path.extension() != ".i2")
        return false;
    std::string const stem = path.stem().string();
    if (stem.size() != 36)
        return false;
    for (std::size_t i = 0; i < stem.size(); ++i) {
        bool const hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        // isxdigit is undefined for a negative char, hence the cast.
        if (hyphen ? stem[i] != '-' : !std::isxdigit(static_cast<unsigned char>(stem[i])))
            return false;
    }
    return true;
}

std::string px_chunk_id(std::uint64_t dev, std::uint64_t ino)
{
    std::ostringstream s;
    // Device 2051 and inode 6699 give "803:1a2b".
    s << std::hex << dev << ':' << ino;
    return s.str();
}

boost::filesystem::path px_info_file_path(boost::filesystem::path const& qdir, std::string const& entry_id)
{
    return qdir / (entry_id + ".i2");
}
