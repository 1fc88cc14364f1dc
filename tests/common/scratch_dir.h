// The scratch names of the tests in /tmp, and a private scratch directory
// removed with everything in it when the object goes. Header-only: the
// benchmarks and the fuzz targets use it too.
//
// Every name a test makes in /tmp starts with one prefix, the run's: what a
// run of scripts/test leaves there is then told from what other programs
// and other runs make, by name alone (scripts/leftovers). scripts/test
// passes its prefix in PX_SCRATCH_PREFIX (the name of its run directory and
// a dot); a test program run alone uses "pellax-test.".
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include <boost/filesystem/operations.hpp>

// The run's prefix: PX_SCRATCH_PREFIX when it is a plain name of at most 64
// letters, digits, '.', '_' and '-', else "pellax-test.".
inline std::string const& px_scratch_prefix()
{
    static std::string const prefix = [] {
        char const* const given = std::getenv("PX_SCRATCH_PREFIX");
        std::string const text = given ? given : "";
        bool plain = !text.empty() && text.size() <= 64 && text != "." && text != "..";
        for (char c : text)
            plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'
                              || c == '_' || c == '-');
        return plain ? text : std::string("pellax-test.");
    }();
    return prefix;
}

// "/tmp/<prefix><name>": a scratch path the caller makes itself (a FIFO
// named after the process, say).
inline std::string px_scratch_path(std::string const& name) { return "/tmp/" + px_scratch_prefix() + name; }

// "/tmp/<prefix><name>.XXXXXX": a template for mkdtemp or mkstemp.
inline std::string px_scratch_template(std::string const& name) { return px_scratch_path(name) + ".XXXXXX"; }

// Makes a new directory "/tmp/<prefix><name>.XXXXXX" (mode 0700) and returns
// its path; throws std::runtime_error ("mkdtemp: ...").
inline std::string px_make_scratch_dir(std::string const& name)
{
    std::string templ = px_scratch_template(name);
    if (!::mkdtemp(&templ[0]))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    return templ;
}

// Makes a new empty file "/tmp/<prefix><name>.XXXXXX" (mode 0600), open
// read-write: its descriptor, and its path in `path`; -1 when it cannot be
// made (errno says why).
inline int px_make_scratch_file(std::string const& name, std::string& path)
{
    path = px_scratch_template(name);
    return ::mkstemp(&path[0]);
}

class scratch_dir_t
{
public:
    // Creates "/tmp/<prefix><name>.XXXXXX"; throws std::runtime_error
    // ("mkdtemp: ...").
    explicit scratch_dir_t(std::string const& name) : path_(px_make_scratch_dir(name)) {}
    ~scratch_dir_t()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path_, ignored);
    }
    scratch_dir_t(scratch_dir_t const&) = delete;
    scratch_dir_t& operator=(scratch_dir_t const&) = delete;

    std::string const& path() const { return path_; }

    // Writes a file in the directory and returns its path; throws
    // std::runtime_error ("cannot write <path>").
    std::string write(std::string const& name, std::string const& content) const
    {
        std::string const p = path_ + "/" + name;
        std::ofstream out(p);
        out << content;
        if (!out)
            throw std::runtime_error("cannot write " + p);
        return p;
    }

private:
    std::string path_;
};
