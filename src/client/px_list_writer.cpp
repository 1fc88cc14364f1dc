/*
 * Builds one length-prefixed message in a single growing buffer. The constructor writes the tag
 * and serial behind four reserved bytes, each entry is appended as a hand-encoded field, and
 * finish() fills in the length. One entry message is reused, so an entry reaches the buffer only
 * at the next add_direntry() or at finish().
 */
#include "client/px_list_writer.h"

#include <algorithm>
#include <cstring>

#include <boost/system/system_error.hpp>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "framework/nb_error.h"

namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedOutputStream;

// The frame grows by doubling from this size.
constexpr std::uint64_t first_capacity = 64 * 1024;

std::uint32_t const entry_tag = WireFormatLite::MakeTag(px::ServerMessage::kDirentryFieldNumber,
                                                        WireFormatLite::WIRETYPE_LENGTH_DELIMITED);

} // namespace

px_list_writer_t::px_list_writer_t(std::uint32_t serial, std::uint64_t max_body, px_listing_budget_t& budget)
    : max_frame_(4 + max_body)
    , room_(budget)
{
    px::ServerMessage head;
    head.set_tag(px::ServerMessage::LIST_DIR_RESPONSE);
    head.set_serial(serial);
    std::size_t const n = head.ByteSizeLong();
    make_room(4 + n);
    head.SerializeWithCachedSizesToArray(frame_.data + 4);
}

void px_list_writer_t::make_room(std::uint64_t size)
{
    if (size > max_frame_)
        throw boost::system::system_error(qm::make_error_code(qm::EC_BAD_MESSAGE_SIZE), "async_send_message");
    if (size > frame_.capacity) {
        std::uint64_t const capacity
            = std::min(max_frame_, std::max({ size, frame_.capacity * 2, first_capacity }));
        // Only the increase is asked for, since room_ already covers the old capacity: growing
        // from 65536 to 131072 takes 65536 more. Taking it before reserve() keeps memory from
        // being allocated uncounted.
        if (!room_.grow(capacity - frame_.capacity))
            throw boost::system::system_error(qm::make_error_code(qm::EC_LIMIT_REACHED), "listing memory");
        frame_.reserve(capacity);
    }
    frame_.resize(size, nb_ipc_buffer_t::keep);
}

void px_list_writer_t::commit()
{
    if (!filled_)
        return;
    // Cleared before make_room() can throw, so an entry that did not fit is not tried again by a
    // later call.
    filled_ = false;
    std::uint32_t const n = static_cast<std::uint32_t>(entry_.ByteSizeLong());
    std::uint64_t const offset = frame_.size;
    // A 300-byte entry has a two-byte length, so the frame grows by the tag's size plus 302.
    make_room(offset + CodedOutputStream::VarintSize32(entry_tag) + CodedOutputStream::VarintSize32(n) + n);
    // Taken after make_room(), which may move the buffer.
    std::uint8_t* p = frame_.data + offset;
    p = CodedOutputStream::WriteVarint32ToArray(entry_tag, p);
    p = CodedOutputStream::WriteVarint32ToArray(n, p);
    entry_.SerializeWithCachedSizesToArray(p);
}

px::DirEntry* px_list_writer_t::add_direntry()
{
    commit();
    entry_.Clear();
    filled_ = true;
    return &entry_;
}

void px_list_writer_t::finish(nb_ipc_buffer_t& frame, px_listing_budget_t::reservation_t& room)
{
    commit();
    // The length does not count its own four bytes.
    std::uint32_t const length = static_cast<std::uint32_t>(frame_.size - 4);
    std::memcpy(frame_.data, &length, 4);
    frame.swap(frame_);
    room = std::move(room_);
}
