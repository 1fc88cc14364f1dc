#include "scan/px_kp_probe.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

#include "core/px_handed_dir.h"
#include "core/px_task_queue.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"

namespace {

// The daemon's own file that the probe hands by descriptor (a memory
// file, of a size drawn at random once for the run), shared by every link;
// -1 when none could be made.
int probe_memory_file(std::uint64_t& size)
{
    static std::mutex* const mutex = new std::mutex;
    static int fd = -2;
    static std::uint64_t drawn_size = 0;
    std::lock_guard<std::mutex> lock(*mutex);
    if (fd == -2) {
        fd = static_cast<int>(::syscall(SYS_memfd_create, "pellax-engine-probe", MFD_CLOEXEC));
        std::uint32_t drawn = 0;
        if (fd >= 0 && ::getrandom(&drawn, sizeof drawn, 0) == static_cast<ssize_t>(sizeof drawn)
            && ::ftruncate(fd, 4096 + (drawn & 0x3ffff)) == 0) {
            drawn_size = 4096 + (drawn & 0x3ffff);
        } else if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    size = drawn_size;
    return fd;
}

// What an engine was found to reach, told once per change: each Error
// again only once a link finds the engine reaching that again.
struct told_t
{
    std::mutex mutex;
    std::string places;
    std::string descriptors;
};

told_t& told()
{
    static told_t* const t = new told_t;
    return *t;
}

} // namespace

std::uint32_t px_kp_probe_t::scan_timeout_ms = 10000;

struct px_kp_probe_t::gate_t
{
    std::mutex mutex;
    bool open = true;
};

px_kp_probe_t::px_kp_probe_t(link_t& link, boost::asio::io_context& io) : link_(link), io_(io) {}

px_kp_probe_t::~px_kp_probe_t()
{
    if (gate_) {
        std::lock_guard<std::mutex> lock(gate_->mutex);
        gate_->open = false;
    }
    // The worker outlives the probe until it has detached it.
    drop_place();
}

std::string px_kp_probe_t::blind_reason() const
{
    if (places_.state != state_t::known || !places_blind_)
        return std::string();
    if (engine_mounts_.state == px_peer_mounts_t::other)
        return "the scanning engine runs in another mount namespace (" + engine_mounts_.peer + ", the daemon's is "
               + engine_mounts_.own + ") and cannot see the file handed to it: run the engine in the daemon's mount "
                                      "namespace";
    return "the scanning engine cannot see the files the daemon hands it for cures (it does not reach the daemon's "
           "handed places: another mount namespace or a chroot): run the engine in the daemon's mount namespace, "
           "outside any chroot";
}

std::string px_kp_probe_t::descriptor_path(int fd) const
{
    std::shared_ptr<px_handed_dir_t> const places = px_handed_places();
    std::string const prefix = places ? places->fd_prefix() : std::string();
    if (binding_ == reach_t::yes && !prefix.empty())
        return prefix + std::to_string(fd);
    if (proc_ == reach_t::yes)
        return px_handed_fd_path(fd, false);
    return std::string();
}

std::string px_kp_probe_t::unreached(bool seen)
{
    static char const not_seen[] =
        "the scanning engine cannot see the daemon's files: it opens neither the daemon's descriptors through its "
        "handed places nor those of /proc (another mount or pid namespace, or a chroot without /proc): run the "
        "engine where it sees the daemon's files";
    static char const not_found[] =
        "the scanning engine does not find the files the daemon hands it: it answered \"File not found\" or \"Not "
        "a regular file\" for a file the daemon holds open, by every form of the daemon's descriptors it was seen "
        "to open (its view changed since): run the engine where it sees the daemon's files";
    std::string const text = seen ? not_found : not_seen;
    told_t& t = told();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.descriptors != text) {
        t.descriptors = text;
        NB_LOG(NB_LOG_ERROR, "Kelpra: " + text + "; every scan through it fails");
    }
    return text;
}

bool px_kp_probe_t::probing() const
{
    return binding_ == reach_t::probing || proc_ == reach_t::probing || places_.state == state_t::probing;
}

bool px_kp_probe_t::reached(form_t form) const
{
    if (form == form_t::place)
        return places_.state == state_t::known && !places_blind_;
    return (form == form_t::fd_binding ? binding_ : proc_) == reach_t::yes;
}

void px_kp_probe_t::forget_descriptors()
{
    for (reach_t* state : {&binding_, &proc_})
        if (*state != reach_t::probing)
            *state = reach_t::untried;
}

px_kp_probe_t::route_t px_kp_probe_t::route(int fd, unsigned excluded)
{
    route_t r;
    bool bound = false;
    // A probe that settles at once (a form that cannot be tried) changes
    // what is known: looked at again, a few times at most.
    for (int look = 0; look < 4; ++look) {
        std::shared_ptr<px_handed_dir_t> const places = px_handed_places();
        std::string const prefix = places ? places->fd_prefix() : std::string();
        bound = places && places->binds_descriptors();
        bool const by_binding = bound && !(excluded & bit(form_t::fd_binding));
        bool const by_proc = !(excluded & bit(form_t::fd_proc));
        form_t wanted = form_t::place;
        if (by_binding && !prefix.empty() && binding_ != reach_t::no) {
            if (binding_ == reach_t::yes) {
                r.kind = route_t::ready;
                r.form = form_t::fd_binding;
                r.path = prefix + std::to_string(fd);
                return r;
            }
            wanted = form_t::fd_binding;
        } else if (by_proc && proc_ != reach_t::no) {
            if (proc_ == reach_t::yes) {
                r.kind = route_t::ready;
                r.form = form_t::fd_proc;
                r.path = px_handed_fd_path(fd, false);
                return r;
            }
            wanted = form_t::fd_proc;
        } else if (by_binding && binding_ != reach_t::no) {
            // The places are being looked at again after a change on the
            // way: known again, they may be used.
            r.kind = route_t::wait_places;
            return r;
        } else {
            // A form left out for this request and not probed since: tried,
            // so that the failure says what is true.
            for (form_t const form : {form_t::fd_binding, form_t::fd_proc}) {
                reach_t const state = state_of(form);
                if ((excluded & bit(form)) && (state == reach_t::untried || state == reach_t::probing)
                    && (form != form_t::fd_binding || (bound && !prefix.empty()))) {
                    wanted = form;
                    break;
                }
            }
            if (wanted == form_t::place) {
                r.kind = route_t::none;
                return r;
            }
        }
        if (state_of(wanted) == reach_t::untried)
            probe(wanted);
        if (probing() || busy()) {
            r.kind = route_t::probing;
            return r;
        }
    }
    r.kind = bound ? route_t::wait_places : route_t::none;
    return r;
}

void px_kp_probe_t::probe(form_t form)
{
    if (form == form_t::place) {
        if (places_.state != state_t::untried)
            return;
        places_.state = state_t::probing;
    } else {
        reach_t& state = state_of(form);
        if (state != reach_t::untried)
            return;
        state = reach_t::probing;
    }
    forms_.push_back(form);
    if (!busy())
        next(false);
}

void px_kp_probe_t::probe_places()
{
    probe(form_t::place);
}

// Hands the probe's file by the next form to try; once none is left (and
// `tell`), the link hears that the probe has settled.
void px_kp_probe_t::next(bool tell)
{
    while (!forms_.empty()) {
        if (!link_.usable())
            return;
        form_t const form = forms_.front();
        forms_.pop_front();
        std::shared_ptr<px_handed_dir_t> const places = px_handed_places();
        std::string const prefix = places ? places->fd_prefix() : std::string();
        std::string path;
        std::uint64_t size = 0;
        int const fd = probe_memory_file(size);
        if (form == form_t::fd_binding) {
            if (fd < 0 || !places || !places->binds_descriptors()) {
                done(form, false);
                continue;
            }
            if (prefix.empty()) {
                // Being looked at again: tried once they are known.
                binding_ = reach_t::untried;
                continue;
            }
            path = prefix + std::to_string(fd);
        } else if (form == form_t::fd_proc) {
            if (fd < 0) {
                done(form, false);
                continue;
            }
            path = px_handed_fd_path(fd, false);
        } else {
            // A fresh binding of the daemon's descriptors, made as a cure's
            // is, the probe's file below it. No handed places (or no
            // binding of the descriptors in them): nothing is known against
            // the engine; a cure says why it cannot be handed.
            if (!places || prefix.empty() || fd < 0) {
                if (places)
                    NB_LOG(NB_LOG_DEBUG, link_.log_prefix() + "no probe of the handed places: no descriptors bound there");
                done(form, true);
                continue;
            }
            if (!bind_place(size, fd))
                continue;
            return;
        }
        send(form, size, path);
        return;
    }
    if (tell && !probing() && !busy())
        link_.probe_settled();
}

std::shared_ptr<px_task_queue_t> px_kp_probe_t::worker()
{
    if (!binder_) {
        binder_ = px_task_queue_t::create(io_);
        gate_ = std::make_shared<gate_t>();
    }
    return binder_;
}

bool px_kp_probe_t::off_loop(std::function<void()> work, std::function<void()> then)
{
    try {
        std::shared_ptr<px_task_queue_t> const q = worker();
        std::weak_ptr<px_task_queue_t> const queue = q;
        std::weak_ptr<void> const weak = link_.keep_alive();
        q->enqueue([work = std::move(work), then = std::move(then), queue, weak, gate = gate_] {
            work();
            std::lock_guard<std::mutex> const lock(gate->mutex);
            auto const held = queue.lock();
            if (gate->open && held)
                held->hand_over([weak, then] {
                    if (auto const keep = weak.lock())
                        then();
                });
        });
        return true;
    } catch (std::exception const& e) {
        NB_LOG(NB_LOG_WARNING, link_.log_prefix() + "no worker: " + nb_exception_text(e));
        return false;
    }
}

// Binds the daemon's descriptors in the handed places on the worker; the
// probe goes on in on_place. False when no worker could take it: as if no
// place could be bound.
bool px_kp_probe_t::bind_place(std::uint64_t size, int fd)
{
    auto const box = std::make_shared<px_handed_mount_t>();
    auto const found = std::make_shared<std::pair<std::string, std::string>>();
    bool const queued = off_loop(
        [box, fd, found] {
            std::shared_ptr<px_handed_dir_t> const places = px_handed_places();
            boost::system::error_code ec;
            std::string const prefix = places ? places->fd_prefix() : std::string();
            if (!prefix.empty()) {
                px_fd_t const descriptors(::open(prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (descriptors.valid())
                    *box = places->hand(descriptors, ec);
                else
                    ec = nb_errno_code(errno);
            }
            found->first = box->made() ? box->path() + "/" + std::to_string(fd) : std::string();
            found->second = !found->first.empty() || !places ? std::string()
                            : ec                              ? ec.message()
                                                              : std::string("no descriptors bound there");
        },
        // The probe lives as long as its link.
        [this, size, found] { on_place(size, found->first, found->second); });
    if (!queued) {
        done(form_t::place, true);
        return false;
    }
    place_ = box;
    binding_place_ = true;
    return true;
}

void px_kp_probe_t::on_place(std::uint64_t size, std::string const& path, std::string const& why)
{
    binding_place_ = false;
    // Closed or failed meanwhile: what was bound goes at once, and nothing
    // more is probed.
    if (!link_.usable() || !place_) {
        drop_place();
        return;
    }
    if (path.empty()) {
        // Nothing was bound.
        place_.reset();
        if (!why.empty())
            NB_LOG(NB_LOG_DEBUG, link_.log_prefix() + "no probe of the handed places: " + why);
        done(form_t::place, true);
        next(true);
        return;
    }
    send(form_t::place, size, path);
}

void px_kp_probe_t::link_ended()
{
    // The engine is no longer asked about the binding.
    drop_place();
}

// The binding is detached on the worker, after its making if that is still
// under way.
void px_kp_probe_t::drop_place()
{
    if (!place_)
        return;
    std::shared_ptr<px_handed_mount_t> const box = std::move(place_);
    place_.reset();
    try {
        binder_->enqueue([box] { box->detach(); });
    } catch (std::exception const& e) {
        NB_LOG(NB_LOG_WARNING, link_.log_prefix() + "the probe's binding is taken back here: " + nb_exception_text(e));
        box->detach();
    }
}

void px_kp_probe_t::send(form_t form, std::uint64_t size, std::string const& path)
{
    kp::ClientMessage probe;
    probe.set_tag(kp::ClientMessage::SCAN_FILE_REQUEST);
    probe.set_priority(kp::HIGH);
    kp::ScanFileRequest& request = *probe.mutable_scan_file_request();
    request.set_scan_timeout_ms(scan_timeout_ms);
    request.set_cure(false);
    request.set_heuristic_analysis(false);
    request.set_packer_max_level(0);
    request.set_archive_max_level(0);
    request.set_mail_max_level(0);
    request.set_container_max_level(0);
    form_at_engine_ = true;
    form_ = form;
    size_ = size;
    path_ = path;
    serial_ = serials + (count_++ & 0xffu);
    link_.send_probe(probe, serial_, path);
}

void px_kp_probe_t::on_answer(std::uint32_t serial, qm::ScanReport const& report)
{
    if (!form_at_engine_ || serial != serial_)
        return;
    form_at_engine_ = false;
    drop_place();
    // Only the daemon's own file has its size: the size is the proof, and
    // an answer without one proves nothing.
    std::string why;
    if (report.has_error())
        why = qm::ScanError_Name(report.error());
    else if (report.object() != path_)
        why = "named " + nb_log_quoted(report.object());
    else if (!report.has_size())
        why = "no size";
    else if (report.size() != size_)
        why = "size " + std::to_string(report.size());
    NB_LOG(NB_LOG_DEBUG, link_.log_prefix() + "probe " + nb_log_quoted(path_)
                             + (why.empty() ? ": reached" : ": not reached (" + why + ")"));
    done(form_, why.empty());
    next(true);
}

void px_kp_probe_t::done(form_t form, bool reached)
{
    if (form != form_t::place) {
        state_of(form) = reached ? reach_t::yes : reach_t::no;
        if (reached) {
            told_t& t = told();
            std::lock_guard<std::mutex> lock(t.mutex);
            t.descriptors.clear();
        }
        return;
    }
    places_.state = state_t::known;
    places_blind_ = !reached;
    tell_places();
}

void px_kp_probe_t::places_not_reached()
{
    places_.state = state_t::known;
    places_blind_ = true;
    tell_places();
}

// The Error of an engine that does not reach the handed places, once until
// a link finds one reaching them again; links are made on any thread.
void px_kp_probe_t::tell_places() const
{
    told_t& t = told();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (!places_blind_) {
        t.places.clear();
        return;
    }
    std::string const reason = blind_reason();
    if (t.places == reason)
        return;
    t.places = reason;
    if (engine_mounts_.state == px_peer_mounts_t::other)
        NB_LOG(NB_LOG_ERROR, "Kelpra (pid " + std::to_string(engine_mounts_.pid) + ") runs in the mount namespace "
                                 + engine_mounts_.peer + ", not in the daemon's " + engine_mounts_.own
                                 + ": it cannot see the files the daemon hands it for cures, and every cure is "
                                   "refused: run the engine in the daemon's mount namespace");
    else
        NB_LOG(NB_LOG_ERROR, "Kelpra: the engine does not reach the files the daemon hands it for cures (a file "
                                 "bound in the daemon's handed places is not found there), and every cure is refused: "
                                 "run the engine in the daemon's mount namespace, outside any chroot");
}
