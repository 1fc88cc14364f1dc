// Moves threat files into quarantine and deletes threat files.
// For now only what the registry needs to hold it in its place, and the
// signal that tells of every new entry.
#pragma once

#include <memory>

#include <boost/signals2/signal.hpp>

#include "quarantine.pb.h"

class px_inventory_t;

class px_quarantine_t
{
public:
    explicit px_quarantine_t(px_inventory_t& inventory);
    ~px_quarantine_t();

    px_quarantine_t(px_quarantine_t const&) = delete;
    px_quarantine_t& operator=(px_quarantine_t const&) = delete;

    // Emitted on the event-loop thread with every entry written into a
    // quarantine directory (chunk_id and quarantine_dir filled in).
    boost::signals2::signal<void(std::shared_ptr<qm::QEntry> const&)> new_entry;
};
