// The walk over /proc: for every process the canonical path of its
// executable and the path of every file it maps, reported to a delegate.
// Runs on its caller's thread and changes nothing. (Which processes use a
// given file is found by inode, in px_process_finder.h.)
#pragma once

#include <cstdint>
#include <exception>
#include <set>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

class px_scan_log_t;

class px_proc_traverse_t
{
public:
    class delegate_t
    {
    public:
        virtual void on_executable(int pid, boost::filesystem::path const& path) = 0;
        virtual void on_mapped_file(int pid, boost::filesystem::path const& path) = 0;
        // A process's entry cannot be read.
        virtual void on_error(std::exception const& error) = 0;

    protected:
        ~delegate_t() = default;
    };

    // `proc` stands for /proc; `only_uid` limits the walk to the processes
    // whose real uid it is.
    explicit px_proc_traverse_t(delegate_t& delegate,
                                boost::optional<std::uint32_t> only_uid = boost::none,
                                boost::filesystem::path proc = "/proc");

    // Throws boost::filesystem::filesystem_error when /proc cannot be
    // listed, boost::bad_lexical_cast for a pid beyond int.
    void run();
    // The steps of one process; neither throws.
    void process_exe(int pid, boost::filesystem::path const& dir);
    void process_maps(int pid, boost::filesystem::path const& dir);

private:
    // Whether the process's real uid is the one asked for; a status that
    // cannot be read goes to on_error and answers false.
    bool owned(boost::filesystem::path const& dir);

    delegate_t* delegate_;
    boost::optional<std::uint32_t> only_uid_;
    boost::filesystem::path proc_;
};

// Every executable and mapped file of the processes of `only_uid` (all
// processes when none), each once, in ascending order; unreadable entries
// are logged as Warning "Proc traverse: " through `log`. Throws what
// px_proc_traverse_t::run throws.
std::set<boost::filesystem::path> px_collect_process_paths(
    px_scan_log_t const& log, boost::optional<std::uint32_t> only_uid,
    boost::filesystem::path const& proc = "/proc");
