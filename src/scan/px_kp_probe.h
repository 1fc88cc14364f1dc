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
// counts only when the engine answers for it without an error and with
// that size (a form that resolves to another file, such as
// "/proc/<daemon pid>/fd/<n>" in another pid namespace, is never
// taken). The forms:
// - descriptors, for scans: the handed places' binding of this
//   process's descriptors, else "/proc/<pid>/fd/<n>" (whose answer must
//   carry the size);
// - a handed place, for cures: a fresh binding in the handed places,
//   made as a cure's is, so that a mount namespace made since the
//   daemon's start is found out too.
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

    px_kp_probe_t(link_t& link, boost::asio::io_context& io);
    ~px_kp_probe_t();
    px_kp_probe_t(px_kp_probe_t const&) = delete;
    px_kp_probe_t& operator=(px_kp_probe_t const&) = delete;

    // The engine's process's namespace, as found at the connection: for
    // the words of a refusal only.
    void set_engine_mounts(px_peer_mounts_t mounts) { engine_mounts_ = std::move(mounts); }
    px_peer_mounts_t const& engine_mounts() const { return engine_mounts_; }

    // Starts the probe of the descriptor forms, or of the place form, when
    // not tried yet.
    void probe_descriptors();
    void probe_places();
    // A part of the probe is under way: requests wait for it.
    bool probing() const;
    // Whether an answer with this serial is the probe's, at the engine now.
    bool at_engine(std::uint32_t serial) const { return form_at_engine_ && serial == serial_; }
    // The probe's answer.
    void on_answer(std::uint32_t serial, qm::ScanReport const& report);
    // The link failed or closed: the place form's binding goes.
    void link_ended();

    // What the engine is asked to read for the descriptor `fd` this
    // process holds, by the form the probe found it opens; empty when it
    // opens none, or before the probe has run.
    std::string descriptor_path(int fd) const;
    // Why no descriptor form reaches the engine, logged at Error once
    // until an engine is seen to open one again.
    static std::string no_descriptor_form();

    bool places_known() const { return places_.state == state_t::known; }
    std::string blind_reason() const;
    void places_not_reached();

private:
    enum class state_t { untried, probing, known };
    enum class form_t { fd_binding, fd_proc, place };
    struct part_t
    {
        state_t state = state_t::untried;
    };
    struct gate_t;

    // Whether a form is being bound or is at the engine: the next waits.
    bool busy() const { return form_at_engine_ || binding_; }
    void next();
    void send(form_t form, std::uint64_t size, std::string const& path);
    void bind_place(std::uint64_t size, int fd);
    void on_place(std::uint64_t size, std::string const& path, std::string const& why);
    void drop_place();
    void done(form_t form, bool reached);
    void tell_places() const;

    link_t& link_;
    boost::asio::io_context& io_;
    px_peer_mounts_t engine_mounts_;
    part_t descriptors_;
    part_t places_;
    // What the probe found the engine opens.
    bool reaches_fd_binding_ = false;
    bool reaches_fd_proc_ = false;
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
    bool binding_ = false;
};
