// What the scanning engine behind one link opens of the daemon's, found by
// trying it (px_kp_connector.h says what uses it).
//
// What the engine reaches of the daemon's is known by trying it, never
// guessed from who made its socket: the engine serving a link may be
// another process than the one that listens (socket activation, workers
// of a pre-forked server that move to mount namespaces of their own),
// run in a chroot, or in a pid namespace with a /proc of its own, and
// the daemon may be unable to read its namespace at all. So the first
// request of a link that needs it is preceded by a probe: a small file
// of the daemon's own, of a size drawn at random for this run, handed
// by each form the daemon may use, one request at a time, and a form
// counts only when the engine answers for it without an error, naming the
// path handed, and with that size (a form that resolves to another file,
// such as "/proc/<daemon pid>/fd/<n>" in another pid namespace, is never
// taken; an answer without a size counts for none). The forms:
// - descriptors, for scans: the handed places' binding of this
//   process's descriptors, else "/proc/<pid>/fd/<n>";
// - a handed place, for cures: a fresh binding in the handed places,
//   made as a cure's is, so that a mount namespace made since the
//   daemon's start is found out too.
//
// A descriptor form is probed when a request first needs it: the binding
// while the handed places are known to be reached, /proc's while the
// binding is not to be had (not reached by the engine, the places being
// looked at again after a change on the way, or not reaching the file of
// one request). What was found holds until the link forgets it (an answer
// for a held file that shows the engine's view changed).
//
// The probe has serials of its own (serials and above), far from those
// owners number their requests with, and goes out as a request of a 10 s
// scan time-out. Nothing of it is charged to a user: it is the link's own.
//
// The place form's binding is made and taken back on a worker of the
// probe's own, never on the event loop: hand() follows the way down to
// var_lib_dir, mounts, and waits for the places' lock, which a cure's
// binding holds across its own mounts.
//
// Event-loop thread, but for the worker's tasks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "framework/px_peer_mounts.h"
#include "kp_client_ipc.pb.h"
#include "scan_report.pb.h"

namespace boost { namespace asio { class io_context; } }

class px_handed_mount_t;
class px_task_queue_t;

class px_kp_probe_t
{
public:
    // The first serial of the probe's requests.
    static constexpr std::uint32_t serials = 0xffffff00u;
    // The scan time-out its requests carry: 10 s in the daemon, shorter in
    // tests. Bounded as any file request, so an engine that leaves one
    // unanswered is given up this plus the answer grace after it.
    static std::uint32_t scan_timeout_ms;

    // What the probe needs of its link.
    class link_t
    {
    public:
        virtual ~link_t() = default;
        // Sends the probe's request, bounded as any file request.
        virtual void send_probe(kp::ClientMessage& message, std::uint32_t serial, std::string const& path) = 0;
        // Open and not failed.
        virtual bool usable() const = 0;
        // The probe is neither under way nor busy any more: what waited
        // for it may go on.
        virtual void probe_settled() = 0;
        // Holds the link alive while a worker's answer to the probe runs.
        virtual std::shared_ptr<void> keep_alive() = 0;
        virtual std::string log_prefix() const = 0;
    };

    enum class form_t { fd_binding, fd_proc, place };
    static unsigned bit(form_t form) { return 1u << static_cast<unsigned>(form); }

    // How a request for a held descriptor goes now.
    struct route_t
    {
        enum kind_t {
            // By `form`, as `path`.
            ready,
            // A form is being probed: the request waits for it.
            probing,
            // Only the binding is left, and the handed places are being
            // looked at again: the request waits until they are known.
            wait_places,
            // No form reaches the engine.
            none,
        };
        kind_t kind = none;
        form_t form = form_t::fd_binding;
        std::string path;
    };

    px_kp_probe_t(link_t& link, boost::asio::io_context& io);
    ~px_kp_probe_t();
    px_kp_probe_t(px_kp_probe_t const&) = delete;
    px_kp_probe_t& operator=(px_kp_probe_t const&) = delete;

    // The engine's process's namespace, as found at the connection: for
    // the words of a refusal only.
    void set_engine_mounts(px_peer_mounts_t mounts) { engine_mounts_ = std::move(mounts); }
    px_peer_mounts_t const& engine_mounts() const { return engine_mounts_; }

    // The way to hand the engine the descriptor `fd` this process holds,
    // leaving out the forms in `excluded` (bits of form_t); probes the
    // form it needs first (never from inside this call does the link hear
    // that the probe settled).
    route_t route(int fd, unsigned excluded);
    // Whether the probe found the engine opening that form.
    bool reached(form_t form) const;
    // The engine's view may have changed: the descriptor forms are probed
    // again when next needed.
    void forget_descriptors();
    // Starts the probe of the place form (for cures) when not tried yet.
    void probe_places();
    // A part of the probe is under way: requests wait for it.
    bool probing() const;
    // Whether an answer with this serial is the probe's, at the engine now.
    bool at_engine(std::uint32_t serial) const { return form_at_engine_ && serial == serial_; }
    // The probe's answer.
    void on_answer(std::uint32_t serial, qm::ScanReport const& report);
    // The link failed or closed: the place form's binding goes.
    void link_ended();
    // Runs `work` on the probe's worker, then `then` on the event loop
    // while the link lives; false (nothing run) without a worker.
    bool off_loop(std::function<void()> work, std::function<void()> then);

    // What the engine is asked to read for the descriptor `fd` this
    // process holds, by the form the probe found it opens; empty when it
    // opens none, or before the probe has run.
    std::string descriptor_path(int fd) const;
    // Why no descriptor form reaches the engine: it opens none of the
    // daemon's (`seen` false), or it answered "not found" for a held file
    // by every form it was seen to open. Logged at Error once per change:
    // again only once a link found the engine opening one.
    static std::string unreached(bool seen);

    bool places_known() const { return places_.state == state_t::known; }
    std::string blind_reason() const;
    void places_not_reached();

private:
    enum class state_t { untried, probing, known };
    enum class reach_t { untried, probing, yes, no };
    struct part_t
    {
        state_t state = state_t::untried;
    };
    struct gate_t;

    reach_t& state_of(form_t form) { return form == form_t::fd_binding ? binding_ : proc_; }
    // Queues a form's probe; the link hears when all settled only when
    // `tell`.
    void probe(form_t form);
    // Whether a form is being bound or is at the engine: the next waits.
    bool busy() const { return form_at_engine_ || binding_place_; }
    void next(bool tell);
    void send(form_t form, std::uint64_t size, std::string const& path);
    bool bind_place(std::uint64_t size, int fd);
    void on_place(std::uint64_t size, std::string const& path, std::string const& why);
    void drop_place();
    void done(form_t form, bool reached);
    void tell_places() const;
    std::shared_ptr<px_task_queue_t> worker();

    link_t& link_;
    boost::asio::io_context& io_;
    px_peer_mounts_t engine_mounts_;
    // What the probe found the engine opens.
    reach_t binding_ = reach_t::untried;
    reach_t proc_ = reach_t::untried;
    part_t places_;
    bool places_blind_ = false;
    // Forms still to try, in order, and the one at the engine (its serial,
    // the size its answer must carry, the binding tried).
    std::deque<form_t> forms_;
    bool form_at_engine_ = false;
    form_t form_ = form_t::fd_binding;
    std::uint32_t serial_ = 0;
    std::uint32_t count_ = 0;
    std::uint64_t size_ = 0;
    std::string path_;
    // The place form's binding: filled and detached by tasks of binder_
    // alone (in order, so a detach queued while it is made follows it);
    // the event loop only holds it.
    std::shared_ptr<px_handed_mount_t> place_;
    // The worker of the bindings, made at the first; its thread lives
    // only while it has work, and outlives the probe until its tasks have
    // run.
    std::shared_ptr<px_task_queue_t> binder_;
    // Closed by the destructor: a binding made after it posts nothing to
    // the event loop, which may be gone by then.
    std::shared_ptr<gate_t> gate_;
    // The place form's binding is being made.
    bool binding_place_ = false;
};
