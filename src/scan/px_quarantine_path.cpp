/*
 * Builds and recognises quarantine names from their text alone, without looking at the disk. The
 * tests rest on id_at, which checks the shape of an id at a given position, and
 * px_is_quarantine_path works from the end of the path towards its front. The builders add a
 * suffix to an id they do not check.
 */
#include "scan/px_quarantine_path.h"

#include <cstdio>
#include <vector>

namespace fs = boost::filesystem;

char const px_qdir_name[] = ".pellax-quarantine";

namespace {

std::string::size_type const id_size = 36;

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Looks only at the first `end` characters of s, so a caller can peel a path from its end without
// copying. The size test comes first because the subtraction would wrap.
bool ends_with(std::string const& s, std::string::size_type end, std::string const& tail)
{
    return end >= tail.size() && s.compare(end - tail.size(), tail.size(), tail) == 0;
}

bool id_at(std::string const& s, std::string::size_type pos)
{
    if (pos + id_size > s.size())
        return false;
    for (std::string::size_type i = 0; i < id_size; ++i) {
        char const c = s[pos + i];
        bool const hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !is_hex(c))
            return false;
    }
    return true;
}

} // namespace

bool px_is_entry_id(std::string const& text)
{
    return text.size() == id_size && id_at(text, 0);
}

bool px_is_quarantine_path(std::string const& path)
{
    static std::string const d2 = ".d2";
    static std::string const qdir = std::string("/") + px_qdir_name;
    // The minimum of 3 + 36 + 1 = 40 characters makes id at least 1, so path[id - 1] exists.
    if (!ends_with(path, path.size(), d2) || path.size() < d2.size() + id_size + 1)
        return false;
    std::string::size_type const id = path.size() - d2.size() - id_size;
    if (!id_at(path, id) || path[id - 1] != '/')
        return false;
    std::string::size_type end = id - 1;  // the "/" before the id
    // For "/a/.pellax-quarantine/<id>.d2" end is 21, and the text before it ends with the
    // directory name.
    if (ends_with(path, end, qdir))
        return true;
    std::string::size_type sub = end;
    while (sub > 0 && is_alnum(path[sub - 1]))
        --sub;
    // One subdirectory level is accepted, as in "/a/.pellax-quarantine/x7/<id>.d2". An empty one,
    // from a doubled slash, fails sub < end.
    return sub < end && sub > 0 && path[sub - 1] == '/' && ends_with(path, sub - 1, qdir);
}

bool px_is_info_file_name(fs::path const& path)
{
    return path.extension() == ".i2" && px_is_entry_id(path.stem().string());
}

std::string px_chunk_id(std::uint64_t dev, std::uint64_t ino)
{
    // Two numbers of up to 16 digits, the colon and the terminator take at most 34 bytes.
    char buf[48];
    std::snprintf(buf, sizeof buf, "%llx:%llx", static_cast<unsigned long long>(dev),
                  static_cast<unsigned long long>(ino));
    return buf;
}

std::string px_data_file_name(std::string const& entry_id)
{
    return entry_id + ".d2";
}

std::string px_info_file_name(std::string const& entry_id)
{
    return entry_id + ".i2";
}

std::string px_info_temp_name(std::string const& entry_id)
{
    return entry_id + ".i2~";
}

fs::path px_info_file_path(fs::path const& qdir, std::string const& entry_id)
{
    return qdir / px_info_file_name(entry_id);
}

std::string px_restore_path(fs::path const& file, fs::path const& qdir)
{
    auto f = file.begin();
    auto q = qdir.begin();
    // Whole elements are compared, so "ann" and "anna" differ. For /srv/b and
    // /home/ann/.pellax-quarantine only the root is common, which gives "../../../srv/b".
    while (f != file.end() && q != qdir.end() && *f == *q) {
        ++f;
        ++q;
    }
    std::vector<std::string> parts;
    for (; q != qdir.end(); ++q)
        parts.push_back("..");
    for (; f != file.end(); ++f)
        parts.push_back(f->string());
    std::string out;
    for (auto const& p : parts)
        out += (out.empty() ? "" : "/") + p;
    return out;
}
