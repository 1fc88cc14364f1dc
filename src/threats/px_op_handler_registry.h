// The clients that took over operations on files for path prefixes of their
// own, in registration order.
//
// A prefix covers the paths that begin with it byte for byte; every prefix is
// kept with a trailing "/" (so /srv/share covers /srv/share/a but neither
// /srv/share itself nor /srv/shared/a), and an empty list stands for "/".
// Among the entries whose flag of an operation is set, the longest covering
// prefix chooses the handler; of equally long ones the later registration
// wins.
//
// Thread safety: `mutex_` guards the entries. The finds and
// discovery_handlers() may be called from any thread; register_handlers(),
// update_handlers() and unregister() on the event loop. The handlers handed
// out are shared references; using one is event-loop work
// (px_op_handler_t).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>

#include "pellax_client_ipc.pb.h"
#include "threats/px_op_handler.h"

class px_op_handler_registry_t
{
public:
    using handler_ptr_t = std::shared_ptr<px_op_handler_t>;

    // The handlers it makes give up a request after `wait_limit`.
    explicit px_op_handler_registry_t(boost::asio::io_context& io);
    px_op_handler_registry_t(boost::asio::io_context& io, std::chrono::milliseconds wait_limit);
    ~px_op_handler_registry_t();

    px_op_handler_registry_t(px_op_handler_registry_t const&) = delete;
    px_op_handler_registry_t& operator=(px_op_handler_registry_t const&) = delete;

    // A new handler for the client behind `delegate`, appended last.
    handler_ptr_t register_handlers(px_op_handler_t::delegate_t& delegate, px::Handlers const& handlers,
                                    std::vector<std::string> const& hpaths);
    // Replaces the flags and prefixes of the handler's entry in its place;
    // nothing when it has none.
    void update_handlers(handler_ptr_t const& handler, px::Handlers const& handlers,
                         std::vector<std::string> const& hpaths);
    // Removes the handler's entries, then cancels it with `ec` (outside the
    // lock).
    void unregister(handler_ptr_t const& handler, boost::system::error_code const& ec);

    // The handler chosen for `path`, or empty.
    handler_ptr_t find_cure_handler(std::string const& path) const;
    handler_ptr_t find_quarantine_handler(std::string const& path) const;
    handler_ptr_t find_delete_handler(std::string const& path) const;
    handler_ptr_t find_restore_qentry_handler(std::string const& path) const;
    handler_ptr_t find_update_qentry_handler(std::string const& path) const;
    // Every handler registered for discovery, in registration order.
    std::vector<handler_ptr_t> discovery_handlers() const;

    // The number of clients registered, in a counter that outlives the
    // registry: a thread that must not reach the registry itself learns from
    // it, at no cost, that no handler covers anything.
    std::shared_ptr<std::atomic<std::size_t> const> registered() const { return registered_; }

    // The prefixes as they are kept.
    static std::vector<std::string> normalise(std::vector<std::string> const& hpaths);

private:
    struct entry_t
    {
        px::Handlers handlers;
        std::vector<std::string> hpaths;
        handler_ptr_t handler;
    };
    using flag_t = bool (px::Handlers::*)() const;

    handler_ptr_t find(flag_t flag, std::string const& path) const;

    boost::asio::io_context& io_;
    std::chrono::milliseconds wait_limit_;
    mutable boost::mutex mutex_;
    // Guarded by `mutex_`.
    std::list<entry_t> entries_;
    // entries_.size(), written under `mutex_`.
    std::shared_ptr<std::atomic<std::size_t>> const registered_ = std::make_shared<std::atomic<std::size_t>>(0);
};
