// The pace of the stand-in client's subscribers that print what the daemon
// announces as read from the database it names (threats, quarantine).
//
// What is announced is read and printed on turns of the loop of their own,
// a batch a turn, so that a signal, or the daemon's next message, is taken
// between two batches however far behind the printing is. A read that
// failed is tried again every retry_ms. Once the link has ended with
// something announced and not yet printed, the last read waits for the
// daemon's process to end (up to end_wait_ms), reads the database as its
// files stand then, and is tried again every end_retry_ms while its failure
// may pass, up to end_wait_ms after the link ended.
//
// A subscriber_t derives from db_subscriber_t<subscriber_t> and has
// next_batch(), its turn of the loop, and writer_ended(), which tells its
// reader that the daemon has ended. Event-loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "session.h"
#include "stop_signals.h"

template <class subscriber_t>
class db_subscriber_t : public std::enable_shared_from_this<subscriber_t>
{
protected:
    // What is read and printed a turn of the loop.
    static constexpr std::size_t batch = 256;
    // How long after a read that failed the next is tried.
    static constexpr int retry_ms = 1000;
    // How long the last read waits for the daemon's end, and tries again
    // meanwhile.
    static constexpr int end_wait_ms = 10000;
    static constexpr int end_retry_ms = 100;
    static constexpr char const* no_path = "the daemon names no path to its database now";

    explicit db_subscriber_t(session_t& session) : session_(session), retry_timer_(session.io()) {}

    // More has been announced: read on a turn of its own, unless a read is
    // due after a failure anyway.
    void on_announced()
    {
        if (!retrying_)
            catch_up();
    }

    // A turn of the loop for next_batch(), unless one is due already.
    void catch_up()
    {
        if (scheduled_)
            return;
        scheduled_ = true;
        boost::asio::post(session_.io(), [self = this->shared_from_this()] { self->next_batch(); });
    }

    // Said first by next_batch(): whether its turn reads, with something
    // `left` to read, the link and the run going on.
    bool turn_reads(bool left)
    {
        scheduled_ = false;
        if (ended_ || session_.finished() || stop_signals_t::pending() != 0 || !left)
            return false;
        // The link has ended with the daemon, though its end is not read yet.
        if (session_.daemon_ended())
            daemon_gone();
        return true;
    }

    // A read failed, and has been said: the next is tried in retry_ms.
    void retry_later()
    {
        unread_said_ = true;
        retrying_ = true;
        retry_timer_.expires_after(std::chrono::milliseconds(retry_ms));
        retry_timer_.async_wait([self = this->shared_from_this()](boost::system::error_code const& ec) {
            self->retrying_ = false;
            if (!ec)
                self->catch_up();
        });
    }

    // Said first when the link has ended: whether the last read is made,
    // with something `left` to read and no stop signal; the daemon's end
    // has been awaited then.
    bool last_read(bool left)
    {
        retry_timer_.cancel();
        retrying_ = false;
        ended_ = true;
        if (!left || stop_signals_t::pending() != 0)
            return false;
        last_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(end_wait_ms);
        if (session_.await_daemon_end(std::chrono::milliseconds(end_wait_ms)))
            daemon_gone();
        return true;
    }

    // After the last read failed: whether it is tried again, once
    // end_retry_ms have passed; only a failure that `may_pass` is.
    bool read_again(bool may_pass)
    {
        return may_pass && std::chrono::steady_clock::now() < last_until_
               && session_.pause(std::chrono::milliseconds(end_retry_ms));
    }

    session_t& session_;
    // The failure that put off the next read has been said.
    bool unread_said_ = false;
    // The daemon that announced what is read has ended.
    bool daemon_ended_ = false;

private:
    void daemon_gone()
    {
        static_cast<subscriber_t*>(this)->writer_ended();
        daemon_ended_ = true;
    }

    bool scheduled_ = false;
    // A read is due when the timer ends.
    boost::asio::steady_timer retry_timer_;
    bool retrying_ = false;
    // The link has ended.
    bool ended_ = false;
    std::chrono::steady_clock::time_point last_until_;
};
