// lorvik: a stand-in for the suite's network-storage monitor. It connects to
// the daemon's "lorvik" socket (the path the configuration daemon got in
// CREATE_LORVIK_SOCKET_RESPONSE; morvad prints it), prints every message it
// gets and sends, one line each, and answers as its flags say:
//
//     lorvik: connected to /run/x/.com.quelm.pellax/lorvik
//     lorvik: <-- SYNC_THREAT_DB dbpath: "/var/lib/x/threats.db"
//     lorvik: <-- THREAT_OP_REQUEST serial: 1 op: THREAT_OP_QUARANTINE ...
//     lorvik: --> THREATS_OP_RESPONSE serial: 1 op: THREAT_OP_QUARANTINE
//
// Each kind of request (--threat-op, --quarantine-op, --sync) is answered
// (`answer`: the request's serial and operation), refused with an error code
// (`refuse=CODE`, operations only), left unanswered (`silent`) or answered by
// closing the link (`drop`). Lines on standard input send what the monitor
// sends of its own, or change the modes:
//
//     threat-notification HISTORY_ID
//     quarantine-notification [FILE_ID ENTRY_ID CHUNK_ID]...
//     quarantine-flood COUNT FIRST
//     send TEXT          a px.LORVIK2PellaxMessage in text format
//     raw HEX            a frame with this body, as hexadecimal digits
//     mode threat-op|quarantine-op|sync MODE
//     close
//     help               these commands
//
// It ends with status 0 when the link closes, 2 when it cannot connect.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/program_options.hpp>
#include <google/protobuf/text_format.h>

#include "common/one_line.h"
#include "framework/nb_ipc_link.h"
#include "pellax_lorvik_ipc.pb.h"

namespace po = boost::program_options;
using In = px::Pellax2LORVIKMessage;   // what the daemon sends
using Out = px::LORVIK2PellaxMessage;  // what this stand-in sends

namespace {

// The commands on standard input, as "help" prints them.
char const* const command_help =
    "lorvik: commands, one a line:\n"
    "  threat-notification HISTORY_ID                   send MY_THREAT_NOTIFICATION\n"
    "  quarantine-notification [FILE_ID ENTRY_ID CHUNK_ID]...\n"
    "                                                   send MY_QUARANTINE_NOTIFICATION\n"
    "  quarantine-flood COUNT FIRST                     send one MY_QUARANTINE_NOTIFICATION of COUNT ids,\n"
    "                                                   file ids FIRST, FIRST+1, ...\n"
    "  send TEXT                                        send a px.LORVIK2PellaxMessage in text format\n"
    "  raw HEX                                          send a frame with this body\n"
    "  mode threat-op|quarantine-op|sync MODE           answer, refuse=CODE, silent or drop\n"
    "  close                                            close the link and end\n"
    "  help                                             this list\n";

// How one kind of request is answered.
struct mode_t
{
    // A default-constructed mode answers. `code` means something only when `kind` is `refuse`;
    // `reply` does not read it otherwise.
    enum kind_t { answer, refuse, silent, drop } kind = answer;
    int code = 0;
};

// Turns the text of a flag or of a `mode` command into a mode. "refuse=" is seven characters, so
// "refuse=5" gives the number from "5", and it is taken only if `qm::ErrorCode` has that value.
// When `refusable` is false, a refusal falls through to the error, whose list then leaves it out.
// `std::stoi` throws as well when no number follows the equals sign; both callers catch
// `std::exception`.
mode_t mode_named(std::string const& text, bool refusable)
{
    mode_t m;
    if (text == "answer")
        m.kind = mode_t::answer;
    else if (text == "silent")
        m.kind = mode_t::silent;
    else if (text == "drop")
        m.kind = mode_t::drop;
    else if (refusable && text.rfind("refuse=", 0) == 0 && qm::ErrorCode_IsValid(std::stoi(text.substr(7)))) {
        m.kind = mode_t::refuse;
        m.code = std::stoi(text.substr(7));
    } else
        throw std::runtime_error("unknown mode \"" + text + "\"; accepted: answer, " +
                                 (refusable ? "refuse=CODE, " : "") + "silent, drop");
    return m;
}

// Makes the one-line form used in the transcript: the tag's name, then the remaining fields. It
// serves both directions, since `In` and `Out` each have a `MessageTag_Name`.
template <class Message>
std::string describe(Message const& message)
{
    // The tag is cleared in a copy, so that it is not printed a second time among the fields and
    // the caller's message stays whole for sending.
    Message rest(message);
    rest.clear_tag();
    std::string text = Message::MessageTag_Name(message.tag());
    std::string const fields = one_line(rest);
    // A message with nothing but a tag prints as the bare name, with no trailing space.
    if (!fields.empty())
        text += " " + fields;
    return text;
}

// One set of modes, owned by `main` and changed in place by the `mode` command. A change therefore
// applies from the next request handled, not to replies already sent.
struct modes_t
{
    mode_t threat_op;
    mode_t quarantine_op;
    mode_t sync;
};

// Runs two loops on one io_context: messages from the daemon arrive in `on_message`, lines from
// standard input in `command`. Both run on the single thread inside `io.run()`, so `modes_` and
// `done_` need no lock. The object must be owned by a `shared_ptr`, because `read_command` and
// `shared_link` call `shared_from_this`.
class monitor_t : public std::enable_shared_from_this<monitor_t>, public nb_ipc_link_t
{
public:
    // Both references must outlive the monitor; `main` declares them before it. Standard input is
    // duplicated, so closing `input_` leaves descriptor 0 itself open.
    monitor_t(boost::asio::io_context& io, modes_t& modes)
        : io_(io)
        , modes_(modes)
        , input_(io, ::dup(0))
    {
        socket = std::make_shared<stream_type>(io);
    }

    // Must be called after construction, not from the constructor, since `shared_from_this` needs
    // an existing owner. The connect is synchronous and throws on failure, which `main` turns into
    // status 2; no reading starts before it has succeeded.
    void start(std::string const& path)
    {
        socket->connect(boost::asio::local::stream_protocol::endpoint(path));
        std::cout << "lorvik: connected to " << path << std::endl;
        async_read_message();
        read_command();
    }

private:
    // Prints before queueing, so the line for a message stands in the transcript ahead of anything
    // its sending brings about.
    void send(Out const& message)
    {
        std::cout << "lorvik: --> " << describe(message) << std::endl;
        async_send_message(message);
    }

    // The single way out, reached from a `drop` mode, the `close` command and link errors. Only
    // the first call acts, so only the first reason is printed.
    void end(std::string const& reason)
    {
        if (done_)
            return;
        // Set before anything is closed, so that an error reported as a result of the closing
        // finds the work already done.
        done_ = true;
        std::cout << "lorvik: link closed (" << reason << ")" << std::endl;
        boost::system::error_code ignored;
        // Ends the pending wait for a command line; the error-code overload keeps a failure here
        // from throwing.
        input_.close(ignored);
        try {
            close();
        } catch (std::exception const&) {
            // Gone either way.
        }
        // Makes `io.run()` return even if operations are still pending, which lets `main` finish.
        io_.stop();
    }

    // Answers a request under `mode`; true when the link goes on.
    template <class Fill>
    void reply(mode_t const& mode, Out::MessageTag tag, Fill fill)
    {
        // Leaves before a message is built, so a silent mode shows only the incoming line in the
        // transcript.
        if (mode.kind == mode_t::silent)
            return;
        if (mode.kind == mode_t::drop)
            return end("dropped");
        Out m;
        m.set_tag(tag);
        // `fill` copies what the reply takes from the request. Under `refuse` that is the serial
        // alone, and the error is added afterwards: a THREAT_OP_REQUEST with serial 7 gets a
        // THREATS_OP_RESPONSE with serial 7 and the error code, but no operation.
        fill(m);
        if (mode.kind == mode_t::refuse)
            m.mutable_error()->set_code(static_cast<qm::ErrorCode>(mode.code));
        send(m);
    }

    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override
    {
        In message;
        // A body that does not parse is noted and dropped; this method neither answers it nor ends
        // the link.
        if (!nb_parse_ipc_body(input, message)) {
            std::cout << "lorvik: <-- (a message that does not parse)" << std::endl;
            return;
        }
        std::cout << "lorvik: <-- " << describe(message) << std::endl;
        switch (message.tag()) {
        case In::THREAT_OP_REQUEST:
            // The lambda may capture the local `message` by reference, because `reply` calls it
            // before returning.
            return reply(modes_.threat_op, Out::THREATS_OP_RESPONSE, [&](Out& m) {
                m.set_serial(message.serial());
                // The operation is echoed only in a real answer; a refusal is tied to its request
                // by the serial.
                if (modes_.threat_op.kind == mode_t::answer)
                    m.set_op(message.op());
            });
        case In::QUARANTINE_OP_REQUEST:
            return reply(modes_.quarantine_op, Out::QUARANTINE_OP_RESPONSE, [&](Out& m) {
                m.set_serial(message.serial());
                if (modes_.quarantine_op.kind == mode_t::answer)
                    m.set_q_op(message.q_op());
            });
        case In::SYNC_QUARANTINE_DB:
            // Nothing is copied from the request, so the reply is a bare tag. `mode_named` does
            // not accept a refusal for this mode, so no error code is ever set here.
            return reply(modes_.sync, Out::QUARANTINE_DB_SYNCED, [](Out&) {});
        default:
            return;  // SYNC_THREAT_DB wants no answer
        }
    }

    void on_error(boost::system::error_code const& ec) override
    {
        // The usual hang-up by the daemon gets a fixed wording; other errors use the system's
        // text. After a local close this does nothing, as `done_` is already set.
        end(ec == boost::asio::error::eof ? std::string("end of file") : ec.message());
    }

    // The pointer shares ownership with the one in `main`, so whoever holds it keeps the monitor
    // alive.
    std::shared_ptr<nb_ipc_link_t> shared_link() override { return shared_from_this(); }

    // Waits for one line, runs it, then calls itself again, so at most one read is outstanding.
    // The captured `self` keeps the monitor alive while the read waits.
    void read_command()
    {
        auto self = shared_from_this();
        boost::asio::async_read_until(input_, commands_, '\n', [this, self](boost::system::error_code const& ec,
                                                                             std::size_t) {
            if (ec || done_)
                return;  // standard input closed: the link goes on
            // The read may bring in more than one line. `getline` takes the first and leaves the
            // rest in `commands_`, so if "mode sync silent" and "close" arrive together, the next
            // read completes from the buffer with "close".
            std::istream in(&commands_);
            std::string line;
            std::getline(in, line);
            // A mistyped command costs one printed line. Uncaught, the exception would leave
            // `io.run()` and end the program.
            try {
                command(line);
            } catch (std::exception const& e) {
                std::cout << "lorvik: " << e.what() << std::endl;
            }
            // After `close`, or a failure during the command, `input_` is closed and must not be
            // read again.
            if (!done_)
                read_command();
        });
    }

    // Runs one line, split at white space. Bad usage is reported by throwing, which `read_command`
    // prints; a blank line has an empty verb and does nothing.
    void command(std::string const& line)
    {
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        Out m;
        if (verb == "threat-notification") {
            std::int64_t id = 0;
            if (!(words >> id))
                throw std::runtime_error("threat-notification wants HISTORY_ID");
            m.set_tag(Out::MY_THREAT_NOTIFICATION);
            m.set_history_id(id);
            send(m);
        } else if (verb == "quarantine-notification") {
            m.set_tag(Out::MY_QUARANTINE_NOTIFICATION);
            std::int64_t file_id = 0;
            std::string entry, chunk;
            // Takes whole triples only: "7 a b 8 c" adds the id for file 7 and stops at the
            // incomplete second one. With no arguments the notification goes out with an empty
            // list.
            while (words >> file_id >> entry >> chunk) {
                px::QEntryId* id = m.add_qentry_ids();
                id->set_file_id(file_id);
                id->set_entry_id(entry);
                id->set_chunk_id(chunk);
            }
            send(m);
        } else if (verb == "quarantine-flood") {
            std::int64_t count = 0, first = 0;
            if (!(words >> count >> first) || count <= 0)
                throw std::runtime_error("quarantine-flood wants COUNT FIRST");
            m.set_tag(Out::MY_QUARANTINE_NOTIFICATION);
            // Makes room once, so that a large flood does not regrow the array over and over.
            m.mutable_qentry_ids()->Reserve(static_cast<int>(count));
            char entry[40];
            for (std::int64_t n = first; n < first + count; ++n) {
                px::QEntryId* id = m.add_qentry_ids();
                id->set_file_id(n);
                // Derives a distinct entry id from each file id: "quarantine-flood 3 10" gives
                // files 10, 11 and 12, the first entry ending in 00000000000a. The prefix has 24
                // characters and the number at least 12, so an id is 36 characters plus the
                // terminator while `n` fits in 12 hexadecimal digits.
                std::snprintf(entry, sizeof entry, "0123abcd-0000-4000-8000-%012llx", static_cast<unsigned long long>(n));
                id->set_entry_id(entry);
                // The chunk id is the same throughout; the ids differ by file and entry.
                id->set_chunk_id("fd00:2a");
            }
            // Its ids would make a line of tens of megabytes.
            std::cout << "lorvik: --> MY_QUARANTINE_NOTIFICATION (" << count << " ids from " << first << ")"
                      << std::endl;
            async_send_message(m);
        } else if (verb == "send") {
            std::string text;
            // Takes the rest of the line with its spaces intact; the leading one is harmless in
            // text format.
            std::getline(words, text);
            google::protobuf::TextFormat::Parser parser;
            // Lets a message without its required fields through, so that incomplete ones can be
            // sent too. Serializing below has to be the partial kind for the same reason.
            parser.AllowPartialMessage(true);
            if (!parser.ParseFromString(text, &m))
                throw std::runtime_error("send: not a px.LORVIK2PellaxMessage in text format");
            std::cout << "lorvik: --> " << describe(m) << std::endl;
            std::string const body = m.SerializePartialAsString();
            raw(body);
        } else if (verb == "raw") {
            std::string hex, body;
            words >> hex;
            // Two digits make one byte: "0aff" gives 0x0a and 0xff. A single digit left at the end
            // is not used, and with no digits the body is empty. The digits must stand together,
            // since only one word is read.
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                body.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            std::cout << "lorvik: --> (raw " << body.size() << " bytes)" << std::endl;
            raw(body);
        } else if (verb == "mode") {
            // `mode_named` throws before the assignment, so an unknown mode leaves the old one in
            // force.
            std::string which, text;
            words >> which >> text;
            if (which == "threat-op")
                modes_.threat_op = mode_named(text, true);
            else if (which == "quarantine-op")
                modes_.quarantine_op = mode_named(text, true);
            else if (which == "sync")
                modes_.sync = mode_named(text, false);
            else
                throw std::runtime_error("mode wants threat-op, quarantine-op or sync");
            std::cout << "lorvik: " << which << " " << text << std::endl;
        } else if (verb == "close") {
            end("closed");
        } else if (verb == "help") {
            std::cout << command_help << std::flush;
        } else if (!verb.empty()) {
            throw std::runtime_error("unknown command \"" + verb + "\"; \"help\" lists the commands");
        }
    }

    // One frame with `body` as it is, whether it parses or not.
    void raw(std::string const& body)
    {
        // The frame is a four-byte length in the machine's own byte order, then the body. The
        // length does not count itself: a body of 2 bytes makes a frame of 6 that starts with the
        // number 2.
        std::uint32_t const length = static_cast<std::uint32_t>(body.size());
        nb_ipc_buffer_t frame;
        // The two copies below fill all 4 + size bytes, so nothing the buffer held before reaches
        // the link.
        frame.resize(4 + body.size(), nb_ipc_buffer_t::discard);
        std::memcpy(frame.data, &length, 4);
        std::memcpy(frame.data + 4, body.data(), body.size());
        async_send_frames(frame);
    }

    boost::asio::io_context& io_;
    modes_t& modes_;
    boost::asio::posix::stream_descriptor input_;
    // Keeps input that was read beyond the current line until the next `read_command`, so it has
    // to live as long as the monitor.
    boost::asio::streambuf commands_;
    // Set once by `end` and never cleared; a closed monitor is not started again.
    bool done_ = false;
};

} // namespace

// Checks the flags, connects, then stays in the event loop until the link ends. Bad flags and a
// failed connect both give status 2.
int main(int argc, char** argv)
{
    std::string path, threat_op = "answer", quarantine_op = "answer", sync = "answer";
    po::options_description options("lorvik: a stand-in network-storage monitor on the daemon's \"lorvik\" socket");
    options.add_options()
        ("help,h", "print this help")
        ("socket", po::value(&path), "the daemon's \"lorvik\" socket, as CREATE_LORVIK_SOCKET_RESPONSE named it")
        ("threat-op", po::value(&threat_op), "THREAT_OP_REQUEST: answer, refuse=CODE, silent or drop (default answer)")
        ("quarantine-op", po::value(&quarantine_op), "QUARANTINE_OP_REQUEST: answer, refuse=CODE, silent or drop")
        ("sync", po::value(&sync), "SYNC_QUARANTINE_DB: answer, silent or drop (default answer)");
    modes_t modes;
    try {
        po::variables_map vm;
        po::store(po::parse_command_line(argc, argv, options), vm);
        po::notify(vm);
        // Looked at before the socket is required, so `--help` works alone.
        if (vm.count("help")) {
            std::cout << options << "\n" << command_help << std::flush;
            return 0;
        }
        if (path.empty())
            throw std::runtime_error("--socket is needed");
        // These use the same parser as the `mode` command, so a bad mode is caught before any
        // connection is made.
        modes.threat_op = mode_named(threat_op, true);
        modes.quarantine_op = mode_named(quarantine_op, true);
        modes.sync = mode_named(sync, false);
    } catch (std::exception const& e) {
        std::cerr << "lorvik: " << e.what() << "; accepted:\n" << options << std::endl;
        return 2;
    }
    boost::asio::io_context io;
    // Has to be made as a shared object, since `start` leads to `shared_from_this`.
    auto monitor = std::make_shared<monitor_t>(io, modes);
    try {
        monitor->start(path);
    } catch (std::exception const& e) {
        std::cerr << "lorvik: " << path << ": " << e.what() << std::endl;
        return 2;
    }
    // Returns once `end` has stopped the context; the status is 0 whatever the reason for the
    // close.
    io.run();
    return 0;
}
