// The IPC link against a peer driven by hand: frames in and out, how writes
// gather, closing and failures inside handlers, bad input, and the largest
// body.
#include "framework/nb_ipc_link_fixture.h"

#include <stdexcept>
#include <thread>

#include <boost/asio/local/connect_pair.hpp>

#include "morvad_pellax_ipc.pb.h"

using namespace nb_ipc_link_test;

namespace {

// Feeds the peer's end one byte at a time and runs the ready handlers after each, so the link has
// to keep a partial length field and a partial body across reads.
TEST_F(IpcLinkRawPeer, frame_arriving_byte_by_byte_is_delivered_once_and_whole)
{
    std::string const body = bytes_message("assembled from single bytes").SerializeAsString();
    std::string const f = frame(body);
    // Stops one byte short of the end, so the frame is still incomplete after each pass; through
    // the first three bytes even the 4-byte length field is unfinished.
    for (std::size_t i = 0; i + 1 < f.size(); ++i) {
        write_all(peer_, f.substr(i, 1));
        // restart() clears the stopped state that a finished run leaves behind; in that state
        // poll() would return at once without running a handler.
        io_.restart();
        io_.poll();
        ASSERT_TRUE(link_->messages.empty()) << "delivered after " << i + 1 << " bytes";
    }
    write_all(peer_, f.substr(f.size() - 1));
    ASSERT_TRUE(run_until(io_, [&] { return !link_->messages.empty(); }));
    // One more pass after the delivery, so that a frame delivered twice would show in the count.
    io_.restart();
    io_.poll();
    ASSERT_EQ(link_->messages.size(), 1u);
    EXPECT_EQ(link_->messages[0], body);
    EXPECT_TRUE(link_->errors.empty());
}

TEST_F(IpcLinkRawPeer, frames_arriving_together_are_delivered_in_order)
{
    // The bodies are plain text, not serialized messages: the fixture's on_message records raw
    // bytes and parses nothing, so only the length fields matter here.
    write_all(peer_, frame("first") + frame("second") + frame("third"));
    ASSERT_TRUE(run_until(io_, [&] { return link_->messages.size() == 3; }));
    EXPECT_EQ(link_->messages, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_TRUE(link_->errors.empty());
}

TEST_F(IpcLinkRawPeer, sends_before_the_write_starts_leave_in_one_write_in_order)
{
    link_->async_send_message(bytes_message("one"));
    link_->async_send_message(bytes_message("two"));
    link_->async_send_message(bytes_message("three"));
    EXPECT_EQ(link_->writes_begun, 0) << "the write starts from the event loop";
    ASSERT_TRUE(run_until(io_, [&] { return link_->writes_idle == 1; }));
    EXPECT_EQ(link_->writes_begun, 1);
    EXPECT_EQ(link_->writes_ended, 1);
    EXPECT_EQ(link_->queued_bytes(), 0u);
    // next_frame_is blocks in read(), so it is used only once writes_idle has shown that the bytes
    // are in the socket. The single write is split again by the length fields.
    for (char const* expected : {"one", "two", "three"})
        ASSERT_TRUE(next_frame_is(expected));
    EXPECT_TRUE(link_->errors.empty());
}

TEST_F(IpcLinkRawPeer, sends_during_a_write_go_together_in_the_next_one)
{
    // Larger than the socket pair holds, so the first write stays outstanding
    // until the peer reads.
    std::string const big(4 << 20, 'b');
    link_->async_send_message(bytes_message(big));
    ASSERT_TRUE(run_until(io_, [&] { return link_->writes_begun == 1; }));
    // Gives the first write the chance to finish: poll() runs what is ready without waiting, and
    // with a peer that has read nothing the write must still be pending.
    io_.restart();
    io_.poll();
    ASSERT_EQ(link_->writes_ended, 0);
    link_->async_send_message(bytes_message("two"));
    link_->async_send_message(bytes_message("three"));
    // Each frame counts its 4-byte length field, 2 bytes of protobuf tag and length, and the text:
    // 9 bytes for "two" and 11 for "three". The big frame counts in full until its write ends.
    EXPECT_EQ(link_->queued_bytes(), 4 + bytes_message(big).ByteSizeLong() + (4 + 2 + 3) + (4 + 2 + 5))
        << "the frame being written and the two waiting ones";

    std::string first;
    // The peer has to drain the socket while the loop keeps writing; on one thread the blocking
    // read and the write would wait for each other.
    std::thread reader([&] { first = read_frame(peer_); });
    ASSERT_TRUE(run_until(io_, [&] { return link_->writes_idle == 1; }));
    reader.join();
    // Three messages in two writes: the big one alone, then the two that queued behind it.
    EXPECT_EQ(link_->writes_begun, 2);
    EXPECT_EQ(link_->writes_ended, 2);
    BytesValue m;
    ASSERT_TRUE(m.ParseFromString(first));
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 4 MiB texts on a mismatch.
    EXPECT_TRUE(m.value() == big);
    for (char const* expected : {"two", "three"})
        ASSERT_TRUE(next_frame_is(expected));
    EXPECT_TRUE(link_->errors.empty());
}

TEST_F(IpcLinkRawPeer, answers_to_the_frames_of_a_read_leave_in_one_write_before_the_next_handler)
{
    // Runs inside on_message, while the link is still working through the frames of one read; the
    // answers therefore queue up instead of being written one by one.
    link_->action = [](test_link_t& link, std::string const& body) {
        link.async_send_message(bytes_message("re: " + body));
    };
    write_all(peer_, frame("a") + frame("b") + frame("c"));
    io_.restart();
    // Steps one handler at a time, so the loop stops right after the handler that delivered the
    // third frame. A longer run could let a later handler do the write and hide the difference.
    while (link_->messages.size() < 3)
        ASSERT_EQ(io_.run_one_for(std::chrono::seconds(60)), 1u);
    // Written by the handler that delivered the frames, not by a later one.
    EXPECT_EQ(link_->writes_begun, 1);
    EXPECT_EQ(link_->queued_bytes(), 0u);
    // "re: a" serializes to 7 bytes and makes a frame of 11, so the three answers leave 33 bytes
    // unread at the peer.
    ASSERT_EQ(unread_bytes(peer_), static_cast<int>(3 * (4 + bytes_message("re: a").ByteSizeLong())));
    for (char const* expected : {"re: a", "re: b", "re: c"})
        ASSERT_TRUE(next_frame_is(expected));
    EXPECT_TRUE(link_->errors.empty());
}

TEST_F(IpcLinkRawPeer, an_answer_leaves_when_its_read_ends_early)
{
    // One way for a read to end right after an answer was queued. An exception comes out of the
    // loop and is not reported to on_error, hence its error count of 0; only the bad length is
    // reported.
    struct case_t
    {
        char const* name;
        std::string bytes;
        std::function<void(test_link_t&)> after_send; // inside on_message
        bool loop_throws;
        std::size_t errors;
    };
    std::vector<case_t> const cases = {
        {"handler throws", frame("q"), [](test_link_t&) { throw std::runtime_error("handler"); }, true, 0},
        {"handler closes the link", frame("q"), [](test_link_t& link) { link.close(); }, false, 0},
        {"bad length after the frame", frame("q") + length_field(0), [](test_link_t&) {}, false, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case a new socket pair and link, since the case before has ended its link.
        // The fixture's own SetUp and TearDown still enclose the whole test, so the calls stay
        // paired.
        TearDown();
        SetUp();
        link_->action = [&c](test_link_t& link, std::string const&) {
            link.async_send_message(bytes_message("answer"));
            c.after_send(link);
        };
        write_all(peer_, c.bytes);
        io_.restart();
        if (c.loop_throws)
            EXPECT_THROW(io_.run_for(std::chrono::seconds(60)), std::runtime_error);
        else
            ASSERT_TRUE(run_until(io_, [&] { return link_->messages.size() == 1 && unread_bytes(peer_) > 0; }));
        // Lets the remaining handlers run before the errors are counted: the wait above looks only
        // at the message and the unread answer, so an error may still be on its way.
        run_idle();
        ASSERT_TRUE(next_frame_is("answer"));
        EXPECT_EQ(link_->errors.size(), c.errors);
    }
}

TEST_F(IpcLinkRawPeer, frames_made_ahead_are_taken_without_a_copy_when_nothing_waits)
{
    nb_ipc_buffer_t frames;
    nb_ipc_append_frame(bytes_message("one"), frames);
    nb_ipc_append_frame(bytes_message("two"), frames);
    // Kept to tell a handover from a copy: when nothing is queued the link takes this very block
    // and leaves another in its place.
    std::uint8_t const* const block = frames.data;
    std::uint64_t const size = frames.size;
    link_->async_send_frames(frames);
    EXPECT_EQ(frames.size, 0u);
    EXPECT_NE(frames.data, block) << "the link's own block is given back";
    EXPECT_EQ(link_->queued_bytes(), size);

    // Behind a queued message they are copied, in order.
    link_->async_send_message(bytes_message("three"));
    nb_ipc_append_frame(bytes_message("four"), frames);
    // With "three" already waiting the bytes are appended to the queue instead; the buffer comes
    // back empty either way.
    link_->async_send_frames(frames);
    EXPECT_EQ(frames.size, 0u);
    ASSERT_TRUE(run_until(io_, [&] { return link_->writes_idle == 1; }));
    for (char const* expected : {"one", "two", "three", "four"})
        ASSERT_TRUE(next_frame_is(expected));

    // A body above the limit is refused when it is framed.
    BytesValue big;
    big.set_value(std::string(100, 'x'));
    // The third argument limits the body: 100 characters plus 2 bytes of tag and length make 102,
    // above 50. The size check after it shows that a refused message leaves no partial frame in
    // the buffer.
    EXPECT_THROW(nb_ipc_append_frame(big, frames, 50), boost::system::system_error);
    EXPECT_EQ(frames.size, 0u);
    EXPECT_TRUE(link_->errors.empty());
}

TEST_F(IpcLinkRawPeer, a_frame_sent_just_before_close_still_leaves)
{
    link_->async_send_message(bytes_message("last words"));
    link_->close();
    // close() comes before the loop has run at all, so the queued frame can leave only if closing
    // still flushes it.
    run_idle();
    ASSERT_TRUE(next_frame_is("last words"));
    // An empty result means end of file: the link's end is closed and nothing followed the last
    // frame.
    EXPECT_EQ(read_exactly(peer_, 1), "");
    EXPECT_TRUE(link_->errors.empty());
}

TEST_F(IpcLinkRawPeer, read_buffer_follows_the_bytes_received_not_the_declared_length)
{
    // 67108864 is the largest length accepted, so the link must go on waiting for a body of which
    // only 10 bytes exist.
    write_all(peer_, length_field(67108864) + "0123456789");
    // An incomplete frame gives no callback to wait for, so the test watches the link's own
    // descriptor until the 14 bytes have been read from it.
    ASSERT_TRUE(run_until(io_, [&] { return unread_bytes(link_fd_) == 0; }));
    io_.restart();
    io_.poll();
    EXPECT_TRUE(link_->messages.empty());
    EXPECT_TRUE(link_->errors.empty());
    EXPECT_LE(link_->read_capacity(), 128u * 1024) << "a 64 MiB frame with 10 bytes of its body";

    // The largest body arriving whole is the case of the test below.
    close_peer();
    // End of file in the middle of a body is an error, and the 10 bytes received are dropped, not
    // delivered short.
    ASSERT_TRUE(run_until(io_, [&] { return !link_->errors.empty(); }));
    EXPECT_EQ(link_->errors, std::vector<boost::system::error_code>{boost::asio::error::eof});
    EXPECT_TRUE(link_->messages.empty());
}

TEST_F(IpcLinkRawPeer, close_inside_on_message_is_silent)
{
    link_->action = [](test_link_t& link, std::string const&) { link.close(); };
    write_all(peer_, frame("a") + frame("b"));
    run_idle();
    // "b" was sent in the same write and may already sit in the read buffer; closing in the
    // handler for "a" must keep it from being delivered.
    EXPECT_EQ(link_->messages, std::vector<std::string>{"a"});
    EXPECT_TRUE(link_->errors.empty());
    EXPECT_FALSE(link_->is_open());

    // A message sent after the close is accepted and never written.
    EXPECT_NO_THROW(link_->async_send_message(bytes_message("late")));
    run_idle();
    EXPECT_TRUE(link_->errors.empty());
    EXPECT_EQ(read_exactly(peer_, 1), "");
}

TEST_F(IpcLinkRawPeer, exception_from_on_message_leaves_the_loop_and_stops_reading)
{
    link_->action = [](test_link_t&, std::string const&) { throw std::runtime_error("handler"); };
    write_all(peer_, frame("a") + frame("b"));
    io_.restart();
    EXPECT_THROW(io_.run_for(std::chrono::seconds(60)), std::runtime_error);
    // Running the loop again after the exception shows that "b" is not delivered late and that the
    // failure is not reported as a link error.
    run_idle();
    EXPECT_EQ(link_->messages, std::vector<std::string>{"a"});
    EXPECT_TRUE(link_->errors.empty());
}

// Input that must end in exactly one error. A frame cut short is merely unfinished until the peer
// closes, so those cases set peer_closes; messages counts the good frames delivered before the
// error.
struct bad_input_case_t
{
    char const* name;
    std::string bytes;
    bool peer_closes;
    boost::system::error_code expected;
    std::size_t messages;
};

TEST_F(IpcLinkRawPeer, bad_input_is_reported_and_never_delivered)
{
    // The two bad lengths sit just outside the accepted range of 1 to 67108864. The split length
    // field is built with an explicit size of 2, because its second byte is a NUL that would end a
    // C string.
    std::vector<bad_input_case_t> const cases = {
        {"length 0", length_field(0) + "xyz", false, qm::make_error_code(qm::EC_BAD_MESSAGE_SIZE), 0},
        {"length 64 MiB + 1", length_field(67108865) + "xyz", false,
         qm::make_error_code(qm::EC_BAD_MESSAGE_SIZE), 0},
        {"length after a good frame", frame("ok") + length_field(0), false,
         qm::make_error_code(qm::EC_BAD_MESSAGE_SIZE), 1},
        {"peer closes mid-length", std::string("\x05\x00", 2), true, boost::asio::error::eof, 0},
        {"peer closes mid-body", length_field(10) + "abc", true, boost::asio::error::eof, 0},
        {"peer closes between frames", frame("ok"), true, boost::asio::error::eof, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        write_all(peer_, c.bytes);
        if (c.peer_closes)
            close_peer();
        ASSERT_TRUE(run_until(io_, [&] { return !link_->errors.empty(); }));
        // Keeps running after the first error, so that a second report of it would be counted.
        run_idle();
        ASSERT_EQ(link_->errors.size(), 1u);
        EXPECT_EQ(link_->errors[0], c.expected);
        EXPECT_EQ(link_->messages.size(), c.messages);
    }
}

TEST(IpcLink, largest_body_passes_and_one_byte_more_is_refused)
{
    boost::asio::io_context io;
    socket_t a(io), b(io);
    boost::asio::local::connect_pair(a, b);
    auto left = test_link_t::create(std::move(a));
    auto right = test_link_t::create(std::move(b));

    // One link sends the largest body and the other receives it: both
    // directions of the limit. Built in place and compared in place, since
    // every copy of 64 MiB costs.
    BytesValue big;
    std::string& text = *big.mutable_value();
    // The 5 bytes are the protobuf overhead: one for the tag and four for the length, as 67108859
    // needs a four-byte varint. The body then comes to exactly 67108864.
    text.assign(67108864 - 5, 'q');
    // Puts changing letters 4093 bytes apart, a step that does not line up with power-of-two
    // blocks, so a lost or swapped block alters the text.
    for (std::size_t i = 0; i < text.size(); i += 4093)
        text[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(big.ByteSizeLong(), 67108864u);
    left->async_send_message(big);
    ASSERT_TRUE(run_until(io, [&] { return right->messages.size() == 1 || !right->errors.empty(); }));
    ASSERT_TRUE(left->errors.empty());
    ASSERT_TRUE(right->errors.empty());
    {
        std::string const& body = right->messages[0];
        ASSERT_EQ(body.size(), 67108864u);
        // Compares the tail of the body, past the 5 bytes of tag and length, with the text that
        // was sent.
        EXPECT_EQ(body.compare(body.size() - text.size(), text.size(), text), 0);
        BytesValue header;
        EXPECT_TRUE(header.ParseFromArray(body.data(), static_cast<int>(body.size())));
        // Resets the count for the later wait on one message. It comes last in the block because
        // body refers into the vector.
        right->messages.clear();
    }

    text.push_back('!');
    ASSERT_EQ(big.ByteSizeLong(), 67108865u);
    try {
        // The refusal is thrown to the caller at once; it does not go through on_error, and the
        // link stays usable.
        left->async_send_message(big);
        ADD_FAILURE() << "no exception";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(e.code(), qm::make_error_code(qm::EC_BAD_MESSAGE_SIZE));
        EXPECT_EQ(std::string(e.what()).rfind("async_send_message: ", 0), 0u) << e.what();
    }

    // Nothing was queued and the link still works.
    left->async_send_message(bytes_message("after"));
    ASSERT_TRUE(run_until(io, [&] { return right->messages.size() == 1; }));
    BytesValue back;
    ASSERT_TRUE(back.ParseFromString(right->messages[0]));
    EXPECT_EQ(back.value(), "after");
    EXPECT_TRUE(left->errors.empty());
    EXPECT_TRUE(right->errors.empty());

    left->close();
    right->close();
    // Runs the handlers that the closes left pending while the links and the io_context still
    // exist.
    io.restart();
    io.poll();
}

}  // namespace
