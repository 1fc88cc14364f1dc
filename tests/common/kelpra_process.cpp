#include "common/kelpra_process.h"
#include "kelpra/test_string.h"
#include "scan/px_kp_connector.h"

#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

std::string kelpra_process_t::test_string() { return kelpra_test_string(); }

std::string kelpra_process_t::binary()
{
    return PX_BINARY_DIR "/tools/kelpra";
}

// The directory member is declared before the socket path, so it exists when the default path is
// built from it. The options come by value because the wrapper's first word is overwritten below.
// An option left at its default adds no argument.
kelpra_process_t::kelpra_process_t(kelpra_options_t options)
    : socket_path_(options.socket_path.empty() ? dir_.path() + "/kelpra.sock" : options.socket_path)
{
    std::vector<std::string> args = {binary(), "--socket", socket_path_, "--journal", dir() + "/journal"};
    // The engine takes its rules from a file, so the text is first written to the private
    // directory.
    if (!options.rules.empty()) {
        args.push_back("--rules");
        args.push_back(dir_.write("rules", options.rules));
    }
    if (!options.fingerprint.empty()) {
        args.push_back("--fingerprint");
        args.push_back(options.fingerprint);
    }
    if (options.delay_ms != 0) {
        args.push_back("--delay-ms");
        args.push_back(std::to_string(options.delay_ms));
    }
    if (options.unasked)
        args.push_back("--unasked");
    if (options.times)
        args.push_back("--times");
    if (!options.swap_on_cure.empty()) {
        args.push_back("--swap-on-cure");
        args.insert(args.end(), options.swap_on_cure.begin(), options.swap_on_cure.end());
    }
    if (options.workers != 0) {
        args.push_back("--workers");
        args.push_back(std::to_string(options.workers));
    }
    if (options.workers_unshare)
        args.push_back("--workers-unshare");
    // Descriptor 0 is a valid one, hence the comparison with -1 in mind and not with 0.
    if (options.listen_fd >= 0) {
        args.push_back("--listen-fd");
        args.push_back(std::to_string(options.listen_fd));
    }
    if (!options.chroot_dir.empty()) {
        args.push_back("--chroot");
        args.push_back(options.chroot_dir);
    }
    if (options.open_delay_ms != 0) {
        args.push_back("--open-delay-ms");
        args.push_back(std::to_string(options.open_delay_ms));
    }
    if (options.sandbox_after != 0) {
        args.push_back("--sandbox-after");
        args.push_back(std::to_string(options.sandbox_after));
        args.push_back("--sandbox-root");
        args.push_back(options.sandbox_root);
    }
    // The wrapper goes in front of the whole command. With PATH "/usr/bin:/bin" and {"unshare",
    // "-m"}, the first directory holding an executable of that name wins, and the arguments become
    // "/usr/bin/unshare", "-m", the engine's binary, "--socket" and so on.
    if (!options.wrapper.empty()) {
        std::string found;
        // Building a string from a null pointer is undefined, so an unset PATH needs the fallback.
        std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        for (std::string dir; found.empty() && std::getline(path, dir, ':');)
            if (::access((dir + "/" + options.wrapper.front()).c_str(), X_OK) == 0)
                found = dir + "/" + options.wrapper.front();
        if (found.empty())
            throw std::runtime_error(options.wrapper.front() + " is not on PATH");
        options.wrapper.front() = found;
        args.insert(args.begin(), options.wrapper.begin(), options.wrapper.end());
    }
    // Wait for the line that says connections are accepted.
    if (!process_.start(args, "kelpra: listening on", dir() + "/kelpra.log"))
        throw std::runtime_error("kelpra (" + binary() + ") did not start: " + log());
}

kelpra_process_t::~kelpra_process_t()
{
    // Workers are children of the listening process, not of the test, so they can be signalled but
    // not waited for. Their pids come from the log, which is still there: the directory goes only
    // after this body has run.
    for (pid_t const pid : workers())
        ::kill(pid, SIGTERM);
    process_.stop();
}

std::vector<pid_t> kelpra_process_t::workers() const
{
    std::vector<pid_t> pids;
    std::istringstream lines(log());
    std::string const mark = "kelpra: worker ";
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, mark.size(), mark) == 0) {
            char* end = nullptr;
            long const pid = std::strtol(line.c_str() + mark.size(), &end, 10);
            // The number must be positive and end the line. A pid of 0 or below would make the
            // destructor's kill() signal a whole process group or more.
            if (pid > 0 && end && *end == '\0')
                pids.push_back(static_cast<pid_t>(pid));
        }
    return pids;
}

void kelpra_process_t::end_listener()
{
    ::kill(process_.pid(), SIGHUP);
    ::waitpid(process_.pid(), nullptr, 0);
    // The child has been reaped just above and the kernel may give its pid to another process, so
    // process_ must not act on it again.
    process_.forget();
}

std::vector<kelpra_journal_entry_t> kelpra_process_t::journal() const
{
    std::vector<kelpra_journal_entry_t> out;
    // The temporary vector lives until the loop ends, so its entries can be moved out.
    for (auto& e : probes_too())
        if (!is_probe(e.request.serial()))
            out.push_back(std::move(e));
    return out;
}

std::vector<kelpra_journal_entry_t> kelpra_process_t::probes_too() const
{
    return stand_in_read_journal(dir() + "/journal", &kelpra_journal_entry_t::request);
}

bool kelpra_process_t::is_probe(std::uint32_t serial)
{
    // The bound is inclusive and is the connector's own constant, so both sides split the serials
    // at the same place.
    return serial >= px_kp_connector_t::probe_serials;
}

std::vector<std::string> kelpra_process_t::cure_paths() const
{
    std::vector<std::string> paths;
    for (auto const& e : journal())
        if (e.request.has_scan_file_request() && e.request.scan_file_request().cure())
            paths.push_back(e.request.scan_file_request().path());
    return paths;
}

// For "kelpra: #2: handed 17: /tmp/a b" the words are "#2:", "handed" and "17:". The serial loses
// its colon and becomes 17, and the rest of the line is the path, so its spaces survive.
std::vector<kelpra_handed_t> kelpra_process_t::handed() const
{
    std::vector<kelpra_handed_t> out;
    std::istringstream lines(log());
    std::string line;
    while (std::getline(lines, line)) {
        // "kelpra: #<n>: handed <serial>: <path>"
        std::istringstream words(line);
        std::string name, number, event, serial;
        if (!(words >> name >> number >> event >> serial) || name != "kelpra:" || event != "handed"
            || serial.empty() || serial.back() != ':')
            continue;
        kelpra_handed_t h;
        h.serial = static_cast<std::uint32_t>(std::stoul(serial.substr(0, serial.size() - 1)));
        std::getline(words >> std::ws, h.path);
        out.push_back(h);
    }
    return out;
}

std::vector<kelpra_journal_entry_t> kelpra_process_t::wait_journal(std::size_t count,
                                                                   std::chrono::milliseconds timeout) const
{
    // The journal is read anew through the lambda, and probes do not count towards `count`.
    return stand_in_wait_journal([this] { return journal(); }, count, timeout);
}

std::string kelpra_process_t::log() const
{
    return read_file_or_empty(dir() + "/kelpra.log");
}

std::vector<kelpra_time_t> kelpra_process_t::times() const
{
    std::vector<kelpra_time_t> out;
    std::istringstream lines(log());
    std::string line;
    while (std::getline(lines, line)) {
        // "kelpra: #<n>: received|answered <serial> at <us>"
        std::istringstream words(line);
        std::string name, number, event, at;
        long long us = 0;
        kelpra_time_t t;
        // No colon follows the serial here, unlike in handed(), so it is read straight into a
        // number. The shortest connection word is "#1:", three characters.
        if (!(words >> name >> number >> event >> t.serial >> at >> us) || name != "kelpra:" || at != "at"
            || (event != "received" && event != "answered") || number.size() < 3)
            continue;
        // Cuts the "#" and the colon: "#12:" has four characters, so two are taken from position
        // 1, giving 12.
        t.connection = static_cast<unsigned>(std::stoul(number.substr(1, number.size() - 2)));
        t.answered = event == "answered";
        if (is_probe(t.serial))
            continue;
        // The microseconds count from the clock's epoch, so the result compares directly with
        // steady_clock::now() in the test.
        t.at = std::chrono::steady_clock::time_point(std::chrono::microseconds(us));
        out.push_back(t);
    }
    return out;
}
