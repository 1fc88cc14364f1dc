// proxy: has each file scanned through an open proxy. flow: sends each file
// as an event of a file monitor's flow. Both print one line per path, in the
// order the paths were given, and close what they opened once every path
// is answered.
#include <unistd.h>

#include <iostream>

#include "commands.h"
#include "framework/nb_error.h"

namespace {

// The lines of each path, printed in the paths' order as they come in.
class ordered_lines_t
{
public:
    // lines_ is sized from paths_, not from the moved-from parameter, which relies on paths_ being
    // declared before lines_.
    ordered_lines_t(session_t& session, std::vector<std::string> paths)
        : session_(session), paths_(std::move(paths)), lines_(paths_.size())
    {
    }

    std::size_t size() const { return paths_.size(); }
    std::string const& path(std::size_t i) const { return paths_[i]; }
    // An empty list of lines means unanswered, which is why answer() ignores a call that brings no
    // lines.
    bool answered(std::size_t i) const { return !lines_[i].empty(); }
    bool all_answered() const { return next_ == paths_.size(); }

    void answer(std::size_t i, std::vector<verdict_line_t> lines)
    {
        // The first answer to a path stands; a repeated one or an index out of range is dropped.
        if (i >= lines_.size() || answered(i) || lines.empty())
            return;
        lines_[i] = std::move(lines);
        // next_ is the first path not yet printed. With three paths, an answer to index 1 is only
        // stored; when index 0 is answered, both are printed and next_ becomes 2.
        for (; next_ < lines_.size() && answered(next_); ++next_)
            for (auto const& line : lines_[next_])
                session_.print(line);
        std::cout.flush();
    }

    // True once, when every path is answered: the run then closes its flow
    // or proxy.
    bool close_due()
    {
        if (!all_answered() || closing_)
            return false;
        closing_ = true;
        return true;
    }

    // Every path still unanswered gets the error.
    void fail_rest(qm::Error const& error)
    {
        // Going upwards, each filled gap also releases the answers held behind it, so real answers
        // that came early are still printed in their place.
        for (std::size_t i = 0; i < paths_.size(); ++i)
            if (!answered(i))
                answer(i, {px_error_line(paths_[i], error)});
    }

private:
    session_t& session_;
    std::vector<std::string> paths_;
    std::vector<std::vector<verdict_line_t>> lines_;
    std::size_t next_ = 0;
    bool closing_ = false;
};

// Sends the open message and all scan requests in one go, then works only from the link's
// callback. Path i travels as serial i + 1, and the serial alone ties a response to its path. The
// callback holds a plain `this`, so it must not run once this object is gone.
class proxy_run_t
{
public:
    // lines_ gets a copy of the paths because the constructor body still reads `paths` to build
    // the requests.
    proxy_run_t(session_t& session, std::vector<std::string> paths) : session_(session), lines_(session, paths)
    {
        link_ = session_.connect([this](px::ServerMessage const& m) { on_answer(m); });
        px::ClientMessage open;
        open.set_tag(px::ClientMessage::OPEN_PROXY);
        open.set_origin(px_client_origin);
        open.set_pid(static_cast<std::uint32_t>(::getpid()));
        link_->send(open);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            px::ClientMessage scan;
            scan.set_tag(px::ClientMessage::PROXY_SCAN_REQUEST);
            scan.set_serial(static_cast<std::uint32_t>(i + 1));
            scan.set_path(paths[i]);
            link_->send(scan);
        }
    }

private:
    void on_answer(px::ServerMessage const& m)
    {
        switch (m.tag()) {
        case px::ServerMessage::PROXY_SCAN_RESPONSE:
            // The range is checked here although answer() checks it too: path() indexes without a
            // check, and serial 0 would wrap around when 1 is subtracted.
            if (m.serial() >= 1 && m.serial() <= lines_.size())
                lines_.answer(m.serial() - 1, lines_of(lines_.path(m.serial() - 1), m));
            break;
        case px::ServerMessage::PROXY_ALARM:
            // An alarm ends the run at once: the open paths get its error and no close request is
            // sent.
            lines_.fail_rest(m.error());
            session_.finish();
            return;
        case px::ServerMessage::CLOSE_PROXY_RESPONSE:
            session_.finish();
            return;
        default:
            return;
        }
        // Only a scan response gets this far. The session goes on after the close request and
        // finishes when CLOSE_PROXY_RESPONSE comes.
        if (lines_.close_due()) {
            px::ClientMessage close;
            close.set_tag(px::ClientMessage::CLOSE_PROXY_REQUEST);
            link_->send(close);
        }
    }

    static std::vector<verdict_line_t> lines_of(std::string const& path, px::ServerMessage const& m)
    {
        // An error takes precedence over a report. A response with neither still becomes an error
        // line, so that its path counts as answered and does not hold up those after it.
        if (m.has_error())
            return {px_error_line(path, m.error())};
        if (m.has_scan_report())
            return px_verdict_lines(m.scan_report());
        return {{verdict_line_t::error, path + ": no report"}};
    }

    session_t& session_;
    ordered_lines_t lines_;
    std::shared_ptr<client_link_t> link_;
};

std::shared_ptr<void> proxy(session_t& session, args_t const& args)
{
    if (args.empty())
        throw usage_error_t{"proxy takes one or more paths"};
    std::vector<std::string> paths;
    for (auto const& arg : args)
        paths.push_back(absolute_path(arg));
    return std::make_shared<proxy_run_t>(session, std::move(paths));
}

struct flow_request_t
{
    // `open` goes out as it is, while option_set is copied into the event of each path.
    px::ClientMessage open;
    std::uint32_t option_set = 0;
    std::vector<std::string> paths;
};

flow_request_t flow_request(args_t const& args)
{
    flow_request_t r;
    r.open.set_tag(px::ClientMessage::OPEN_FLOW);
    r.open.set_origin(px_client_origin);
    r.open.set_pid(static_cast<std::uint32_t>(::getpid()));
    bool from_input = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string const& arg = args[i];
        bool const valued = arg == "--origin" || arg == "--pid" || arg == "--set";
        // Checked before the branches below, so that each of their ++i lands on an existing
        // argument.
        if (valued && i + 1 == args.size())
            throw usage_error_t{"flow: " + arg + " wants a value"};
        if (arg == "--origin") {
            qm::Application origin;
            if (!qm::Application_Parse(args[++i], &origin))
                throw usage_error_t{"flow: unknown application " + args[i] + " (a qm.Application name)"};
            r.open.set_origin(origin);
        } else if (arg == "--pid") {
            r.open.set_pid(number_argument(args[++i], "--pid", 1, 0xffffffffu));
        } else if (arg == "--set") {
            r.option_set = number_argument(args[++i], "--set", 0, 0xffffffffu);
        } else if (arg == "-") {
            from_input = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" was taken by the branch above. A path that begins with a dash can be
            // given as ./-name, or on standard input, where lines are not tested for options.
            throw usage_error_t{"flow: unknown option " + arg};
        } else {
            r.paths.push_back(absolute_path(arg));
        }
    }
    // Lines from standard input follow the paths of the command line, wherever the "-" stood among
    // them. Empty lines are skipped, so they take no ask id.
    if (r.paths.empty() || from_input)
        for (std::string line; std::getline(std::cin, line);)
            if (!line.empty())
                r.paths.push_back(absolute_path(line));
    if (r.paths.empty())
        throw usage_error_t{"flow wants paths, on the command line or on standard input"};
    return r;
}

// Events get ask ids 1, 2, ... in the paths' order; FLOW_READY and answers
// may come in any order.
class flow_run_t
{
public:
    // The events of all paths go out in a single notification straight after the open message,
    // without waiting for FLOW_READY; that message ends in the default case of on_answer and
    // changes nothing.
    flow_run_t(session_t& session, flow_request_t const& request)
        : session_(session), lines_(session, request.paths)
    {
        link_ = session_.connect([this](px::ServerMessage const& m) { on_answer(m); });
        link_->send(request.open);
        px::ClientMessage data;
        data.set_tag(px::ClientMessage::FLOW_DATA_NOTIFICATION);
        for (std::size_t i = 0; i < request.paths.size(); ++i) {
            px::FlowPath* event = data.add_flow_path();
            event->set_path(request.paths[i]);
            event->set_option_set(request.option_set);
            event->set_ask_id(static_cast<std::uint32_t>(i + 1));
        }
        link_->send(data);
    }

private:
    void on_answer(px::ServerMessage const& m)
    {
        switch (m.tag()) {
        case px::ServerMessage::FLOW_ANSWER:
            // One message can settle many paths. An id listed in both groups ends up allowed,
            // because allow is handled first and ordered_lines_t keeps the first answer.
            for (auto id : m.allow())
                answer(id, verdict_line_t::clean, "allow");
            for (auto id : m.deny())
                answer(id, verdict_line_t::threat, "deny");
            break;
        case px::ServerMessage::FLOW_ALARM:
            lines_.fail_rest(m.error());
            session_.finish();
            return;
        case px::ServerMessage::CLOSE_FLOW_RESPONSE:
            session_.finish();
            return;
        default:
            return;
        }
        // Checked after the whole message is taken in, so the close request is sent once, after
        // the last path is answered. CLOSE_FLOW_RESPONSE then finishes the session.
        if (lines_.close_due()) {
            px::ClientMessage close;
            close.set_tag(px::ClientMessage::CLOSE_FLOW_REQUEST);
            link_->send(close);
        }
    }

    void answer(std::uint32_t id, verdict_line_t::kind_t kind, char const* word)
    {
        // Ask ids start at 1, so 0 and anything above the number of paths match no path and are
        // ignored. This also guards the unchecked path() below.
        if (id >= 1 && id <= lines_.size())
            lines_.answer(id - 1, {{kind, lines_.path(id - 1) + ": " + word}});
    }

    session_t& session_;
    ordered_lines_t lines_;
    std::shared_ptr<client_link_t> link_;
};

std::shared_ptr<void> flow(session_t& session, args_t const& args)
{
    // The arguments are parsed before the run is built, so a usage error is thrown before a
    // connection is opened.
    return std::make_shared<flow_run_t>(session, flow_request(args));
}

} // namespace

std::vector<command_t> px_file_commands()
{
    return {
        {"proxy", "PATH...",
         "open a proxy and have each file scanned; prints a line per path, in the order given",
         false, proxy},
        {"flow", "[--origin APP] [--pid N] [--set N] [PATH...|-]",
         "open a flow as a file monitor does and send one file event per path (read from\n"
         "      standard input, one a line, without paths or with -); prints \"PATH: allow\" or\n"
         "      \"PATH: deny\" per path, in the order given. --origin and --pid name the monitor\n"
         "      (default APP_GENERIC and this process's pid). --set N is the option set every event\n"
         "      names (default 0). Option sets come from the file monitor: it sends its numbered\n"
         "      sets (scan limits, and per kind of threat report, cure, quarantine, delete or\n"
         "      ignore) on its flow with FLOW_OPTIONS_NOTIFICATION before its events. This client\n"
         "      sends none, so every N selects the daemon's built-in set, without a log line: a\n"
         "      30 s time limit, heuristics on, archives not opened, and every threat only\n"
         "      reported, its file denied and left as it is",
         false, flow},
    };
}
