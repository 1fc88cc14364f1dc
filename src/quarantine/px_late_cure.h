// The healer's answer to the cure of one quarantine entry, waited for on the
// quarantine thread only for a bounded time. An engine stuck on one file
// must not hold every other client's quarantine work: when the answer has
// not come in time the thread gives the cure up (px_cure_late_t, ECANCELED)
// and the answer, once it comes, goes to the function set with on_late(),
// which records the cure then, or, for a cure that failed after all, frees
// what the cure held.
//
// Threads: finish(), fail() and on_late() on the event loop; wait_for() on
// the quarantine thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "scan_report.pb.h"

class px_late_cure_t
{
public:
    using late_t = std::function<void(boost::system::error_code const&, qm::ScanReport const&)>;

    // The healer's report.
    void finish(qm::ScanReport const& report);
    // The cure could not be started or failed; a late one hands the error
    // to on_late()'s function.
    void fail(boost::system::error_code const& ec);
    // Waits up to `limit` for the answer: true with the report (a failure
    // is thrown as boost::system::system_error); false when it has not come,
    // and it goes to on_late()'s function from then on. A boost thread
    // interruption point.
    bool wait_for(std::chrono::milliseconds limit, qm::ScanReport& report);
    // Where a late answer goes (an error, or the report); called at once
    // when it has come already.
    void on_late(late_t late);

private:
    boost::mutex mutex_;
    boost::condition_variable done_;
    bool answered_ = false;
    bool late_ = false;
    qm::ScanReport report_;
    boost::system::error_code error_;
    late_t on_late_;
};

// Thrown on the quarantine thread when the cure's answer did not come in
// time: ECANCELED, with the cure still running.
class px_cure_late_t : public boost::system::system_error
{
public:
    explicit px_cure_late_t(std::shared_ptr<px_late_cure_t> cure);
    std::shared_ptr<px_late_cure_t> const& cure() const { return cure_; }

private:
    std::shared_ptr<px_late_cure_t> cure_;
};
