// The places of the threat operations of each uid: one user may open any
// number of links, reconnect, or reuse a serial, so the daemon keeps the
// places itself, one per operation. A uid other than root has at most
// max_ops_per_uid operations admitted and not yet answered or dropped, at
// most max_cures_per_uid of them cures (each waits for its file's lane of the
// healer); root is counted, never refused.
//
// A place is taken at admission and held by the operation until its answer
// goes out (give_back) or it is dropped. The link that asked may go
// meanwhile (drop()): an operation that waits in a line (for its turn on the
// threat or the file, in a lane of the healer) leaves it and gives its place
// back at once; one that is being prepared, or at work in a step that runs
// to its end (at the scanning engine, the quarantine mover, the process
// eliminator), goes on to the end of that and is dropped before it would
// wait or start another such step. An operation that needs no such step (a
// report) runs to its end.
//
// Threads: admission, drop(), enter(), leave() and the hooks on the event
// loop; a place may be given back (or destroyed) on any thread, also after
// its bounds are gone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

class px_op_places_t
{
public:
    static constexpr unsigned max_ops_per_uid = 32;
    static constexpr unsigned max_cures_per_uid = 4;

private:
    struct counts_t
    {
        unsigned ops = 0;
        unsigned cures = 0;
    };
    struct shared_t
    {
        std::mutex mutex;
        std::map<std::uint32_t, counts_t> by_uid;
    };

public:
    // One operation's place.
    class place_t
    {
    public:
        ~place_t();
        place_t(place_t const&) = delete;
        place_t& operator=(place_t const&) = delete;

        std::uint32_t uid() const { return uid_; }
        bool cure() const { return cure_; }

        // The operation's answer goes out: its place is free. Once only.
        void give_back();

        // Its requester has gone. An operation that waits is dropped now:
        // the place is given back and the hook of its wait runs (it takes
        // the operation out of where it waits). Any other is dropped at its
        // next wait or step.
        void drop();
        // Whether the operation has been dropped: it goes no further.
        bool dropped() const { return dropped_; }

        // The operation waits where `hook` can take it out; the hook runs
        // once, on the event loop, when it is dropped there (at once when
        // its requester has gone already). A later wait, enter() or the
        // hook's own run replaces it.
        void on_drop(std::function<void()> hook);
        // Before the operation's next step: false, and dropped, when its
        // requester has gone.
        bool go_on();
        // The operation starts a step that runs to its end: false, and
        // dropped, when its requester has gone.
        bool enter();
        // That step has ended.
        void leave();

    private:
        friend class px_op_places_t;
        place_t(std::shared_ptr<shared_t> shared, std::uint32_t uid, bool cure);
        void drop_now();

        std::shared_ptr<shared_t> const shared_;
        std::uint32_t const uid_;
        bool const cure_;
        bool given_back_ = false;
        bool abandoned_ = false;
        bool dropped_ = false;
        bool at_work_ = false;
        std::function<void()> hook_;
    };
    using place_ptr_t = std::shared_ptr<place_t>;

    px_op_places_t();
    px_op_places_t(px_op_places_t const&) = delete;
    px_op_places_t& operator=(px_op_places_t const&) = delete;

    // A place for an operation of `uid` (a cure when `cure`); null when the
    // uid, not root, holds its bound already: the operation is refused with
    // EC_LIMIT_REACHED and holds nothing.
    place_ptr_t admit(std::uint32_t uid, bool cure);

    // The places `uid` holds now: all of its operations, and its cures.
    unsigned ops(std::uint32_t uid) const;
    unsigned cures(std::uint32_t uid) const;

private:
    std::shared_ptr<shared_t> const shared_;
};
