// Large frames on the IPC link: taken over in place, with what arrived, while
// the frames after them wait in the socket.
#include "framework/nb_ipc_link_fixture.h"

#include <poll.h>

#include <thread>

using namespace nb_ipc_link_test;

namespace {

TEST_F(IpcLinkRawPeer, a_large_frame_is_taken_over_and_the_frames_after_it_wait_for_the_resume)
{
    // Larger than the read buffer's first chunk: it arrives in reads of its own.
    link_->take_large_frames(nb_ipc_read_chunk);
    std::string const large = frame(std::string(3 * nb_ipc_read_chunk, 'L'));
    write_all(peer_, frame("before"));
    ASSERT_TRUE(run_until(io_, [&] { return link_->messages.size() == 1; }));
    std::thread writer([&] { write_all(peer_, large + frame("after")); });
    ASSERT_TRUE(run_until(io_, [&] { return link_->large_frames.size() == 1; }));
    writer.join();
    run_idle();
    EXPECT_EQ(std::vector<std::string>{large}, link_->large_frames);
    EXPECT_EQ(std::vector<std::string>{"before"}, link_->messages) << "nothing read while paused";
    link_->resume_reading();
    ASSERT_TRUE(run_until(io_, [&] { return link_->messages.size() == 2; }));
    EXPECT_EQ("after", link_->messages.back());
    EXPECT_TRUE(link_->errors.empty());
}

TEST_F(IpcLinkRawPeer, a_large_frame_begun_is_handed_over_with_what_arrived_and_the_rest_stays_in_the_socket)
{
    link_->take_large_frames(nb_ipc_read_chunk);
    link_->take_large_frames_begun();
    std::string const large = frame(std::string(3 * nb_ipc_read_chunk, 'L'));
    // The length field and a little of the body, after a small frame.
    write_all(peer_, frame("before") + large.substr(0, 100));
    ASSERT_TRUE(run_until(io_, [&] { return link_->large_frames.size() == 1; }));
    EXPECT_EQ(std::vector<std::string>{"before"}, link_->messages);
    EXPECT_EQ(large.substr(0, 100), link_->large_frames.front());
    EXPECT_EQ(nb_ipc_read_chunk, link_->read_capacity());

    // The rest is the link's to read, and nothing past it was taken.
    std::thread writer([&] { write_all(peer_, large.substr(100) + frame("after")); });
    std::string rest(large.size() - 100, '\0');
    for (std::size_t got = 0; got < rest.size();) {
        pollfd more{link_->raw_socket().native_handle(), POLLIN, 0};
        ASSERT_EQ(1, ::poll(&more, 1, 30000));
        ssize_t const n = ::recv(more.fd, &rest[got], rest.size() - got, MSG_DONTWAIT);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    writer.join();
    EXPECT_EQ(large.substr(100), rest);
    run_idle();
    EXPECT_EQ(1u, link_->messages.size()) << "nothing read while paused";
    link_->resume_reading();
    ASSERT_TRUE(run_until(io_, [&] { return link_->messages.size() == 2; }));
    EXPECT_EQ("after", link_->messages.back());
    EXPECT_TRUE(link_->errors.empty());
}

TEST_F(IpcLinkRawPeer, room_of_a_large_frame_is_given_back_and_a_refused_growth_ends_the_read)
{
    link_->release_room();
    std::string const large = frame(std::string(1u << 20, 'L'));
    // More than the socket takes at once: written beside the loop.
    std::thread first([&] { write_all(peer_, large); });
    ASSERT_TRUE(run_until(io_, [&] { return link_->messages.size() == 1; }));
    first.join();
    EXPECT_EQ(nb_ipc_read_chunk, link_->read_capacity());
    ASSERT_FALSE(link_->reserves.empty());
    EXPECT_EQ(large.size(), *std::max_element(link_->reserves.begin(), link_->reserves.end()) )
        << "grown to the frame's end, never past it";
    EXPECT_EQ(nb_ipc_read_chunk, link_->reserves.back()) << "told of the room given back";

    link_->max_read_capacity = 256 * 1024;
    std::thread second([&] { ::send(peer_, large.data(), large.size(), MSG_NOSIGNAL); });
    ASSERT_TRUE(run_until(io_, [&] { return !link_->is_open(); }));
    ::shutdown(link_fd_, SHUT_RDWR);
    second.join();
    run_idle();
    EXPECT_EQ(1u, link_->messages.size());
    EXPECT_TRUE(link_->errors.empty()) << "the link that refused closed itself, silently";
}

}  // namespace
