// The verdict cache inside a real registry: budgets and fingerprints arrive
// through the registry's signals, log lines through a capturing sink.
#include "scan/px_cache.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/algorithm/hex.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/registry_fixture.h"
#include "pellax_client_ipc.pb.h"
#include "pellax_config.pb.h"

namespace {

// Digests are 20 raw bytes, the length of a SHA-1, not hex text. An entry that holds only a digest
// costs 20 + 105 = 125, the number the budget tests below count with.
std::string const sha1_a(20, 'a');
std::string const sha1_b(20, 'b');

// The default fingerprint equals the one the fixture gives the registry, so such a report passes
// the fingerprint check at lookup. An empty argument leaves the field unset instead of storing an
// empty value.
qm::ScanReport clean_report(std::string const& fingerprint = "FP")
{
    qm::ScanReport r;
    r.set_object("/data/file");
    r.set_size(1234);
    r.set_heuristic_analysis(true);
    if (!fingerprint.empty())
        r.set_core_fingerprint(fingerprint);
    return r;
}

// `report` with `leaf` nested `depth` containers of `kind` deep.
qm::ScanReport nested(qm::ScanReport report, qm::ArchiveType kind, int depth, qm::ScanReport leaf)
{
    // The walk changes the by-value copy, so the caller's report stays as it was. With depth 2 the
    // result is report > member0 > member1, where member1 is the leaf.
    qm::ScanReport* node = &report;
    for (int i = 0; i < depth; ++i) {
        node->mutable_archive()->set_type(kind);
        node->mutable_archive()->set_name("box");
        node = node->add_item();
        node->set_object("member" + std::to_string(i));
    }
    // The assignment below replaces the whole node, so the leaf has to take over the member's name
    // first. With depth 0 the node is the report itself, and the leaf would replace all of it but
    // its path.
    leaf.set_object(node->object());
    *node = leaf;
    return report;
}

qm::ScanReport leaf_error(qm::ScanError error)
{
    qm::ScanReport r;
    r.set_object("leaf");
    r.set_error(error);
    return r;
}

// The bytes a report takes in the cache, which keeps it without its path. An entry costs this plus
// 105, and 20 more if it also holds a digest. The parameter is a copy, so clearing the path does
// not touch the caller's report.
std::size_t stored_size(qm::ScanReport report)
{
    report.clear_object();
    return report.ByteSizeLong();
}

// Each test gets a fresh registry with its own cache. Tests change the budget or the fingerprint
// through the registry only, then judge the cache by its lookups, its size and memory counters and
// its log lines.
class VerdictCache : public ::testing::Test
{
protected:
    VerdictCache()
    {
        f.inventory->set_core_fingerprint("FP");
        // Large enough that nothing is purged or refused in tests that set no budget of their own.
        set_budget(1000000);
    }

    // A configuration whose log gives no sink keeps the capturing one.
    void set_budget(std::uint32_t bytes, bool debug = true)
    {
        std::unique_ptr<qm::PellaxConfig> config(new qm::PellaxConfig(px_captured_config()));
        config->set_debug_cache(debug);
        config->set_max_cache_size(bytes);
        // The registry takes ownership of the configuration; the cache picks up its budget and
        // debug switch from there, so the effect is visible as soon as this returns.
        f.inventory->set_config(std::move(config));
    }

    // Gives an empty string when the cache has logged nothing, so that a comparison fails cleanly
    // instead of reading the back of an empty vector.
    std::string last_line()
    {
        auto const lines = cache_lines();
        return lines.empty() ? std::string() : lines.back();
    }

    // The cache's debug lines in the order they were logged. Tests count back from the end, so
    // lines that set-up wrote earlier do not disturb them.
    std::vector<std::string> cache_lines()
    {
        std::vector<std::string> out;
        for (auto const& text : capture.log().texts(NB_LOG_DEBUG))
            if (text.rfind("Cache: ", 0) == 0)
                out.push_back(text);
        return out;
    }

    // Looks up on device 1, which most tests store under, and returns the result code only. Tests
    // that need the report or its scan time call the cache directly.
    int lookup(std::uint64_t ino, std::int64_t ctime, px::ScanRequest const& options = {})
    {
        return cache().report(1, ino, ctime, options).result;
    }

    px_cache_t& cache() { return *f.inventory->cache; }

    // Declared before the registry, so the capture exists while the registry is built and is still
    // there while it is destroyed.
    scoped_log_capture_t capture;
    registry_fixture_t f;
};

} // namespace

TEST_F(VerdictCache, HitNeedsTheSameInodeChangeTimeAndFingerprint)
{
    // The arguments are device, inode, change time and scan time, in that order. Log lines print
    // inode before device, so this entry appears there as 2:1.
    cache().store_report(1, 2, 100, 105, clean_report());

    auto const hit = cache().report(1, 2, 100, px::ScanRequest());
    ASSERT_EQ(hit.result, px_cache_t::hit);
    ASSERT_TRUE(hit.report);
    EXPECT_FALSE(hit.report->has_object());
    EXPECT_EQ(hit.report->size(), 1234u);
    EXPECT_EQ(hit.scan_time, 105);

    EXPECT_EQ(cache().report(2, 2, 100, px::ScanRequest()).result, px_cache_t::miss);
    EXPECT_EQ(cache().report(1, 3, 100, px::ScanRequest()).result, px_cache_t::miss);
    // The key matches but the change time does not: the answer is "changed", not "miss", and it
    // carries the old scan time without a report.
    auto const changed = cache().report(1, 2, 101, px::ScanRequest());
    EXPECT_EQ(changed.result, px_cache_t::changed);
    EXPECT_FALSE(changed.report);
    EXPECT_EQ(changed.scan_time, 105) << "flows time their rescans by it";

    // A report of another engine core is dropped at its lookup.
    cache().store_report(1, 4, 100, 105, clean_report("OLD"));
    EXPECT_EQ(lookup(4, 100), px_cache_t::miss);
    // Only the entry of inode 2 is left; the lookup removed the one with the foreign fingerprint.
    EXPECT_EQ(cache().size(), 1u);
}

// A caller may hand its last report's message back for the next hit: the
// hit is parsed into it with nothing left of what it held.
TEST_F(VerdictCache, HitParsedIntoAReusedMessageKeepsNothingOfItsOldContent)
{
    // The old content has what the stored report lacks, nested items and a threat, so any leftover
    // would show in the serialised bytes compared below.
    qm::ScanReport infected = nested(clean_report(), qm::KP_ARCHIVE, 2, leaf_error(qm::KP_READ_ERROR));
    infected.add_virus()->set_name("Old.Threat");
    cache().store_report(1, 2, 100, 105, clean_report());

    auto hit = cache().report(1, 2, 100, px::ScanRequest(), std::make_unique<qm::ScanReport>(infected));
    ASSERT_EQ(hit.result, px_cache_t::hit);
    qm::ScanReport expected = clean_report();
    expected.clear_object();
    EXPECT_EQ(hit.report->SerializePartialAsString(), expected.SerializePartialAsString());
}

TEST_F(VerdictCache, StoredScanMustBeAtLeastAsThoroughAsTheRequest)
{
    // The limit is hit by member7, the eighth level down. The cache must derive the level reached
    // from the nesting: 8 satisfies a request for 8 but not one for 10.
    auto const archive8 = nested(clean_report(), qm::KP_ARCHIVE, 8, leaf_error(qm::KP_ARCHIVE_LEVEL_LIMIT));
    auto timeout = clean_report();
    timeout.set_error(qm::KP_SCAN_TIMEOUT);
    timeout.set_scan_timeout_ms(30000);
    auto no_heuristics = clean_report();
    no_heuristics.set_heuristic_analysis(false);
    auto object_size = nested(clean_report(), qm::KP_CONTAINER, 1, leaf_error(qm::KP_OBJECT_SIZE_LIMIT));
    // The size of the member that was not extracted is what a request is measured against: a limit
    // of 1000 would skip it again, while no limit would extract it.
    object_size.mutable_item(0)->set_size(1000);
    auto packers = clean_report();
    packers.set_error(qm::KP_PACKER_LEVEL_LIMIT);
    packers.add_packer("p1");
    packers.add_packer("p2");
    packers.add_packer("p3"); // stopped at level 2
    auto compression = nested(clean_report(), qm::KP_ARCHIVE, 1, leaf_error(qm::KP_COMPRESSION_LIMIT));
    compression.mutable_item(0)->set_compression_ratio(100);

    // Starts from a default request and lets the caller change single fields, so everything a case
    // does not mention keeps its default.
    auto request = [](std::function<void(px::ScanRequest&)> const& set) {
        px::ScanRequest r;
        set(r);
        return r;
    };
    struct case_t
    {
        char const* name;
        // A reference is enough even for the temporaries in the table: brace initialisation of an
        // aggregate extends their life to that of the array. Giving this type a constructor would
        // end that and leave the references dangling.
        qm::ScanReport const& report;
        px::ScanRequest request;
        int result;
    };
    case_t const cases[] = {
        {"complete scan, defaults", clean_report(), {}, px_cache_t::hit},
        {"complete scan, widest limits", clean_report(),
            request([](px::ScanRequest& r) {
                // A report without a limit error was not cut short, so even far wider limits could
                // find nothing more.
                r.set_archive_max_level(1000);
                r.set_max_compression_ratio(100000);
            }),
            px_cache_t::hit},
        {"archive level 8, asked 10", archive8,
            request([](px::ScanRequest& r) { r.set_archive_max_level(10); }), px_cache_t::miss},
        {"archive level 8, asked 8", archive8, {}, px_cache_t::hit},
        {"time-out 30000, asked none", timeout, {}, px_cache_t::miss},
        {"time-out 30000, asked 60000", timeout,
            request([](px::ScanRequest& r) { r.set_scan_timeout_ms(60000); }), px_cache_t::miss},
        {"time-out 30000, asked 20000", timeout,
            request([](px::ScanRequest& r) { r.set_scan_timeout_ms(20000); }), px_cache_t::hit},
        {"no heuristics, asked by default", no_heuristics, {}, px_cache_t::miss},
        {"no heuristics, not asked", no_heuristics,
            request([](px::ScanRequest& r) { r.set_heuristic_analysis(false); }), px_cache_t::hit},
        {"object size 1000, no extraction limit", object_size, {}, px_cache_t::miss},
        {"object size 1000, asked 1000", object_size,
            request([](px::ScanRequest& r) { r.set_max_size_to_extract(1000); }), px_cache_t::hit},
        {"packer level 2, asked 8", packers, {}, px_cache_t::miss},
        {"packer level 2, asked 2", packers,
            request([](px::ScanRequest& r) { r.set_packer_max_level(2); }), px_cache_t::hit},
        {"compression 100, asked 500", compression, {}, px_cache_t::miss},
        {"compression 100, asked 100", compression,
            request([](px::ScanRequest& r) { r.set_max_compression_ratio(100); }), px_cache_t::hit},
    };
    std::uint64_t ino = 10;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has an inode of its own, from 11 up, so no report of an earlier case can
        // answer for it.
        cache().store_report(1, ++ino, 100, 105, c.report);
        EXPECT_EQ(lookup(ino, 100, c.request), c.result);
    }

    // Proxies and flows read their own defaults: a 30 s time-out, and flows
    // no archives; they have no extraction limit.
    cache().store_report(1, 50, 100, 105, timeout);
    cache().store_report(1, 51, 100, 105, object_size);
    auto top_archive_limit = clean_report();
    top_archive_limit.set_error(qm::KP_ARCHIVE_LEVEL_LIMIT); // level 0
    cache().store_report(1, 52, 100, 105, top_archive_limit);
    EXPECT_EQ(cache().report(1, 50, 100, px::ProxyOptions()).result, px_cache_t::hit);
    EXPECT_EQ(cache().report(1, 50, 100, px::FlowOptions()).result, px_cache_t::hit);
    EXPECT_EQ(cache().report(1, 51, 100, px::ProxyOptions()).result, px_cache_t::hit);
    EXPECT_EQ(cache().report(1, 52, 100, px::FlowOptions()).result, px_cache_t::hit);
    EXPECT_EQ(cache().report(1, 52, 100, px::ProxyOptions()).result, px_cache_t::hit);
    px::FlowOptions archives;
    // One level more than the stored scan reached, 1 against 0, is enough to need a new scan.
    archives.set_archive_max_level(1);
    EXPECT_EQ(cache().report(1, 52, 100, archives).result, px_cache_t::miss);
}

TEST_F(VerdictCache, ReportsWithErrorsOtherThanLimitsAreNotStored)
{
    // The error sits two levels down while the top report has none, so the check has to go through
    // the nested items.
    cache().store_report(1, 2, 100, 105,
        nested(clean_report(), qm::KP_ARCHIVE, 2, leaf_error(qm::KP_READ_ERROR)));
    EXPECT_EQ(lookup(2, 100), px_cache_t::miss);
    EXPECT_EQ(cache().size(), 0u);
    EXPECT_EQ(last_line(), "Cache: skip caching error 2:1 100");

    cache().store_report(1, 3, 100, 105,
        nested(clean_report(), qm::KP_ARCHIVE, 2, leaf_error(qm::KP_ARCHIVE_LEVEL_LIMIT)));
    // Same shape, but a limit error: it is stored and answers a request that asks for no more than
    // the 2 levels reached.
    EXPECT_EQ(lookup(3, 100, [] {
        px::ScanRequest r;
        r.set_archive_max_level(2);
        return r;
    }()), px_cache_t::hit);
}

// Change times have whole seconds, so a change made in the second of the
// stored scan (or digest) cannot be seen: such entries never answer.
TEST_F(VerdictCache, ScanInTheSecondOfTheChangeIsNeverTrusted)
{
    cache().store_report(1, 2, 100, 100, clean_report());
    EXPECT_EQ(lookup(2, 100), px_cache_t::changed);
    // Storing an equal report is a no-op, so the scan time stays 100, still the second of the
    // change. Only a report that differs, like the one with size 99 below, replaces it and brings
    // its own time, 101.
    cache().store_report(1, 2, 100, 101, clean_report());
    EXPECT_EQ(lookup(2, 100), px_cache_t::changed) << "the same report kept its scan time";
    auto other = clean_report();
    other.set_size(99);
    cache().store_report(1, 2, 100, 101, other);
    EXPECT_EQ(lookup(2, 100), px_cache_t::hit);

    cache().store_sha1(1, 3, 100, 100, sha1_a);
    EXPECT_EQ(cache().find_sha1(1, 3, 100).result, px_cache_t::changed);
    // Digests follow the same rule: the same digest keeps its first time, and only a different one
    // brings in the new time.
    cache().store_sha1(1, 3, 100, 101, sha1_a);
    EXPECT_EQ(cache().find_sha1(1, 3, 100).result, px_cache_t::changed);
    cache().store_sha1(1, 3, 100, 101, sha1_b);
    auto const found = cache().find_sha1(1, 3, 100);
    EXPECT_EQ(found.result, px_cache_t::hit);
    EXPECT_EQ(found.sha1, sha1_b);
    EXPECT_EQ(found.sha1_time, 101);
}

TEST_F(VerdictCache, ReportAndDigestShareAnEntryWhileTheChangeTimeHolds)
{
    cache().store_sha1(1, 2, 100, 101, sha1_a);
    cache().store_report(1, 2, 100, 102, clean_report());
    EXPECT_EQ(cache().size(), 1u);
    // The 105 is charged once per entry, not once for the report and once for the digest.
    EXPECT_EQ(cache().mem_usage(), stored_size(clean_report()) + 20 + 105);
    EXPECT_EQ(cache().find_sha1(1, 2, 100).result, px_cache_t::hit);

    std::size_t const lines = cache_lines().size();
    cache().store_report(1, 2, 100, 109, clean_report());
    EXPECT_EQ(cache_lines().size(), lines) << "storing the same report again did something";
    // The first scan time, 102, stays; the 109 of the repeated store is ignored.
    EXPECT_EQ(cache().report(1, 2, 100, px::ScanRequest()).scan_time, 102);

    // A new change time drops what belonged to the old content.
    cache().store_report(1, 2, 200, 201, clean_report());
    EXPECT_EQ(cache().find_sha1(1, 2, 200).result, px_cache_t::miss);
    cache().store_sha1(1, 2, 300, 301, sha1_b);
    EXPECT_EQ(lookup(2, 300), px_cache_t::miss);
    EXPECT_EQ(cache().size(), 1u);
    // The report went with change time 200, so just the new digest is paid for: 20 + 105.
    EXPECT_EQ(cache().mem_usage(), 125u);
}

TEST_F(VerdictCache, LeastRecentlyUsedEntriesGoFirst)
{
    set_budget(3 * 125); // three digests
    cache().store_sha1(1, 1, 100, 1, sha1_a);
    cache().store_sha1(1, 2, 100, 1, sha1_a);
    cache().store_sha1(1, 3, 100, 1, sha1_a);
    // A hit moves inode 1 to the recent end, so the order from oldest is now 2, 3, 1 and the next
    // store purges 2.
    EXPECT_EQ(cache().find_sha1(1, 1, 100).result, px_cache_t::hit);
    cache().store_sha1(1, 4, 100, 1, sha1_a);
    EXPECT_EQ(cache().find_sha1(1, 2, 100).result, px_cache_t::miss);
    // The purge is the last line but one because the store ends with the size line. The dash
    // stands where a report's scan time would be, and 125 is the cost given back.
    EXPECT_EQ(cache_lines()[cache_lines().size() - 2], "Cache: purged 2:1 100 " + boost::algorithm::hex(sha1_a) + " - 125");

    // A lookup that does not answer leaves the entry where it was.
    EXPECT_EQ(cache().find_sha1(1, 3, 999).result, px_cache_t::changed);
    // The order was 3, 1, 4, since the failed lookup did not move 3. That makes 3 the one to go;
    // had the lookup counted as use, 1 would have gone.
    cache().store_sha1(1, 5, 100, 1, sha1_a);
    EXPECT_EQ(cache().find_sha1(1, 3, 100).result, px_cache_t::miss);
    for (std::uint64_t ino : {1, 4, 5})
        EXPECT_EQ(cache().find_sha1(1, ino, 100).result, px_cache_t::hit) << ino;
    EXPECT_EQ(cache().mem_usage(), 3u * 125);
}

TEST_F(VerdictCache, ZeroBudgetEmptiesTheCacheAndStopsCaching)
{
    cache().store_sha1(1, 1, 100, 1, sha1_a);
    cache().store_report(1, 2, 100, 101, clean_report());
    set_budget(0);
    EXPECT_EQ(cache().size(), 0u);
    EXPECT_EQ(cache().mem_usage(), 0u);
    auto lines = cache_lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "Cache: using MaxCacheSize = 0");
    EXPECT_EQ(lines[lines.size() - 2], "Cache: cache cleared");
    EXPECT_EQ(lines[lines.size() - 1], "Cache: size 0 mem usage 0 of 0");

    cache().store_sha1(1, 1, 100, 1, sha1_a);
    cache().store_report(1, 2, 100, 101, clean_report());
    EXPECT_EQ(cache().size(), 0u);
    EXPECT_EQ(cache().find_sha1(1, 1, 100).result, px_cache_t::miss);
    EXPECT_EQ(lookup(2, 100), px_cache_t::miss);

    // The same budget again changes nothing and logs nothing.
    std::size_t const count = cache_lines().size();
    // The cache compares the new budget with the one in force, so a configuration reload that
    // leaves it alone does not clear or log again.
    set_budget(0);
    EXPECT_EQ(cache_lines().size(), count);
}

// An entry that alone exceeds the budget is refused before it can purge the
// entries that fit.
TEST_F(VerdictCache, EntryAboveTheBudgetIsRefusedAndPurgesNothing)
{
    std::size_t const report_size = stored_size(clean_report());
    // The report alone would fit, but its cost is 105 above this budget, so the store below must
    // be refused.
    set_budget(static_cast<std::uint32_t>(report_size)); // serialised size equals the budget
    EXPECT_EQ(cache().size(), 0u);
    cache().store_report(1, 9, 100, 105, clean_report());
    EXPECT_EQ(cache().size(), 0u);
    EXPECT_EQ(last_line(),
        "Cache: too large 9:1 100 - 105 " + std::to_string(report_size + 105));

    // Exactly the cost of one report entry plus one digest entry: both fit, with no byte to spare.
    set_budget(static_cast<std::uint32_t>(report_size + 105 + 125));
    cache().store_sha1(1, 1, 100, 1, sha1_a);
    cache().store_report(1, 2, 100, 105, clean_report());
    EXPECT_EQ(cache().size(), 2u);
    // Its serialised size is within the budget, its cost is not.
    std::size_t const budget = report_size + 105 + 125;
    auto big = clean_report();
    big.add_log("");
    // Grows the log text byte by byte until the serialised report fills the budget. Its cost is
    // then about 105 above it, which a check of the serialised size alone would miss.
    while (stored_size(big) + 1 <= budget)
        big.mutable_log(0)->push_back('x');
    // The length prefix of the text can grow together with it, so one added character may cost two
    // bytes; this makes sure the loop did not overshoot.
    ASSERT_LE(stored_size(big), budget);
    cache().store_report(1, 3, 100, 105, big);
    EXPECT_EQ(cache().size(), 2u);
    EXPECT_EQ(cache().find_sha1(1, 1, 100).result, px_cache_t::hit);
    EXPECT_EQ(lookup(2, 100), px_cache_t::hit);

    // Joining a digest to the report would exceed the budget as well.
    set_budget(static_cast<std::uint32_t>(report_size + 105 + 10));
    EXPECT_EQ(cache().size(), 1u);
    cache().store_sha1(1, 2, 100, 1, sha1_a);
    EXPECT_EQ(cache().find_sha1(1, 2, 100).result, px_cache_t::miss);
    EXPECT_EQ(lookup(2, 100), px_cache_t::hit);
}

TEST_F(VerdictCache, NewFingerprintDropsOldReportsButKeepsTheirDigests)
{
    // With no fingerprint known, reports of any engine core, or with none recorded, are stored and
    // answer.
    f.inventory->set_core_fingerprint("");
    cache().store_report(1, 1, 100, 105, clean_report("ANY"));
    cache().store_report(1, 2, 100, 105, clean_report(""));
    cache().store_sha1(1, 2, 100, 1, sha1_a);
    EXPECT_EQ(lookup(1, 100), px_cache_t::hit) << "no fingerprint known: every report passes";
    EXPECT_EQ(lookup(2, 100), px_cache_t::hit);

    f.inventory->set_core_fingerprint(std::string("\xAB\x01", 2));
    auto lines = cache_lines();
    EXPECT_EQ(last_line(), "Cache: core fingerprint changed to (AB01)");
    EXPECT_EQ(cache().size(), 2u) << "entries are checked lazily";

    // Once a fingerprint is known, a report that records none is rejected too. This entry also
    // holds a digest, which does not depend on the engine core, so only the report is dropped.
    EXPECT_EQ(lookup(2, 100), px_cache_t::miss);
    // The size in the line is that of the entry before the drop, report and digest together, plus
    // the 105.
    EXPECT_EQ(last_line(), "Cache: bogus fingerprint 2:1 100 " + boost::algorithm::hex(sha1_a)
            + " 105 " + std::to_string(stored_size(clean_report("")) + 125) + ", keep sha1 in cache");
    EXPECT_EQ(cache().find_sha1(1, 2, 100).result, px_cache_t::hit);
    // This entry has no digest, so nothing is left to keep and it goes as a whole.
    EXPECT_EQ(lookup(1, 100), px_cache_t::miss);
    EXPECT_EQ(cache().size(), 1u);
    EXPECT_EQ(cache().mem_usage(), 125u);
}

TEST_F(VerdictCache, DebugLinesOnlyWithTheSwitch)
{
    std::size_t const report_size = stored_size(clean_report());
    cache().store_report(7, 12, 100, 105, clean_report());
    // The length 10 is given explicitly because the literal contains a zero byte, at which it
    // would otherwise end. Ten zero bytes fill it up to 20, so the line must show leading and
    // trailing zeros in full.
    cache().store_sha1(7, 13, 100, 1, std::string("\x01\x23\x45\x67\x89\xAB\xCD\xEF\x00\xFF", 10) + std::string(10, '\0'));
    auto lines = cache_lines();
    ASSERT_GE(lines.size(), 4u);
    // Each store writes two lines, its own and the size line. From the end these are: the report,
    // size, the digest, size.
    EXPECT_EQ(lines[lines.size() - 4], "Cache: cached report 12:7 100 - 105 " + std::to_string(report_size + 105));
    EXPECT_EQ(lines[lines.size() - 2],
        "Cache: cached 13:7 100 0123456789ABCDEF00FF" + std::string(20, '0') + " - 125");
    // The two entries cost report_size + 105 and 20 + 105, together report_size + 230.
    EXPECT_EQ(last_line(), "Cache: size 2 mem usage " + std::to_string(report_size + 230) + " of 1000000");

    set_budget(1000000, false);
    // Counted after the switch is off, so lines written by the configuration change itself do not
    // matter.
    std::size_t const count = cache_lines().size();
    cache().store_sha1(7, 14, 100, 1, sha1_a);
    cache().store_report(7, 14, 100, 105, clean_report());
    EXPECT_EQ(cache_lines().size(), count);
}

// Entry contents at their edges: a report with nothing but its path keeps no
// bytes and is still a report; a digest of another size than SHA-1's is not
// kept and leaves the entry as it was.
TEST_F(VerdictCache, EmptyReportIsKeptAndMisSizedDigestIsNot)
{
    // The bare report has no fingerprint and would be dropped at lookup if the registry knew one.
    f.inventory->set_core_fingerprint("");
    qm::ScanReport bare;
    bare.set_object("/data/bare");
    cache().store_report(1, 7, 100, 101, bare);
    EXPECT_EQ(cache().mem_usage(), 105u);
    px::ScanRequest light;
    // The bare report does not record a heuristic analysis, so a default request, which asks for
    // one, would miss.
    light.set_heuristic_analysis(false);
    auto const found = cache().report(1, 7, 100, light);
    ASSERT_EQ(found.result, px_cache_t::hit);
    EXPECT_EQ(found.report->ByteSizeLong(), 0u);

    // Empty, one byte short, and longer than a SHA-1. Each is tried on the entry that exists,
    // inode 7, and on inode 8, where it must not create one.
    for (std::string const& digest : {std::string(), std::string(19, 'x'), std::string(32, 'x')}) {
        cache().store_sha1(1, 7, 100, 101, digest);
        cache().store_sha1(1, 8, 100, 101, digest);
        EXPECT_EQ(cache().find_sha1(1, 7, 100).result, px_cache_t::miss) << digest.size();
        EXPECT_EQ(cache().size(), 1u) << digest.size();
        EXPECT_EQ(cache().mem_usage(), 105u) << digest.size();
    }
}
