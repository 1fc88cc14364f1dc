// The places of the requests of one kind that one client link may have
// waiting at once: a client that sends them faster than they are answered is
// refused the ones beyond, each at once, rather than making the daemon hold
// them all.
//
// A request takes a place when it arrives and holds it, with the bytes it
// keeps (paths, tokens, a scan request), until its answer is handed to the
// link or it is dropped unanswered.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "framework/nb_ipc_link.h"

class px_request_bound_t
{
public:
    // The bound every kind of request uses: any one request fits, since a
    // request is at most a frame.
    static constexpr unsigned default_count = 16;
    static constexpr std::uint64_t default_bytes = nb_ipc_max_message_size;

    // The place of one waiting request. It is given up by release() or by its
    // destruction (a request dropped unanswered), whichever comes first;
    // either may run on any thread, also after the bound is gone.
    class ticket_t
    {
    public:
        ~ticket_t() { release(); }
        ticket_t(ticket_t const&) = delete;
        ticket_t& operator=(ticket_t const&) = delete;
        void release();

    private:
        friend class px_request_bound_t;
        struct pending_t
        {
            std::atomic<unsigned> count{ 0 };
            std::atomic<std::uint64_t> bytes{ 0 };
        };
        ticket_t(std::shared_ptr<pending_t> const& pending, std::uint64_t bytes);

        std::shared_ptr<pending_t> const pending_;
        std::uint64_t const bytes_;
        std::atomic<bool> released_{ false };
    };
    using ticket_ptr_t = std::shared_ptr<ticket_t>;

    explicit px_request_bound_t(unsigned max_count = default_count, std::uint64_t max_bytes = default_bytes);

    px_request_bound_t(px_request_bound_t const&) = delete;
    px_request_bound_t& operator=(px_request_bound_t const&) = delete;

    // Event loop: a place for a request holding `bytes`, or none when
    // max_count requests wait or their bytes would pass max_bytes; such a
    // request is to be refused with EC_LIMIT_REACHED and hold nothing.
    ticket_ptr_t admit(std::uint64_t bytes);

    // The requests waiting now, and their bytes.
    unsigned count() const { return pending_->count; }
    std::uint64_t bytes() const { return pending_->bytes; }

private:
    unsigned const max_count_;
    std::uint64_t const max_bytes_;
    std::shared_ptr<ticket_t::pending_t> const pending_;
};
