// A restore that a client's restore handler takes over. The quarantine
// thread does not wait for the client: once every check of the restore has
// passed, the operation is left with this exception (EINPROGRESS), which
// carries the request to send on the event loop and what the restore
// records once the handler has done it (px_quarantine_dir_t::finish_restore).
//
// Threads: thrown on the quarantine thread; start() on the event loop. Only
// the event loop holds the handler: this names it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/system/system_error.hpp>

#include "quarantine.pb.h"
#include "threats/px_op_handler.h"

class px_handed_restore_t : public boost::system::system_error
{
public:
    // `entry` as read from the qdir; `restore_path` as requested (empty for
    // the place the file came from); the target's directory and the path the
    // file is restored to.
    px_handed_restore_t(std::weak_ptr<px_op_handler_t> handler, qm::QEntry entry, std::string restore_path,
                        std::uint64_t dir_dev, std::uint64_t dir_ino, std::string target);

    // Event loop: hands the restore to the client; `answered` gets its
    // answer, ECANCELED when the client was given up at the wait limit or
    // its handler is gone by now.
    void start(px_op_handler_t::error_callback_t const& answered) const;

    qm::QEntry const& entry() const { return entry_; }
    std::string const& target() const { return target_; }

private:
    std::weak_ptr<px_op_handler_t> handler_;
    qm::QEntry entry_;
    std::string restore_path_;
    std::uint64_t dir_dev_;
    std::uint64_t dir_ino_;
    std::string target_;
};
