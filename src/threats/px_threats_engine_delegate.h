// The daemon's implementation of the threats engine's delegate: it reaches
// the registry's components for the engine. The threats database opens in
// the configured var_lib_dir on a worker of its own; digests come from the
// registry's digest worker, token checks from the monitor link, statistics
// from the statistics collector; ignores are checked on a worker of the
// delegate's own, and the owner lookup is worked out here. Cures,
// quarantines, deletes and process killing go to the neutralising
// components through the slots of helpers_t.
//
// Event-loop thread only; every callback runs there too. The registry
// outlives the delegate. After stop() no operation may be called.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "threats/px_eliminator.h"
#include "threats/px_threats_engine.h"

class px_inventory_t;

class px_threats_engine_delegate_t : public px_threats_engine_t::delegate_t
{
public:
    // The neutralising components, one slot per operation, each called on
    // the event loop with the arguments shown and calling its callback once
    // there. A slot left empty stands for a component the daemon does not
    // have: its operation then fails on a later turn of the event loop, a
    // cure with a report whose error is KP_UNEXPECTED_ERROR, the others with
    // ENOSYS (generic category, "Function not implemented").
    struct helpers_t
    {
        // A threat file's cure: the path is the threat's current path, the
        // file the recorded (dev, ino), asked for by `uid`, in the healer's
        // lane of `lane`, holding the request's `place` (may be null).
        std::function<void(std::string const& path, std::uint64_t dev, std::uint64_t ino, std::uint32_t uid,
                           std::uint32_t lane, place_ptr_t const& place, cure_callback_t callback)>
            cure;
        // A boot record's cure: the path is the device's.
        std::function<void(std::string const& path, bool shell_trace, report_callback_t callback)> cure_boot;
        std::function<void(threat_ptr_t const& threat, std::uint32_t uid, error_callback_t callback)> quarantine;
        // Note the order: the requester's uid first.
        std::function<void(std::uint32_t uid, threat_ptr_t const& threat, error_callback_t callback)> delete_;
        // Kills the processes that run or map the target's inode.
        std::function<void(px_elimination_target_t const& target, error_callback_t callback)> eliminate;
    };

    // With the registry's own components (registry_helpers).
    explicit px_threats_engine_delegate_t(px_inventory_t& inventory);
    px_threats_engine_delegate_t(px_inventory_t& inventory, helpers_t helpers);
    ~px_threats_engine_delegate_t() override;
    px_threats_engine_delegate_t(px_threats_engine_delegate_t const&) = delete;
    px_threats_engine_delegate_t& operator=(px_threats_engine_delegate_t const&) = delete;

    // The slots filled from the registry's components that can neutralise.
    static helpers_t registry_helpers(px_inventory_t& inventory);

    void stop() override;
    // Waits for the first configuration that names an absolute var_lib_dir
    // when the held one does not; the file is chosen and opened by the
    // connector (a new one on every later call).
    void async_get_database(database_callback_t callback) override;
    // The opener's refusal (px_database_opener_t::refusal).
    boost::system::error_code database_refusal() override;
    // Requests for the same inode made before the digest worker answers are
    // all answered by its first result for that inode, in request order.
    void async_compute_hashes(threat_ptr_t const& threat, std::uint32_t uid, hashes_callback_t callback) override;
    void async_delete(threat_ptr_t const& threat, std::uint32_t uid, error_callback_t callback) override;
    // In the lane of the file's owner when root (or a token, or a flow's own
    // action) asks, so that a user's file that hangs the engine holds none of
    // root's own cures; else in the requester's.
    void async_cure(threat_ptr_t const& threat, std::uint32_t uid, place_ptr_t const& place,
                    cure_callback_t callback) override;
    void async_cure_boot(threat_ptr_t const& threat, bool shell_trace, report_callback_t callback) override;
    void async_quarantine(threat_ptr_t const& threat, std::uint32_t uid, error_callback_t callback) override;
    void async_eliminate(threat_ptr_t const& threat, std::uint32_t uid, error_callback_t callback) override;
    // Refuses the files of the databases in var_lib_dir and of quarantine
    // directories (px_own_files.h), looked at on the ignore checks' worker;
    // the callback runs later on the event loop, never after stop().
    void async_check_own(threat_ptr_t const& threat, error_callback_t callback) override;
    // Judged on the detection path. Allowed when it no longer exists;
    // refused with EC_PERMISSION_DENIED when the kernel would not let `uid`
    // open the file for writing (root always may), or when the origin is
    // APP_JUVANE and the worst virus of a plain file is a known virus or a
    // modification of one; a check that fails otherwise answers with its
    // errno. The file is looked at as `uid` on a worker; the callback runs
    // later on the event loop, never after stop().
    void async_check_ignore(threat_ptr_t const& threat, std::uint32_t uid, qm::Application origin,
                            error_callback_t callback) override;
    void async_check_token(std::string const& token, std::function<void(bool)> callback) override;
    void get_owner(boost::filesystem::path const& path, qm::FileStat& stat, std::string& user) override;
    boost::signals2::connection connect_config(std::function<void()> slot) override;
    void count_threat_event(qm::Application origin, std::int32_t pid, std::int32_t event) override;

private:
    class impl_t;
    std::unique_ptr<impl_t> impl_;
};
