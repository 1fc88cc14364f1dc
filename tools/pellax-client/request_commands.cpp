// Commands of one request and its answer: list, interrupt, disks; and send,
// which sends any message and prints whatever comes back.
#include <algorithm>
#include <iostream>

#include <boost/asio/steady_timer.hpp>
#include <google/protobuf/text_format.h>

#include "commands.h"
#include "common/one_line.h"
#include "framework/nb_error.h"
#include "framework/nb_printable.h"

namespace {

// Connects, sends `request` and hands the first answer of tag `tag` to
// `take`; the run ends after it.
std::shared_ptr<void> ask(session_t& session, px::ClientMessage const& request, px::ServerMessage::ServerMessageTag tag,
                          std::function<void(px::ServerMessage const&)> take)
{
    // The handler owns copies of `tag` and `take`, because it runs after this function has
    // returned. `session` is held by reference and must outlive the link. The null return means
    // that a one-answer command has no object of its own to keep for the run.
    auto link = session.connect([&session, tag, take](px::ServerMessage const& m) {
        // A message of another tag is passed over without ending the run. The check of
        // `finished()` keeps a second answer with the same tag from being printed once the run is
        // over.
        if (m.tag() != tag || session.finished())
            return;
        take(m);
        session.finish();
    });
    link->send(request);
    return nullptr;
}

char const* entry_kind(px::DirEntry::Type type)
{
    switch (type) {
    case px::DirEntry::DE_DIR:
        return "directory";
    case px::DirEntry::DE_FILE:
        return "file";
    case px::DirEntry::DE_LINK_TO_DIR:
        return "link to directory";
    case px::DirEntry::DE_LINK_TO_FILE:
        return "link to file";
    }
    // Reached for a type outside the four above, so the entry is still listed.
    return "?";
}

// list DIR: "DIR/NAME: KIND" per entry, by name; ", unreadable" for a
// directory the user may not read.
std::shared_ptr<void> list_dir(session_t& session, args_t const& args)
{
    // Arguments are checked before `ask` connects, so a usage error sends nothing to the daemon.
    if (args.size() != 1)
        throw usage_error_t{"list takes one directory"};
    std::string const dir = absolute_path(args[0]);
    px::ClientMessage request;
    request.set_tag(px::ClientMessage::LIST_DIR_REQUEST);
    request.set_serial(1);
    request.set_path(dir);
    return ask(session, request, px::ServerMessage::LIST_DIR_RESPONSE, [&session, dir](px::ServerMessage const& m) {
        if (m.has_error()) {
            session.print(px_error_line(dir, m.error()));
            return;
        }
        // The answer is const, so its entries are copied to be sorted. Names compare byte by byte,
        // whatever the locale: "B" comes before "a".
        std::vector<px::DirEntry> entries(m.direntry().begin(), m.direntry().end());
        std::sort(entries.begin(), entries.end(),
                  [](px::DirEntry const& a, px::DirEntry const& b) { return a.name() < b.name(); });
        // The root already ends in a slash: "/" and "etc" give "/etc", while "/usr" and "bin" give
        // "/usr/bin".
        std::string const prefix = dir == "/" ? dir : dir + "/";
        // An entry is marked unreadable only when the daemon says so; one without `can_read` gets
        // no mark.
        for (auto const& e : entries)
            std::cout << nb_printable(prefix + e.name()) << ": " << entry_kind(e.type())
                      << (e.has_can_read() && !e.can_read() ? ", unreadable" : "") << "\n";
    });
}

std::shared_ptr<void> interrupt(session_t& session, args_t const& args)
{
    if (args.size() != 1)
        throw usage_error_t{"interrupt takes one task id"};
    std::uint32_t const task = number_argument(args[0], "interrupt", 1, 0xffffffffu);
    px::ClientMessage request;
    request.set_tag(px::ClientMessage::INTERRUPT_SCAN_REQUEST);
    request.set_task_id(task);
    return ask(session, request, px::ServerMessage::INTERRUPT_SCAN_RESPONSE, [&session, task](px::ServerMessage const& m) {
        std::string const name = "task " + std::to_string(task);
        // This code has to be tested before the general error branch, which would otherwise take
        // it and print the plain error line.
        if (m.has_error() && m.error().code() == qm::EC_RECORD_NOT_FOUND)
            session.print({verdict_line_t::error, name + ": no such task: it has ended, or it never was "
                                                         "(pellax-client watch shows the tasks that run)"});
        else if (m.has_error())
            session.print(px_error_line(name, m.error()));
        else
            std::cout << name << ": interrupted\n";
    });
}

// ", mounted on M, label \"L\"" for the names a disk or partition has.
template <class Record>
std::string disk_names(Record const& r)
{
    // Each part brings its own leading comma, so the result can follow any line directly: mount
    // point "/mnt" and label "data" give `, mounted on /mnt, label "data"`, and a record with
    // neither gives an empty string. It is a template so that disks and partitions can share it.
    std::string out;
    if (r.has_mount_point())
        out += ", mounted on " + nb_printable(r.mount_point());
    if (r.has_label())
        out += ", label \"" + nb_printable(r.label()) + "\"";
    return out;
}

std::shared_ptr<void> disks(session_t& session, args_t const& args)
{
    if (!args.empty())
        throw usage_error_t{"disks takes no argument"};
    px::ClientMessage request;
    request.set_tag(px::ClientMessage::ENUMERATE_DISKS_REQUEST);
    return ask(session, request, px::ServerMessage::ENUMERATE_DISKS_RESPONSE, [&session](px::ServerMessage const& m) {
        if (m.has_error()) {
            session.print(px_error_line("disks", m.error()));
            return;
        }
        if (m.disks_size() == 0)
            std::cout << "no disks\n";
        for (auto const& disk : m.disks()) {
            // An error on one disk concerns that disk alone: it is reported, its partitions are
            // skipped and the loop goes on. An error on the answer itself, handled above, ends the
            // listing.
            if (disk.has_error()) {
                session.print({verdict_line_t::error, disk.dev_path() + ": could not be opened: "
                                                          + nb_error_text(disk.error())});
                continue;
            }
            // The size counts units of 512 bytes even when the disk's sector size differs: 2048 is
            // 1 MiB with 4096-byte sectors too.
            std::cout << nb_printable(disk.dev_path()) << ": " << disk.size() << " sectors of 512 bytes, sector size "
                      << disk.sector_size() << ", geometry " << disk.cylinders() << "/" << disk.heads() << "/"
                      << disk.sectors() << disk_names(disk) << "\n";
            for (auto const& part : disk.partitions())
                std::cout << "  " << nb_printable(part.dev_path()) << ": at sector " << part.offset()
                          << disk_names(part) << "\n";
        }
    });
}

// send: prints each answer in text format, one a line, and ends once the
// daemon has been quiet for the quiet time.
class send_run_t
{
public:
    // The link's handler and the timer's both capture `this`, so the object must stay at one
    // address and live while either can still run. `send_message` therefore creates it with
    // `make_shared` and returns it to be held.
    send_run_t(session_t& session, px::ClientMessage const& message) : session_(session), quiet_(session.io())
    {
        link_ = session_.connect([this](px::ServerMessage const& m) {
            std::cout << one_line(m) << std::endl;
            // An error is noted on the session but does not end the run, since further answers may
            // follow.
            if (m.has_error())
                session_.found_error();
            arm();
        });
        link_->send(message);
        // The first wait starts here rather than at the first answer, so the run also ends when
        // the daemon never replies.
        arm();
    }

private:
    void arm()
    {
        // Setting a new expiry cancels the wait in progress, so each answer restarts the full
        // quiet time. With 500 ms, answers at 100 and 400 ms end the run at about 900 ms.
        quiet_.expires_after(std::chrono::milliseconds(session_.quiet_ms));
        quiet_.async_wait([this](boost::system::error_code const& ec) {
            // A cancelled wait completes with an error code, and must not finish the run because a
            // newer wait has replaced it.
            if (!ec)
                session_.finish();
        });
    }

    session_t& session_;
    boost::asio::steady_timer quiet_;
    std::shared_ptr<client_link_t> link_;
};

std::shared_ptr<void> send_message(session_t& session, args_t const& args)
{
    if (args.size() != 1)
        throw usage_error_t{"send takes one text-format px.ClientMessage"};
    px::ClientMessage message;
    // Parsing also fails when a required field is missing, not only on bad syntax, so an
    // incomplete message is refused before connecting.
    if (!google::protobuf::TextFormat::ParseFromString(args[0], &message))
        throw usage_error_t{"not a complete px.ClientMessage in text format: " + args[0]};
    // Presence is tested, not value: a serial given in the text is kept, even 0.
    if (!message.has_serial())
        message.set_serial(1);
    return std::make_shared<send_run_t>(session, message);
}

} // namespace

std::vector<command_t> px_request_commands()
{
    // Help texts that span lines carry their own line breaks and indentation, so a new
    // continuation line needs the same leading spaces.
    return {
        {"list", "DIR", "list the directory, a line per entry: \"DIR/NAME: KIND\"", false, list_dir},
        {"interrupt", "TASK_ID", "interrupt a scan task", false, interrupt},
        {"disks", "",
         "list the machine's disks, one a line (size, sector size, cylinders/heads/sectors, mount\n"
         "      point, label), each followed by its partitions (start sector, mount point, label);\n"
         "      a disk the daemon could not open is \"DISK: could not be opened: REASON\" (status 2)",
         false, disks},
        {"send", "'TEXT'",
         "send one px.ClientMessage given in text format (serial 1 when it has none), e.g.\n"
         "      'tag: ENUMERATE_DISKS_REQUEST'; prints every answer in text format, one a line, and\n"
         "      ends once nothing arrived for the quiet time",
         false, send_message},
    };
}
