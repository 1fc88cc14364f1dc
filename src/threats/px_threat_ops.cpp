#include "threats/px_threat_ops.h"

#include "scan/px_report.h"

namespace {

using step = px_threat_step_t;
using event = px_threat_event_t;
using need = px_threat_authorizer_t::need_t;

px_threat_chain_t constexpr none{};

// The step alone.
px_threat_chain_t constexpr alone(step s) { return {s, step::none, false}; }
// The step between two eliminations.
px_threat_chain_t constexpr guarded(step s, step fallback = step::none) { return {s, fallback, true}; }

bool in_container(qm::ScanReport const& report) { return px_report_in_archive(report) || px_report_in_mail(report); }

} // namespace

// A cure writes the file, a quarantine or delete takes its name out of the
// directory; a cure that may fall back to one of those needs both. Ignores
// of stored threats change the record as a cure would change the file.
std::vector<px_threat_op_t> const& px_threat_ops()
{
    static std::vector<px_threat_op_t> const ops = {
        {qm::THREAT_OP_REPORT, event::detected, {}, none, none, none},
        {qm::THREAT_OP_CURE, event::cured, {{need::write_file, event::cured}},
         guarded(step::cure), none, alone(step::cure_boot)},
        {qm::THREAT_OP_QUARANTINE, event::quarantined, {{need::unlink_file, event::quarantined}},
         guarded(step::quarantine), alone(step::quarantine), none},
        {qm::THREAT_OP_CURE_OR_QUARANTINE, boost::none,
         {{need::write_file, event::cured}, {need::unlink_file, event::quarantined}},
         guarded(step::cure, step::quarantine), none, none},
        {qm::THREAT_OP_CURE_OR_DELETE, boost::none,
         {{need::write_file, event::cured}, {need::unlink_file, event::deleted}},
         guarded(step::cure, step::delete_), none, none},
        {qm::THREAT_OP_DELETE, event::deleted, {{need::unlink_file, event::deleted}},
         guarded(step::delete_), alone(step::delete_), none},
        {qm::THREAT_OP_IGNORE, event::ignored, {{need::write_file, event::ignored}},
         alone(step::ignore), alone(step::ignore), alone(step::ignore)},
    };
    return ops;
}

px_threat_op_t const* px_find_threat_op(qm::ThreatOp op)
{
    for (px_threat_op_t const& row : px_threat_ops())
        if (row.op == op)
            return &row;
    return nullptr;
}

px_threat_chain_t const& px_threat_op_t::chain_for(qm::ScanReport const& report) const
{
    bool const inside = in_container(report);
    if (inside && report.boot())
        // A boot record inside a container, which no scan reports: only what
        // both kinds run the same.
        return contained.step == boot.step && contained.fallback == boot.fallback && contained.guarded == boot.guarded
                   ? boot
                   : none;
    return inside ? contained : report.boot() ? boot : file;
}

bool px_threat_op_t::acts() const
{
    return file.step != step::none || contained.step != step::none || boot.step != step::none;
}
