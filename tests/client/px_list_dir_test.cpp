/*
 * Checks directory listing on behalf of a uid at three levels. The fixture builds a tree of files,
 * links and closed directories, and the first tests call the listing function directly to compare
 * entries and error codes. The next tests drive the asynchronous lister: a ticket from admit goes
 * into list with the request, and the framed answer reaches a callback while the test turns the
 * io_context. The last ones follow the memory of a listing, from the framed answer down to the
 * reservations of the budget it draws on.
 */
#include "client/px_list_dir.h"
#include "client/px_listing_budget.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/make_path.h"
#include "common/run_until.h"
#include "common/scratch_dir.h"
#include "framework/nb_error.h"
#include "framework/nb_thread_census.h"

namespace fs = boost::filesystem;

namespace {

// Neither owner nor group of the fixture: "other".
std::uint32_t const stranger = 4002;

// The part of an answered entry that the tests compare. can_read has three values here, so that a
// field left unset (-1) differs from one set to false (0).
struct entry_t
{
    px::DirEntry::Type type;
    int can_read; // -1 absent
    bool operator==(entry_t const& o) const { return type == o.type && can_read == o.can_read; }
};

// Lets gtest print a readable type and flag when two maps differ.
std::ostream& operator<<(std::ostream& s, entry_t const& e)
{
    return s << px::DirEntry::Type_Name(e.type) << "/" << e.can_read;
}

// Keyed by name, so comparisons do not depend on the order in which the directory is read.
std::map<std::string, entry_t> entries(px::ServerMessage const& m)
{
    std::map<std::string, entry_t> out;
    for (auto const& e : m.direntry())
        out[e.name()] = { e.type(), e.has_can_read() ? int(e.can_read()) : -1 };
    return out;
}

// The answer a frame carries; fails the test when the frame is not one
// whole frame.
px::ServerMessage parsed(nb_ipc_buffer_t const& frame)
{
    // A frame is a 4-byte length in host byte order followed by the message: a 10-byte message
    // gives a length of 10 and a frame size of 14. The length is copied out with memcpy, which
    // needs no alignment of the buffer.
    px::ServerMessage m;
    std::uint32_t length = 0;
    EXPECT_GE(frame.size, 4u);
    // EXPECT_GE records the failure but goes on, so this return keeps the copy below from reading
    // past a short frame.
    if (frame.size < 4)
        return m;
    std::memcpy(&length, frame.data, 4);
    EXPECT_EQ(frame.size, 4u + length);
    EXPECT_TRUE(m.ParseFromArray(frame.data + 4, static_cast<int>(frame.size - 4)));
    return m;
}

// The tree has two roots for the tests: d holds one entry of each kind to be listed, t holds d and
// the directories used for refusals and for the empty listing.
class ListDir : public ::testing::Test
{
protected:
    ListDir() : dir("px-list")
    {
        // Resolved first, so that the links met in the tests are just those made below. The mode
        // 0755 set next lets the stranger pass through the top of the tree.
        t = fs::canonical(dir.path()).string();
        ::chmod(t.c_str(), 0755);
        d = t + "/d";
        px_make_dir(d + "/sub", 0755);
        // Belongs to the creator alone: a stranger still sees its name in d, but with can_read
        // false.
        px_make_dir(d + "/private", 0700);
        dir.write("d/file", "x");
        fs::create_symlink(d + "/file", d + "/link-file");
        fs::create_symlink(d + "/sub", d + "/link-dir");
        // The dangling link, the fifo and the socket have no counterpart in the expected entries;
        // they are here to show that a listing leaves them out.
        fs::create_symlink(d + "/gone", d + "/dangling");
        ::mkfifo((d + "/fifo").c_str(), 0644);
        px_make_socket(d + "/sock");
        px_make_dir(t + "/empty", 0755);
        // The parent is closed after its child exists. The child's own mode would admit a
        // stranger, so a refusal can come only from the directory above it.
        px_make_dir(t + "/closed/readable", 0755);   // readable, below a closed parent
        ::chmod((t + "/closed").c_str(), 0700);
        dir.write("closed/readable/f", "x");
        px_make_dir(t + "/closed-dir", 0700);
        // Two links to the same closed place: this one lies outside d and is used as a requested
        // path, the next one lies in d and is also met as an entry.
        fs::create_symlink(t + "/closed/readable", t + "/into-closed");
        fs::create_symlink(t + "/closed/readable", d + "/link-closed");
    }

    // The serial is fixed at 3, which the tests expect back in the answer, errors included.
    px::ServerMessage list(std::string const& path, std::uint32_t uid)
    {
        return px_list_directory(3, uid, path, px_list_dir_log_t{ "Client 0x1", true });
    }

    scratch_dir_t dir;
    std::string t, d;
};

// Lists d first as root and then as the stranger, against the same expected map with two changes.
TEST_F(ListDir, EntriesOfFourKindsWithoutDots)
{
    px::ServerMessage const m = list(d, 0);
    EXPECT_EQ(m.tag(), px::ServerMessage::LIST_DIR_RESPONSE);
    EXPECT_EQ(m.serial(), 3u);
    EXPECT_FALSE(m.has_error());
    // can_read is set for directories and links to directories, and stays -1 for files and links
    // to files.
    std::map<std::string, entry_t> const expected = {
        { "file", { px::DirEntry::DE_FILE, -1 } },
        { "sub", { px::DirEntry::DE_DIR, 1 } },
        { "private", { px::DirEntry::DE_DIR, 1 } },
        { "link-file", { px::DirEntry::DE_LINK_TO_FILE, -1 } },
        { "link-dir", { px::DirEntry::DE_LINK_TO_DIR, 1 } },
        { "link-closed", { px::DirEntry::DE_LINK_TO_DIR, 1 } },
    };
    EXPECT_EQ(entries(m), expected);

    // Another user may list the directories it can read and search, and
    // reach through the directories above them; a link is followed as that
    // user, so one into a closed directory is left out.
    std::map<std::string, entry_t> for_stranger = expected;
    // private stays in the answer because reading d is enough to learn its name. link-closed goes
    // entirely, since its target cannot be reached as the stranger.
    for_stranger["private"].can_read = 0;
    for_stranger.erase("link-closed");
    EXPECT_EQ(entries(list(d, stranger)), for_stranger);
}

// One table row per path and uid. Pairs of rows with the same path show that a missing path or a
// plain file gives the same code to root and stranger as long as the way there is open.
TEST_F(ListDir, Errors)
{
    struct case_t
    {
        std::string path;
        std::uint32_t uid;
        qm::ErrorCode code;
    };
    case_t const cases[] = {
        { t + "/missing", 0, qm::EC_NO_SUCH_ENTRY },
        { d + "/file", 0, qm::EC_NOT_A_DIRECTORY },
        { "d/sub", 0, qm::EC_NOT_ABSOLUTE_PATH },
        { "", 0, qm::EC_NOT_ABSOLUTE_PATH },
        { t + "/missing", stranger, qm::EC_NO_SUCH_ENTRY },
        { d + "/file", stranger, qm::EC_NOT_A_DIRECTORY },
        { t + "/closed-dir", stranger, qm::EC_PERMISSION_DENIED },
        { t + "/closed/readable", stranger, qm::EC_PERMISSION_DENIED },
        { t + "/into-closed", stranger, qm::EC_PERMISSION_DENIED },
        { d + "/link-closed", stranger, qm::EC_PERMISSION_DENIED },
        // What lies in a closed directory is not told apart.
        { t + "/closed/missing", stranger, qm::EC_PERMISSION_DENIED },
        { t + "/closed/readable/f", stranger, qm::EC_PERMISSION_DENIED },
        { t + "/closed/readable/f/x", stranger, qm::EC_PERMISSION_DENIED },
    };
    for (auto const& c : cases) {
        px::ServerMessage const m = list(c.path, c.uid);
        EXPECT_EQ(m.serial(), 3u);
        EXPECT_EQ(m.direntry_size(), 0) << c.path;
        // Ends the test at once when there is no error, so the code compared next is one that was
        // really set.
        ASSERT_TRUE(m.has_error()) << c.path;
        EXPECT_EQ(m.error().code(), c.code) << c.path << " uid " << c.uid;
    }
    EXPECT_EQ(list(t + "/closed-dir", stranger).error().what(), "Permission denied");

    // An empty directory is a success without entries; the missing error is what tells it from a
    // refusal, which has no entries either.
    px::ServerMessage const empty = list(t + "/empty", stranger);
    EXPECT_FALSE(empty.has_error());
    EXPECT_EQ(empty.direntry_size(), 0);
    EXPECT_TRUE(empty.has_serial());
}

// A refusal leaves two debug lines, one with the error and its number and one summing up the
// answer. Both begin with the client label handed over in the log argument.
TEST_F(ListDir, DebugLinesOfARefusal)
{
    scoped_log_capture_t capture;
    boost::asio::io_context io;
    px_list_dir_t lister(io);
    px_list_dir_log_t const log{ "Client 0x1", true };
    std::vector<px::ServerMessage> answers;
    lister.list(lister.admit(0), 3, stranger, t + "/closed-dir", log,
                [&](nb_ipc_buffer_t& frame) { answers.push_back(parsed(frame)); });
    ASSERT_TRUE(px_run_until(io, [&] { return answers.size() == 1; }));
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG,
        "Client 0x1 --> LIST_DIR_RESPONSE: Permission denied [qm.Error:24]"));
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "Client 0x1 --> LIST_DIR_RESPONSE (Permission denied)"));
}

// Answers must keep the order of the requests even though some fail and others list a whole
// directory.
TEST_F(ListDir, AnswersComeOnTheEventLoopInRequestOrder)
{
    boost::asio::io_context io;
    px_list_dir_t lister(io);
    std::vector<std::uint32_t> serials;
    std::thread::id const loop = std::this_thread::get_id();
    auto answer = [&](nb_ipc_buffer_t& frame) {
        // The callback has to run on the thread that turns the io_context, which is the test's
        // own, because it touches serials without a lock.
        EXPECT_EQ(std::this_thread::get_id(), loop);
        serials.push_back(parsed(frame).serial());
    };
    // Serials 1, 3 and 5 list d, while 2 and 4 ask for a missing path, so an early failure would
    // show up as a swapped serial.
    for (std::uint32_t s = 1; s <= 5; ++s)
        lister.list(lister.admit(0), s, 0, s % 2 ? d : t + "/missing", px_list_dir_log_t{}, answer);
    EXPECT_TRUE(serials.empty()); // nothing is answered inside the call
    ASSERT_TRUE(px_run_until(io, [&] { return serials.size() == 5; }));
    EXPECT_EQ(serials, (std::vector<std::uint32_t>{ 1, 2, 3, 4, 5 }));
}

// In both cases the client gets one answer with the request's serial, the size error and no
// entries.
TEST_F(ListDir, AnAnswerTooLargeOrNotSentIsReplacedByItsError)
{
    struct case_t
    {
        char const* name;
        std::uint64_t max_frame; // of the link answered on
        bool send_fails;         // the link refuses the entries' answer
    };
    // 64 bytes cannot hold the answer: the six names in d take 42 bytes, and at least four bytes
    // of protobuf headers per entry add 24, which makes 66 before anything else. The second row
    // has room enough and fails in the callback instead.
    case_t const cases[] = {
        {"larger than a frame", 64, false},
        {"send fails", nb_ipc_max_message_size, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        scoped_log_capture_t capture;
        boost::asio::io_context io;
        px_list_dir_t lister(io, c.max_frame);
        std::vector<px::ServerMessage> sent;
        lister.list(lister.admit(0), 9, 0, d, px_list_dir_log_t{"Client 0x1", true}, [&](nb_ipc_buffer_t& frame) {
            px::ServerMessage const m = parsed(frame);
            // Throws for the answer with entries and lets the error answer through, so the
            // callback runs twice for this request but records one message.
            if (c.send_fails && !m.has_error())
                throw boost::system::system_error(qm::make_error_code(qm::EC_BAD_MESSAGE_SIZE),
                                                  "async_send_message");
            sent.push_back(m);
        });
        ASSERT_TRUE(px_run_until(io, [&] { return sent.size() == 1; }));
        EXPECT_EQ(sent[0].serial(), 9u);
        EXPECT_EQ(sent[0].error().code(), qm::EC_BAD_MESSAGE_SIZE);
        EXPECT_EQ(sent[0].direntry_size(), 0);
        EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "Client 0x1 --> LIST_DIR_RESPONSE: async_send_message: "
                                                    "Invalid IPC message size [qm.Error:7]"));
        EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "Client 0x1 --> LIST_DIR_RESPONSE (Invalid IPC message size)"));
    }
}

// The lister is destroyed with its full number of requests queued. io and answers live outside the
// block, so a handler left behind could still run and be counted.
TEST_F(ListDir, StoppedListingsAreNeverAnswered)
{
    boost::asio::io_context io;
    int answers = 0;
    {
        px_list_dir_t lister(io);
        for (unsigned i = 0; i < px_list_dir_t::max_pending; ++i)
            lister.list(lister.admit(0), 1, 0, d, px_list_dir_log_t{}, [&](nb_ipc_buffer_t&) { ++answers; });
    }
    // Clears a stopped state, without which poll would return at once and a leftover handler would
    // go unnoticed.
    io.restart();
    io.poll();
    EXPECT_EQ(answers, 0);
}

// Two bounds apply to tickets, one on their number and one on the bytes they were admitted with;
// each block runs into one of them.
TEST_F(ListDir, PendingRequestsAreBoundedInNumberAndBytes)
{
    boost::asio::io_context io;
    px_list_dir_t lister(io);
    std::uint64_t const most = px_list_dir_t::max_pending_bytes;
    {
        std::vector<px_list_dir_t::ticket_ptr_t> held;
        for (unsigned i = 0; i < px_list_dir_t::max_pending; ++i) {
            held.push_back(lister.admit(100));
            ASSERT_TRUE(held.back()) << i;
        }
        // Zero bytes still take a place, so the bound on the number refuses this one.
        EXPECT_FALSE(lister.admit(0)) << "one more than the bound";
        held.back()->release();
        // A second release of the same ticket must change nothing; if it freed another place, the
        // second admit below would succeed.
        held.back()->release(); // gives up one place only
        auto again = lister.admit(0);
        EXPECT_TRUE(again) << "a released place is free again";
        EXPECT_FALSE(lister.admit(0));
    }
    {
        // most - 100 and 100 add up to exactly the bound, which is allowed; a single byte more is
        // refused.
        auto big = lister.admit(most - 100);
        ASSERT_TRUE(big) << "any one request fits, the places of the block above are free";
        auto small = lister.admit(100);
        EXPECT_TRUE(small);
        EXPECT_FALSE(lister.admit(1)) << "paths and tokens beyond the bytes bound";
        // Destroying a ticket gives its bytes back just as release does.
        big.reset();
        EXPECT_TRUE(lister.admit(most - 100)) << "a dropped request's bytes are free again";
    }
}

// A client that keeps the bound in flight sends its next request as it reads
// an answer: the place must be free by then, also when the listing failed.
// Stopped listings give their places back.
TEST_F(ListDir, APlaceIsFreeOnceItsAnswerIsHandedOverOrItIsDropped)
{
    boost::asio::io_context io;
    px_list_dir_t lister(io);
    unsigned answers = 0;
    unsigned admitted_then = 0;
    for (unsigned i = 0; i < px_list_dir_t::max_pending; ++i)
        lister.list(lister.admit(0), i, 0, i % 2 ? d : t + "/missing", px_list_dir_log_t{},
                    [&](nb_ipc_buffer_t&) {
                        ++answers;
                        // The ticket obtained here is a temporary that dies with the condition, so
                        // the probe itself keeps no place.
                        if (lister.admit(0))
                            ++admitted_then;
                    });
    EXPECT_FALSE(lister.admit(0));
    ASSERT_TRUE(px_run_until(io, [&] { return answers == px_list_dir_t::max_pending; }));
    EXPECT_EQ(admitted_then, px_list_dir_t::max_pending);

    for (unsigned i = 0; i < px_list_dir_t::max_pending; ++i)
        lister.list(lister.admit(0), i, 0, d, px_list_dir_log_t{}, [&](nb_ipc_buffer_t&) { ++answers; });
    lister.stop();
    // The worker lets go of the request it had when it ends.
    ASSERT_TRUE(nb_thread_census_t::wait_all(std::chrono::seconds(10)));
    // The tickets are kept while more are taken. If one place were still occupied, the bound would
    // be reached early and the last admit would fail.
    std::vector<px_list_dir_t::ticket_ptr_t> held;
    for (unsigned i = 0; i < px_list_dir_t::max_pending; ++i)
        held.push_back(lister.admit(0));
    EXPECT_TRUE(held.back()) << "every place of the stopped listings is free";
}

// An answer too large for a frame is given up at the entry that passes the
// limit: the listing never holds more than a frame, nor more than the budget
// gives it; its room is given back with it.
TEST_F(ListDir, AListingTooLargeStopsAtTheLimitAndGivesItsRoomBack)
{
    // The 200 names are 101 to 103 characters long, 20490 bytes together: well within the 1 MiB
    // frame of the first case and far beyond the 4096 bytes of the second.
    px_make_dir(t + "/many", 0755);
    for (int i = 0; i < 200; ++i)
        dir.write("many/" + std::string(100, 'n') + std::to_string(i), "");
    px_listing_budget_t& budget = px_listing_budget_t::shared();
    struct case_t
    {
        char const* name;
        std::uint64_t max_frame;
        qm::ErrorCode error;
    } const cases[] = {
        { "fits", 1 << 20, qm::EC_OK },
        { "one frame is less than the answer", 4096, qm::EC_BAD_MESSAGE_SIZE },
    };
    for (case_t const& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // framed holds the frame together with its room in the budget, so the inner block must
            // end before in_use is checked for zero.
            px_list_dir_t::framed_t framed;
            px_list_dir_t::list_framed(3, 0, t + "/many", px_list_dir_log_t{}, c.max_frame, framed);
            px::ServerMessage const m = parsed(framed.frame);
            EXPECT_EQ(m.serial(), 3u);
            if (c.error == qm::EC_OK) {
                EXPECT_EQ(m.direntry_size(), 200);
                EXPECT_GE(budget.in_use(), framed.frame.size);
            } else {
                ASSERT_TRUE(m.has_error());
                EXPECT_EQ(m.error().code(), c.error);
                EXPECT_EQ(m.direntry_size(), 0);
            }
        }
        EXPECT_EQ(budget.in_use(), 0u);
    }
}

// The listings' budget: room is taken as it is there, a listing waits for
// what others give back, and one that waits too long is refused.
TEST(ListingBudget, ListingsWaitForRoomForABoundedTime)
{
    // A budget of 1000 bytes of its own, with a wait of 200 ms, keeps this test apart from the
    // shared one.
    px_listing_budget_t budget(1000, std::chrono::milliseconds(200));
    px_listing_budget_t::reservation_t first(budget);
    ASSERT_TRUE(first.grow(800));
    px_listing_budget_t::reservation_t second(budget);
    EXPECT_FALSE(second.grow(1001)) << "more than the whole budget";
    auto const before = std::chrono::steady_clock::now();
    // 800 are taken, so 300 more would make 1100. The call blocks for the full wait and then fails
    // without keeping a part, which the grow by 200 to exactly 1000 confirms.
    EXPECT_FALSE(second.grow(300)) << "no room within the wait";
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));
    EXPECT_TRUE(second.grow(200));

    std::thread giver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Moving the reservation into a local gives its 800 bytes back when the thread function
        // ends, about 50 ms in and so within the wait of the grow below.
        px_listing_budget_t::reservation_t const gone = std::move(first);
    });
    EXPECT_TRUE(second.grow(500)) << "room given back meanwhile";
    giver.join();
    EXPECT_EQ(budget.in_use(), 700u);
    // Assigning an empty reservation drops the 700 bytes held, made up of 200 and 500.
    second = px_listing_budget_t::reservation_t();
    EXPECT_EQ(budget.in_use(), 0u);
}

} // namespace
