/*
 * Joins an answer with its receiver, whichever comes first: finish() or fail() stores the answer,
 * on_answer() the function, and deliver() makes the call once both are there.
 */
#include "quarantine/px_pending_cure.h"

#include <utility>

void px_pending_cure_t::finish(qm::ScanReport const& report)
{
    if (answered_)
        return;
    answered_ = true;
    report_ = report;
    deliver();
}

void px_pending_cure_t::fail(boost::system::error_code const& ec)
{
    if (answered_)
        return;
    answered_ = true;
    error_ = ec;
    deliver();
}

void px_pending_cure_t::on_answer(answer_t answer)
{
    on_answer_ = std::move(answer);
    if (answered_)
        deliver();
}

void px_pending_cure_t::deliver()
{
    if (!on_answer_)
        return;
    answer_t const answer = std::move(on_answer_);
    // A moved-from std::function has an unspecified state; emptying it before the call keeps the
    // function from running twice.
    on_answer_ = nullptr;
    answer(error_, report_);
}

px_handed_cure_t::px_handed_cure_t(std::shared_ptr<px_pending_cure_t> cure)
    : boost::system::system_error(boost::system::errc::make_error_code(boost::system::errc::operation_in_progress),
                                  "cure_qentry"),
      cure_(std::move(cure))
{
}
