// Bodies and buffers of the IPC link: parsing a body as a stream would, and
// a read buffer that grows without losing what it holds.
#include "framework/nb_ipc_link_fixture.h"

#include "morvad_pellax_ipc.pb.h"

using namespace nb_ipc_link_test;

namespace {

// The same bytes go through both ways of parsing, the body's and the general stream's, which must
// agree on success and on content. Bytes of another type and bytes lacking a required field are
// turned down by both.
TEST(IpcBody, parses_as_a_stream_would_with_required_fields_checked)
{
    qm::Morvad2PellaxMessage complete;
    complete.set_tag(qm::Morvad2PellaxMessage::GET_KP_RESPONSE);
    complete.set_socket_path("/run/engine.sock");
    std::string const good = complete.SerializeAsString();
    std::string const other = bytes_message("not this type").SerializeAsString();
    // 0x2a is the key of field 5 with a length-delimited value, and 3 is the length. The literal
    // is split because "abc" are hex digits and would otherwise be taken into the \x03 escape.
    std::string const missing = std::string("\x2a\x03" "abc");  // a socket path, no tag
    struct case_t
    {
        char const* name;
        std::string bytes;
        bool parses;
    };
    for (auto const& c : std::vector<case_t>{{"complete", good, true},
                                             {"another message type", other, false},
                                             {"required field missing", missing, false}}) {
        SCOPED_TRACE(c.name);
        qm::Morvad2PellaxMessage from_body, from_stream;
        nb_ipc_body_t body(c.bytes.data(), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(nb_parse_ipc_body(body, from_body), c.parses);
        // Any other stream, in pieces, goes through protobuf's stream parser.
        google::protobuf::io::ArrayInputStream pieces(c.bytes.data(), static_cast<int>(c.bytes.size()), 3);
        // Blocks of 3 bytes make fields straddle block borders, which a parser expecting one block
        // would not survive.
        EXPECT_EQ(nb_parse_ipc_body(pieces, from_stream), c.parses);
        // After a failed parse the message may be partly filled, so its content is compared only
        // on success.
        if (c.parses) {
            EXPECT_EQ(from_body.SerializeAsString(), good);
            EXPECT_EQ(from_stream.SerializeAsString(), good);
        }
    }

    // A body a handler has begun to read is parsed from where it stands.
    nb_ipc_body_t body(good.data(), static_cast<int>(good.size()));
    void const* data = nullptr;
    int size = 0;
    ASSERT_TRUE(body.Next(&data, &size));
    // Next hands out the whole body, and backing up by all but 2 bytes leaves just the first two
    // consumed. Parsing then starts at the third byte and misses the required tag.
    body.BackUp(size - 2);
    qm::Morvad2PellaxMessage rest;
    EXPECT_FALSE(nb_parse_ipc_body(body, rest)) << "the tag was skipped";
}

TEST(IpcBody, reads_as_one_block_with_back_up_and_skip)
{
    std::string const bytes = "0123456789";
    nb_ipc_body_t body(bytes.data(), static_cast<int>(bytes.size()));
    void const* data = nullptr;
    int size = 0;
    ASSERT_TRUE(body.Next(&data, &size));
    EXPECT_EQ(std::string(static_cast<char const*>(data), static_cast<std::size_t>(size)), bytes);
    EXPECT_EQ(body.ByteCount(), 10);
    // From here the position goes from 10 back to 6, then to 8 with the skip, so the next block is
    // the last two bytes, "89".
    body.BackUp(4);
    EXPECT_EQ(body.ByteCount(), 6);
    EXPECT_TRUE(body.Skip(2));
    ASSERT_TRUE(body.Next(&data, &size));
    EXPECT_EQ(std::string(static_cast<char const*>(data), static_cast<std::size_t>(size)), "89");
    EXPECT_FALSE(body.Next(&data, &size)) << "the end was reached";
    EXPECT_EQ(body.ByteCount(), 10);

    // The body covers only the first 3 of the 10 bytes, so the limit comes from the size given and
    // not from the memory behind it.
    nb_ipc_body_t short_body(bytes.data(), 3);
    EXPECT_FALSE(short_body.Skip(4)) << "skipping past the end fails";
    EXPECT_EQ(short_body.ByteCount(), 3) << "and stops at the end";
    EXPECT_FALSE(short_body.Next(&data, &size));
}

TEST(IpcBuffer, growth_keeps_contents_and_never_shrinks)
{
    nb_ipc_buffer_t buf;
    buf.resize(4, nb_ipc_buffer_t::keep);
    std::memcpy(buf.data, "abcd", 4);
    EXPECT_EQ(buf.capacity, 4u);
    buf.resize(5, nb_ipc_buffer_t::keep);  // 1.5 x 4 = 6
    EXPECT_EQ(buf.capacity, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data), 4), "abcd");
    // 1.5 times the capacity of 6 would be 9, too little for 100, so the request itself becomes
    // the capacity.
    buf.resize(100, nb_ipc_buffer_t::keep_wipe);
    EXPECT_EQ(buf.capacity, 100u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data), 4), "abcd");
    // Going down changes the size only. The array stays, which is why looking at data[2] below is
    // still within bounds.
    buf.resize(2, nb_ipc_buffer_t::keep_wipe);
    EXPECT_EQ(buf.capacity, 100u);
    EXPECT_EQ(buf.size, 2u);
    EXPECT_EQ(buf.data[2], 0) << "bytes given up in wipe mode are cleared";
}

// Growing or shrinking may move the contents between allocated and mapped memory, so each
// combination of source and target kind is tried.
TEST(IpcBuffer, arrays_keep_their_contents_across_the_mapped_size_both_ways)
{
    struct case_t
    {
        char const* name;
        std::uint64_t from, to;
    };
    // Arrays from 1 MiB on are mapped, smaller ones allocated.
    case_t const cases[] = {
        {"small to small", 4096, 65536},
        {"small to mapped", 65536, 2u << 20},
        {"mapped to mapped", 2u << 20, 64u << 20},
        {"mapped back to small", 8u << 20, 65536},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        nb_ipc_buffer_t buf;
        buf.reserve(c.from);
        // Reserving sets the capacity but not the size. The size marks how many bytes have to
        // survive a move, and 4096 fits the smallest capacity used.
        buf.size = 4096;
        // The pattern repeats only after 256 bytes, so a block shifted by less than that is
        // noticed.
        for (std::size_t i = 0; i < buf.size; ++i)
            buf.data[i] = static_cast<std::uint8_t>(i * 7);
        // The direction picks the call: reserve for growing, shrink for giving memory back. Both
        // must land on exactly the capacity asked for.
        if (c.to > c.from)
            buf.reserve(c.to);
        else
            buf.shrink(c.to);
        EXPECT_EQ(c.to, buf.capacity);
        for (std::size_t i = 0; i < buf.size; ++i)
            ASSERT_EQ(static_cast<std::uint8_t>(i * 7), buf.data[i]) << i;
        buf.data[buf.capacity - 1] = 1;  // the whole array is there
    }
    nb_ipc_buffer_t full;
    full.reserve(100);
    full.size = 100;
    // Asks for less than the 100 bytes in use, so the request has no effect and no content is cut
    // off.
    full.shrink(50);
    EXPECT_EQ(100u, full.capacity) << "never below what it holds";
}

}  // namespace
