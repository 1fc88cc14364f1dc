// handlers: the stand-in client takes over operations on files below its
// prefixes, prints every request the daemon hands it and answers each as its
// options say, until it is interrupted.
#include <iostream>
#include <set>

#include "commands.h"
#include "framework/nb_error.h"
#include "framework/nb_printable.h"

namespace {

using M = px::ClientMessage;
using S = px::ServerMessage;

// `fail` still sends a response, one that carries an error, whereas `silent` sends none and leaves
// the request open.
enum class answer_t { done, fail, silent };

struct handlers_options_t
{
    px::Handlers handlers;
    answer_t answer = answer_t::done;
    std::vector<std::string> prefixes;
};

handlers_options_t parse_handlers(args_t const& args)
{
    handlers_options_t o;
    bool any = false;
    for (auto const& a : args) {
        // Only a leading "--" marks an option. Anything else, "-x" included, is a prefix and is
        // sent exactly as typed, without being made absolute.
        if (a.rfind("--", 0) != 0) {
            o.prefixes.push_back(a);
            continue;
        }
        // --fail and --silent choose the answer, not an operation, so they do not count here:
        // "--fail /srv" alone still registers all six operations, while "--fail --cure /srv"
        // registers only the cure.
        any = any || (a != "--fail" && a != "--silent");
        if (a == "--cure")
            o.handlers.set_cure(true);
        else if (a == "--quarantine")
            o.handlers.set_quarantine(true);
        else if (a == "--delete")
            o.handlers.set_delete_(true);
        else if (a == "--restore")
            o.handlers.set_restore_qentry(true);
        else if (a == "--discovery")
            o.handlers.set_discovery(true);
        else if (a == "--update")
            o.handlers.set_update_qentry(true);
        else if (a == "--fail")
            o.answer = answer_t::fail;
        else if (a == "--silent")
            o.answer = answer_t::silent;
        else
            throw usage_error_t{"handlers: unknown option " + a};
    }
    if (!any) {
        o.handlers.set_cure(true);
        o.handlers.set_quarantine(true);
        o.handlers.set_delete_(true);
        o.handlers.set_restore_qentry(true);
        o.handlers.set_discovery(true);
        o.handlers.set_update_qentry(true);
    }
    return o;
}

// Registers once from the constructor, then prints and answers requests inside the link's
// callback. It keeps no record of requests: each answer is built from the message at hand and the
// options.
class handlers_run_t
{
public:
    // `options` is moved from here, so the constructor body has to read options_.
    handlers_run_t(session_t& session, handlers_options_t options)
        : session_(session), options_(std::move(options))
    {
        link_ = session_.connect([this](S const& m) { on_message(m); });
        M request;
        request.set_tag(M::REGISTER_HANDLERS_REQUEST);
        *request.mutable_handlers() = options_.handlers;
        for (auto const& p : options_.prefixes)
            request.add_hpath(p);
        link_->send(request);
    }

private:
    void on_message(S const& m)
    {
        // This has to come first, because every other message is treated as a request: it is
        // printed and, unless silent, answered.
        if (m.tag() == S::REGISTER_HANDLERS_RESPONSE) {
            if (m.has_error())
                session_.fail("registration refused: " + nb_error_text(m.error()));
            else
                std::cout << "registered" << std::endl;
            return;
        }
        std::string const what = nb_enum_text<S::ServerMessageTag>(m.tag());
        // A message with a quarantine entry is shown by the path the entry would be restored to,
        // any other by its own path.
        std::string const path = m.has_qentry() ? m.qentry().restore_path() : m.path();
        std::cout << what << " " << m.serial() << (path.empty() ? "" : " ") << nb_printable(path) << std::endl;
        if (options_.answer == answer_t::silent)
            return;
        M answer = answer_to(m);
        link_->send(answer);
        std::cout << "  " << nb_enum_text<M::ClientMessageTag>(answer.tag()) << " " << m.serial() << ": "
                  << (options_.answer == answer_t::fail ? "failed" : "done") << std::endl;
    }

    // Builds the response without touching a file: "done" is only what the message says. The
    // request's serial is copied so that the response can be matched to it.
    M answer_to(S const& m) const
    {
        bool const fail = options_.answer == answer_t::fail;
        M a;
        a.set_serial(m.serial());
        qm::Error refused;
        nb_set_error_from_code(refused, qm::make_error_code(qm::EC_PERMISSION_DENIED));
        switch (m.tag()) {
        // Cure reports its outcome inside a scan report, so a refusal is an error code there and
        // `refused` is not used. That is why this case returns instead of going on to the shared
        // ending.
        case S::HANDLE_CURE_REQUEST:
            a.set_tag(M::HANDLE_CURE_RESPONSE);
            a.mutable_scan_report()->set_object(m.path());
            if (fail)
                a.mutable_scan_report()->set_error(qm::KP_CAN_NOT_BE_CURED);
            else
                a.mutable_scan_report()->set_cured(true);
            return a;
        case S::HANDLE_QUARANTINE_REQUEST:
            a.set_tag(M::HANDLE_QUARANTINE_RESPONSE);
            if (fail) {
                *a.mutable_error() = refused;
            } else {
                *a.mutable_qentry() = m.qentry();
                a.mutable_qentry()->set_chunk_id("pellax-client");
                a.mutable_qentry()->set_quarantine_dir("/pellax-client");
            }
            return a;
        case S::HANDLE_DELETE_REQUEST:
            a.set_tag(M::HANDLE_DELETE_RESPONSE);
            break;
        case S::HANDLE_RESTORE_QENTRY_REQUEST:
            a.set_tag(M::HANDLE_RESTORE_QENTRY_RESPONSE);
            break;
        case S::HANDLE_DISCOVERY_REQUEST:
            a.set_tag(M::HANDLE_DISCOVERY_RESPONSE);
            break;
        // Every tag not listed above is answered as an update, so a new kind of request needs a
        // case of its own before this one.
        default:
            a.set_tag(M::HANDLE_UPDATE_QENTRY_RESPONSE);
            break;
        }
        // Shared by the cases that break: a refusal carries the error, while a success is just the
        // tag and the serial.
        if (fail)
            *a.mutable_error() = refused;
        return a;
    }

    session_t& session_;
    handlers_options_t options_;
    std::shared_ptr<client_link_t> link_;
};

// Parsing comes first, so an unknown option is reported before anything is registered.
std::shared_ptr<void> handlers(session_t& session, args_t const& args)
{
    return std::make_shared<handlers_run_t>(session, parse_handlers(args));
}

} // namespace

std::vector<command_t> px_handler_commands()
{
    return {
        {"handlers", "[--cure] [--quarantine] [--delete] [--restore] [--discovery] [--update] [--fail|--silent] PREFIX...",
         "take over the given operations (all without one) for files below the prefixes (every\n"
         "      absolute path without one); prints \"registered\", then each request (\"TAG SERIAL PATH\")\n"
         "      and its answer: done (cured, quarantined, ...), --fail refuses, --silent never answers;\n"
         "      runs until interrupted",
         true, handlers},
    };
}
