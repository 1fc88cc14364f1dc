/*
 * Hands the one result of a cure from the thread that finishes it to a waiter or, once the wait
 * has run out, to a callback. The mutex decides which of the two gets it, and callbacks run
 * outside the lock.
 */
#include "quarantine/px_late_cure.h"

#include <utility>

#include <boost/chrono/duration.hpp>

void px_late_cure_t::finish(qm::ScanReport const& report)
{
    late_t late;
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        // The first answer wins; a later finish() or fail() changes nothing.
        if (answered_)
            return;
        answered_ = true;
        report_ = report;
        // If the wait gave up but on_late() has not come yet, on_late_ is empty here and on_late()
        // delivers the result itself.
        if (late_)
            late = std::move(on_late_);
    }
    done_.notify_all();
    if (late)
        late({}, report);
}

void px_late_cure_t::fail(boost::system::error_code const& ec)
{
    late_t late;
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (answered_)
            return;
        answered_ = true;
        error_ = ec;
        if (late_)
            late = std::move(on_late_);
    }
    done_.notify_all();
    if (late)
        late(ec, qm::ScanReport());
}

bool px_late_cure_t::wait_for(std::chrono::milliseconds limit, qm::ScanReport& report)
{
    boost::unique_lock<boost::mutex> lock(mutex_);
    if (!done_.wait_for(lock, boost::chrono::milliseconds(limit.count()), [this] { return answered_; })) {
        // Set under the same lock as the test of answered_, so no answer can slip in between.
        late_ = true;
        return false;
    }
    if (error_)
        throw boost::system::system_error(error_);
    report = report_;
    return true;
}

void px_late_cure_t::on_late(late_t late)
{
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (!late_)
            return;  // the wait had the answer
        if (!answered_) {
            on_late_ = std::move(late);
            return;
        }
    }
    // The answer came between the timeout and this call. It is set only once, so it can be read
    // without the lock.
    late(error_, report_);
}

px_cure_late_t::px_cure_late_t(std::shared_ptr<px_late_cure_t> cure)
    : boost::system::system_error(boost::system::errc::make_error_code(boost::system::errc::operation_canceled),
                                  "cure_qentry"),
      cure_(std::move(cure))
{
}
