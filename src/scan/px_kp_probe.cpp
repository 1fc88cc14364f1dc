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

// What an engine was found to reach, told once: each Error until a link
// finds the engine reaching that again.
struct told_t
{
    std::mutex mutex;
    std::string places;
    bool descriptors = false;
};

told_t& told()
{
    static told_t* const t = new told_t;
    return *t;
}

} // namespace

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
    if (reaches_fd_binding_ && places && !places->fd_prefix().empty())
        return places->fd_prefix() + std::to_string(fd);
    if (reaches_fd_proc_)
        return px_handed_fd_path(fd, false);
    return std::string();
}

std::string px_kp_probe_t::no_descriptor_form()
{
    static char const text[] =
        "the scanning engine cannot see the daemon's files: it opens neither the daemon's descriptors through its "
        "handed places nor those of /proc (another mount or pid namespace, or a chroot without /proc): run the "
        "engine where it sees the daemon's files";
    told_t& t = told();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (!t.descriptors) {
        t.descriptors = true;
        NB_LOG(NB_LOG_ERROR, "Kelpra: " + std::string(text) + "; every scan through it fails");
    }
    return text;
}

bool px_kp_probe_t::probing() const
{
    return descriptors_.state == state_t::probing || places_.state == state_t::probing;
}

void px_kp_probe_t::probe_descriptors()
{
    if (descriptors_.state != state_t::untried)
        return;
    descriptors_.state = state_t::probing;
    forms_.push_back(form_t::fd_binding);
    forms_.push_back(form_t::fd_proc);
    if (!busy())
        next();
}

void px_kp_probe_t::probe_places()
{
    if (places_.state != state_t::untried)
        return;
    places_.state = state_t::probing;
    forms_.push_back(form_t::place);
    if (!busy())
        next();
}

// Hands the probe's file by the next form to try; once none is left, the
// link hears that the probe has settled.
void px_kp_probe_t::next()
{
    while (!forms_.empty()) {
        if (!link_.usable())
            return;
        form_t const form = forms_.front();
        forms_.pop_front();
        std::shared_ptr<px_handed_dir_t> const places = px_handed_places();
        std::string path;
        std::uint64_t size = 0;
        if (form == form_t::fd_binding) {
            int const fd = probe_memory_file(size);
            if (fd < 0 || !places || places->fd_prefix().empty()) {
                done(form, false);
                continue;
            }
            path = places->fd_prefix() + std::to_string(fd);
        } else if (form == form_t::fd_proc) {
            int const fd = probe_memory_file(size);
            // The binding names nothing but the daemon's: preferred.
            if (fd < 0 || reaches_fd_binding_) {
                done(form, false);
                continue;
            }
            path = px_handed_fd_path(fd, false);
        } else {
            // A fresh binding of the daemon's descriptors, made as a cure's
            // is, the probe's file below it. No handed places (or no
            // binding of the descriptors in them): nothing is known against
            // the engine; a cure says why it cannot be handed.
            int const fd = probe_memory_file(size);
            if (!places || places->fd_prefix().empty() || fd < 0) {
                if (places)
                    NB_LOG(NB_LOG_DEBUG, link_.log_prefix() + "no probe of the handed places: no descriptors bound there");
                done(form, true);
                continue;
            }
            bind_place(size, fd);
            return;
        }
        send(form, size, path);
        return;
    }
    if (probing() || busy())
        return;
    link_.probe_settled();
}

// Binds the daemon's descriptors in the handed places on the worker; the
// probe goes on in on_place.
void px_kp_probe_t::bind_place(std::uint64_t size, int fd)
{
    auto const box = std::make_shared<px_handed_mount_t>();
    try {
        if (!binder_) {
            binder_ = px_task_queue_t::create(io_);
            gate_ = std::make_shared<gate_t>();
        }
        std::weak_ptr<px_task_queue_t> const queue = binder_;
        std::weak_ptr<void> const weak = link_.keep_alive();
        binder_->enqueue([this, box, fd, size, queue, weak, gate = gate_] {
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
            std::string const path = box->made() ? box->path() + "/" + std::to_string(fd) : std::string();
            std::string const why = !path.empty() || !places ? std::string()
                                    : ec                     ? ec.message()
                                                             : std::string("no descriptors bound there");
            // Once the link is gone, its detach follows on this worker.
            std::lock_guard<std::mutex> const lock(gate->mutex);
            auto const q = queue.lock();
            if (gate->open && q)
                // The probe lives as long as its link.
                q->hand_over([this, weak, size, path, why] {
                    if (auto const keep = weak.lock())
                        on_place(size, path, why);
                });
        });
    } catch (std::exception const& e) {
        // No worker to bind on: as if no place could be bound.
        NB_LOG(NB_LOG_WARNING, link_.log_prefix() + "no probe of the handed places: " + nb_exception_text(e));
        done(form_t::place, true);
        next();
        return;
    }
    place_ = box;
    binding_ = true;
}

void px_kp_probe_t::on_place(std::uint64_t size, std::string const& path, std::string const& why)
{
    binding_ = false;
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
        next();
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
    request.set_scan_timeout_ms(10000);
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
    // Only the daemon's own file has its size; a form that needs to name
    // the daemon's process must show it.
    bool const reached = !report.has_error()
                         && (report.has_size() ? report.size() == size_ : form_ != form_t::fd_proc);
    NB_LOG(NB_LOG_DEBUG, link_.log_prefix() + "probe " + nb_log_quoted(path_)
                             + (reached ? ": reached"
                                        : ": not reached ("
                                              + (report.has_error() ? qm::ScanError_Name(report.error())
                                                                    : "size " + std::to_string(report.size()))
                                              + ")"));
    done(form_, reached);
    next();
}

void px_kp_probe_t::done(form_t form, bool reached)
{
    if (form == form_t::fd_binding) {
        reaches_fd_binding_ = reached;
        return;
    }
    if (form == form_t::fd_proc) {
        reaches_fd_proc_ = reached;
        descriptors_.state = state_t::known;
        if (reaches_fd_binding_ || reaches_fd_proc_) {
            told_t& t = told();
            std::lock_guard<std::mutex> lock(t.mutex);
            t.descriptors = false;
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
