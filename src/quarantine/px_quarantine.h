// The quarantine mover: moves threat files into quarantine and deletes
// threat files, one request at a time on a worker of its own, and announces
// every entry it made on the event loop (new_entry).
//
// A file that a client's operation handler covers is handed to that client
// instead; the daemon then touches nothing on disk.
//
// A quarantine, on the worker, in this order: the file's canonical path and
// its entry (qm.QEntry); its directory opened by a walk from "/" that
// follows no link, and the file itself opened without following a link
// and checked to be the recorded regular file; for a requester other than
// root, a file or directory with the immutable or append-only flag, or a
// file with more links that is not the requester's, refused with
// EC_PERMISSION_DENIED 24; the qdir chosen (px_choose_qdir), opened and
// checked to be root's own and no storage monitor's; a qdir not recorded
// yet recorded where every later start looks for entries (see
// set_qdir_recorder); the info file written and fsynced as its temporary;
// for root only, the two inode flags of the checked file and directory
// lifted through their descriptors; the file
// moved by one rename to the data file, which is then checked through the
// qdir's descriptor to be the file checked (a name swapped in between is
// moved back to its name, and the quarantine fails with
// EC_FILE_WAS_CHANGED 32); the data file's mode set to 0600
// through the checked descriptor; the temporary renamed to the info file;
// the qdir and the file's former directory fsynced; the flags set again.
// Only then is success reported. A failure before the move leaves
// the file in place and no new name in the qdir; one after it moves the file
// back. A crash at any point leaves the file in place or an entry that the
// next start completes: the recovery pass (recover()) in the qdirs at mount
// points and in home directories, the synchronisation of the recorded qdirs
// in any other.
//
// Threads: the public operations, the completions and new_entry run on the
// event-loop thread; the task bodies on the worker. The attribute manager
// locks for itself; the threat is not touched by its owner while its
// operation runs. The worker reads the operation-handler registry only
// through the event loop (px_task_queue_t::post), and only while a client
// is registered, as the registry's count of them tells (taken on the event
// loop with each request, it outlives the registry); it keeps its own copy
// of the attribute manager and the little else it uses. It hands each
// completion over to the event loop and goes on without waiting for it.
//
// Shutdown: at the registry's stop signal (or at destruction) the worker is
// abandoned, never joined: a task inside a system call on a hung mount is
// left to end on its own. From then on it reaches the event loop no more:
// no completion runs (those handed over and not run yet are dropped) and no
// handler is looked up, so it never touches the registry; its queued tasks
// are dropped. What it was doing on disk it
// finishes or undoes as a failure would, or, cut short by the process's
// end, leaves for the recovery pass, as a crash does.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>

#include "core/px_inventory.h"
#include "core/px_lifetime.h"
#include "quarantine.pb.h"
#include "threats/px_attribute_manager.h"
#include "scan/px_file.h"
#include "threats/px_threat_file_ops.h"

class px_op_handler_registry_t;
class px_op_handler_t;
struct px_held_file_t;
class px_task_queue_t;
class px_threat_t;

class px_quarantine_t : public px_threat_file_ops_t
{
public:
    using entry_ptr_t = std::shared_ptr<qm::QEntry>;
    using entry_completion_t = std::function<void(boost::system::error_code const&, entry_ptr_t const&)>;

    // With the registry's attribute manager and handler registry; queues the
    // recovery pass (see recover()) when the first configuration arrives.
    explicit px_quarantine_t(px_inventory_t& inventory);
    // `handlers` may hold nothing (no client handlers then); it is read on
    // each request, on the event loop, until stop().
    px_quarantine_t(boost::asio::io_context& io, px_attribute_manager_t const& attributes,
                    std::unique_ptr<px_op_handler_registry_t> const& handlers);
    // Stops the worker (stop()).
    ~px_quarantine_t() override;

    // Event loop: abandons the worker (see above): the running task is
    // interrupted and never waited for, queued ones are dropped, and no
    // completion runs any more; later requests are dropped too.
    void stop();

    px_quarantine_t(px_quarantine_t const&) = delete;
    px_quarantine_t& operator=(px_quarantine_t const&) = delete;

    // Event loop: queues the start-up pass over the qdirs at mount points
    // and in home directories (px_recover_quarantines). Requests queued
    // later run after it.
    void recover();

    // Event loop. The completion gets success or the failure's code; after
    // a success new_entry follows with the entry (chunk_id and
    // quarantine_dir set, neither of them on disk).
    // `uid` asked for it (0 for root, a token or a flow's own action) and
    // the caller authorized it.
    void async_quarantine(std::shared_ptr<px_threat_t> const& threat, std::uint32_t uid,
                          completion_t completion) override;
    // Event loop. Deletes the file at the threat's current path when it is
    // still the recorded regular file (else EC_FILE_WAS_CHANGED 32; the
    // open's error, ENOENT for a file already gone). The caller authorized
    // `uid`; for a uid other than root a file or directory with the
    // immutable or append-only flag is refused with 24, for root those flags
    // are lifted through the checked descriptors while the name goes.
    void async_delete(std::uint32_t uid, std::shared_ptr<px_threat_t> const& threat, completion_t completion);
    // The same in the argument order of the threats engine's delegate.
    void async_delete(std::shared_ptr<px_threat_t> const& threat, std::uint32_t uid,
                      completion_t completion) override;

    // Whether a qdir was recorded, and for how long the record holds: until
    // `valid` ends (the database that holds it is given up).
    using qdir_recorded_t =
        std::function<void(boost::system::error_code const& ec, px_lifetime_t::guard_t const& valid)>;
    using qdir_recorder_t = std::function<void(std::string const& qdir, qdir_recorded_t const& done)>;
    // Event loop. Before anything of an entry goes into a qdir whose record
    // does not hold (none yet in this process), the worker has `recorder`
    // record it on the event loop, durably, where the next start's
    // synchronisation looks (the quarantine database's `persistent` rows),
    // and waits for `done` (on the event loop), px_wait_limit() at most. A
    // record that fails or does not come in time is a Warning ("Quarantine:
    // qdir not recorded: "), and the quarantine goes on: the entry's own
    // indexing would fail on the same database. Without a recorder (none
    // set, or set to nothing) no qdir is recorded.
    void set_qdir_recorder(qdir_recorder_t recorder);

    // For tests: called on the worker right after the file was renamed to
    // its data file and checked there, before anything else. Set before the first request.
    void set_after_move_hook(std::function<void(boost::filesystem::path const& data_file)> hook);

    // Event loop only.
    px_signal_t<void(entry_ptr_t const&)> new_entry;

private:
    using registered_t = std::shared_ptr<std::atomic<std::size_t> const>;

    // What the tasks use, held by each of them: a worker abandoned at
    // shutdown may outlive the mover and the registry.
    struct worker_t
    {
        worker_t(boost::asio::io_context& io, px_attribute_manager_t const& attributes,
                 std::unique_ptr<px_op_handler_registry_t> const& handlers);

        // Event loop: the registry's count of registered clients (null
        // without a registry), taken with each request.
        registered_t registered() const;
        // The task bodies. Their completions are handed over to the event
        // loop; the worker goes on without waiting for them.
        void do_quarantine(std::shared_ptr<px_threat_t> const& threat, std::uint32_t uid,
                           registered_t const& registered, entry_completion_t const& completion);
        void do_delete(std::uint32_t uid, std::shared_ptr<px_threat_t> const& threat,
                       registered_t const& registered, completion_t const& completion);
        // Runs `lookup` of a client's handler on the event loop (post()),
        // unless `registered` shows no client registered: then it tells
        // only what post() would of a stop (EC_CANCELED).
        boost::system::error_code post_lookup(registered_t const& registered, std::function<void()> const& lookup);
        // Steps from the file's check to the fsyncs; fills restore_path,
        // chunk_id and quarantine_dir. `walked`: the file's directory already
        // opened by the walk (taken over), else walked here; `opened`, when
        // valid, the name in it opened already (px_open_held_name, its fstat
        // in walked->st), still to be checked. Throws on failure.
        void store_entry(boost::filesystem::path const& path, std::uint32_t uid, qm::QEntry& entry,
                         px_held_file_t* walked, px_fd_t opened);
        // See set_qdir_recorder.
        void record_qdir(boost::filesystem::path const& qdir);

        std::shared_ptr<px_task_queue_t> queue;
        px_attribute_manager_t attributes;
        // Read only on the event loop: in registered() and in functions
        // posted there, which run nothing once the worker is abandoned.
        std::unique_ptr<px_op_handler_registry_t> const& handlers;
        // Worker only after the first request.
        std::function<void(boost::filesystem::path const&)> after_move;
        // Event loop only (read in functions posted there).
        qdir_recorder_t recorder;
        // Whether `recorder` holds one; read by the worker.
        std::atomic<bool> has_recorder{false};
        // Worker only: the qdirs recorded, each with how long its record holds.
        std::map<std::string, px_lifetime_t::guard_t> recorded;
    };

    std::shared_ptr<worker_t> worker_;
    // Ends with the mover: completions that come late through a client's
    // handler then run nothing.
    px_lifetime_t alive_;
    // Event loop: waits for the first configuration.
    boost::signals2::scoped_connection first_config_;
    boost::signals2::scoped_connection stop_connection_;
    // Event loop only.
    bool stopped_ = false;
};
