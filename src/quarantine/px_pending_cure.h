// The healer's answer to the cure of one quarantine entry. The quarantine
// thread does not wait for it: once the cure has been handed to the healer,
// the entry operation is left with px_handed_cure_t (EINPROGRESS), and the
// answer goes to the function set with on_answer(), which records the cure
// then and answers its requester, or, for a cure that failed, frees what
// the cure held and answers with the failure.
//
// Event-loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "quarantine.pb.h"
#include "scan_report.pb.h"

class px_pending_cure_t
{
public:
    // The entry as the cure read it, and its data file's (dev, ino): the
    // cure is recorded from these, never from the entry read again.
    px_pending_cure_t(std::shared_ptr<qm::QEntry const> entry, std::uint64_t dev, std::uint64_t ino)
        : entry_(std::move(entry)), dev_(dev), ino_(ino)
    {
    }
    qm::QEntry const& entry() const { return *entry_; }
    std::uint64_t dev() const { return dev_; }
    std::uint64_t ino() const { return ino_; }

    using answer_t = std::function<void(boost::system::error_code const&, qm::ScanReport const&)>;

    // The healer's report; only the first answer counts.
    void finish(qm::ScanReport const& report);
    // The cure could not be started or failed.
    void fail(boost::system::error_code const& ec);
    // Where the answer goes (an error, or the report), once; called at once
    // when it has come already.
    void on_answer(answer_t answer);

private:
    void deliver();

    std::shared_ptr<qm::QEntry const> entry_;
    std::uint64_t dev_;
    std::uint64_t ino_;
    bool answered_ = false;
    qm::ScanReport report_;
    boost::system::error_code error_;
    answer_t on_answer_;
};

// Thrown on the quarantine thread once the cure has been handed to the
// healer: EINPROGRESS, with the cure running.
class px_handed_cure_t : public boost::system::system_error
{
public:
    explicit px_handed_cure_t(std::shared_ptr<px_pending_cure_t> cure);
    std::shared_ptr<px_pending_cure_t> const& cure() const { return cure_; }

private:
    std::shared_ptr<px_pending_cure_t> cure_;
};
