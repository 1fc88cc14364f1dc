/*
 * Carries a restore request inside an exception and, in start(), passes it to the client's handler
 * if that still exists.
 */
#include "quarantine/px_handed_restore.h"

#include <utility>

px_handed_restore_t::px_handed_restore_t(std::weak_ptr<px_op_handler_t> handler, qm::QEntry entry,
                                         std::string restore_path, std::uint64_t dir_dev, std::uint64_t dir_ino,
                                         std::string target)
    : boost::system::system_error(
          boost::system::errc::make_error_code(boost::system::errc::operation_in_progress), "restore_qentry"),
      handler_(std::move(handler)), entry_(std::move(entry)), restore_path_(std::move(restore_path)),
      dir_dev_(dir_dev), dir_ino_(dir_ino), target_(std::move(target))
{
}

void px_handed_restore_t::start(px_op_handler_t::error_callback_t const& answered) const
{
    // The strong reference keeps the handler alive through the call below. If it is gone,
    // `answered` is called at once, before start() returns, so the caller must be ready for that.
    auto const handler = handler_.lock();
    if (!handler) {
        qm::Error gone;
        gone.set_code(qm::EC_CANCELED);
        return answered(gone);
    }
    handler->async_restore_qentry(entry_, restore_path_, dir_dev_, dir_ino_, answered);
}
