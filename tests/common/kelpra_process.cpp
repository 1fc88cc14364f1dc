#include "common/kelpra_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <google/protobuf/text_format.h>

namespace {

void write_file(std::string const& path, std::string const& text)
{
    std::ofstream out(path);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string read_file(std::string const& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

std::string kelpra_process_t::test_string()
{
    // In pieces, one of them reversed, so that no file holds the whole string.
    std::string head = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
    std::string middle = "-TSET-SURIVITNA-DRADNATS-RACIE";
    std::reverse(middle.begin(), middle.end());
    return head + middle + "FILE!$H+H*";
}

std::string kelpra_process_t::binary()
{
    return PX_BINARY_DIR "/tools/kelpra";
}

kelpra_process_t::kelpra_process_t(kelpra_options_t options)
{
    char templ[] = "/tmp/kelpra.XXXXXX";
    if (!::mkdtemp(templ))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    dir_ = templ;
    socket_path_ = options.socket_path.empty() ? dir_ + "/kelpra.sock" : options.socket_path;

    std::vector<std::string> args = {binary(), "--socket", socket_path_, "--journal", dir_ + "/journal"};
    if (!options.rules.empty()) {
        write_file(dir_ + "/rules", options.rules);
        args.push_back("--rules");
        args.push_back(dir_ + "/rules");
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
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    int log_fd = ::open((dir_ + "/kelpra.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        if (log_fd >= 0)
            ::dup2(log_fd, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (log_fd >= 0)
        ::close(log_fd);
    if (pid_ < 0) {
        ::close(out[0]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }

    // Wait for the line that says connections are accepted.
    std::string seen;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
        pollfd p = {out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buffer[256];
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // the engine ended
        seen.append(buffer, static_cast<std::size_t>(n));
        ready = seen.find("kelpra: listening on") != std::string::npos;
    }
    ::close(out[0]);
    if (!ready) {
        std::string const text = log();
        stop();
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dir_, ignored);
        throw std::runtime_error("kelpra (" + binary() + ") did not start: " + text);
    }
}

kelpra_process_t::~kelpra_process_t()
{
    stop();
    boost::system::error_code ignored;
    boost::filesystem::remove_all(dir_, ignored);
}

void kelpra_process_t::stop()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR))
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

std::vector<kelpra_journal_entry_t> kelpra_process_t::journal() const
{
    std::vector<kelpra_journal_entry_t> entries;
    std::istringstream lines(read_file(dir_ + "/journal"));
    std::string line;
    google::protobuf::TextFormat::Parser parser;
    parser.AllowPartialMessage(true);
    while (std::getline(lines, line)) {
        std::string::size_type tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        kelpra_journal_entry_t entry;
        entry.connection = static_cast<unsigned>(std::stoul(line.substr(0, tab)));
        if (!parser.ParseFromString(line.substr(tab + 1), &entry.request))
            throw std::runtime_error("bad journal line: " + line);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<kelpra_journal_entry_t> kelpra_process_t::wait_journal(std::size_t count,
                                                                   std::chrono::milliseconds timeout) const
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto entries = journal();
        if (entries.size() >= count || std::chrono::steady_clock::now() > deadline)
            return entries;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string kelpra_process_t::log() const
{
    return read_file(dir_ + "/kelpra.log");
}
