// A private scratch directory for a test, removed with everything in it
// when the object goes. Header-only: the benchmarks use it too.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include <boost/filesystem/operations.hpp>

class scratch_dir_t
{
public:
    // Creates "/tmp/<name>.XXXXXX"; throws std::runtime_error ("mkdtemp: ...").
    explicit scratch_dir_t(std::string const& name)
    {
        std::string templ = "/tmp/" + name + ".XXXXXX";
        if (!::mkdtemp(&templ[0]))
            throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
        path_ = templ;
    }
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
