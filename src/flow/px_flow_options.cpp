/*
 * Turns a scan report and a client's chosen actions into one threat operation, and keeps the
 * numbered option sets those actions come from. The report's worst virus selects an action,
 * px_threat_op_for combines it with a fallback action, and a last step adjusts the result for
 * archives and mails. References handed out by the lookups point into the stored sets, so
 * replacing a set ends the life of the one stored before under that number.
 */
#include "flow/px_flow_options.h"

#include <sstream>
#include <utility>

#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "scan/px_report.h"

// The second action counts only when the first is cure: quarantine followed by delete is still a
// plain THREAT_OP_QUARANTINE. A first action outside the four cases becomes ignore.
qm::ThreatOp px_threat_op_for(qm::FileAction first, qm::FileAction second)
{
    switch (first) {
    case qm::FILE_ACTION_CURE:
        if (second == qm::FILE_ACTION_QUARANTINE)
            return qm::THREAT_OP_CURE_OR_QUARANTINE;
        if (second == qm::FILE_ACTION_DELETE)
            return qm::THREAT_OP_CURE_OR_DELETE;
        return qm::THREAT_OP_CURE;
    case qm::FILE_ACTION_QUARANTINE:
        return qm::THREAT_OP_QUARANTINE;
    case qm::FILE_ACTION_DELETE:
        return qm::THREAT_OP_DELETE;
    case qm::FILE_ACTION_REPORT:
        return qm::THREAT_OP_REPORT;
    default:
        return qm::THREAT_OP_IGNORE;
    }
}

qm::ThreatOp px_flow_threat_op(px::ActionSet const& a, qm::ScanReport const& report)
{
    boost::optional<qm::Virus> const worst = px_worst_virus(report);
    // A report without a virus and a virus without a type are both handled as type 0.
    int const type = worst && worst->has_type() ? static_cast<int>(worst->type()) : 0;
    qm::FileAction first = a.on_known_virus();
    // Kinds with an action of their own keep report as the second action, so a cure set for adware
    // stays a plain THREAT_OP_CURE; the default branch alone reads on_incurable.
    qm::FileAction second = qm::FILE_ACTION_REPORT;
    switch (type) {
    case qm::KP_UNKNOWN_VIRUS: first = a.on_suspicious(); break;
    case qm::KP_ADWARE: first = a.on_adware(); break;
    case qm::KP_DIALER: first = a.on_dialers(); break;
    case qm::KP_JOKE: first = a.on_jokes(); break;
    case qm::KP_RISKWARE: first = a.on_riskware(); break;
    case qm::KP_HACKTOOL: first = a.on_hacktools(); break;
    default: second = a.on_incurable(); break;
    }
    qm::ThreatOp op = px_threat_op_for(first, second);
    // For example, cure with delete as fallback gives THREAT_OP_CURE_OR_DELETE, which becomes
    // quarantine here, while a plain cure becomes report. Quarantine, report and ignore pass
    // unchanged.
    if (px_report_in_archive(report) || px_report_in_mail(report)) {
        switch (op) {
        case qm::THREAT_OP_CURE:
            op = qm::THREAT_OP_REPORT;
            break;
        case qm::THREAT_OP_CURE_OR_QUARANTINE:
        case qm::THREAT_OP_CURE_OR_DELETE:
        case qm::THREAT_OP_DELETE:
            op = qm::THREAT_OP_QUARANTINE;
            break;
        default:
            break;
        }
    }
    return op;
}

namespace {

void dump(px::FlowOptions const& o, bool is_new, std::string const& prefix)
{
    auto line = [&prefix](std::string const& text) { nb_log(NB_LOG_DEBUG, prefix + text); };
    auto action = [](qm::FileAction value) { return nb_enum_text<qm::FileAction>(value); };
    px::ActionSet const& a = o.actions();
    line("option_set " + std::to_string(o.option_set()) + (is_new ? " (new)" : ""));
    line("on_known_virus = " + action(a.on_known_virus()));
    line("on_incurable = " + action(a.on_incurable()));
    line("on_suspicious = " + action(a.on_suspicious()));
    line("on_adware = " + action(a.on_adware()));
    line("on_dialers = " + action(a.on_dialers()));
    line("on_jokes = " + action(a.on_jokes()));
    line("on_riskware = " + action(a.on_riskware()));
    line("on_hacktools = " + action(a.on_hacktools()));
    line("scan_timeout_ms = " + std::to_string(o.scan_timeout_ms()));
    line(std::string("heuristic_analysis = ") + (o.heuristic_analysis() ? "1" : "0"));
    line("packer_max_level = " + std::to_string(o.packer_max_level()));
    line("archive_max_level = " + std::to_string(o.archive_max_level()));
    line("mail_max_level = " + std::to_string(o.mail_max_level()));
    line("container_max_level = " + std::to_string(o.container_max_level()));
    line("max_compression_ratio = " + std::to_string(o.max_compression_ratio()));
}

} // namespace

px::FlowOptions const& px_flow_options_t::defaults()
{
    static px::FlowOptions const built_in;
    return built_in;
}

// `options` must not be null, since its number is read at once.
void px_flow_options_t::set(std::unique_ptr<px::FlowOptions> options, std::string const* dump_prefix)
{
    std::uint32_t const number = options->option_set();
    auto const found = sets_.find(number);
    // The dump comes before the store because the move below empties `options`.
    if (dump_prefix)
        dump(*options, found == sets_.end(), *dump_prefix);
    if (found == sets_.end())
        sets_.emplace(number, std::move(options));
    else
        found->second = std::move(options);
}

px::FlowOptions const& px_flow_options_t::options_for(std::uint32_t number) const
{
    // With sets 0 and 3 stored, number 3 gives set 3 and number 7 gives set 0.
    auto found = sets_.find(number);
    if (found == sets_.end())
        found = sets_.find(0);
    return found == sets_.end() ? defaults() : *found->second;
}

px::ActionSet const& px_flow_options_t::actions_for(std::uint32_t number) const
{
    return options_for(number).actions();
}
