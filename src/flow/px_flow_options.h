// The numbered option sets of a flow and what a flow does with a threat:
// which action an option set names for it and how that becomes a threat
// operation. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "action.pb.h"
#include "pellax_client_ipc.pb.h"
#include "scan_report.pb.h"

// The operation for an action pair: the action for the threat's kind first,
// the action for an incurable one second.
qm::ThreatOp px_threat_op_for(qm::FileAction first, qm::FileAction second);

// The operation an action set names for the worst threat of `report`; an
// object inside an archive or a mail cannot be cured or deleted alone, so
// those become report or quarantine.
qm::ThreatOp px_flow_threat_op(px::ActionSet const& actions, qm::ScanReport const& report);

// The option sets sent by one monitor, by number.
class px_flow_options_t
{
public:
    // Every field at its schema default; one for the whole process.
    static px::FlowOptions const& defaults();

    // Stores the set under its number, replacing an earlier one. While
    // `dump_prefix` is given, writes the set to the Debug log first, one
    // line per field, each line starting with the prefix.
    void set(std::unique_ptr<px::FlowOptions> options, std::string const* dump_prefix);

    // The set of that number; else set 0; else the defaults.
    px::FlowOptions const& options_for(std::uint32_t number) const;

    // The action set of that number's options (all report when absent).
    px::ActionSet const& actions_for(std::uint32_t number) const;

    std::size_t size() const { return sets_.size(); }

private:
    std::map<std::uint32_t, std::unique_ptr<px::FlowOptions>> sets_;
};
