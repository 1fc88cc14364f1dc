// kelpra: a stand-in scanning engine for tests and the demo.
//
// Listens on a local stream socket, accepts any number of connections and
// answers SCAN_FILE_REQUEST and SCAN_BOOT_REQUEST with a qm.ScanReport whose
// verdict comes from the file's content (the standard anti-virus test string
// in the first kelpra_scan_prefix bytes of a regular file, which cannot be
// cured; nothing else is opened), from the boot record's device (one that cannot be opened or read
// gets the error) and from the rules file (see kelpra_rules.h). Every request
// is written to the journal, one line each: the connection number, a tab,
// and the request in single-line protobuf text format. Files can say how
// their cure goes (see kelpra_cure.h).
//
// Prints "kelpra: listening on <path>" on standard output once connections
// are accepted; everything else goes to standard error, among it, when a
// connection ends, "kelpra: #<n>: at most <m> requests outstanding" (the most
// requests of that connection that were waiting for their answer at once).
// With --times it also writes "kelpra: #<n>: received <serial> at <us>" for
// every request and "kelpra: #<n>: answered <serial> at <us>" as it sends
// each result, <us> being the monotonic clock (CLOCK_MONOTONIC, which
// std::chrono::steady_clock reads) in microseconds. Ends on SIGTERM or SIGINT
// and removes its socket.
//
// With --workers N it serves as a pre-forked server does: the process that
// listens forks N worker processes that accept and answer (each writes
// "kelpra: worker <pid>" on standard error as it starts; worker <i> numbers
// its connections from 1000 * <i> + 1), and accepts nothing itself. On
// SIGHUP the listening process ends at once, as a server's master on a
// reload, while the workers go on with what they have and accept on; on
// SIGTERM or SIGINT it ends the workers too. A worker ends on SIGTERM or
// SIGINT.
//
// Every file request's path, as handed, goes to standard error too:
// "kelpra: #<n>: handed <serial>: <path>".
//
// With --open-delay-ms N every request is looked at (its file opened, its
// answer made) N ms after it arrived, as an engine with a queue does. With
// --sandbox-after N --sandbox-root DIR a serving process changes its root
// directory to DIR once it has looked at N requests, as a worker that
// sandboxes itself after its first answers ("kelpra: #<n>: sandboxed in
// DIR" on standard error).
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/program_options.hpp>

#include "common/stand_in_connection.h"
#include "common/stand_in_server.h"
#include "kelpra/kelpra_cure.h"
#include "kelpra/kelpra_rules.h"
#include "kp_client_ipc.pb.h"

namespace {

using boost::asio::local::stream_protocol;

// What --help adds to the options: the verdicts and the cure marks.
char const* const verdicts_help =
    "\nVerdicts:\n"
    "  A regular file holding the anti-virus test string in its first 16 MiB is a threat\n"
    "  (EICAR-Test-File). The test string cannot be cured: a cure request gets\n"
    "  KP_CAN_NOT_BE_CURED (26) and the file stays as it is. The rules file adds verdicts,\n"
    "  errors and delays by path.\n"
    "\nCures: the engine cures on the path it is handed and nothing else, rewriting,\n"
    "replacing, deleting or renaming it by itself, and its report says what it did.\n"
    "The daemon hands a file to cure below VAR_LIB_DIR/.pellax-handed: as\n"
    ".pellax-handed/HEX/NAME, a private link of the file in the cure's own directory,\n"
    "where it may be rewritten, replaced, renamed or deleted; or, where no such link can\n"
    "be made (a mount whose top a user owns), as .pellax-handed/HEX/NAME too: there\n"
    "the file itself is mounted at its name in a small place of the cure's own, and can\n"
    "be rewritten but not renamed, removed or replaced: the kernel refuses, and the\n"
    "engine answers KP_WRITE_ERROR. What it makes beside it stays in that place. A scan\n"
    "hands .pellax-handed/fd/N (or /proc/PID/fd/N), a descriptor the daemon holds, which the\n"
    "kernel resolves to the open file itself. Every path is opened as it stands,\n"
    "following links. FILE below is the path handed.\n"
    "\nCure marks: a regular file whose first line is one of these is a threat\n"
    "(Kelpra-Cure-Test) in every scan, and a cure request goes as the mark says:\n"
    "  kelpra: cure                       the file is rewritten clean (\"cured by kelpra\")\n"
    "  kelpra: cure fails                 KP_CAN_NOT_BE_CURED; the file stays as it is\n"
    "  kelpra: cure fails, renames        KP_CAN_NOT_BE_CURED; FILE renamed to FILE.vir\n"
    "                                     (handed the file itself, that name only asked for\n"
    "                                     as the report's new path)\n"
    "  kelpra: cure deletes               FILE is unlinked; says cured by deletion\n"
    "  kelpra: cure renames               rewritten clean and renamed to FILE.vir; says\n"
    "                                     cured with that new path\n"
    "  kelpra: cure, new name too long    rewritten clean; says cured with a new path\n"
    "                                     whose name (FILE's, a dot and 255 v's) no file\n"
    "                                     system takes\n"
    "  kelpra: cure replaces              a clean copy written to FILE.kelpra~ is renamed\n"
    "                                     over FILE; says cured\n"
    "  kelpra: cure nofollow              FILE opened with O_NOFOLLOW and rewritten clean\n"
    "  kelpra: cure drops once            the first cure request closes the connection\n"
    "                                     unanswered; the next ones cure it\n"
    "  kelpra: cure drops always          every cure request closes the connection\n"
    "  kelpra: cure leaves objects        rewritten clean; FILE.dev (the null device),\n"
    "                                     FILE.fifo, FILE.link (to /) and a directory\n"
    "                                     FILE.dir with a file in it are made; says cured\n"
    "  kelpra: cure fills its place       rewritten clean; FILE.fill is written beside it\n"
    "                                     (1 MiB at most) until there is no room left:\n"
    "                                     then KP_WRITE_ERROR, else says cured\n"
    "  kelpra: cure when told             waits until the file named on the second line\n"
    "                                     exists (up to a minute), then rewrites FILE clean\n"
    "                                     and says cured\n"
    "  kelpra: cure when told, drops      closes the connection unanswered, then cures as\n"
    "                                     \"cure when told\" all the same\n"
    "  kelpra: cure deletes, new path     rewritten clean and renamed to FILE.kelpra; says\n"
    "                                     cured by deletion with that new path\n"
    "  kelpra: cure deletes, file kept    says cured by deletion with FILE itself as the\n"
    "                                     new path; the file stays as it is\n"
    "  kelpra: cure deletes, new path outside\n"
    "                                     says cured by deletion with the new path\n"
    "                                     DIR/../NAME.kelpra, outside the file's directory;\n"
    "                                     the file stays as it is\n"
    "A boot record starting with \"kelpra: cure\" or \"kelpra: cure fails\" is a boot threat\n"
    "cured (its boot code rewritten) or not the same way.\n"
    "\nWith --swap-on-cure NAME1 NAME2 the engine exchanges the two names (renameat2\n"
    "RENAME_EXCHANGE) on receipt of every cure request, before it opens anything: a\n"
    "file swapped under the daemon after its checks, for tests.\n";

struct engine_t
{
    boost::asio::io_context io;
    kelpra_settings_t settings;
    bool unasked = false;
    bool times = false;
    stand_in_journal_t journal;
    unsigned connections = 0;
    kelpra_curer_t curer;
    // The two names exchanged on receipt of every cure request, if any.
    std::vector<std::string> swap;
    unsigned open_delay_ms = 0;
    // Requests this process looked at, and after how many it changes its
    // root to sandbox_root (0: never).
    unsigned looked = 0;
    unsigned sandbox_after = 0;
    std::string sandbox_root;
};

class connection_t : public stand_in_connection_t<connection_t>
{
public:
    static void start(engine_t& engine, std::shared_ptr<stream_protocol::socket> socket)
    {
        std::shared_ptr<connection_t> c(new connection_t(engine, std::move(socket)));
        c->async_read_message();
        if (engine.unasked)
            c->send_unasked();
    }

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override
    {
        kp::ClientMessage request;
        if (!parse(input, request, "request"))
            return;
        bool const cure = request.has_scan_file_request() && request.scan_file_request().cure();
        if (cure && !engine_.swap.empty()) {
            if (kelpra_swap_names(engine_.swap[0], engine_.swap[1]))
                std::cerr << "kelpra: #" << number_ << ": swapped " << engine_.swap[0] << " and " << engine_.swap[1]
                          << "\n";
            else
                std::cerr << "kelpra: #" << number_ << ": cannot swap " << engine_.swap[0] << " and "
                          << engine_.swap[1] << ": " << std::strerror(errno) << "\n";
        }
        if (request.has_scan_file_request() && engine_.journal.is_open()) {
            kp::ClientMessage named = request;
            named.mutable_scan_file_request()->set_path(kelpra_named_file(request.scan_file_request().path()));
            engine_.journal.write(number_, named);
        } else {
            engine_.journal.write(number_, request);
        }
        log_time("received", request.serial());
        if (request.has_scan_file_request())
            std::cerr << "kelpra: #" << number_ << ": handed " << request.serial() << ": "
                      << request.scan_file_request().path() << "\n";
        if (engine_.open_delay_ms == 0) {
            look_at(request);
            return;
        }
        auto self = shared_from_this();
        stand_in_after(engine_.io, engine_.open_delay_ms, [this, self, request] {
            if (is_open())
                look_at(request);
        });
    }

private:
    // Opens what the request names and answers it.
    void look_at(kp::ClientMessage const& request)
    {
        bool const cure = request.has_scan_file_request() && request.scan_file_request().cure();
        kelpra_answer_t answer;
        kp::ServerMessage::ServerMessageTag tag;
        if (request.tag() == kp::ClientMessage::SCAN_FILE_REQUEST && request.has_scan_file_request()) {
            answer = kelpra_answer_file(engine_.settings, request.scan_file_request());
            engine_.curer.apply(request.scan_file_request(), answer);
            if (cure)
                std::cerr << "kelpra: #" << number_ << ": cure of " << request.scan_file_request().path() << "\n";
            tag = kp::ServerMessage::SCAN_FILE_RESULT;
            if (request.scan_file_request().info_interval_ms() == 0)
                answer.infos.clear();
        } else if (request.tag() == kp::ClientMessage::SCAN_BOOT_REQUEST && request.has_scan_boot_request()) {
            answer = kelpra_answer_boot(engine_.settings, request.scan_boot_request());
            engine_.curer.apply_boot(request.scan_boot_request(), answer);
            tag = kp::ServerMessage::SCAN_BOOT_RESULT;
        } else {
            std::cerr << "kelpra: #" << number_ << ": request without a body ignored\n";
            return;
        }
        if (++engine_.looked == engine_.sandbox_after)
            sandbox();

        most_outstanding_ = std::max(most_outstanding_, ++outstanding_);
        if (answer.close) {
            std::cerr << "kelpra: #" << number_ << ": closing on request for " << answer.report.object() << "\n";
            close_quietly();
            // A cure held back goes on without its link.
            if (!answer.told.empty())
                wait_told(std::make_shared<kelpra_answer_t>(answer), 0, [](kelpra_answer_t const&) {});
            return;
        }

        std::uint32_t const serial = request.serial();
        for (auto const& chain : answer.infos) {
            kp::ServerMessage info;
            info.set_tag(kp::ServerMessage::SCAN_FILE_INFO);
            info.set_serial(serial);
            for (auto const& object : chain)
                info.mutable_scan_info()->add_object(object);
            async_send_message(info);
        }

        auto self = shared_from_this();
        auto reply = [this, self, tag, serial](kelpra_answer_t const& answer) {
            if (!is_open())
                return;
            --outstanding_;
            if (engine_.unasked)
                send_unasked();
            if (answer.malformed) {
                send_malformed(serial);
                return;
            }
            kp::ServerMessage result;
            result.set_tag(tag);
            result.set_serial(answer.stray ? serial ^ 0x80000000u : serial);
            *result.mutable_scan_report() = answer.report;
            async_send_message(result);
            log_time("answered", serial);
        };
        if (answer.told.empty()) {
            stand_in_after(engine_.io, answer.delay_ms, [reply, answer] { reply(answer); });
            return;
        }
        wait_told(std::make_shared<kelpra_answer_t>(answer), 0, reply);
    }

    // Looks for the answer's `told` file every 20 ms (3000 times at most),
    // then cures and replies with the report the cure left.
    template <class Reply>
    void wait_told(std::shared_ptr<kelpra_answer_t> answer, unsigned looked, Reply reply)
    {
        struct stat st;
        if (::stat(answer->told.c_str(), &st) == 0 || looked >= 3000) {
            std::string const path = answer->told_path;
            kelpra_cure_told(*answer);
            std::cerr << "kelpra: #" << number_ << ": told, cure of " << path << ": "
                      << (answer->report.cured() ? "cured" : "not cured") << "\n";
            reply(*answer);
            return;
        }
        auto self = shared_from_this();
        stand_in_after(engine_.io, 20, [this, self, answer, looked, reply] { wait_told(answer, looked + 1, reply); });
    }

    // Changes this process's root to the sandbox's, as a worker that
    // sandboxes itself; what it opens from then on is seen from there.
    void sandbox()
    {
        if (::chroot(engine_.sandbox_root.c_str()) != 0 || ::chdir("/") != 0)
            std::cerr << "kelpra: #" << number_ << ": cannot sandbox in " << engine_.sandbox_root << ": "
                      << std::strerror(errno) << "\n";
        else
            std::cerr << "kelpra: #" << number_ << ": sandboxed in " << engine_.sandbox_root << "\n";
    }

    connection_t(engine_t& engine, std::shared_ptr<stream_protocol::socket> s)
        : stand_in_connection_t("kelpra", ++engine.connections, std::move(s))
        , engine_(engine)
    {
    }

    void log_time(char const* event, std::uint32_t serial)
    {
        if (!engine_.times)
            return;
        auto const now = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
        std::cerr << "kelpra: #" << number_ << ": " << event << " " << serial << " at " << now.count()
                  << std::endl;
    }

    void close_quietly() override
    {
        if (is_open())
            std::cerr << "kelpra: #" << number_ << ": at most " << most_outstanding_ << " requests outstanding\n";
        stand_in_connection_t::close_quietly();
    }

    void send_unasked()
    {
        kp::ServerMessage info;
        info.set_tag(kp::ServerMessage::INFO_NOTIFICATION);
        info.mutable_info()->set_core_fingerprint(engine_.settings.fingerprint);
        async_send_message(info);
        kp::ServerMessage remote;
        remote.set_tag(kp::ServerMessage::REMOTE_ENGINE_MESSAGE);
        remote.set_engine_message(std::string("\x08\x01", 2));
        async_send_message(remote);
    }

    // A SCAN_FILE_RESULT whose report lacks its required object: it is
    // serialized as it stands, so the receiver's parse fails.
    void send_malformed(std::uint32_t serial)
    {
        kp::ServerMessage broken;
        broken.set_tag(kp::ServerMessage::SCAN_FILE_RESULT);
        broken.set_serial(serial);
        broken.mutable_scan_report()->set_size(1);
        async_send_message(broken);
    }

    engine_t& engine_;
    unsigned outstanding_ = 0;
    unsigned most_outstanding_ = 0;
};

} // namespace

// The listening socket at `socket_path` (a file already there is
// replaced); -1 after a line on standard error when it cannot be made.
int make_listener(std::string const& socket_path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) {
        std::cerr << "kelpra: socket path too long\n";
        return -1;
    }
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ::unlink(socket_path.c_str());
    int const listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (listening < 0 || ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listening, 64) != 0) {
        std::cerr << "kelpra: listen: " << std::strerror(errno) << "\n";
        return -1;
    }
    return listening;
}

// A worker's mount namespace of its own, a slave of the one it was forked
// in, as a server's worker that sandboxes itself after the fork.
bool own_mount_namespace()
{
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0;
}

// Accepts and answers on `listening` in this process until SIGTERM or
// SIGINT.
int serve_on(engine_t& engine, int listening, std::string const& socket_path, bool remove)
{
    try {
        stream_protocol::acceptor acceptor(engine.io, stream_protocol(), listening);
        boost::asio::signal_set stop(engine.io, SIGTERM, SIGINT);
        stop.async_wait([&](boost::system::error_code const& ec, int) {
            if (ec)
                return;
            boost::system::error_code ignored;
            acceptor.close(ignored);
            engine.io.stop();
        });
        stand_in_accept("kelpra", acceptor, [&engine](std::shared_ptr<stream_protocol::socket> const& socket) {
            connection_t::start(engine, socket);
        });
        std::cout << "kelpra: listening on " << socket_path << std::endl;
        engine.io.run();
    } catch (std::exception const& e) {
        std::cerr << "kelpra: " << e.what() << "\n";
        return 1;
    }
    if (remove)
        ::unlink(socket_path.c_str());
    return 0;
}

// --workers: forks `workers` processes that accept and answer on
// `listening`, then waits for a signal (see the top of this file).
int serve_forked(engine_t& engine, int listening, std::string const& socket_path, unsigned workers,
                 bool unshare_workers, bool remove)
{
    std::vector<pid_t> children;
    for (unsigned i = 1; i <= workers; ++i) {
        pid_t const pid = ::fork();
        if (pid < 0) {
            std::cerr << "kelpra: fork: " << std::strerror(errno) << "\n";
            break;
        }
        if (pid > 0) {
            children.push_back(pid);
            continue;
        }
        engine.io.notify_fork(boost::asio::execution_context::fork_child);
        engine.connections = 1000 * i;
        int code = 0;
        if (unshare_workers && !own_mount_namespace()) {
            std::string const failed = "kelpra: worker: unshare: " + std::string(std::strerror(errno)) + "\n";
            ::_exit(::write(2, failed.data(), failed.size()) < 0 ? 2 : 1);
        }
        // One write: the workers share the listener's standard error.
        std::string const started = "kelpra: worker " + std::to_string(::getpid()) + "\n";
        if (::write(2, started.data(), started.size()) < 0)
            code = 1;
        try {
            stream_protocol::acceptor acceptor(engine.io, stream_protocol(), listening);
            boost::asio::signal_set stop(engine.io, SIGTERM, SIGINT);
            stop.async_wait([&](boost::system::error_code const& ec, int) {
                if (!ec)
                    engine.io.stop();
            });
            stand_in_accept("kelpra", acceptor, [&engine](std::shared_ptr<stream_protocol::socket> const& socket) {
                connection_t::start(engine, socket);
            });
            engine.io.run();
        } catch (std::exception const& e) {
            std::cerr << "kelpra: worker failed: " << e.what() << "\n";
            code = 1;
        }
        std::cout.flush();
        ::_exit(code);
    }
    std::cout << "kelpra: listening on " << socket_path << std::endl;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    int got = 0;
    ::sigwait(&signals, &got);
    if (got == SIGHUP) {
        std::cerr << "kelpra: the listening process ends; its workers go on" << std::endl;
        return 0;
    }
    for (pid_t const pid : children)
        ::kill(pid, SIGTERM);
    for (pid_t const pid : children)
        ::waitpid(pid, nullptr, 0);
    if (remove)
        ::unlink(socket_path.c_str());
    return 0;
}

int main(int argc, char** argv)
{
    namespace po = boost::program_options;
    std::string socket_path, rules_file, journal_file;
    engine_t engine;
    unsigned workers = 0;
    int listen_fd = -1;
    std::string root_dir;
    bool vm_workers_unshare = false;
    po::options_description options("kelpra options");
    options.add_options()
        ("help,h", "print this help")
        ("socket,s", po::value(&socket_path)->required(), "local socket to listen on (at most 107 bytes)")
        ("rules,r", po::value(&rules_file), "rules file")
        ("journal,j", po::value(&journal_file), "append every request to this file")
        ("fingerprint,f", po::value(&engine.settings.fingerprint), "core_fingerprint of every report")
        ("delay-ms,d", po::value(&engine.settings.delay_ms), "delay of every answer without a delay rule")
        ("unasked,u", "send INFO_NOTIFICATION and REMOTE_ENGINE_MESSAGE on connect and before every answer")
        ("workers", po::value(&workers), "fork this many worker processes that accept and answer; the listening "
         "process ends on SIGHUP while they go on")
        ("workers-unshare", "each worker moves to a mount namespace of its own (a slave of the listener's) "
         "right after the fork, before it accepts anything")
        ("listen-fd", po::value(&listen_fd), "accept on this inherited listening socket, made by another process "
         "(socket activation), instead of making one; --socket only names it")
        ("chroot", po::value(&root_dir), "once listening, change the root directory to this one (which may hold a "
         "/proc of its own) and serve from there")
        ("times,t", "write when each request arrived and each result was sent, on the monotonic clock")
        ("open-delay-ms", po::value(&engine.open_delay_ms), "look at each request (open its file, make its answer) "
         "this many ms after it arrived, as an engine with a queue does")
        ("sandbox-after", po::value(&engine.sandbox_after), "once this many requests are looked at, change the root "
         "directory to --sandbox-root, as a worker that sandboxes itself after its first answers")
        ("sandbox-root", po::value(&engine.sandbox_root), "the root directory of --sandbox-after")
        ("swap-on-cure", po::value(&engine.swap)->multitoken(),
         "NAME1 NAME2: for tests, exchange these two names on receipt of every cure request, before anything "
         "is opened");
    auto const done = stand_in_parse_options("kelpra", options, argc, argv, [&](po::variables_map const& vm) {
        engine.unasked = vm.count("unasked") != 0;
        engine.times = vm.count("times") != 0;
        vm_workers_unshare = vm.count("workers-unshare") != 0;
        if (!engine.swap.empty() && engine.swap.size() != 2)
            throw po::error("--swap-on-cure takes two names");
        if (engine.sandbox_after != 0 && engine.sandbox_root.empty())
            throw po::error("--sandbox-after needs --sandbox-root");
        if (!rules_file.empty())
            engine.settings.rules = kelpra_read_rules(rules_file);
    }, verdicts_help);
    if (done)
        return *done;

    if (!journal_file.empty() && !engine.journal.open("kelpra", journal_file))
        return 1;

    bool const unshare_workers = vm_workers_unshare;
    if (workers > 0 || listen_fd >= 0 || !root_dir.empty()) {
        int const listening = listen_fd >= 0 ? listen_fd : make_listener(socket_path);
        if (listening < 0)
            return 1;
        // A path that names the socket outside the new root is not removed
        // from inside it, nor one that another process made.
        bool const remove = listen_fd < 0 && root_dir.empty();
        if (!root_dir.empty() && (::chroot(root_dir.c_str()) != 0 || ::chdir("/") != 0)) {
            std::cerr << "kelpra: chroot " << root_dir << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        if (workers > 0)
            return serve_forked(engine, listening, socket_path, workers, unshare_workers, remove);
        return serve_on(engine, listening, socket_path, remove);
    }
    return stand_in_serve("kelpra", engine.io, socket_path,
        [&engine](std::shared_ptr<stream_protocol::socket> const& socket) { connection_t::start(engine, socket); });
}
