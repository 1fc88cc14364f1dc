// Message link: the base of every connection of the daemon.
//
// A frame is a 4-byte unsigned body length in host byte order followed by one
// serialized protocol-buffer message. The link keeps exactly one read and at
// most one write outstanding. A read takes whatever has arrived (up to the
// free room of the read buffer, and at most nb_ipc_read_slice bytes) and
// every complete frame in it is handed, one at a time and in order,
// synchronously to on_message before the next read (a derived link may take
// large frames over instead, see on_large_frame).
// A send only queues its frame. What the link sends while it hands over the
// frames of one read (their answers) leaves in one write right after the
// last of them, before the next read starts; any other send starts the write
// from a handler posted to the event loop, so every frame sent before that
// handler runs (a burst of notifications, say) leaves in one write. Frames
// sent while a write is in progress are written together by the next one.
// Failures go to on_error. The base never logs and never closes the socket
// by itself: that is the derived link's decision.
//
// All operations and completions belong to the event-loop thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <typeinfo>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/message_lite.h>
#include <google/protobuf/stubs/logging.h>

#include "framework/nb_error.h"

// The largest message body every link of the daemon accepts, both ways.
constexpr std::uint64_t nb_ipc_max_message_size = 67108864;  // 64 MiB

// The room a link reads into: what a read may take at once, and what a read
// buffer holds before any frame made it grow.
constexpr std::uint64_t nb_ipc_read_chunk = 65536;

// The most one read call takes. A local socket's reader takes what its
// writer adds meanwhile: without a bound, a large frame arriving from a quick
// writer would hold the event loop in one call.
constexpr std::uint64_t nb_ipc_read_slice = 262144;

// The most one write call takes. A local socket takes about 200 KiB at once,
// but more while its reader drains it meanwhile: without a bound, a large
// frame leaving for a quick reader would hold the event loop in one call.
constexpr std::uint64_t nb_ipc_write_chunk = 262144;

// Growable byte buffer of a link. It never shrinks, so a link that has
// carried its largest frame allocates nothing more.
struct nb_ipc_buffer_t
{
    enum mode_t : int
    {
        keep = 0,       // keep the contents
        keep_wipe = 1,  // keep the contents, wipe every byte given up
        discard = 2,    // contents need not be preserved
    };

    std::uint64_t capacity = 0;
    std::uint64_t size = 0;
    std::uint8_t* data = nullptr;

    nb_ipc_buffer_t() = default;
    ~nb_ipc_buffer_t();
    nb_ipc_buffer_t(nb_ipc_buffer_t const&) = delete;
    nb_ipc_buffer_t& operator=(nb_ipc_buffer_t const&) = delete;

    // Inline while the array is large enough: a link resizes its buffers
    // for every frame.
    void resize(std::uint64_t new_size, int mode)
    {
        if (new_size <= capacity && (mode != keep_wipe || new_size >= size))
            size = new_size;
        else
            resize_slow(new_size, mode);
    }
    // Grows the array to exactly `new_capacity` bytes, keeping the contents;
    // nothing when it is that large already.
    void reserve(std::uint64_t new_capacity);
    // Gives the array's room beyond `new_capacity` bytes back, keeping the
    // contents; nothing when it is that small already or holds more.
    void shrink(std::uint64_t new_capacity);
    // Overwrites the bytes in use (OPENSSL_cleanse).
    void wipe() noexcept;
    // Exchanges the arrays; nothing is copied.
    void swap(nb_ipc_buffer_t& other) noexcept;

private:
    void resize_slow(std::uint64_t new_size, int mode);
};

// A received body as the link hands it to on_message: its bytes in place, in
// one block, read as protobuf's ArrayInputStream reads an array given whole.
// Everything is inline: a link makes one for every frame.
class nb_ipc_body_t final : public google::protobuf::io::ZeroCopyInputStream
{
public:
    nb_ipc_body_t(void const* data, int size)
        : data_(static_cast<std::uint8_t const*>(data))
        , size_(size)
    {
    }
    void const* data() const { return data_; }
    int size() const { return size_; }

    bool Next(void const** data, int* size) override
    {
        if (position_ >= size_) {
            last_returned_ = 0;
            return false;
        }
        *data = data_ + position_;
        *size = last_returned_ = size_ - position_;
        position_ = size_;
        return true;
    }
    void BackUp(int count) override
    {
        GOOGLE_CHECK_GT(last_returned_, 0) << "BackUp() can only be called after a successful Next().";
        GOOGLE_CHECK_LE(count, last_returned_);
        GOOGLE_CHECK_GE(count, 0);
        position_ -= count;
        last_returned_ = 0;
    }
    bool Skip(int count) override
    {
        GOOGLE_CHECK_GE(count, 0);
        last_returned_ = 0;
        if (count > size_ - position_) {
            position_ = size_;
            return false;
        }
        position_ += count;
        return true;
    }
    std::int64_t ByteCount() const override { return position_; }

private:
    std::uint8_t const* data_;
    int size_;
    int position_ = 0;
    int last_returned_ = 0;
};

// Parses a received body into `message`, required fields included, as
// ParseFromZeroCopyStream does. A body straight from a link, not yet read
// from, is parsed from its bytes: protobuf does that markedly faster than
// through a stream.
inline bool nb_parse_ipc_body(google::protobuf::io::ZeroCopyInputStream& input,
                              google::protobuf::MessageLite& message)
{
    if (typeid(input) == typeid(nb_ipc_body_t)) {
        auto const& body = static_cast<nb_ipc_body_t const&>(input);
        if (body.ByteCount() == 0)
            return message.ParseFromArray(body.data(), body.size());
    }
    return message.ParseFromZeroCopyStream(&input);
}

// Appends the frame of `message` (length field and serialized body) to
// `buffer`, growing it in `mode` (nb_ipc_buffer_t::keep or keep_wipe); any
// thread. Throws boost::system::system_error (EC_BAD_MESSAGE_SIZE,
// "async_send_message") when the body is larger than `max_size`; nothing is
// appended then.
void nb_ipc_append_frame(google::protobuf::Message const& message, nb_ipc_buffer_t& buffer,
                         std::uint64_t max_size = nb_ipc_max_message_size, int mode = nb_ipc_buffer_t::keep);

// Writes posted so far by the links of this thread (an event loop's).
inline thread_local std::uint64_t nb_ipc_writes_posted = 0;

// How the link asks its stream whether it is open and closes it.
template <class Stream>
struct basic_socket_traits
{
    static bool is_open(Stream& s) { return s.native_handle() != -1; }
    static void close(Stream& s, boost::system::error_code& ec) { s.close(ec); }
    // One write of what the stream takes at once, without waiting.
    static void write_now(Stream& s, void const* data, std::size_t size)
    {
        boost::system::error_code ec;
        s.non_blocking(true, ec);
        if (!ec)
            s.write_some(boost::asio::buffer(data, size), ec);
    }
};

template <class Stream, class Traits = basic_socket_traits<Stream>>
class nb_basic_ipc_link_t
{
public:
    using stream_type = Stream;
    using traits_type = Traits;

    virtual ~nb_basic_ipc_link_t()
    {
        if (pending_wiped)
            pending.wipe();
        if (in_flight_wiped)
            in_flight.wipe();
    }

    nb_basic_ipc_link_t(nb_basic_ipc_link_t const&) = delete;
    nb_basic_ipc_link_t& operator=(nb_basic_ipc_link_t const&) = delete;

    // Starts the read loop; called once, right after `socket` was assigned.
    void async_read_message()
    {
        read_buffer.reserve(nb_ipc_read_chunk);
        read_buffer.size = 0;
        // Reads and writes tried at once must never wait.
        boost::system::error_code ec;
        socket->non_blocking(true, ec);
        non_blocking_ = !ec;
        read_some(false);
    }

    // Frames the message and queues it for writing; returns at once. Throws
    // boost::system::system_error (EC_BAD_MESSAGE_SIZE, "async_send_message")
    // when the message is larger than max_message_size; nothing is queued then.
    void async_send_message(google::protobuf::Message const& message)
    {
        nb_ipc_append_frame(message, pending, max_message_size,
                            pending_wiped ? nb_ipc_buffer_t::keep_wipe : nb_ipc_buffer_t::keep);
        post_write();
    }

    // Queues frames made ahead (nb_ipc_append_frame, with this link's
    // limit) for writing and returns at once. The bytes are taken out of
    // `frames`, which is left empty: when nothing else waits for writing,
    // its block itself is taken and `frames` gets the link's idle one, so a
    // large answer framed on a worker costs the event loop no copy.
    void async_send_frames(nb_ipc_buffer_t& frames)
    {
        if (pending.size == 0 && !pending_wiped) {
            pending.swap(frames);
        } else {
            std::uint64_t const offset = pending.size;
            pending.resize(offset + frames.size,
                           pending_wiped ? nb_ipc_buffer_t::keep_wipe : nb_ipc_buffer_t::keep);
            std::memcpy(pending.data + offset, frames.data, static_cast<std::size_t>(frames.size));
        }
        frames.resize(0, nb_ipc_buffer_t::discard);
        post_write();
    }

    // Closes the socket when there is one; outstanding operations then end
    // silently. Frames queued for a write that has not started yet get one
    // write of what the socket takes at once, as they would have had the
    // write started when they were sent. Throws boost::system::system_error
    // ("close") on failure.
    void close()
    {
        if (!socket)
            return;
        if (in_flight.size == 0 && pending.size != 0 && is_open())
            Traits::write_now(*socket, pending.data, static_cast<std::size_t>(pending.size));
        boost::system::error_code ec;
        Traits::close(*socket, ec);
        if (ec)
            throw boost::system::system_error(ec, "close");
    }

    bool is_open() const { return socket && Traits::is_open(*socket); }

    // Bytes of frames sent and not yet written to the socket.
    std::uint64_t queued_bytes() const { return pending.size + in_flight.size; }

protected:
    explicit nb_basic_ipc_link_t(std::uint64_t max_size = nb_ipc_max_message_size)
        : max_message_size(max_size)
    {
    }

    // One whole received body.
    virtual void on_message(google::protobuf::io::ZeroCopyInputStream& input) = 0;
    // The link failed; operation_aborted never arrives here.
    virtual void on_error(boost::system::error_code const& ec) = 0;
    // A strong reference to this link, held by every outstanding operation.
    virtual std::shared_ptr<nb_basic_ipc_link_t> shared_link() = 0;
    virtual void on_write_begin() {}
    virtual void on_write_end() {}
    // A completed write left nothing queued.
    virtual void on_write_idle() {}
    // The read buffer is about to grow to `capacity` bytes, or has given its
    // room back down to that. A link that refuses the growth closes itself
    // here: the read then ends without a word.
    virtual void on_read_reserve(std::uint64_t /*capacity*/) {}
    // A frame whose body is large_frame_size bytes or more has arrived
    // whole: `frame` holds it, length field included, and the link takes
    // its bytes (leaving `frame` empty). Reading pauses until the link calls
    // resume_reading(), so that the frames after it keep their order. Only
    // with large_frame_size set. With large_frame_begun set, the frame is
    // handed over as soon as its length field is in: `frame` then holds
    // what has arrived of it (never more than the frame), and the link
    // reads the rest from the socket itself, up to the frame's end and not
    // past it, before it calls resume_reading().
    virtual void on_large_frame(nb_ipc_buffer_t& /*frame*/) {}

    // Hands no further frame to on_message until resume_reading(): the
    // frames already read wait in the read buffer, and nothing more is read
    // from the socket meanwhile. Called from on_message, it takes effect
    // after the current frame.
    void pause_reading() { paused_ = true; }

    // Reads again after on_large_frame() or pause_reading(), the frames
    // already read handed over first; nothing when the link is closed or
    // reads already.
    void resume_reading()
    {
        if (!paused_ || !is_open())
            return;
        paused_ = false;
        deliver(false);
    }

    // Drops operation_aborted, passes every other error to on_error.
    void handle_error(boost::system::error_code const& ec)
    {
        if (ec == boost::asio::error::operation_aborted)
            return;
        on_error(ec);
    }

    std::uint64_t max_message_size;
    std::shared_ptr<Stream> socket;
    nb_ipc_buffer_t read_buffer;
    // Every byte the link's own reads have taken from the socket.
    std::uint64_t bytes_read = 0;
    // When the first byte of the frame the read buffer ends with arrived
    // (the read that brought it); unset while the buffer is empty.
    std::chrono::steady_clock::time_point frame_begun {};
    nb_ipc_buffer_t pending;
    nb_ipc_buffer_t in_flight;
    bool pending_wiped = false;
    bool in_flight_wiped = false;
    // Whether the read buffer gives back what a large frame made it grow by,
    // once that frame is handed over (see read_room()).
    bool release_read_room = false;
    // Bodies this large go to on_large_frame (0: every body goes to
    // on_message), so that a link may check them off the event loop.
    std::uint64_t large_frame_size = 0;
    // Large frames go to on_large_frame once their length field is in, so
    // that a link may also read them off the event loop: copying tens of
    // megabytes into fresh memory costs far more than the event loop may
    // spend between two other clients' requests.
    bool large_frame_begun = false;

private:
    bool write_posted_ = false;
    bool non_blocking_ = false;
    // The frames of a read are being handed to on_message.
    bool delivering_ = false;
    // A large frame was handed over, or the link paused; no read until
    // resume_reading().
    bool paused_ = false;

    // Marks the frames of one read being handed over. An exit other than
    // finish() (an error, a throwing on_message) leaves what they sent to a
    // posted write, as any other send.
    class delivery_t
    {
    public:
        explicit delivery_t(nb_basic_ipc_link_t& link)
            : link_(link)
        {
            link_.delivering_ = true;
        }
        ~delivery_t()
        {
            if (link_.delivering_) {
                link_.delivering_ = false;
                link_.post_write();
            }
        }
        delivery_t(delivery_t const&) = delete;
        delivery_t& operator=(delivery_t const&) = delete;

        // Every frame of the read is handed over: what they sent is written
        // now, unless a write is outstanding or posted already.
        void finish()
        {
            link_.delivering_ = false;
            if (link_.pending.size != 0 && !link_.write_posted_ && link_.is_open())
                link_.write_pending();
        }

    private:
        nb_basic_ipc_link_t& link_;
    };

    // A read takes at most nb_ipc_read_slice bytes: the reads of one large
    // frame are separate turns of the event loop.
    //
    // The read buffer holds, from its start, at most one incomplete frame
    // between reads. It grows only when that frame fills it, by half, and
    // never past the frame's end: its size follows the bytes that arrived,
    // never a length a peer merely declared. With release_read_room a buffer
    // grown past release_threshold goes back to nb_ipc_read_chunk as soon as
    // what it holds fits in that (release_room()). The room is empty when
    // the link refused the growth (it is closed then).
    boost::asio::mutable_buffer read_room()
    {
        std::uint64_t const room = read_buffer.capacity - read_buffer.size;
        if (room < read_buffer.capacity / 4 && read_buffer.size >= 4) {
            std::uint32_t length = 0;
            std::memcpy(&length, read_buffer.data, 4);
            std::uint64_t const frame_end = 4 + static_cast<std::uint64_t>(length);
            std::uint64_t const grown = read_buffer.capacity + read_buffer.capacity / 2;
            std::uint64_t const target = grown < frame_end ? grown : frame_end;
            if (target > read_buffer.capacity) {
                on_read_reserve(target);
                if (!is_open())
                    return boost::asio::mutable_buffer();
                read_buffer.reserve(target);
            }
        }
        return boost::asio::buffer(read_buffer.data + read_buffer.size,
                                   static_cast<std::size_t>(std::min(read_buffer.capacity - read_buffer.size,
                                                                     nb_ipc_read_slice)));
    }

    // The next read. After a read that drained the socket (shorter than its
    // room) while the frames it delivered made other links post writes, the
    // read is posted behind those writes (a peer answering them may feed
    // this link) and then takes at once what has arrived. Otherwise it
    // starts now; Asio tries it before it leaves the socket to the event loop.
    void read_some(bool behind_posted_writes)
    {
        auto self = shared_link();
        if (behind_posted_writes) {
            boost::asio::post(socket->get_executor(), [this, self]() {
                if (is_open())
                    read_now();
            });
            return;
        }
        auto const room = read_room();
        if (!is_open())
            return;
        socket->async_read_some(room, [this, self, full = room.size()](boost::system::error_code const& ec,
                                                                          std::size_t n) { on_read(ec, n, n < full); });
    }

    void read_now()
    {
        if (non_blocking_) {
            auto const room = read_room();
            if (!is_open())
                return;
            boost::system::error_code ec;
            std::size_t const n = socket->read_some(room, ec);
            if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
                on_read(ec, n, n < room.size());
                return;
            }
        }
        read_some(false);
    }

    void on_read(boost::system::error_code const& ec, std::size_t n, bool drained)
    {
        if (!is_open())
            return;
        if (ec) {
            handle_error(ec);
            return;
        }
        if (read_buffer.size == 0 && n != 0)
            frame_begun = std::chrono::steady_clock::now();
        read_buffer.size += n;
        bytes_read += n;
        deliver(drained);
    }

    // Hands the complete frames in the read buffer over, in order, until
    // there are none or reading is paused; then reads again unless paused.
    void deliver(bool drained)
    {
        std::uint64_t begin = 0;
        std::uint64_t const writes_posted = nb_ipc_writes_posted;
        delivery_t delivery(*this);
        while (!paused_ && read_buffer.size - begin >= 4) {
            std::uint32_t length = 0;
            std::memcpy(&length, read_buffer.data + begin, 4);
            if (length == 0 || length > max_message_size) {
                handle_error(qm::make_error_code(qm::EC_BAD_MESSAGE_SIZE));
                return;
            }
            if (read_buffer.size - begin - 4 < length)
                break;
            // The buffer never grows past a frame's end, so a large frame
            // that arrived in reads of its own fills the buffer alone:
            // it is handed over with the buffer's array.
            if (large_frame_size != 0 && length >= large_frame_size && begin == 0
                && read_buffer.size == 4 + static_cast<std::uint64_t>(length)) {
                nb_ipc_buffer_t frame;
                frame.swap(read_buffer);
                read_buffer.reserve(nb_ipc_read_chunk);
                paused_ = true;
                on_large_frame(frame);
                return;
            }
            std::uint8_t const* const body = read_buffer.data + begin + 4;
            begin += 4 + static_cast<std::uint64_t>(length);
            {
                nb_ipc_body_t input(body, static_cast<int>(length));
                on_message(input);
            }
            if (!is_open())
                return;
        }
        delivery.finish();
        if (!is_open())
            return;
        if (begin != 0) {
            std::memmove(read_buffer.data, read_buffer.data + begin, read_buffer.size - begin);
            read_buffer.size -= begin;
            // What is left began in the last read.
            frame_begun = read_buffer.size == 0 ? std::chrono::steady_clock::time_point()
                                                : std::chrono::steady_clock::now();
        }
        if (paused_)
            return;  // resume_reading() goes on from here
        if (hand_over_begun_frame())
            return;
        release_room();
        if (!is_open())
            return;
        read_some(drained && nb_ipc_writes_posted != writes_posted);
    }

    // With large_frame_begun: hands the unfinished frame the buffer holds
    // over when its body is large (true), reading paused.
    bool hand_over_begun_frame()
    {
        if (!large_frame_begun || large_frame_size == 0 || read_buffer.size < 4)
            return false;
        std::uint32_t length = 0;
        std::memcpy(&length, read_buffer.data, 4);
        if (length < large_frame_size)
            return false;
        // The few bytes that arrived are copied, and the read buffer stays:
        // a link whose frame never comes holds no more than before.
        nb_ipc_buffer_t frame;
        if (read_buffer.size <= nb_ipc_read_chunk) {
            frame.reserve(read_buffer.size);
            std::memcpy(frame.data, read_buffer.data, static_cast<std::size_t>(read_buffer.size));
            frame.size = read_buffer.size;
            read_buffer.size = 0;
        } else {
            frame.swap(read_buffer);
            read_buffer.reserve(nb_ipc_read_chunk);
        }
        paused_ = true;
        on_large_frame(frame);
        return true;
    }

    // Room past this is given back with release_read_room.
    static constexpr std::uint64_t release_threshold = 4 * nb_ipc_read_chunk;

    void release_room()
    {
        if (!release_read_room || read_buffer.capacity <= release_threshold
            || read_buffer.size > nb_ipc_read_chunk)
            return;
        read_buffer.shrink(nb_ipc_read_chunk);
        on_read_reserve(read_buffer.capacity);
    }

    // Starts the write from a posted handler, so that it carries every frame
    // sent until then.
    void post_write()
    {
        if (in_flight.size != 0 || write_posted_ || !socket)
            return;  // the outstanding or the posted write takes the new frames
        if (delivering_)
            return;  // written when the read's frames are all handed over
        start_write_posted();
    }

    // Out of line, so that the tests above stay inline in every send.
    __attribute__((noinline)) void start_write_posted()
    {
        write_posted_ = true;
        ++nb_ipc_writes_posted;
        auto self = shared_link();
        boost::asio::post(socket->get_executor(), [this, self]() {
            write_posted_ = false;
            if (is_open())
                write_pending();
        });
    }

    // Writes what is queued: at once as far as the socket takes it, the rest
    // through the event loop.
    void write_pending()
    {
        while (in_flight.size == 0 && is_open()) {
            if (pending.size == 0) {
                on_write_idle();
                return;
            }
            pending.swap(in_flight);
            in_flight_wiped = pending_wiped;
            pending_wiped = false;
            on_write_begin();
            std::size_t written = 0;
            if (non_blocking_) {
                boost::system::error_code ec;
                written = socket->write_some(
                    boost::asio::buffer(in_flight.data, static_cast<std::size_t>(
                                                            std::min(in_flight.size, nb_ipc_write_chunk))),
                    ec);
                if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
                    written = 0;
                } else if (ec) {
                    handle_error(ec);  // in_flight keeps its bytes: no further write
                    return;
                }
                if (written == in_flight.size) {
                    write_done();
                    continue;
                }
            }
            auto self = shared_link();
            boost::asio::async_write(
                *socket, boost::asio::buffer(in_flight.data + written, in_flight.size - written), write_chunk_t(),
                [this, self](boost::system::error_code const& ec, std::size_t) { on_write_done(ec); });
            return;
        }
    }

    // Hands every write call nb_ipc_write_chunk bytes (Asio's own
    // transfer_all hands it 64 KiB). The calls of one frame are separate
    // turns of the event loop.
    struct write_chunk_t
    {
        std::size_t operator()(boost::system::error_code const& ec, std::size_t) const
        {
            return ec ? 0 : static_cast<std::size_t>(nb_ipc_write_chunk);
        }
    };

    void on_write_done(boost::system::error_code const& ec)
    {
        if (!is_open())
            return;
        if (ec) {
            handle_error(ec);  // in_flight keeps its bytes: no further write
            return;
        }
        write_done();
        write_pending();
    }

    void write_done()
    {
        if (in_flight_wiped) {
            in_flight_wiped = false;
            in_flight.wipe();
        }
        in_flight.resize(0, nb_ipc_buffer_t::discard);
        on_write_end();
    }
};

// The link over local stream sockets, the one every connection of the daemon uses.
using nb_ipc_link_t = nb_basic_ipc_link_t<boost::asio::local::stream_protocol::socket>;
