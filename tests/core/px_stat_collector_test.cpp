// The statistics collector inside a real registry: what is counted in one
// second comes out in the next MY_STAT_NOTIFICATION on the monitor link.
#include "core/px_stat_collector.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "common/registry_fixture.h"

using Out = qm::Pellax2MorvadMessage;

namespace {

// A text that does not parse fails the test without ending it: the message is returned with
// whatever was read, and the comparison that follows then fails as well.
template <class Message>
Message parse_text(std::string const& text)
{
    Message message;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
    return message;
}

// Builds the result of one scan. Without the last argument the scan has no error, and so adds
// nothing to the error entries.
px_scan_counts_t counts(std::uint64_t size, std::map<std::int32_t, std::uint64_t> viruses = {},
                        boost::optional<std::int32_t> error = boost::none)
{
    px_scan_counts_t c;
    c.size = size;
    c.viruses = std::move(viruses);
    c.error = error;
    return c;
}

class StatCollector : public ::testing::Test
{
protected:
    // next_interval() waits for a statistics message at this peer, so the peer must not skip them.
    StatCollector() { f.peer.skip_stats = false; }

    // Turns the event loop until the next statistics message has been sent.
    qm::PellaxAppStat next_interval()
    {
        Out message;
        // The loop runs until something has arrived at peer 0, and only then is the message taken.
        // Both checks are non-fatal: if nothing suitable comes, the caller goes on with an empty
        // statistic and fails in its comparison.
        EXPECT_TRUE(f.run_until([&] { return !f.peer.quiet(0); }));
        EXPECT_TRUE(f.peer.expect(Out::MY_STAT_NOTIFICATION, &message));
        EXPECT_TRUE(message.stat().IsInitialized()) << message.stat().InitializationErrorString();
        return message.stat();
    }

    void expect_stat(std::string const& text, qm::PellaxAppStat const& got)
    {
        // Both sides are compared as printed text, so the order of the repeated entries counts
        // too.
        EXPECT_EQ(parse_text<qm::PellaxAppStat>(text).DebugString(), got.DebugString());
    }

    registry_fixture_t f;
    // Bound to the collector that the registry in f owns, so f has to be declared first.
    px_stat_collector_t& collector = *f.inventory->stat_collector;
};

TEST_F(StatCollector, one_interval_of_counts_then_the_next_starts_afresh)
{
    // Fed while the event loop stands still, so all of it lands in the first
    // interval. Keys are given out of order on purpose.
    collector.count_threat_event(qm::APP_GETHRA, 300, 1);  // no counter, but the client shows
    // These four scans share one origin and pid and end in one entry: 4 files, 1000 + 0 + 5 + 0 =
    // 1005 bytes, and each of the three errors once. A scan that failed still counts as a scanned
    // file.
    collector.count_scan(qm::APP_RENDLE, 100,
                         counts(1000, { { qm::KP_KNOWN_VIRUS, 2 }, { qm::KP_ADWARE, 1 }, { qm::KP_RISKWARE, 1 } },
                                std::int32_t(qm::KP_READ_ERROR)));
    collector.count_scan(qm::APP_RENDLE, 100, counts(0, {}, std::int32_t(qm::KP_SCAN_TIMEOUT)));
    collector.count_scan(qm::APP_RENDLE, 100, counts(5));
    collector.count_scan(qm::APP_RENDLE, 100, counts(0, {}, std::int32_t(qm::KP_NO_ACCESS)));
    collector.count_cache_hit(qm::APP_RENDLE, 100);
    collector.count_cache_hit(qm::APP_RENDLE, 100);
    // A pid with nothing but a cache hit gets an entry of its own, with no scanned files.
    collector.count_cache_hit(qm::APP_RENDLE, 7);
    // Event 3 comes twice and gives quarantined: 2. Of the other four, two give one cured and one
    // deleted, and two change no counter.
    for (int event : {2, 3, 4, 3, 5, 0})
        collector.count_threat_event(qm::APP_MORVAD, 12, event);
    // Both signals feed the same clients record: two calls with 1 give in: 2, the -1 gives out: 1,
    // and the 0 counts as neither.
    px_client_count_signal(1);
    px_lorvik_count_signal(1);
    px_client_count_signal(-1);
    px_client_count_signal(0);

    // Entries come out ordered by origin and then by pid as a number: pid 7 stands before 100,
    // though 100 was fed first. The error entries do not follow the order of feeding either.
    expect_stat(R"(
        scan { origin: APP_MORVAD pid: 12 scanned_files: 0 scanned_bytes: 0 cache_hit_files: 0
               cured: 1 quarantined: 2 deleted: 1 }
        scan { origin: APP_RENDLE pid: 7 scanned_files: 0 scanned_bytes: 0 cache_hit_files: 1
               cured: 0 quarantined: 0 deleted: 0 }
        scan { origin: APP_RENDLE pid: 100 scanned_files: 4 scanned_bytes: 1005 cache_hit_files: 2
               error { code: KP_NO_ACCESS count: 1 }
               error { code: KP_READ_ERROR count: 1 }
               error { code: KP_SCAN_TIMEOUT count: 1 }
               virus { type: KP_KNOWN_VIRUS count: 2 }
               virus { type: KP_ADWARE count: 1 }
               virus { type: KP_RISKWARE count: 1 }
               cured: 0 quarantined: 0 deleted: 0 }
        scan { origin: APP_GETHRA pid: 300 scanned_files: 0 scanned_bytes: 0 cache_hit_files: 0
               cured: 0 quarantined: 0 deleted: 0 }
        clients { base: 0 in: 2 out: 1 }
    )", next_interval());

    // The same client again: only this second's counts; the open link is
    // carried as the new base.
    collector.count_scan(qm::APP_RENDLE, 100, counts(7));
    // The first interval ended with 0 + 2 - 1 = 1 open link, which is the base here. Closing it
    // leaves 1 + 0 - 1 = 0 for the next.
    px_lorvik_count_signal(-1);
    expect_stat(R"(
        scan { origin: APP_RENDLE pid: 100 scanned_files: 1 scanned_bytes: 7 cache_hit_files: 0
               cured: 0 quarantined: 0 deleted: 0 }
        clients { base: 1 in: 0 out: 1 }
    )", next_interval());

    // An interval without any counts is still reported: no scan entry is left from earlier
    // clients, and the clients record is there with zeros.
    expect_stat("clients { base: 0 in: 0 out: 0 }", next_interval());
}

TEST(StatCollectorWiring, leaves_the_link_signals_with_the_registry)
{
    // The signals are global and may have slots of others, so the test compares with the numbers
    // found before the registry was made.
    auto const clients = px_client_count_signal.num_slots();
    auto const lorvik = px_lorvik_count_signal.num_slots();
    {
        registry_fixture_t f;
        EXPECT_EQ(clients + 1, px_client_count_signal.num_slots());
        EXPECT_EQ(lorvik + 1, px_lorvik_count_signal.num_slots());
    }
    EXPECT_EQ(clients, px_client_count_signal.num_slots());
    EXPECT_EQ(lorvik, px_lorvik_count_signal.num_slots());
    // With the registry gone, both signals must still be callable: a slot left behind would run on
    // a destroyed collector.
    px_client_count_signal(1);
    px_lorvik_count_signal(-1);
}

}  // namespace
