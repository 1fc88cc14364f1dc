// The threat operations clients and flows ask for, in one table: per
// operation what the user must be allowed before the daemon acts for it, the
// history event an answer names it by, and the neutraliser's chain of steps
// for each kind of object. A new operation is a new row.
//
// Constant data; any thread.
#pragma once

#include <vector>

#include <boost/optional.hpp>

#include "action.pb.h"
#include "scan_report.pb.h"
#include "threats/px_threat.h"
#include "threats/px_threat_authorizer.h"

// One delegate call of the neutraliser, whose result is recorded as a
// history event.
enum class px_threat_step_t
{
    none,
    cure,       // a file's cure
    cure_boot,  // a boot record's cure
    quarantine,
    delete_,
    ignore,
};

// What the neutraliser runs on one kind of object: the step, then, when it
// left the threat not neutralised, the fallback; with the processes that run
// or map the file killed before and after when guarded. No step: the
// operation does not apply to that kind of object.
struct px_threat_chain_t
{
    px_threat_step_t step = px_threat_step_t::none;
    px_threat_step_t fallback = px_threat_step_t::none;
    bool guarded = false;
};

// A need of an operation, checked for a user other than root, with the
// history event its refusal is recorded as.
struct px_threat_need_t
{
    px_threat_authorizer_t::need_t need;
    px_threat_event_t event;
};

struct px_threat_op_t
{
    qm::ThreatOp op;
    // The event an answer names this operation by, when one does (an answer
    // to a cure or quarantine names the step that ran last).
    boost::optional<px_threat_event_t> named_by;
    // Checked in this order; the first refusal stops the operation.
    std::vector<px_threat_need_t> needs;
    // A file; a file inside an archive or mail; a boot record.
    px_threat_chain_t file;
    px_threat_chain_t contained;
    px_threat_chain_t boot;

    // The chain for the object `report` names.
    px_threat_chain_t const& chain_for(qm::ScanReport const& report) const;
    // False for an operation that neutralises nothing on any object (a
    // report).
    bool acts() const;
};

// Every operation, one row each.
std::vector<px_threat_op_t> const& px_threat_ops();
// The row of `op`; null for an operation the table does not know.
px_threat_op_t const* px_find_threat_op(qm::ThreatOp op);
