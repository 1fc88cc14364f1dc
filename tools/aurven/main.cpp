// aurven: a stand-in cloud daemon for tests and the demo.
//
// Listens on a local stream socket, accepts any number of connections and
// answers CHECK_FILE_REQUEST from a table of SHA-1 digests, each answer after
// its own delay. DETECT_NOTIFICATION is only recorded. Every received message
// is written to the journal, one line each: the connection number, a tab, and
// the message in single-line protobuf text format.
//
// Table file, one entry a line ("#" starts a comment):
//
//     <SHA-1 hex | *> <action> [arguments] [delay=<ms>]
//
//     clean                   result 0, no virus
//     virus <TYPE> <NAME>     result 0 and a qm.Virus (TYPE a qm.VirusType name)
//     unknown                 EC_RECORD_NOT_FOUND (80)
//     error <CODE>            that qm.ErrorCode (a name or a number)
//     no-result               CHECK_FILE_RESPONSE without file_result
//     silent                  no answer at all
//     close                   close the connection instead of answering
//     url                     a CHECK_URL_RESPONSE instead of the answer
//
// "*" is the entry for digests without their own; without one they are
// answered unknown. Digests match in either case.
//
// Commands by signal: SIGUSR1 closes every connection, SIGUSR2 sends a
// CHECK_URL_RESPONSE on every connection.
//
// Prints "aurven: listening on <path>" on standard output once connections
// are accepted; everything else goes to standard error. Ends on SIGTERM or
// SIGINT and removes its socket.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/program_options.hpp>

#include "aurven_client_ipc.pb.h"
#include "common/stand_in_connection.h"
#include "common/stand_in_server.h"

namespace {

using boost::asio::local::stream_protocol;

struct entry_t
{
    std::string action = "unknown";
    qm::ErrorCode code = qm::EC_RECORD_NOT_FOUND;
    qm::Virus virus;
    unsigned delay_ms = 0;
};

class connection_t;

struct cloud_t
{
    boost::asio::io_context io;
    std::map<std::string, entry_t> table;  // upper-case hex -> entry; "*" default
    stand_in_journal_t journal;
    unsigned connections = 0;
    std::set<std::shared_ptr<connection_t>> live;
};

template <class Enum>
Enum enum_named(google::protobuf::EnumDescriptor const* descriptor, std::string const& name)
{
    auto const* value = descriptor->FindValueByName(name);
    if (value)
        return static_cast<Enum>(value->number());
    try {
        std::size_t used = 0;
        int const number = std::stoi(name, &used);
        if (used == name.size() && descriptor->FindValueByNumber(number))
            return static_cast<Enum>(number);
    } catch (std::exception const&) {
        // Not a number: answered below.
    }
    throw std::runtime_error("unknown value \"" + name + "\" of " + descriptor->full_name()
                             + "; accepted: a value name such as " + descriptor->value(0)->name()
                             + ", or its number");
}

std::map<std::string, entry_t> read_table(std::string const& file)
{
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("cannot read the table \"" + file + "\"");
    std::map<std::string, entry_t> table;
    std::string line;
    unsigned number = 0;
    while (std::getline(in, line)) {
        ++number;
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string sha1, action;
        if (!(words >> sha1))
            continue;
        if (!(words >> action))
            throw std::runtime_error("line " + std::to_string(number) + ": no action");
        entry_t entry;
        entry.action = action;
        if (action == "virus") {
            std::string type, name;
            if (!(words >> type >> name))
                throw std::runtime_error("line " + std::to_string(number) + ": virus <TYPE> <NAME>");
            entry.virus.set_type(enum_named<qm::VirusType>(qm::VirusType_descriptor(), type));
            entry.virus.set_name(name);
            entry.code = qm::EC_OK;
        } else if (action == "error") {
            std::string code;
            if (!(words >> code))
                throw std::runtime_error("line " + std::to_string(number) + ": error <CODE>");
            entry.code = enum_named<qm::ErrorCode>(qm::ErrorCode_descriptor(), code);
        } else if (action == "clean") {
            entry.code = qm::EC_OK;
        } else if (action != "unknown" && action != "no-result" && action != "silent" && action != "close"
                   && action != "url") {
            throw std::runtime_error("line " + std::to_string(number) + ": unknown action " + action
                                     + "; accepted: clean, virus, unknown, error, no-result, silent, close, url");
        }
        std::string option;
        while (words >> option) {
            if (option.compare(0, 6, "delay=") != 0)
                throw std::runtime_error("line " + std::to_string(number) + ": unknown option " + option
                                         + "; accepted: delay=<milliseconds>");
            std::string const ms = option.substr(6);
            if (ms.empty() || ms.find_first_not_of("0123456789") != std::string::npos || ms.size() > 9)
                throw std::runtime_error("line " + std::to_string(number) + ": bad option " + option
                                         + "; accepted: delay=<milliseconds>");
            entry.delay_ms = static_cast<unsigned>(std::stoul(ms));
        }
        table[sha1 == "*" ? sha1 : boost::algorithm::to_upper_copy(sha1)] = entry;
    }
    return table;
}

class connection_t : public stand_in_connection_t<connection_t>
{
public:
    static void start(cloud_t& cloud, std::shared_ptr<stream_protocol::socket> socket)
    {
        std::shared_ptr<connection_t> c(new connection_t(cloud, std::move(socket)));
        cloud.live.insert(c);
        c->async_read_message();
    }

    void send_url_response()
    {
        if (!is_open())
            return;
        au::ServerMessage m;
        m.set_tag(au::ServerMessage::CHECK_URL_RESPONSE);
        m.set_serial(0);
        m.mutable_url_result()->set_result(qm::EC_OK);
        async_send_message(m);
    }

    void close_quietly() override
    {
        cloud_.live.erase(shared_from_this());
        stand_in_connection_t::close_quietly();
    }

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override
    {
        au::ClientMessage message;
        if (!parse(input, message, "message"))
            return;
        cloud_.journal.write(number_, message);
        if (message.tag() != au::ClientMessage::CHECK_FILE_REQUEST)
            return;

        std::string const sha1 = boost::algorithm::to_upper_copy(message.file().sha1());
        auto found = cloud_.table.find(sha1);
        if (found == cloud_.table.end())
            found = cloud_.table.find("*");
        // The table does not change once read: answers refer to its entries.
        static entry_t const no_entry;
        entry_t const* const entry_ptr = found == cloud_.table.end() ? &no_entry : &found->second;
        std::uint32_t const serial = message.serial();

        auto self = shared_from_this();
        auto reply = [this, self, entry_ptr, serial]() {
            entry_t const& entry = *entry_ptr;
            if (!is_open())
                return;
            if (entry.action == "silent")
                return;
            if (entry.action == "close") {
                close_quietly();
                return;
            }
            if (entry.action == "url") {
                send_url_response();
                return;
            }
            au::ServerMessage answer;
            answer.set_tag(au::ServerMessage::CHECK_FILE_RESPONSE);
            answer.set_serial(serial);
            if (entry.action != "no-result") {
                answer.mutable_file_result()->set_result(entry.code);
                if (entry.action == "virus")
                    *answer.mutable_file_result()->mutable_virus() = entry.virus;
            }
            async_send_message(answer);
        };
        stand_in_after(cloud_.io, entry_ptr->delay_ms, reply);
    }

private:
    connection_t(cloud_t& cloud, std::shared_ptr<stream_protocol::socket> s)
        : stand_in_connection_t("aurven", ++cloud.connections, std::move(s))
        , cloud_(cloud)
    {
    }

    cloud_t& cloud_;
};

void wait_commands(cloud_t& cloud, boost::asio::signal_set& commands)
{
    commands.async_wait([&cloud, &commands](boost::system::error_code const& ec, int signo) {
        if (ec)
            return;
        auto const live = cloud.live;  // closing changes the set
        for (auto const& c : live) {
            if (signo == SIGUSR1)
                c->close_quietly();
            else
                c->send_url_response();
        }
        std::cerr << "aurven: " << (signo == SIGUSR1 ? "closed " : "sent CHECK_URL_RESPONSE on ")
                  << live.size() << " connection(s)\n";
        wait_commands(cloud, commands);
    });
}

} // namespace

int main(int argc, char** argv)
{
    namespace po = boost::program_options;
    std::string socket_path, table_file, journal_file;
    cloud_t cloud;
    po::options_description options("aurven options");
    options.add_options()
        ("help,h", "print this help")
        ("socket,s", po::value(&socket_path)->required(), "local socket to listen on (at most 107 bytes)")
        ("table,t", po::value(&table_file), "table of SHA-1 digests and their answers")
        ("journal,j", po::value(&journal_file), "append every received message to this file");
    auto const done = stand_in_parse_options("aurven", options, argc, argv, [&](po::variables_map const&) {
        if (!table_file.empty())
            cloud.table = read_table(table_file);
    });
    if (done)
        return *done;

    if (!journal_file.empty() && !cloud.journal.open("aurven", journal_file))
        return 1;

    ::signal(SIGPIPE, SIG_IGN);
    boost::asio::signal_set commands(cloud.io, SIGUSR1, SIGUSR2);
    wait_commands(cloud, commands);
    int const status = stand_in_serve("aurven", cloud.io, socket_path,
        [&cloud](std::shared_ptr<stream_protocol::socket> const& socket) { connection_t::start(cloud, socket); });
    if (status == 0)
        cloud.live.clear();
    return status;
}
