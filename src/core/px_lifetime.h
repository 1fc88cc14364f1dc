// The life of an object whose callbacks may come back after it is gone: a
// worker's completion, a handler posted to the event loop, a client's late
// answer. Each callback holds a guard (or is wrapped) and does nothing once
// the lifetime has ended.
//
// A lifetime ends when its holder destroys it, or earlier with end(); it
// never starts again (a holder that needs a new one makes a new one).
//
// Threads: end() and the destructor run on the holder's thread; guards are
// taken while the lifetime exists, on any thread, and copied and asked on
// any thread. A guard asked on the holder's thread tells for certain; on
// another thread it may say alive while the holder ends it.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

class px_lifetime_t
{
public:
    class guard_t
    {
    public:
        // Guards no lifetime: ended.
        guard_t() = default;

        bool alive() const { return state_ && state_->load(); }
        explicit operator bool() const { return alive(); }

    private:
        friend class px_lifetime_t;
        explicit guard_t(std::shared_ptr<std::atomic<bool> const> state) : state_(std::move(state)) {}

        std::shared_ptr<std::atomic<bool> const> state_;
    };

    px_lifetime_t() : state_(std::make_shared<std::atomic<bool>>(true)) {}
    ~px_lifetime_t() { end(); }

    px_lifetime_t(px_lifetime_t const&) = delete;
    px_lifetime_t& operator=(px_lifetime_t const&) = delete;

    void end() { state_->store(false); }
    bool ended() const { return !state_->load(); }

    guard_t guard() const { return guard_t(state_); }

    // `f`, to run only while the lifetime lasts; called after it, it does
    // nothing.
    template <class F>
    auto wrap(F f) const
    {
        return [alive = guard(), f = std::move(f)](auto&&... args) mutable {
            if (alive)
                f(std::forward<decltype(args)>(args)...);
        };
    }

private:
    std::shared_ptr<std::atomic<bool>> state_;
};
