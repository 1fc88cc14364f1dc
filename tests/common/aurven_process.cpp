#include "common/aurven_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <google/protobuf/text_format.h>

namespace {

std::string read_file(std::string const& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t count_of(std::string const& text, std::string const& what)
{
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size()))
        ++n;
    return n;
}

} // namespace

std::string aurven_process_t::binary()
{
    return PX_BINARY_DIR "/tools/aurven";
}

aurven_process_t::aurven_process_t(std::string const& table)
{
    char templ[] = "/tmp/aurven.XXXXXX";
    if (!::mkdtemp(templ))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    dir_ = templ;
    socket_path_ = dir_ + "/aurven.sock";

    std::vector<std::string> args = {binary(), "--socket", socket_path_, "--journal", dir_ + "/journal"};
    if (!table.empty()) {
        std::ofstream(dir_ + "/table") << table;
        args.push_back("--table");
        args.push_back(dir_ + "/table");
    }
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    int log_fd = ::open((dir_ + "/aurven.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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
            break;
        seen.append(buffer, static_cast<std::size_t>(n));
        ready = seen.find("aurven: listening on") != std::string::npos;
    }
    ::close(out[0]);
    if (!ready) {
        std::string const text = log();
        stop();
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dir_, ignored);
        throw std::runtime_error("aurven did not start: " + text);
    }
}

aurven_process_t::~aurven_process_t()
{
    stop();
    boost::system::error_code ignored;
    boost::filesystem::remove_all(dir_, ignored);
}

void aurven_process_t::stop()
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

void aurven_process_t::command(int signo, std::string const& done_text)
{
    std::size_t const before = count_of(log(), done_text);
    ::kill(pid_, signo);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count_of(log(), done_text) == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void aurven_process_t::close_connections()
{
    command(SIGUSR1, "aurven: closed ");
}

void aurven_process_t::send_url_response()
{
    command(SIGUSR2, "aurven: sent CHECK_URL_RESPONSE");
}

std::vector<aurven_journal_entry_t> aurven_process_t::journal() const
{
    std::vector<aurven_journal_entry_t> entries;
    std::istringstream lines(read_file(dir_ + "/journal"));
    std::string line;
    google::protobuf::TextFormat::Parser parser;
    parser.AllowPartialMessage(true);
    while (std::getline(lines, line)) {
        std::string::size_type tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        aurven_journal_entry_t entry;
        entry.connection = static_cast<unsigned>(std::stoul(line.substr(0, tab)));
        if (!parser.ParseFromString(line.substr(tab + 1), &entry.message))
            throw std::runtime_error("bad journal line: " + line);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<aurven_journal_entry_t> aurven_process_t::wait_journal(std::size_t count,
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

std::string aurven_process_t::log() const
{
    return read_file(dir_ + "/aurven.log");
}
