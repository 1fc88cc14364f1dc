// Fixture of the engine connector tests: the stand-in engine over real local
// sockets, a recording owner, a capturing log and the disk steps that touch
// no disk.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "common/dir_names.h"
#include "common/kelpra_process.h"
#include "common/run_until.h"
#include "common/scratch_dir.h"
#include "core/px_handed_dir.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "kelpra/kelpra_rules.h"
#include "scan/px_file.h"
#include "scan/px_kp_connector.h"

namespace kp_connector_test {

using namespace std::chrono_literals;

// Log sink that keeps each formatted line in memory. SetUp() installs a new one for each test, and
// has_line() and warnings_of() search what it caught.
class capture_log_t : public nb_log_t
{
public:
    void open() override {}
    void print(int level, std::string const& text) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored as nb_log_format_line() gives it, so a search must include the level's words,
        // such as "Error: " or "Warning: ".
        lines_.push_back(nb_log_format_line(level, text));
    }
    void out_of_memory() noexcept override {}

    // Returns a copy taken under the lock, so a caller can walk it while further lines are being
    // printed.
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// One callback as it reached the owner. `kind` tells which other fields were filled: REPORT has
// `serial` and `report`, INFO `serial` and `info`, NOT_SENT `serial` and `text`, GIVEN_UP `serial`
// alone. LINK_ERROR sets just `ec`, so its `serial` stays 0.
struct event_t
{
    enum kind_t { REPORT, INFO, LINK_ERROR, NOT_SENT, GIVEN_UP };
    kind_t kind = REPORT;
    std::uint32_t serial = 0;
    qm::ScanReport report;
    kp::ScanFileInfo info;
    boost::system::error_code ec;
    std::string text;
};

// Owner that turns each delegate callback into an event_t and passes it to record(), which keeps
// them in order of arrival. Tests make their calls into the connector through call(), so that a
// callback arriving before such a call has returned is noticed.
class recorder_t : public px_kp_connector_t::delegate
{
public:
    // Runs `f`, a call into the connector: nothing may reach the owner
    // from inside it.
    template <class F>
    void call(F const& f)
    {
        // A depth rather than a flag: after a nested call() returns, the outer one still counts as
        // running.
        ++calling_;
        f();
        --calling_;
    }

    void on_scan_report(std::uint32_t serial, qm::ScanReport const& report) override
    {
        event_t e;
        e.kind = event_t::REPORT;
        e.serial = serial;
        e.report = report;
        record(e);
    }
    void on_scan_info(std::uint32_t serial, kp::ScanFileInfo const& info) override
    {
        event_t e;
        e.kind = event_t::INFO;
        e.serial = serial;
        e.info = info;
        record(e);
    }
    void on_link_error(boost::system::error_code const& ec) override
    {
        event_t e;
        e.kind = event_t::LINK_ERROR;
        e.ec = ec;
        record(e);
    }
    void on_scan_given_up(std::uint32_t serial) override
    {
        event_t e;
        e.kind = event_t::GIVEN_UP;
        e.serial = serial;
        record(e);
    }
    void on_boot_not_sent(std::uint32_t serial, std::exception_ptr const& error) override
    {
        event_t e;
        e.kind = event_t::NOT_SENT;
        e.serial = serial;
        e.text = nb_exception_ptr_text(error);
        record(e);
    }

    std::size_t count(event_t::kind_t kind) const
    {
        std::size_t n = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (auto const& e : events)
            n += e.kind == kind;
        return n;
    }

    std::vector<event_t> events;
    // Optional hook, run after the event is in `events`, so count() already includes it. It is
    // handed the callback's own local event, not the vector's element, so it stays valid even if
    // the hook causes more events and the vector reallocates.
    std::function<void(event_t const&)> then;

private:
    int calling_ = 0;
    void record(event_t const& e)
    {
        // ADD_FAILURE does not stop the test: the event is still recorded below. The kind prints
        // as its number, for example 2 for LINK_ERROR.
        if (calling_ != 0)
            ADD_FAILURE() << "the owner hears of event " << e.kind << " from inside its call into the connector";
        events.push_back(e);
        if (then)
            then(e);
    }
};

inline std::string connector_address(px_kp_connector_t const* c)
{
    std::ostringstream s;
    s << static_cast<void const*>(c);
    return s.str();
}

// Builds a request from protobuf text format. Required fields may be missing; text that does not
// parse fails the test, but the function still returns.
inline kp::ScanFileRequest request_from_text(std::string const& text)
{
    kp::ScanFileRequest r;
    google::protobuf::TextFormat::Parser parser;
    parser.AllowPartialMessage(true);
    EXPECT_TRUE(parser.ParseFromString(text, &r)) << text;
    return r;
}

// Disk steps that touch no disk: an empty list at once, a re-read that
// succeeds at once, short waits.
inline px_kp_connector_t::disk_ops_t no_disk_steps()
{
    px_kp_connector_t::disk_ops_t ops;
    ops.prepare = [](std::string const&, px_kp_connector_t::prepared_t const& done) {
        google::protobuf::RepeatedPtrField<qm::Disk> none;
        done(none, nullptr);
    };
    ops.reread = [](std::string const&, std::function<void(bool)> const& done) { done(true); };
    ops.pause = std::chrono::milliseconds(1);
    return ops;
}

// `path` held open, as a scan pipeline holds the file it hands the engine.
inline std::shared_ptr<px_file_t const> held_file(std::string const& path)
{
    px_fd_t fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Taken from the descriptor, not the path, so it describes the very file held open. Its size
    // is fixed here: a file appended to later is longer than its `st` says.
    struct stat st {};
    EXPECT_EQ(0, ::fstat(fd.get(), &st)) << path;
    auto file = std::make_shared<px_file_t>(path, st);
    file->fd = std::move(fd);
    return file;
}

// Handed places of this process in a scratch var_lib_dir, for one test.
class handed_places_t
{
public:
    handed_places_t()
    {
        int const dir = ::open(var_lib_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        places_ = px_handed_dir_t::open(dir, var_lib_.path(), why_);
        ::close(dir);
        // When opening failed, the process's handed places are left alone and the destructor does
        // nothing. A test must check made() first, because the accessors below dereference
        // `places_`; why() then has the reason.
        if (places_)
            px_set_handed_places(places_);
    }
    ~handed_places_t()
    {
        if (!places_)
            return;
        // Withdrawn before being closed, so that closed places are never the ones set for the
        // process.
        px_set_handed_places(nullptr);
        places_->close();
    }
    handed_places_t(handed_places_t const&) = delete;
    handed_places_t& operator=(handed_places_t const&) = delete;

    bool made() const { return places_ != nullptr; }
    std::string const& why() const { return why_; }
    // What is bound in the places now.
    std::set<std::string> names() const { return px_names_in(places_->path().string()); }
    // The path by which the engine is handed the descriptor `fd` through
    // them.
    std::string fd_path(int fd) const { return (places_->path() / "fd" / std::to_string(fd)).string(); }
    // As after a change on the way to var_lib_dir: not known to be reached
    // until looked at again.
    void unsure() { places_->unsure(); }
    // Ends the state unsure() began; a failure to reach the places again fails the test with the
    // reason.
    void look_again()
    {
        std::string why;
        EXPECT_TRUE(places_->follow(why)) << why;
    }

private:
    // Declared first and so destroyed last: the directory outlasts the `places_` pointer into it.
    scratch_dir_t var_lib_{"kp-handed"};
    std::string why_;
    std::shared_ptr<px_handed_dir_t> places_;
};

// Counts directory entries, so the result includes ".", ".." and the descriptor opendir() itself
// uses: with 0, 1 and 2 open it gives 6. The surplus is the same each time, so compare two results
// rather than reading one as a total.
inline int open_descriptors()
{
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (::readdir(d))
        ++n;
    ::closedir(d);
    return n;
}

// Gives each test its own log and event loop. Handlers queued on `io` run only while the test
// drives it, through run_until() or run_for().
class KpConnector : public ::testing::Test
{
protected:
    void SetUp() override
    {
        log = std::make_shared<capture_log_t>();
        // Lets debug lines through to the sink too, as tests search the log for more than
        // warnings.
        nb_log_threshold = NB_LOG_DEBUG;
        nb_log_set_sink(log);
    }

    // Runs the event loop until `done` holds; false when the time ran out.
    bool run_until(std::function<bool()> const& done, std::chrono::milliseconds timeout = 30s)
    {
        return px_run_until(io, done, timeout, 10ms);
    }

    // Drives the loop for the whole span whatever happens, which suits checking that something
    // does not occur.
    void run_for(std::chrono::milliseconds span)
    {
        auto const deadline = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < deadline) {
            // An io_context that ran out of work is stopped, and would run nothing more until
            // restarted. The 10 ms limit below makes the loop look at the deadline again even when
            // no handler is ready.
            io.restart();
            io.run_one_for(10ms);
        }
    }

    // The connector gets a plain pointer to `owner`, so declare the owner before the connector in
    // the test. create() throws when the socket cannot be connected to.
    std::shared_ptr<px_kp_connector_t> connect(kelpra_process_t const& engine, recorder_t& owner)
    {
        auto c = px_kp_connector_t::create(io, engine.socket_path());
        c->set_delegate(&owner);
        return c;
    }

    std::string write_file(kelpra_process_t const& engine, std::string const& name, std::string const& content)
    {
        std::string const path = engine.dir() + "/" + name;
        // The temporary stream is closed at the end of this statement, so the content is written
        // out before the path is returned.
        std::ofstream(path) << content;
        return path;
    }

    // Opening a FIFO for reading blocks until a writer opens it, unless the reader asks not to
    // block.
    std::string fifo(kelpra_process_t const& engine, std::string const& name)
    {
        std::string const path = engine.dir() + "/" + name;
        EXPECT_EQ(0, ::mkfifo(path.c_str(), 0644)) << std::strerror(errno);
        return path;
    }

    // A sparse file with the test string right after the engine's prefix.
    std::string past_prefix(kelpra_process_t const& engine, std::string const& name)
    {
        std::string const path = engine.dir() + "/" + name;
        std::string const text = kelpra_process_t::test_string();
        int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Writing at offset kelpra_scan_prefix leaves a hole before it that reads as zeros, so the
        // file's size is the prefix plus the length of the text.
        EXPECT_EQ(static_cast<ssize_t>(text.size()),
                  ::pwrite(fd, text.data(), text.size(), static_cast<off_t>(kelpra_scan_prefix)));
        ::close(fd);
        return path;
    }

    // Matches a whole line, level words included; part of a line is not enough.
    bool has_line(std::string const& line) const
    {
        auto const lines = log->lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Warnings that begin with this connector's log prefix, in order, with "Warning: " and that
    // prefix cut off. Tests can then compare the message alone.
    std::vector<std::string> warnings_of(px_kp_connector_t const* c) const
    {
        std::vector<std::string> found;
        std::string const prefix = "Warning: " + c->log_prefix();
        for (auto const& line : log->lines())
            if (line.compare(0, prefix.size(), prefix) == 0)
                found.push_back(line.substr(prefix.size()));
        return found;
    }

    std::shared_ptr<capture_log_t> log;
    boost::asio::io_context io;
};

}  // namespace kp_connector_test
