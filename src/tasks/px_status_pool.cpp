/*
 * Runs the threads that fill in file statuses and gives the groups back in their original order. A
 * group waits in a slot of one shared queue; a thread marks the oldest unstarted slot, takes its
 * statuses without holding the lock and marks it done, and the walking thread pops it once it
 * reaches the front. One mutex guards the queue and the slots' marks, with one condition for new
 * work and another for finished groups.
 */
#include "tasks/px_status_pool.h"

#include <fcntl.h>

#include <deque>
#include <utility>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "framework/nb_thread_census.h"

class px_status_pool_t::shared_t
{
public:
    struct slot_t
    {
        group_t group;
        bool started = false;
        bool done = false;
    };

    void run();
    void stop();

    boost::mutex mutex;
    boost::condition_variable work;    // a group waits to be started, or stopped
    boost::condition_variable done;    // a group is done
    // Held by pointer, so a thread's reference into its slot stays valid while others are pushed
    // or popped.
    std::deque<std::unique_ptr<slot_t>> slots; // guarded by mutex, oldest first
    std::vector<boost::thread> threads;        // guarded by mutex
    bool stopped = false;                      // guarded by mutex

private:
    slot_t* first_waiting();
};

// Started slots stay queued until taken back and are passed over: of done, started and waiting,
// the third is returned.
px_status_pool_t::shared_t::slot_t* px_status_pool_t::shared_t::first_waiting()
{
    for (auto const& slot : slots)
        if (!slot->started)
            return slot.get();
    return nullptr;
}

void px_status_pool_t::shared_t::run()
{
    for (;;) {
        slot_t* slot = nullptr;
        {
            boost::unique_lock<boost::mutex> lock(mutex);
            while (!stopped && !(slot = first_waiting()))
                work.wait(lock);
            if (stopped)
                return;
            slot->started = true;
        }
        // The slot stays where it is until it is done: only the walking
        // thread removes slots, and only done ones.
        group_t& group = slot->group;
        int const dir = group.dir.valid() ? group.dir.get() : AT_FDCWD;
        for (file_t& file : group.files) {
            struct stat st;
            // With path "/a/b/c.txt" and name_at 5, the call looks up "c.txt" in dir.
            if (::fstatat(dir, file.path.c_str() + file.name_at, &st, AT_SYMLINK_NOFOLLOW) == 0)
                file.status = st;
        }
        {
            boost::lock_guard<boost::mutex> lock(mutex);
            // Once the lock is released the walking thread may remove the slot, so neither slot
            // nor group may be touched after this.
            slot->done = true;
        }
        done.notify_all();
        boost::this_thread::interruption_point();
    }
}

void px_status_pool_t::shared_t::stop()
{
    {
        boost::lock_guard<boost::mutex> lock(mutex);
        stopped = true;
        for (boost::thread& thread : threads) {
            // Interrupting must come before detaching, which cuts the handle off from its thread.
            thread.interrupt();
            thread.detach();
        }
        threads.clear();
    }
    work.notify_all();
}

px_status_pool_t::px_status_pool_t(unsigned threads)
    : shared_(std::make_shared<shared_t>())
{
    // Held throughout, so new threads block at their first lock; after a failed start they find
    // stopped set and return.
    boost::lock_guard<boost::mutex> lock(shared_->mutex);
    try {
        for (unsigned i = 0; i < (threads == 0 ? 1 : threads); ++i)
            // Each thread lets go of the shared state as its body ends.
            shared_->threads.emplace_back([shared = shared_]() mutable {
                nb_thread_census_t const counted;
                auto const self = std::move(shared);
                self->run();
            });
    } catch (...) {
        shared_->stopped = true;
        for (boost::thread& thread : shared_->threads) {
            thread.interrupt();
            thread.detach();
        }
        shared_->threads.clear();
        throw;
    }
}

px_status_pool_t::~px_status_pool_t()
{
    shared_->stop();
}

void px_status_pool_t::hand_over(group_t&& group)
{
    auto slot = std::make_unique<shared_t::slot_t>();
    slot->group = std::move(group);
    {
        boost::lock_guard<boost::mutex> lock(shared_->mutex);
        shared_->slots.push_back(std::move(slot));
    }
    ++outstanding_;
    shared_->work.notify_one();
}

bool px_status_pool_t::take_back(group_t& out)
{
    boost::unique_lock<boost::mutex> lock(shared_->mutex);
    if (shared_->slots.empty())
        return false;
    // Only the front is waited for, which keeps the order. An interruption here has removed
    // nothing.
    while (!shared_->slots.front()->done)
        shared_->done.wait(lock);
    out = std::move(shared_->slots.front()->group);
    shared_->slots.pop_front();
    --outstanding_;
    return true;
}
