// The requests one client link has waiting on an engine (the quarantine
// engine's requests, or the threats engine's operations and syncs): a client
// that sends them faster than they are answered is refused the ones beyond
// the bound with EC_LIMIT_REACHED, each at once, rather than making the
// daemon hold and work them all while every other client waits behind them.
//
// A request takes its place when it arrives and gives it back when the
// answer of its kind (and serial, where the answer carries one) goes out;
// answers of one kind and serial free the oldest such request first. The
// bytes the requests keep (paths, tokens) count in the link's holding.
//
// Event loop only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <utility>

#include "core/px_request_bound.h"

class px_engine_requests_t
{
public:
    enum kind_t { DISCOVERY, SUBSCRIPTION, QUARANTINE_OP, QUARANTINE_LOCK, THREAT_OP, THREAT_SYNC };

    explicit px_engine_requests_t(unsigned max_count = px_request_bound_t::default_count,
                                  std::uint64_t max_bytes = px_request_bound_t::default_bytes);

    // A place for a request of `kind` and `serial` keeping `bytes`; false
    // when the bound has none.
    bool admit(kind_t kind, std::uint32_t serial, std::uint64_t bytes);
    // The answer of `kind` and `serial` went out.
    void answered(kind_t kind, std::uint32_t serial = 0);
    // A request admitted last is not going to wait after all.
    void withdraw(kind_t kind, std::uint32_t serial = 0);

    unsigned count() const { return bound_.count(); }
    std::uint64_t bytes() const { return bound_.bytes(); }

private:
    px_request_bound_t bound_;
    std::map<std::pair<int, std::uint32_t>, std::deque<px_request_bound_t::ticket_ptr_t>> waiting_;
};
