// A LIST_DIR_RESPONSE framed as its entries come (nb_ipc_append_frame's
// layout: four bytes of body length, then the body). The entries are
// serialised one by one into the frame, so a listing holds its answer's bytes
// and nothing more; an answer that would pass the largest body a link takes
// is given up at the entry that would pass it, before it is all read. The
// frame's memory is taken from a listing budget as it grows.
//
// One thread at a time.
#pragma once

#include <cstdint>

#include "client/px_listing_budget.h"
#include "framework/nb_ipc_link.h"
#include "pellax_client_ipc.pb.h"

class px_list_writer_t
{
public:
    // `max_body`: the largest body the answer may have.
    px_list_writer_t(std::uint32_t serial, std::uint64_t max_body, px_listing_budget_t& budget);

    // The entry to fill next; the one returned before is added to the frame
    // first. Throws boost::system::system_error: EC_BAD_MESSAGE_SIZE when
    // that entry would make the body pass max_body, EC_LIMIT_REACHED when
    // the budget gave no room in time. A boost thread interruption point.
    px::DirEntry* add_direntry();

    // Adds the last entry, completes the frame and moves it into `frame`, and
    // the budget's room for it into `room`. Throws as add_direntry().
    void finish(nb_ipc_buffer_t& frame, px_listing_budget_t::reservation_t& room);

private:
    // Adds the filled entry, if any.
    void commit();
    // Makes the frame hold `size` bytes.
    void make_room(std::uint64_t size);

    std::uint64_t const max_frame_;
    px_listing_budget_t::reservation_t room_;
    nb_ipc_buffer_t frame_;
    px::DirEntry entry_;
    bool filled_ = false;
};
