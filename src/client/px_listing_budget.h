// The memory all directory listings of the daemon may hold at once, across
// every client link. A listing takes room as its answer grows and gives it
// back when the answer has been handed to its link or dropped; one that finds
// no room waits until others give theirs back, for a bounded time.
//
// Any thread.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

class px_listing_budget_t
{
public:
    static constexpr std::uint64_t default_limit = std::uint64_t(256) << 20;
    // How long a listing waits for room before it gives up.
    static constexpr std::chrono::seconds default_wait{ 30 };

    explicit px_listing_budget_t(std::uint64_t limit = default_limit,
                                 std::chrono::milliseconds wait = default_wait);

    px_listing_budget_t(px_listing_budget_t const&) = delete;
    px_listing_budget_t& operator=(px_listing_budget_t const&) = delete;

    // The budget of the daemon's listings; never destroyed.
    static px_listing_budget_t& shared();

    // The room one listing holds; given back at its destruction. It must not
    // outlive its budget.
    class reservation_t
    {
    public:
        // Holds nothing and can take nothing.
        reservation_t() = default;
        explicit reservation_t(px_listing_budget_t& budget) : budget_(&budget) {}
        ~reservation_t();
        reservation_t(reservation_t&& other) noexcept;
        // Gives back what this one holds and takes over the other's.
        reservation_t& operator=(reservation_t&& other) noexcept;
        reservation_t(reservation_t const&) = delete;
        reservation_t& operator=(reservation_t const&) = delete;

        // Takes `bytes` more, waiting for room: false when none came in
        // time, or when `bytes` is more than the whole budget. A boost
        // thread interruption point.
        bool grow(std::uint64_t bytes);
        std::uint64_t held() const { return held_; }

    private:
        px_listing_budget_t* budget_ = nullptr;
        std::uint64_t held_ = 0;
    };

    // Bytes held by all listings now.
    std::uint64_t in_use();

private:
    void give_back(std::uint64_t bytes);

    std::uint64_t const limit_;
    std::chrono::milliseconds const wait_;
    boost::mutex mutex_;
    boost::condition_variable room_;
    std::uint64_t in_use_ = 0; // guarded by mutex_
};
