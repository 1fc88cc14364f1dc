// The engine connector's requests for files the daemon holds open: the
// form each goes by, the wait for the handed places, and the answers that
// are the file's own (px_kp_connector.h).
#include "scan/px_kp_connector.h"

#include <sys/stat.h>

#include <boost/asio/error.hpp>

#include "core/px_handed_dir.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "scan/px_report.h"

namespace {

using form_t = px_kp_probe_t::form_t;

// How often a request waiting for the handed places looks whether they are
// known again (they are looked at on a worker of their own).
constexpr std::chrono::milliseconds places_look{20};

char const* form_name(form_t form)
{
    return form == form_t::fd_binding ? "the handed places' binding" : "/proc";
}

// Whether `report` can be the engine's verdict on a file of `size`: only
// the file's own size proves it; a report without one only as an error
// without a threat.
bool size_shows_file(qm::ScanReport const& report, std::uint64_t size)
{
    if (report.has_size())
        return report.size() == size;
    return report.has_error() && !px_report_has_virus(report);
}

} // namespace

void px_kp_connector_t::scan_held(std::uint32_t serial, std::shared_ptr<px_file_t const> const& file)
{
    if (!usable() || !file)
        return;
    held_t& held = held_[serial];
    held = held_t();
    held.file = file;
    held.message = file_request;
    held.size = file->size;
    go_held(serial, false);
}

void px_kp_connector_t::scan_held(std::uint32_t serial, std::shared_ptr<px_file_t const> const& file,
                                  kp::Priority priority)
{
    file_request.set_priority(priority);
    scan_held(serial, file);
}

// Sends a held file's request by the form that leads to it now, or holds it
// until that is known (`again`: it waited already, and keeps its turn).
void px_kp_connector_t::go_held(std::uint32_t serial, bool again)
{
    if (!usable())
        return;
    if (holding()) {
        after_hold([this, serial] { go_held(serial, true); }, again);
        return;
    }
    auto const found = held_.find(serial);
    if (found == held_.end())
        return;
    held_t& held = found->second;
    px_kp_probe_t::route_t const way = probe_.route(held.file->fd.get(), held.excluded);
    switch (way.kind) {
    case px_kp_probe_t::route_t::ready: {
        held.sent = way.path;
        held.form = way.form;
        std::shared_ptr<px_handed_dir_t> const places = px_handed_places();
        held.moves = places ? places->moves() : 0;
        ++held.sends;
        send_file_message(held.message, serial, way.path);
        return;
    }
    case px_kp_probe_t::route_t::wait_places:
        wait_places();
        after_hold([this, serial] { go_held(serial, true); }, again);
        return;
    case px_kp_probe_t::route_t::probing:
        after_hold([this, serial] { go_held(serial, true); }, again);
        return;
    case px_kp_probe_t::route_t::none: {
        unsigned const excluded = held.excluded;
        held_.erase(found);
        no_form(excluded);
        return;
    }
    }
}

// No form of the daemon's descriptors reaches the engine: as good as no
// engine, and the reason says which.
void px_kp_connector_t::no_form(unsigned excluded)
{
    bool seen = false;
    for (form_t const form : {form_t::fd_binding, form_t::fd_proc})
        seen = seen || ((excluded & px_kp_probe_t::bit(form)) && probe_.reached(form));
    std::string const text = px_kp_probe_t::unreached(seen);
    fail(nb_text_code(qm::EC_NO_KELPRA, text), text);
}

// Held requests wait while the handed places are looked at again (after a
// change on the way to var_lib_dir); looked at on a timer, since the places
// are followed on a worker of their own. Known again (or gone), the requests
// go on; still not known after places_wait, the link fails, saying why.
void px_kp_connector_t::wait_places()
{
    if (places_waiting_)
        return;
    places_waiting_ = true;
    places_deadline_ = std::chrono::steady_clock::now() + places_wait;
    look_at_places_later();
}

void px_kp_connector_t::look_at_places_later()
{
    places_timer_.expires_after(places_look);
    std::weak_ptr<px_kp_connector_t> const weak = shared_from_this();
    places_timer_.async_wait([weak](boost::system::error_code const& ec) {
        if (ec == boost::asio::error::operation_aborted)
            return;
        if (auto const self = weak.lock())
            self->on_places_timer();
    });
}

void px_kp_connector_t::on_places_timer()
{
    if (!places_waiting_ || !usable())
        return;
    std::shared_ptr<px_handed_dir_t> const places = px_handed_places();
    if (!places || !places->binds_descriptors() || !places->fd_prefix().empty()) {
        places_waiting_ = false;
        go_on();
        return;
    }
    if (std::chrono::steady_clock::now() < places_deadline_) {
        look_at_places_later();
        return;
    }
    places_waiting_ = false;
    std::string const text =
        "the daemon's handed places have been reached by no path for "
        + std::to_string((places_wait.count() + 999) / 1000)
        + " s (a directory on the way to var_lib_dir changed), and the scanning engine opens the daemon's "
          "descriptors through them alone";
    fail(nb_text_code(qm::EC_NO_KELPRA, text), text);
}

// The file's own answer: the report without another file's verdict, named
// by the file's path.
bool px_kp_connector_t::take_held_result(std::uint32_t serial, qm::ScanReport& report)
{
    auto const found = held_.find(serial);
    if (found == held_.end())
        return true;
    held_t& held = found->second;
    std::string const number = "request " + std::to_string(serial) + ": ";
    auto const fail_file = [&](qm::ScanError error) {
        qm::ScanReport failed;
        failed.set_object(held.file->path);
        failed.set_error(error);
        report.Swap(&failed);
        held_.erase(found);
        return true;
    };
    // Handed through the places, and they moved since, or are being looked
    // at again: the path may have led elsewhere (another daemon's places
    // renamed to it, say). Asked again by the way to the file now.
    std::shared_ptr<px_handed_dir_t> const places = px_handed_places();
    if (held.form == form_t::fd_binding
        && (!places || places->moves() != held.moves || places->fd_prefix().empty())) {
        if (held.sends >= max_sends) {
            NB_LOG(NB_LOG_WARNING, log_prefix() + number + "the handed places moved under each of its "
                                       + std::to_string(held.sends) + " requests: " + nb_log_quoted(held.file->path)
                                       + " is answered with an error");
            return fail_file(qm::KP_READ_ERROR);
        }
        NB_LOG(NB_LOG_DEBUG, log_prefix() + number + "the handed places moved while it was at the engine: asked again");
        go_held(serial, false);
        return false;
    }
    // The daemon holds the file open: "not found", or "not a regular file"
    // for a regular file, by a form means the form does not reach it for
    // this engine now.
    if (report.has_error()
        && (report.error() == qm::KP_FILE_NOT_FOUND
            || (report.error() == qm::KP_FILE_NOT_REGULAR && S_ISREG(held.file->mode)))) {
        NB_LOG(NB_LOG_DEBUG, log_prefix() + number + form_name(held.form) + " does not reach the file for the engine ("
                                 + qm::ScanError_Name(report.error()) + "): the forms are tried again");
        held.excluded |= px_kp_probe_t::bit(held.form);
        probe_.forget_descriptors();
        go_held(serial, false);
        return false;
    }
    if (report.object() != held.sent || !size_shows_file(report, held.size)) {
        std::string const named = nb_log_quoted(report.object()) + " of size "
                                  + (report.has_size() ? std::to_string(report.size()) : std::string("none"));
        if (held.sends >= max_sends) {
            NB_LOG(NB_LOG_WARNING, log_prefix() + number + "none of the engine's " + std::to_string(held.sends)
                                       + " answers was that of the file handed (the last names " + named
                                       + ", the file's size is " + std::to_string(held.size) + "): "
                                       + nb_log_quoted(held.file->path) + " is answered with an error");
            // A file whose size kept changing was busy; else it was not read.
            return fail_file(held.resized ? qm::KP_FILE_BUSY : qm::KP_READ_ERROR);
        }
        NB_LOG(NB_LOG_DEBUG, log_prefix() + number + "the answer names " + named + ", not the file handed: asked again");
        probe_.forget_descriptors();
        ask_again(serial);
        return false;
    }
    report.set_object(held.file->path);
    held_.erase(found);
    return true;
}

// Sends a held request again once the file's size is taken again, off the
// event loop (the file may be on a hung mount). The request stays bounded
// meanwhile, as one at the engine.
void px_kp_connector_t::ask_again(std::uint32_t serial)
{
    auto const found = held_.find(serial);
    if (found == held_.end())
        return;
    in_flight_t& entry = in_flight[serial];
    entry.deadline = std::chrono::steady_clock::now() + answer_grace;
    entry.limit_ms = static_cast<std::uint64_t>(answer_grace.count());
    if (entry.deadline < answer_timer_at)
        arm_answer_timer(entry.deadline);
    std::shared_ptr<px_file_t const> const file = found->second.file;
    auto const size = std::make_shared<std::int64_t>(-1);
    bool const queued = probe_.off_loop(
        [file, size] {
            struct stat st {};
            if (::fstat(file->fd.get(), &st) == 0)
                *size = st.st_size;
        },
        [this, serial, file, size] {
            auto const again = held_.find(serial);
            if (!usable() || again == held_.end() || again->second.file != file)
                return;
            in_flight.erase(serial);
            if (*size >= 0 && static_cast<std::uint64_t>(*size) != again->second.size) {
                again->second.size = static_cast<std::uint64_t>(*size);
                again->second.resized = true;
            }
            go_held(serial, false);
        });
    if (!queued) {
        in_flight.erase(serial);
        go_held(serial, false);
    }
}

void px_kp_connector_t::name_held_info(std::uint32_t serial, kp::ScanFileInfo& info) const
{
    auto const found = held_.find(serial);
    if (found == held_.end() || info.object_size() == 0)
        return;
    std::string const& sent = found->second.sent;
    std::string* const outer = info.mutable_object(0);
    if (*outer == sent)
        *outer = found->second.file->path;
}
