// morvad: a stand-in for the suite's configuration daemon. It starts
// quelm-pellax the way the real one does (a connected socketpair, the
// daemon's end inherited, its number in COM_QUELM_MONITOR), answers its
// requests from the command line and a configuration file, forwards SIGHUP,
// SIGTERM and SIGUSR1 to it, and prints every monitor message, one line each
// (the statistics sent every second only with --verbose):
//
//     morvad: <-- GET_CONFIG_REQUEST                 (from the daemon)
//     morvad: --> GET_CONFIG_RESPONSE config_revision: 1 config { ... }
//
// The daemon runs in a process group of its own, so that Ctrl-C in the
// terminal reaches only this stand-in, which ends the daemon with SIGTERM in
// its place (SIGINT and SIGTERM both). On SIGHUP the configuration file is
// read again, and answers the daemon's next request, before the signal is
// forwarded; a file that cannot be read leaves the configuration as it was.
//
// A configuration without run_dir gets a scratch directory made for the run,
// named on the first line ("morvad: run_dir /tmp/morvad-XXXXXX"); the client
// sockets appear in it, under ".com.quelm.pellax". It is left in place.
//
// A socket request answered with an error is said on a line of its own, with
// run_dir and the daemon's reason ("morvad: no client socket for uid 1000 in
// run_dir /x: ..."). When every socket asked for was refused, morvad says so,
// ends the daemon with SIGTERM and ends with status 1; otherwise it ends with
// the daemon's exit status (128 + signal number when killed).
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/program_options.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include "framework/nb_ipc_link.h"
#include "kp_appinfo.pb.h"
#include "morvad_pellax_ipc.pb.h"

namespace po = boost::program_options;
using In = qm::Pellax2MorvadMessage;   // what the daemon sends
using Out = qm::Morvad2PellaxMessage;  // what this stand-in sends

namespace {

struct settings_t
{
    std::string daemon;
    std::string config_file;
    qm::PellaxConfig config;
    bool verbose = false;
    unsigned revision = 1;
    std::vector<unsigned> socket_uids;
    bool lorvik = false;
    bool early = false;
    std::string kp_path;
    std::string aurven_path;
    std::map<std::string, qm::Application> tokens;
    std::string fingerprint;
};

template <class Message>
std::string describe(Message const& message)
{
    Message rest(message);
    rest.clear_tag();
    std::string text = Message::MessageTag_Name(message.tag());
    std::string const fields = rest.ShortDebugString();
    if (!fields.empty())
        text += " " + fields;
    return text;
}

class morvad_tie_t : public std::enable_shared_from_this<morvad_tie_t>, public nb_ipc_link_t
{
public:
    // `no_socket` is called once every socket asked for was refused.
    morvad_tie_t(settings_t const& settings, int fd, boost::asio::io_context& io, std::function<void()> no_socket)
        : settings_(settings)
        , no_socket_(std::move(no_socket))
    {
        socket = std::make_shared<stream_type>(io, boost::asio::local::stream_protocol(), fd);
    }

    void start()
    {
        async_read_message();
        if (settings_.early)
            request_sockets();
    }

private:
    void send(Out const& message)
    {
        std::cout << "morvad: --> " << describe(message) << std::endl;
        async_send_message(message);
    }

    void request_sockets()
    {
        sockets_pending_ = settings_.socket_uids.size() + (settings_.lorvik ? 1 : 0);
        for (unsigned uid : settings_.socket_uids) {
            Out m;
            m.set_tag(Out::CREATE_SOCKET_REQUEST);
            m.set_uid(uid);
            send(m);
        }
        if (settings_.lorvik) {
            Out m;
            m.set_tag(Out::CREATE_LORVIK_SOCKET_REQUEST);
            send(m);
        }
    }

    void answer_path(Out::MessageTag tag, std::string const& path, qm::ErrorCode missing)
    {
        Out m;
        m.set_tag(tag);
        if (path.empty())
            m.mutable_error()->set_code(missing);
        else
            m.set_socket_path(path);
        send(m);
    }

    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override
    {
        In message;
        if (!nb_parse_ipc_body(input, message)) {
            std::cout << "morvad: <-- (a message that does not parse)" << std::endl;
            return;
        }
        if (message.tag() != In::MY_STAT_NOTIFICATION || settings_.verbose)
            std::cout << "morvad: <-- " << describe(message) << std::endl;
        switch (message.tag()) {
        case In::GET_CONFIG_REQUEST: {
            Out m;
            m.set_tag(Out::GET_CONFIG_RESPONSE);
            m.set_config_revision(settings_.revision);
            *m.mutable_config() = settings_.config;
            send(m);
            break;
        }
        case In::MY_INFO_NOTIFICATION:
            if (!configured_) {
                configured_ = true;
                if (!settings_.early)
                    request_sockets();
                if (!settings_.fingerprint.empty()) {
                    Out m;
                    m.set_tag(Out::APPINFO_NOTIFICATION);
                    qm::AppInfo* info = m.add_appinfo();
                    info->set_app(qm::APP_KELPRA);
                    info->set_pid(0);
                    info->MutableExtension(qm::kp_info)->set_core_fingerprint(settings_.fingerprint);
                    send(m);
                }
            }
            break;
        case In::GET_KP_REQUEST:
            answer_path(Out::GET_KP_RESPONSE, settings_.kp_path, qm::EC_NO_KELPRA);
            break;
        case In::GET_AURVEN_REQUEST:
            answer_path(Out::GET_AURVEN_RESPONSE, settings_.aurven_path, qm::EC_NO_AURVEN);
            break;
        case In::GET_TRELK_REQUEST: {
            Out m;
            m.set_tag(Out::GET_TRELK_RESPONSE);
            m.set_trelk_channel(message.trelk_channel());
            m.mutable_error()->set_code(qm::EC_UNEXPECTED_ERROR);
            send(m);
            break;
        }
        case In::CHECK_TOKEN_REQUEST: {
            Out m;
            m.set_tag(Out::CHECK_TOKEN_RESPONSE);
            m.set_token(message.token());
            auto const found = settings_.tokens.find(message.token());
            if (found == settings_.tokens.end()) {
                m.mutable_error()->set_code(qm::EC_NOT_AUTHORIZED);
            } else {
                m.mutable_token_passport()->set_app(found->second);
                m.mutable_token_passport()->set_pid(0);
            }
            send(m);
            break;
        }
        case In::CREATE_SOCKET_RESPONSE:
        case In::CREATE_LORVIK_SOCKET_RESPONSE:
            on_socket_answer(message);
            break;
        default:
            break;  // notifications are only printed
        }
    }

    void on_socket_answer(In const& message)
    {
        if (message.has_error()) {
            std::string what = message.error().what();
            if (what.empty())
                what = qm::ErrorCode_Name(static_cast<qm::ErrorCode>(message.error().code()));
            std::cout << "morvad: no "
                      << (message.tag() == In::CREATE_SOCKET_RESPONSE
                              ? "client socket for uid " + std::to_string(message.uid())
                              : std::string("lorvik socket"))
                      << " in run_dir " << settings_.config.run_dir() << ": " << what << std::endl;
        } else {
            socket_made_ = true;
        }
        if (sockets_pending_ > 0 && --sockets_pending_ == 0 && !socket_made_) {
            std::cout << "morvad: no socket could be made; ending quelm-pellax" << std::endl;
            no_socket_();
        }
    }

    void on_error(boost::system::error_code const& ec) override
    {
        std::cout << "morvad: monitor link closed ("
                  << (ec == boost::asio::error::eof ? std::string("end of file") : ec.message()) << ")"
                  << std::endl;
    }

    std::shared_ptr<nb_ipc_link_t> shared_link() override { return shared_from_this(); }

    settings_t const& settings_;
    std::function<void()> const no_socket_;
    bool configured_ = false;
    // Socket requests not answered yet, and whether any answer brought a socket.
    std::size_t sockets_pending_ = 0;
    bool socket_made_ = false;
};

qm::Application application_named(std::string const& name)
{
    auto const* value = qm::Application_descriptor()->FindValueByName(name);
    if (value)
        return static_cast<qm::Application>(value->number());
    try {
        std::size_t used = 0;
        int const number = std::stoi(name, &used);
        if (used == name.size() && qm::Application_IsValid(number))
            return static_cast<qm::Application>(number);
    } catch (std::exception const&) {
        // Not a number: answered below.
    }
    throw std::runtime_error("unknown application \"" + name
                             + "\"; accepted: a qm.Application name such as APP_PELLAX, or its number");
}

// The configuration in `file`; throws naming the file when it cannot be read.
// The daemon reads an unset log_level as Debug, every line of its work: a
// configuration that names no level gets Info, as a configuration daemon
// fills in the settings a file leaves out.
void with_default_level(qm::PellaxConfig& config)
{
    if (!config.has_log_level())
        config.set_log_level(qm::LOG_LEVEL_INFO);
}

qm::PellaxConfig read_config(std::string const& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    qm::PellaxConfig config;
    if (!in || !google::protobuf::TextFormat::ParseFromString(text.str(), &config))
        throw std::runtime_error("cannot read the configuration \"" + file + "\"");
    with_default_level(config);
    return config;
}

// SIGHUP: the configuration file again, keeping the scratch run_dir of a
// file without one; the old configuration stays when the file cannot be read.
void reread(settings_t& settings)
{
    try {
        qm::PellaxConfig config = read_config(settings.config_file);
        if (!config.has_run_dir())
            config.set_run_dir(settings.config.run_dir());
        settings.config = std::move(config);
        std::cout << "morvad: read " << settings.config_file << " again" << std::endl;
    } catch (std::exception const& e) {
        std::cout << "morvad: " << e.what() << "; the configuration stays as it was" << std::endl;
    }
}

int status_of(int wait_status)
{
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

} // namespace

int main(int argc, char** argv)
{
    settings_t settings;
    std::string& config_file = settings.config_file;
    std::vector<std::string> tokens;
    po::options_description options("morvad: runs quelm-pellax under a stand-in configuration daemon");
    options.add_options()
        ("help,h", "print this help")
        ("daemon", po::value(&settings.daemon), "the daemon to start (default: ../quelm-pellax next to morvad)")
        ("config", po::value(&config_file), "qm.PellaxConfig in protobuf text format (default: log to standard error); without log_level it "
                   "gets LOG_LEVEL_INFO")
        ("revision", po::value(&settings.revision)->default_value(1), "config_revision sent with the configuration")
        ("socket", po::value(&settings.socket_uids)->composing(), "ask for the client socket of this uid (repeatable)")
        ("lorvik", po::bool_switch(&settings.lorvik), "ask for the \"lorvik\" socket")
        ("early", po::bool_switch(&settings.early), "ask for the sockets before the first configuration is answered")
        ("kp", po::value(&settings.kp_path), "engine socket path for GET_KP_REQUEST (default: an error)")
        ("aurven", po::value(&settings.aurven_path), "cloud daemon socket path for GET_AURVEN_REQUEST (default: an error)")
        ("token", po::value(&tokens)->composing(), "TOKEN=APPLICATION: a valid client token (repeatable)")
        ("fingerprint", po::value(&settings.fingerprint), "engine core fingerprint announced after the first configuration")
        ("verbose", po::bool_switch(&settings.verbose), "also print the statistics the daemon sends every second");
    po::variables_map vm;
    try {
        po::store(po::parse_command_line(argc, argv, options), vm);
        po::notify(vm);
        if (vm.count("help")) {
            std::cout << options << std::endl;
            return 0;
        }
        if (config_file.empty()) {
            settings.config.mutable_actual_log()->set_type(qm::Log::STDERR);
            with_default_level(settings.config);
        } else {
            settings.config = read_config(config_file);
        }
        for (auto const& t : tokens) {
            auto const eq = t.rfind('=');
            if (eq == std::string::npos)
                throw std::runtime_error("--token wants TOKEN=APPLICATION");
            try {
                settings.tokens[t.substr(0, eq)] = application_named(t.substr(eq + 1));
            } catch (std::exception const& e) {
                throw std::runtime_error("--token " + t + ": " + e.what());
            }
        }
        if (!settings.config.has_run_dir()) {
            char scratch[] = "/tmp/morvad-XXXXXX";
            if (::mkdtemp(scratch) == nullptr || ::chmod(scratch, 0755) != 0)
                throw std::runtime_error(std::string("cannot make a scratch run_dir: ") + std::strerror(errno));
            settings.config.set_run_dir(scratch);
            std::cout << "morvad: run_dir " << scratch << std::endl;
        }
        if (settings.daemon.empty()) {
            auto const self = boost::filesystem::read_symlink("/proc/self/exe");
            settings.daemon = (self.parent_path().parent_path() / "quelm-pellax").string();
        }
    } catch (po::error const& e) {
        std::cerr << "morvad: " << e.what() << "; accepted:\n" << options << std::endl;
        return 2;
    } catch (std::exception const& e) {
        std::cerr << "morvad: " << e.what() << std::endl;
        return 2;
    }

    boost::asio::io_context io;
    // Armed before the daemon starts, so that no signal and no exit is missed.
    boost::asio::signal_set forwarded(io, SIGHUP, SIGTERM, SIGUSR1);
    forwarded.add(SIGINT);
    boost::asio::signal_set child(io, SIGCHLD);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::perror("morvad: socketpair");
        return 2;
    }
    std::cout.flush();
    pid_t const pid = ::fork();
    if (pid < 0) {
        std::perror("morvad: fork");
        return 2;
    }
    if (pid == 0) {
        // A group of its own: the terminal's SIGINT reaches morvad, which
        // ends the daemon with SIGTERM.
        ::setpgid(0, 0);
        ::close(fds[0]);
        ::fcntl(fds[1], F_SETFD, 0);  // the daemon inherits its end
        ::setenv("COM_QUELM_MONITOR", std::to_string(fds[1]).c_str(), 1);
        ::execl(settings.daemon.c_str(), "quelm-pellax", static_cast<char*>(nullptr));
        std::perror(("morvad: " + settings.daemon).c_str());
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // also here: whichever of the two runs first
    ::close(fds[1]);
    std::cout << "morvad: started " << settings.daemon << " as pid " << pid << std::endl;

    bool no_socket = false;
    auto tie = std::make_shared<morvad_tie_t>(settings, fds[0], io, [&] {
        no_socket = true;
        ::kill(pid, SIGTERM);
    });
    tie->start();

    std::function<void()> forward = [&] {
        forwarded.async_wait([&](boost::system::error_code const& ec, int signo) {
            if (ec)
                return;
            int const to = signo == SIGINT ? SIGTERM : signo;
            if (to == SIGHUP && !settings.config_file.empty())
                reread(settings);
            std::cout << "morvad: forwarding " << ::sigabbrev_np(to) << std::endl;
            ::kill(pid, to);
            forward();
        });
    };
    forward();

    int exit_status = -1;
    std::function<void()> reap = [&] {
        child.async_wait([&](boost::system::error_code const& ec, int) {
            if (ec)
                return;
            int st = 0;
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                exit_status = status_of(st);
                std::cout << "morvad: quelm-pellax exited with status " << exit_status << std::endl;
                io.stop();
                return;
            }
            reap();
        });
    };
    reap();

    io.run();
    if (no_socket)
        return 1;
    return exit_status < 0 ? 2 : exit_status;
}
