// File-event flows from the client side: the real daemon under the stand-in
// configuration daemon, a client on its socket with one open flow, and the
// stand-in engine answering at once.
//
// 1. Cache hits: one event at a time for a file the cache knows, each sent
//    as FLOW_DATA_NOTIFICATION and waited for as FLOW_ANSWER; events per
//    second and p50/p99 latency, against a plain request/answer round trip
//    over a socketpair: the same client code, frames and socket type, and a
//    peer that reads each request, parses it, and serialises and writes the
//    same answer. The peer runs once as a process of its own, as the daemon
//    does, and once as a thread of the client, which spares the switches
//    between two address spaces that no daemon can spare; both are printed.
// 2. The same cache hits while another client (a process of its own) lists
//    a directory of 200 000 entries again and again (LIST_DIR_REQUEST), at
//    least two listings answered during each turn; their p99 against the
//    p99 of step 1.
// 3. The same cache hits while another client's scan task checks the boot
//    records of several devices, the daemon pausing after each answer; their
//    p99 against the p99 of step 1.
// 4. The same cache hits while another client sends frames of 64 MiB, one
//    after the other on a new connection each: a body of one field the
//    protocol does not know, which a parse copies whole, and no tag, so
//    each closes its link once checked. At least two frames sent during
//    each turn; their p99 against the p99 of step 1.
//    The turns of steps 1 to 4 alternate, three of each kind, and each kind
//    reports its best turn.
// 5. First-time files: distinct new files, sent in batches of 64 events,
//    against the stand-in engine's own rate for the same kind of files,
//    named as the daemon names them (by their open descriptors), with 32
//    requests in flight through a bare engine connector. Turns of the
//    two alternate, each on files of its own made at the start, and each
//    side reports its best turn.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/scratch_dir.h"
#include "descriptor_paths.h"
#include "framework/nb_log.h"
#include "pellax_client_ipc.pb.h"
#include "scan/px_kp_connector.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr unsigned hit_rounds = 20000;
// Turns of each kind of cache-hit run, taken in rotation.
constexpr unsigned turns = 3;
// Listings answered during each turn of cache hits beside a listing client.
constexpr unsigned listings_per_turn = 2;
// First-time files of each turn, and turns of each side.
constexpr unsigned new_files = 10000;
constexpr unsigned new_file_turns = 5;
constexpr unsigned batch = 64;
constexpr unsigned big_dir_entries = 200000;
// Boot records of the scan task during cache hits: with its pause after
// each, the task lasts about half a second per record.
constexpr unsigned boot_records = 8;
// Frames of 64 MiB sent during each turn of cache hits beside them.
constexpr unsigned big_frames_per_turn = 2;
constexpr std::size_t big_frame_body = 67108864;

std::string tools_dir()
{
    auto const self = boost::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path().parent_path() / "tools").string();
}

// A child process, its output into a file; killed and reaped with the object.
class child_t
{
public:
    child_t(std::vector<std::string> args, std::string const& out)
    {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            int const fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (pid_ < 0)
            throw std::runtime_error("fork");
    }
    ~child_t()
    {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    child_t(child_t const&) = delete;
    child_t& operator=(child_t const&) = delete;

private:
    pid_t pid_ = -1;
};

int connect_to(std::string const& path, int timeout_ms)
{
    auto const deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd;
        ::close(fd);
        if (clock_type::now() > deadline)
            throw std::runtime_error("cannot connect to " + path);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void write_all(int fd, std::string const& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t const n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            throw std::runtime_error("write");
        done += static_cast<std::size_t>(n);
    }
}

void read_all(int fd, char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t const n = ::read(fd, data + done, size - done);
        if (n <= 0)
            throw std::runtime_error("read");
        done += static_cast<std::size_t>(n);
    }
}

std::string frame_of(google::protobuf::Message const& message)
{
    std::string const body = message.SerializeAsString();
    std::uint32_t const length = static_cast<std::uint32_t>(body.size());
    return std::string(reinterpret_cast<char const*>(&length), 4) + body;
}

std::string read_frame(int fd)
{
    std::uint32_t length = 0;
    read_all(fd, reinterpret_cast<char*>(&length), 4);
    std::string body(length, '\0');
    read_all(fd, &body[0], length);
    return body;
}

px::ServerMessage receive(int fd)
{
    px::ServerMessage message;
    if (!message.ParseFromString(read_frame(fd)))
        throw std::runtime_error("unparsable answer");
    return message;
}

px::ClientMessage events(std::vector<std::string> const& paths, unsigned first_id)
{
    px::ClientMessage m;
    m.set_tag(px::ClientMessage::FLOW_DATA_NOTIFICATION);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        px::FlowPath* p = m.add_flow_path();
        p->set_path(paths[i]);
        p->set_ask_id(first_id + static_cast<unsigned>(i));
    }
    return m;
}

struct latency_t
{
    double rate = 0;
    double p50_us = 0;
    double p99_us = 0;
};

latency_t summarize(std::vector<double>& us, double seconds)
{
    std::sort(us.begin(), us.end());
    latency_t out;
    out.rate = us.size() / seconds;
    out.p50_us = us[us.size() / 2];
    out.p99_us = us[us.size() * 99 / 100];
    return out;
}

// The best figures of several turns of one kind.
struct best_t
{
    latency_t best{0, 1e300, 1e300};

    void add(latency_t const& turn)
    {
        best.rate = std::max(best.rate, turn.rate);
        best.p50_us = std::min(best.p50_us, turn.p50_us);
        best.p99_us = std::min(best.p99_us, turn.p99_us);
    }
};

// One event at a time for `path` on `fd`, each answer read and parsed:
// `hit_rounds` events, and more while `more` says so.
latency_t cache_hits(int fd, std::string const& path, std::function<bool()> const& more = nullptr)
{
    std::vector<double> us;
    us.reserve(hit_rounds);
    auto const start = clock_type::now();
    for (unsigned i = 0; i < hit_rounds || (more && more()); ++i) {
        std::string const frame = frame_of(events({path}, i));
        auto const sent = clock_type::now();
        write_all(fd, frame);
        px::ServerMessage const answer = receive(fd);
        us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - sent).count());
        if (answer.tag() != px::ServerMessage::FLOW_ANSWER || answer.allow_size() != 1 || answer.allow(0) != i)
            throw std::runtime_error("unexpected answer " + answer.ShortDebugString());
    }
    return summarize(us, std::chrono::duration<double>(clock_type::now() - start).count());
}

// The other end of the plain round trip: takes what has arrived (up to
// 64 KiB, as the daemon's link does), parses each request and writes its
// answer, serialised, in one write.
void answer_plainly(int fd)
{
    std::vector<char> in(65536);
    std::size_t have = 0;
    px::ClientMessage request;
    for (;;) {
        ssize_t const n = ::read(fd, in.data() + have, in.size() - have);
        if (n <= 0)
            return;
        have += static_cast<std::size_t>(n);
        std::size_t at = 0;
        while (have - at >= 4) {
            std::uint32_t length = 0;
            std::memcpy(&length, in.data() + at, 4);
            if (have - at - 4 < length)
                break;
            if (!request.ParseFromArray(in.data() + at + 4, static_cast<int>(length)) || request.flow_path_size() != 1)
                throw std::runtime_error("unexpected request");
            at += 4 + length;
            px::ServerMessage answer;
            answer.set_tag(px::ServerMessage::FLOW_ANSWER);
            answer.add_allow(request.flow_path(0).ask_id());
            write_all(fd, frame_of(answer));
        }
        std::memmove(in.data(), in.data() + at, have - at);
        have -= at;
    }
}

// The same client loop against a peer answering on a socketpair: a thread
// of this process, or a process of its own as the daemon is.
latency_t round_trips(std::string const& path, bool own_process)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair");
    auto const serve = [fd = fds[1]] {
        try {
            answer_plainly(fd);
        } catch (std::exception const& e) {
            std::fprintf(stderr, "bench_flow: plain peer: %s\n", e.what());
        }
    };
    std::thread thread;
    pid_t child = -1;
    if (own_process) {
        child = ::fork();
        if (child < 0)
            throw std::runtime_error("fork");
        if (child == 0) {
            ::close(fds[0]);
            serve();
            ::_exit(0);
        }
        ::close(fds[1]);
        fds[1] = -1;
    } else {
        thread = std::thread(serve);
    }
    latency_t const out = cache_hits(fds[0], path);
    ::shutdown(fds[0], SHUT_WR);
    if (own_process) {
        int status = 0;
        ::waitpid(child, &status, 0);
    } else {
        thread.join();
        ::close(fds[1]);
    }
    ::close(fds[0]);
    return out;
}

// A second client of the daemon, a process of its own, running `body` until
// stopped; `body` counts what it has had answered.
class side_client_t
{
public:
    struct shared_t
    {
        std::atomic<bool> stop{false};
        std::atomic<bool> started{false};
        std::atomic<unsigned> done{0};
    };
    using body_t = std::function<void(shared_t&)>;

    // Returns once `body` says it has started.
    explicit side_client_t(body_t const& body)
    {
        void* const shared = ::mmap(nullptr, sizeof(shared_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED)
            throw std::runtime_error("mmap");
        shared_ = new (shared) shared_t;
        child_ = ::fork();
        if (child_ < 0)
            throw std::runtime_error("fork");
        if (child_ == 0) {
            int status = 0;
            try {
                body(*shared_);
            } catch (std::exception const& e) {
                std::fprintf(stderr, "bench_flow: second client: %s\n", e.what());
                status = 1;
            }
            shared_->started = true;
            ::_exit(status);
        }
        while (!shared_->started)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~side_client_t()
    {
        if (child_ > 0) {
            shared_->stop = true;
            int status = 0;
            ::waitpid(child_, &status, 0);
        }
        ::munmap(shared_, sizeof(shared_t));
    }
    side_client_t(side_client_t const&) = delete;
    side_client_t& operator=(side_client_t const&) = delete;

    // What the body has had answered so far.
    unsigned done() const { return shared_->done; }
    // Stops after the request in progress; throws when the body failed.
    void stop()
    {
        shared_->stop = true;
        int status = 0;
        ::waitpid(child_, &status, 0);
        child_ = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("the second client failed");
    }

private:
    shared_t* shared_ = nullptr;
    pid_t child_ = -1;
};

// Lists `dir` one request after the other, each answer read whole and
// parsed; counts the listings.
side_client_t::body_t lister(std::string const& socket, std::string const& dir, std::size_t entries)
{
    return [=](side_client_t::shared_t& shared) {
        int const fd = connect_to(socket, 20000);
        for (std::uint32_t serial = 1; !shared.stop; ++serial) {
            px::ClientMessage request;
            request.set_tag(px::ClientMessage::LIST_DIR_REQUEST);
            request.set_serial(serial);
            request.set_path(dir);
            write_all(fd, frame_of(request));
            shared.started = true;
            px::ServerMessage const answer = receive(fd);
            if (answer.tag() != px::ServerMessage::LIST_DIR_RESPONSE || answer.has_error()
                || static_cast<std::size_t>(answer.direntry_size()) != entries)
                throw std::runtime_error("unexpected listing answer " + answer.error().ShortDebugString());
            ++shared.done;
        }
        ::close(fd);
    };
}

// One scan task of the boot records of `devices` (regular files serve: the
// engine answers for them at once, and the daemon pauses after each answer
// as after a disk's); `done` becomes 1 once the task has finished.
side_client_t::body_t boot_scan(std::string const& socket, std::vector<std::string> const& devices)
{
    return [=](side_client_t::shared_t& shared) {
        int const fd = connect_to(socket, 20000);
        px::ClientMessage subscribe;
        subscribe.set_tag(px::ClientMessage::SUBSCRIBE_TO_SCAN_INFO);
        subscribe.mutable_info_options();
        write_all(fd, frame_of(subscribe));
        px::ClientMessage start;
        start.set_tag(px::ClientMessage::START_SCAN_REQUEST);
        start.set_serial(1);
        px::ScanRequest& request = *start.mutable_scan_request();
        for (auto const& d : devices)
            request.add_boot_dev_path(d);
        request.set_origin(qm::APP_PELLAX);
        request.set_origin_pid(static_cast<std::uint32_t>(::getpid()));
        write_all(fd, frame_of(start));
        std::uint32_t task = 0;
        for (;;) {
            px::ServerMessage const answer = receive(fd);
            if (answer.tag() == px::ServerMessage::START_SCAN_RESPONSE) {
                if (answer.has_error() || !answer.has_task_id())
                    throw std::runtime_error("boot scan refused " + answer.error().ShortDebugString());
                task = answer.task_id();
                shared.started = true;
                continue;
            }
            if (answer.tag() != px::ServerMessage::SCAN_INFO_NOTIFICATION)
                throw std::runtime_error("unexpected answer " + answer.ShortDebugString());
            for (auto const& info : answer.info())
                if (task != 0 && info.task_id() == task && info.state() == px::SCAN_STATE_FINISHED) {
                    shared.done = 1;
                    ::close(fd);
                    return;
                }
        }
    };
}

// Sends frames of big_frame_body bytes, each on a connection of its own
// which the daemon closes after it; counts the frames sent whole.
side_client_t::body_t big_framer(std::string const& socket)
{
    return [=](side_client_t::shared_t& shared) {
        // Field 15 (unknown), length-delimited, over the rest of the body.
        std::string frame;
        std::uint32_t const length = static_cast<std::uint32_t>(big_frame_body);
        frame.append(reinterpret_cast<char const*>(&length), 4);
        frame += '\x7a';
        std::uint64_t rest = big_frame_body - 5;
        for (int i = 0; i < 4; ++i, rest >>= 7)
            frame += static_cast<char>((rest & 0x7f) | (i < 3 ? 0x80 : 0));
        frame.resize(4 + big_frame_body, 'g');
        while (!shared.stop) {
            int const fd = connect_to(socket, 20000);
            shared.started = true;
            write_all(fd, frame);
            char byte;
            if (::read(fd, &byte, 1) != 0)
                throw std::runtime_error("an answer to a frame without tag");
            ::close(fd);
            ++shared.done;
        }
    };
}

// `count` empty files in `dir`, made once per process.
std::string const& big_directory(std::string const& dir, unsigned count)
{
    static std::string const made = [&] {
        ::mkdir(dir.c_str(), 0755);
        for (unsigned i = 0; i < count; ++i) {
            int const fd = ::open((dir + "/entry-" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd == -1)
                throw std::runtime_error("cannot create the big directory's entries");
            ::close(fd);
        }
        return dir;
    }();
    return made;
}

// Frames as they arrive, a read of up to 64 KiB at a time, as a monitor
// that answers many events at once reads them.
class frame_reader_t
{
public:
    explicit frame_reader_t(int fd)
        : fd_(fd)
    {
    }

    px::ServerMessage next()
    {
        for (;;) {
            if (end_ - begin_ >= 4) {
                std::uint32_t length = 0;
                std::memcpy(&length, buffer_.data() + begin_, 4);
                if (end_ - begin_ - 4 >= length) {
                    px::ServerMessage message;
                    if (!message.ParseFromArray(buffer_.data() + begin_ + 4, static_cast<int>(length)))
                        throw std::runtime_error("unparsable answer");
                    begin_ += 4 + length;
                    return message;
                }
                if (4 + length > buffer_.size())
                    buffer_.resize(4 + length);
            }
            if (begin_ != 0) {
                std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
                end_ -= begin_;
                begin_ = 0;
            }
            ssize_t const n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
            if (n <= 0)
                throw std::runtime_error("read");
            end_ += static_cast<std::size_t>(n);
        }
    }

private:
    int const fd_;
    std::vector<char> buffer_ = std::vector<char>(65536);
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// New files through the flow, `batch` events per message.
double first_time_files(int fd, std::vector<std::string> const& paths, unsigned first_id)
{
    frame_reader_t reader(fd);
    auto const start = clock_type::now();
    std::size_t sent = 0;
    std::size_t answered = 0;
    while (answered < paths.size()) {
        // Keep a few batches ahead so that the engine is never idle.
        while (sent < paths.size() && sent - answered < 4 * batch) {
            std::size_t const n = std::min<std::size_t>(batch, paths.size() - sent);
            std::vector<std::string> const part(paths.begin() + sent, paths.begin() + sent + n);
            write_all(fd, frame_of(events(part, first_id + static_cast<unsigned>(sent))));
            sent += n;
        }
        px::ServerMessage const answer = reader.next();
        if (answer.tag() != px::ServerMessage::FLOW_ANSWER)
            throw std::runtime_error("unexpected answer " + answer.ShortDebugString());
        answered += static_cast<std::size_t>(answer.allow_size() + answer.deny_size());
    }
    return paths.size() / std::chrono::duration<double>(clock_type::now() - start).count();
}

// The engine's own rate: the same paths, 32 requests in flight.
class engine_baseline_t : public px_kp_connector_t::delegate
{
public:
    engine_baseline_t(std::string const& socket, std::vector<std::string> const& paths)
        : paths_(paths)
        , connector_(px_kp_connector_t::create(io_, socket))
    {
        connector_->set_delegate(this);
    }
    ~engine_baseline_t() override { connector_->close(); }

    double run()
    {
        auto const start = clock_type::now();
        while (sent_ < 32 && sent_ < paths_.size())
            send();
        while (answered_ < paths_.size()) {
            io_.restart();
            io_.run_one();
        }
        return paths_.size() / std::chrono::duration<double>(clock_type::now() - start).count();
    }

    void on_scan_report(std::uint32_t, qm::ScanReport const&) override
    {
        ++answered_;
        if (sent_ < paths_.size())
            send();
    }
    void on_scan_info(std::uint32_t, kp::ScanFileInfo const&) override {}
    void on_link_error(boost::system::error_code const& ec) override
    {
        throw std::runtime_error("engine link: " + ec.message());
    }

private:
    void send()
    {
        connector_->scan_file(static_cast<std::uint32_t>(sent_ + 1), paths_[sent_], kp::HIGH);
        ++sent_;
    }

    boost::asio::io_context io_;
    std::vector<std::string> const& paths_;
    std::shared_ptr<px_kp_connector_t> connector_;
    std::size_t sent_ = 0;
    std::size_t answered_ = 0;
};

// `count` small files for each of `turns` turns, named after `name` and the turn.
std::vector<std::vector<std::string>> make_files(std::string const& dir, std::string const& name, unsigned turns,
                                                 unsigned count)
{
    std::vector<std::vector<std::string>> sets(turns);
    for (unsigned turn = 0; turn < turns; ++turn) {
        for (unsigned i = 0; i < count; ++i) {
            sets[turn].push_back(dir + "/" + name + "-" + std::to_string(turn) + "-" + std::to_string(i));
            std::ofstream(sets[turn].back()) << "small file number " << i << "\n";
        }
    }
    return sets;
}

// The best rates of the engine alone and of the flow, their turns alternating.
std::pair<double, double> first_time_turns(int fd, std::string const& engine_socket,
                                           std::vector<std::vector<std::string>> const& engine_paths,
                                           std::vector<std::vector<std::string>> const& flow_paths)
{
    double engine = 0;
    double flow = 0;
    for (std::size_t turn = 0; turn < flow_paths.size(); ++turn) {
        // The engine alone gets the files named as the daemon names them.
        descriptor_paths_t const named(engine_paths[turn]);
        engine = std::max(engine, engine_baseline_t(engine_socket, named.paths()).run());
        flow = std::max(flow, first_time_files(fd, flow_paths[turn], static_cast<unsigned>(100000 + turn * new_files)));
    }
    return {engine, flow};
}

} // namespace

int main()
{
    try {
        ::signal(SIGPIPE, SIG_IGN);
        nb_log_threshold = NB_LOG_ERROR;
        scratch_dir_t const scratch("bench-flow");
        std::string const& dir = scratch.path();
        ::chmod(dir.c_str(), 0755);
        std::string const cached = dir + "/cached";
        std::ofstream(cached) << "known file\n";
        auto const fresh = make_files(dir, "new", new_file_turns, new_files);
        auto const baseline_paths = make_files(dir, "engine", new_file_turns, new_files);
        std::string const& big = big_directory(dir + "/big", big_dir_entries);
        std::vector<std::string> const boot_devices = make_files(dir, "boot-record", 1, boot_records).front();
        // The cache trusts a verdict only for a file changed before the
        // second of its scan.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));

        std::string const tools = tools_dir();
        std::string const engine_socket = dir + "/kelpra.sock";
        child_t engine({tools + "/kelpra", "--socket", engine_socket}, dir + "/kelpra.log");
        std::ofstream(dir + "/pellax.conf") << "log_level: LOG_LEVEL_WARNING\n"
                                               "actual_log { type: STDERR }\n"
                                               "max_cache_size: 67108864\n"
                                               "run_dir: \"" << dir << "\"\n";
        ::close(connect_to(engine_socket, 20000));
        child_t morvad({tools + "/morvad", "--config", dir + "/pellax.conf", "--socket", "0", "--kp", engine_socket},
                       dir + "/morvad.log");
        std::string const client_socket = dir + "/.com.quelm.pellax/0";
        int const fd = connect_to(client_socket, 20000);

        px::ClientMessage open;
        open.set_tag(px::ClientMessage::OPEN_FLOW);
        open.set_origin(qm::APP_PELLAX);
        open.set_pid(static_cast<std::uint32_t>(::getpid()));
        write_all(fd, frame_of(open));
        if (receive(fd).tag() != px::ServerMessage::FLOW_READY)
            throw std::runtime_error("no FLOW_READY");

        // The first event scans the file; the rest are cache hits. Turns of
        // the plain round trip, the cache hits alone and the cache hits
        // beside a client listing a big directory take their turns.
        write_all(fd, frame_of(events({cached}, 0)));
        receive(fd);
        best_t plain_thread, plain_process, hits, busy, booting, framed;
        unsigned big_frames = 0;
        unsigned listings = 0;
        double boot_seconds = 0;
        for (unsigned turn = 0; turn < turns; ++turn) {
            plain_thread.add(round_trips(cached, false));
            plain_process.add(round_trips(cached, true));
            hits.add(cache_hits(fd, cached));
            {
                side_client_t listing(lister(client_socket, big, big_dir_entries));
                busy.add(cache_hits(fd, cached, [&] { return listing.done() < listings_per_turn; }));
                listings += listing.done();
                listing.stop();
            }
            auto const boot_start = clock_type::now();
            side_client_t boot(boot_scan(client_socket, boot_devices));
            booting.add(cache_hits(fd, cached, [&] { return boot.done() == 0; }));
            boot.stop();
            boot_seconds += std::chrono::duration<double>(clock_type::now() - boot_start).count() / turns;
            {
                side_client_t framer(big_framer(client_socket));
                framed.add(cache_hits(fd, cached, [&] { return framer.done() < big_frames_per_turn; }));
                big_frames += framer.done();
                framer.stop();
            }
        }
        px::ServerMessage answer;
        answer.set_tag(px::ServerMessage::FLOW_ANSWER);
        answer.add_allow(1000);
        std::size_t const request_size = events({cached}, 1000).ByteSizeLong();
        std::size_t const answer_size = answer.ByteSizeLong();

        auto const [engine_alone, flow] = first_time_turns(fd, engine_socket, baseline_paths, fresh);
        ::close(fd);

        std::printf("cache hits, one event at a time (%u rounds a turn, best of %u turns; frames of %zu and %zu "
                    "bytes)\n",
                    hit_rounds, turns, request_size, answer_size);
        std::printf("  plain round trip over a socketpair,\n");
        std::printf("    to a thread of the client:        %9.0f/s  p50 %7.1f us  p99 %7.1f us\n",
                    plain_thread.best.rate, plain_thread.best.p50_us, plain_thread.best.p99_us);
        std::printf("    to a process of its own:          %9.0f/s  p50 %7.1f us  p99 %7.1f us\n",
                    plain_process.best.rate, plain_process.best.p50_us, plain_process.best.p99_us);
        std::printf("  flow cache hit through the daemon:  %9.0f/s  p50 %7.1f us  p99 %7.1f us\n", hits.best.rate,
                    hits.best.p50_us, hits.best.p99_us);
        std::printf("  p50 ratio to the round trip to a process %.2f (goal: within 2x), to a thread %.2f\n",
                    hits.best.p50_us / plain_process.best.p50_us, hits.best.p50_us / plain_thread.best.p50_us);
        std::printf("cache hits while another client lists %u entries (%u listings answered during the turns)\n",
                    big_dir_entries, listings);
        std::printf("  flow cache hit through the daemon:  %9.0f/s  p50 %7.1f us  p99 %7.1f us\n", busy.best.rate,
                    busy.best.p50_us, busy.best.p99_us);
        std::printf("  p99 ratio to the cache hits alone %.2f (goal: within 2x)\n", busy.best.p99_us / hits.best.p99_us);
        std::printf("cache hits while another client's scan task checks %u boot records, each answer followed by "
                    "its pause (%.1f s a task)\n",
                    boot_records, boot_seconds);
        std::printf("  flow cache hit through the daemon:  %9.0f/s  p50 %7.1f us  p99 %7.1f us\n", booting.best.rate,
                    booting.best.p50_us, booting.best.p99_us);
        std::printf("  p99 ratio to the cache hits alone %.2f (goal: within 2x)\n",
                    booting.best.p99_us / hits.best.p99_us);
        std::printf("cache hits while another client sends frames of %zu bytes (%u frames during the turns)\n",
                    big_frame_body, big_frames);
        std::printf("  flow cache hit through the daemon:  %9.0f/s  p50 %7.1f us  p99 %7.1f us\n", framed.best.rate,
                    framed.best.p50_us, framed.best.p99_us);
        std::printf("  p99 ratio to the cache hits alone %.2f (goal: within 2x)\n", framed.best.p99_us / hits.best.p99_us);
        std::printf("first-time files (%u a turn, batches of %u events, best of %u turns)\n", new_files, batch,
                    new_file_turns);
        std::printf("  stand-in engine alone, 32 in flight: %9.0f files/s\n", engine_alone);
        std::printf("  through the flow:                    %9.0f files/s  ratio %.2f (goal: at least 0.8)\n",
                    flow, flow / engine_alone);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "bench_flow: %s\n", e.what());
        return 1;
    }
    return 0;
}
