/*
 * Keeps one entry per (dev, ino) in a container with two views: a hash index that finds the entry
 * and a sequence whose front is the most recently used. Lookups and stores go through the hash
 * index, change the mutable fields in place and move the entry to the front; purge() takes entries
 * from the back. mem_usage_ must stay the sum of all entries' cost(), so each change subtracts the
 * old cost first and adds the new one after. The budget starts at 0, with which both store methods
 * keep nothing, until apply_config() brings another one.
 */
#include "scan/px_cache.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <utility>

#include <boost/algorithm/hex.hpp>

#include "core/px_config.h"
#include "core/px_inventory.h"
#include "framework/nb_log.h"
#include "pellax_client_ipc.pb.h"
#include "scan/px_report.h"

namespace {

// Log form: inode:device, change time, SHA-1 in hex, scan time, cost, with "-" for a part the
// entry lacks. A 300-byte report without a digest, scanned at 1005, reads "7:3 1000 - 1005 405".
std::string entry_text(px_cache_t::entry_t const& e)
{
    std::ostringstream s;
    s << e.ino << ':' << e.dev << ' ' << e.ctime << ' ';
    if (!e.has_sha1)
        s << "- ";
    else
        s << boost::algorithm::hex(std::string(e.sha1.data(), e.sha1.size())) << ' ';
    if (e.has_report)
        s << e.scan_time << ' ';
    else
        s << "- ";
    s << e.cost();
    return s.str();
}

// The limits that the option types share, read with their schema defaults
// when absent.
template <class T>
bool too_weak_common(px_report_limits_t const& l, T const& o)
{
    // A timeout of 0 means no limit, so a cached 0 satisfies any request, while a cached 5000 is
    // too weak for a request of 10000 or of 0. For the levels and the ratio a plain lower value is
    // too weak; equal values pass.
    return (l.timeout_ms != 0 && (o.scan_timeout_ms() == 0 || l.timeout_ms < o.scan_timeout_ms()))
        || (!l.heuristic_analysis && o.heuristic_analysis())
        || l.packer_level < o.packer_max_level()
        || l.archive_level < o.archive_max_level()
        || l.mail_level < o.mail_max_level()
        || l.container_level < o.container_max_level()
        || l.compression_ratio < o.max_compression_ratio();
}

// Scan requests alone have one more limit to compare; the other two option types use the common
// ones only.
bool too_weak(qm::ScanReport const& report, px::ScanRequest const& o)
{
    px_report_limits_t const l(report);
    return too_weak_common(l, o) || l.min_object_size < o.max_size_to_extract();
}

bool too_weak(qm::ScanReport const& report, px::ProxyOptions const& o)
{
    return too_weak_common(px_report_limits_t(report), o);
}

bool too_weak(qm::ScanReport const& report, px::FlowOptions const& o)
{
    return too_weak_common(px_report_limits_t(report), o);
}

} // namespace

// ---------------------------------------------------------------------------
// px_cache_t::bytes_t

px_cache_t::bytes_t& px_cache_t::bytes_t::operator=(bytes_t const& other)
{
    // Without this test nothing would be lost, as assign() copies before it frees, but a needless
    // block would be allocated.
    if (this != &other)
        assign(other.data(), other.size());
    return *this;
}

px_cache_t::bytes_t& px_cache_t::bytes_t::operator=(bytes_t&& other) noexcept
{
    // On self-assignment clear() would free the very block that is to be taken over. Afterwards
    // `other` is empty and owns nothing.
    if (this != &other) {
        clear();
        block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
}

// The new block is complete before the old one is freed. A failed allocation therefore leaves the
// old bytes in place, and `data` may point into this object's own block.
void px_cache_t::bytes_t::assign(char const* data, std::size_t size)
{
    char* block = nullptr;
    if (size != 0) {
        std::uint32_t const length = static_cast<std::uint32_t>(size);
        // The length field has 32 bits: a size of 4 GiB + 5 would be stored as 5, so it is refused
        // as if memory had run out.
        if (length != size)
            throw std::bad_alloc();
        block = static_cast<char*>(std::malloc(sizeof length + size));
        if (!block)
            throw std::bad_alloc();
        std::memcpy(block, &length, sizeof length);
        std::memcpy(block + sizeof length, data, size);
    }
    clear();
    block_ = block;
}

void px_cache_t::bytes_t::clear() noexcept
{
    std::free(block_);
    block_ = nullptr;
}

std::size_t px_cache_t::bytes_t::size() const noexcept
{
    std::uint32_t length = 0;
    if (block_)
        std::memcpy(&length, block_, sizeof length);
    return length;
}

char const* px_cache_t::bytes_t::data() const noexcept
{
    // Never null, so that memcmp() and the protobuf parser get a valid pointer together with size
    // 0.
    return block_ ? block_ + sizeof(std::uint32_t) : "";
}

bool px_cache_t::bytes_t::equals(std::string const& bytes) const noexcept
{
    return size() == bytes.size() && std::memcmp(data(), bytes.data(), bytes.size()) == 0;
}

// ---------------------------------------------------------------------------
// px_cache_t

px_cache_t::px_cache_t(px_inventory_t& inventory)
    : fingerprint_(inventory.core_fingerprint)
    , config_connection_(inventory.config_signal.connect(
          [this](px_config_t const& config) { apply_config(config); }))
    , fingerprint_connection_(inventory.fingerprint_signal.connect(
          [this](std::string const& fingerprint) { set_fingerprint(fingerprint); }))
{
}

// The two scoped connections are the last members and so are destroyed first: no signal can reach
// apply_config() or set_fingerprint() once the entries are going away.
px_cache_t::~px_cache_t() = default;

// Callers ask this before they build a text, because entry_text() formats and hex-encodes on every
// call.
bool px_cache_t::logging() const
{
    return debug_ && nb_log_threshold <= NB_LOG_DEBUG;
}

void px_cache_t::log(std::string const& text) const
{
    nb_log(NB_LOG_DEBUG, "Cache: " + text);
}

void px_cache_t::move_to_front(entries_t::nth_index<1>::type::iterator it)
{
    auto& sequence = entries_.get<0>();
    // project() turns the hash iterator into one of the sequence. relocate() only relinks the
    // node, so `it` and references to the entry stay valid for the callers that go on using them.
    sequence.relocate(sequence.begin(), entries_.project<0>(it));
}


template <class F>
px_cache_t::report_t px_cache_t::find_report(
    std::uint64_t dev, std::uint64_t ino, std::int64_t ctime, F const& too_weak,
    std::unique_ptr<qm::ScanReport> reuse)
{
    report_t out;
    auto& index = entries_.get<1>();
    auto const it = index.find(inode_t(dev, ino));
    // An entry that holds only a SHA-1 counts as a miss here, not as changed.
    if (it == index.end() || !it->has_report)
        return out;

    // Change times have whole seconds: a change made in the second of the
    // scan itself would not show, so such an entry is never trusted.
    if (it->ctime != ctime || it->ctime == it->scan_time) {
        // The entry stays as it is; the next store for this inode brings it up to date.
        out.result = changed;
        out.scan_time = it->scan_time;
        return out;
    }

    // The caller's message is handed back only inside a hit. On every other way out it is
    // destroyed with this call.
    std::unique_ptr<qm::ScanReport> parsed = reuse ? std::move(reuse) : std::make_unique<qm::ScanReport>();
    // The partial form matches store_report(), which serialises without a check for required
    // fields.
    parsed->ParsePartialFromArray(
        it->report_bytes.data(), static_cast<int>(it->report_bytes.size()));

    // A new core fingerprint does not touch the entries when it arrives; a stale report is dropped
    // here, at its next lookup. While no fingerprint is known, the comparison is left out.
    if (!fingerprint_.empty() && parsed->core_fingerprint() != fingerprint_) {
        if (it->has_sha1) {
            if (logging())
                log("bogus fingerprint " + entry_text(*it) + ", keep sha1 in cache");
            // The digest depends on the file alone and outlives the engine core. With a 300-byte
            // report the entry's cost falls from 425 to 125, the fixed 105 plus 20 digest bytes.
            mem_usage_ -= it->cost();
            it->has_report = false;
            it->report_bytes.clear();
            it->scan_time = 0;
            mem_usage_ += it->cost();
        } else {
            if (logging())
                log("bogus fingerprint " + entry_text(*it));
            mem_usage_ -= it->cost();
            index.erase(it);
        }
        return out;
    }

    // Answers a miss but keeps the report, which may still do for a less demanding request. The
    // entry's place in the sequence does not change.
    if (too_weak(*parsed))
        return out;

    move_to_front(it);
    out.result = hit;
    out.report = std::move(parsed);
    out.scan_time = it->scan_time;
    return out;
}

template <class T>
px_cache_t::report_t px_cache_t::report(
    std::uint64_t dev, std::uint64_t ino, std::int64_t ctime, T const& options,
    std::unique_ptr<qm::ScanReport> reuse)
{
    // Binds the too_weak() overload for T, so that find_report() need not know the option types.
    return find_report(dev, ino, ctime,
        [&options](qm::ScanReport const& cached) { return too_weak(cached, options); }, std::move(reuse));
}

// The template's body is in this file only, so each option type used elsewhere needs its
// instantiation here as well as a too_weak() overload above.
template px_cache_t::report_t px_cache_t::report<px::ScanRequest>(
    std::uint64_t, std::uint64_t, std::int64_t, px::ScanRequest const&,
    std::unique_ptr<qm::ScanReport>);
template px_cache_t::report_t px_cache_t::report<px::ProxyOptions>(
    std::uint64_t, std::uint64_t, std::int64_t, px::ProxyOptions const&,
    std::unique_ptr<qm::ScanReport>);
template px_cache_t::report_t px_cache_t::report<px::FlowOptions>(
    std::uint64_t, std::uint64_t, std::int64_t, px::FlowOptions const&,
    std::unique_ptr<qm::ScanReport>);


void px_cache_t::store_report(std::uint64_t dev, std::uint64_t ino, std::int64_t ctime,
    std::int64_t scan_time, qm::ScanReport const& report)
{
    if (max_size_ == 0)
        return;
    // Such a failure may not recur at the next scan, so it must not be replayed from the cache. An
    // entry already there is left alone.
    if (px_report_has_non_limit_error(report)) {
        if (logging()) {
            std::ostringstream s;
            s << "skip caching error " << ino << ':' << dev << ' ' << ctime;
            log(s.str());
        }
        return;
    }

    // Both the message and the string are members, so their memory is reused from store to store.
    // `object` is cleared before serialising, so its size does not count in the cost.
    stored_.CopyFrom(report);
    stored_.clear_object();
    std::string& bytes = stored_bytes_;
    stored_.SerializePartialToString(&bytes);

    auto& index = entries_.get<1>();
    auto const it = index.find(inode_t(dev, ino));

    // The entry as it would be after this store. One that alone exceeds the
    // budget is not kept, so that it cannot purge every other entry first.
    entry_t made;
    made.dev = dev;
    made.ino = ino;
    made.ctime = ctime;
    made.has_report = true;
    made.scan_time = scan_time;
    made.report_bytes.assign(bytes.data(), bytes.size());
    // A digest taken at the same change time still describes the content and is carried over,
    // which also makes the cost below right. With another change time it is left out.
    if (it != index.end() && it->ctime == ctime) {
        made.has_sha1 = it->has_sha1;
        made.sha1 = it->sha1;
        made.sha1_time = it->sha1_time;
    }
    // With a budget of 400, a 300-byte report fits without a digest (405 is already too much, 295
    // bytes would be the most). The return comes before entries_ and mem_usage_ are touched.
    if (made.cost() > max_size_) {
        if (logging())
            log("too large " + entry_text(made));
        return;
    }

    if (it == index.end()) {
        if (logging())
            log("cached report " + entry_text(made));
        // The cost must be read before the move, which empties made.report_bytes.
        mem_usage_ += made.cost();
        entries_.get<0>().push_front(std::move(made));
        purge();
        return;
    }

    if (it->has_report && it->report_bytes.equals(bytes) && it->ctime == ctime)
        return;

    if (logging())
        log("has new report " + entry_text(*it));
    mem_usage_ -= it->cost();
    // The old digest belongs to content from before the change. Clearing has_sha1 is enough, as
    // the bytes are read only while it is set.
    if (it->ctime != ctime) {
        it->has_sha1 = false;
        it->sha1_time = 0;
        it->ctime = ctime;
    }
    it->has_report = true;
    it->scan_time = scan_time;
    it->report_bytes = std::move(made.report_bytes);
    mem_usage_ += it->cost();
    move_to_front(it);
    if (logging())
        log("updated " + entry_text(*it));
    // The entry is at the front and fits the budget alone, so purge() removes others and never the
    // one just stored.
    purge();
}

px_cache_t::sha1_result_t px_cache_t::find_sha1(
    std::uint64_t dev, std::uint64_t ino, std::int64_t ctime)
{
    sha1_result_t out;
    auto& index = entries_.get<1>();
    auto const it = index.find(inode_t(dev, ino));
    // No digest is a miss; a digest that can no longer be relied on is reported as changed below.
    if (it == index.end() || !it->has_sha1)
        return out;
    // As for reports: a digest queued in the second of the last change may
    // be of content that changed again within that second.
    if (it->ctime == ctime && it->ctime != it->sha1_time) {
        // Recency belongs to the whole entry, so a digest hit also keeps the inode's report from
        // being purged.
        move_to_front(it);
        out.result = hit;
        out.sha1.assign(it->sha1.data(), it->sha1.size());
        out.sha1_time = it->sha1_time;
        return out;
    }
    out.result = changed;
    return out;
}

void px_cache_t::store_sha1(std::uint64_t dev, std::uint64_t ino, std::int64_t ctime,
    std::int64_t sha1_time, std::string const& sha1)
{
    if (max_size_ == 0 || sha1.size() != entry_t().sha1.size())
        return;

    auto& index = entries_.get<1>();
    auto const it = index.find(inode_t(dev, ino));
    if (it != index.end() && it->has_sha1 && it->ctime == ctime
        && std::memcmp(it->sha1.data(), sha1.data(), sha1.size()) == 0)
        return;

    entry_t made;
    made.dev = dev;
    made.ino = ino;
    made.ctime = ctime;
    made.sha1_time = sha1_time;
    made.has_sha1 = true;
    std::memcpy(made.sha1.data(), sha1.data(), sha1.size());
    std::uint64_t cost = made.cost();
    // `made` has no report, so the bytes of one that will stay are added: 125 for the digest entry
    // plus 300 gives 425. A report from another change time will be dropped and does not count.
    if (it != index.end() && it->ctime == ctime)
        cost += it->report_bytes.size();
    if (cost > max_size_) {
        if (logging()) {
            // The report is copied only for the log line, so that the cost printed is the one that
            // was refused.
            if (it != index.end() && it->ctime == ctime) {
                made.has_report = it->has_report;
                made.scan_time = it->scan_time;
                made.report_bytes = it->report_bytes;
            }
            log("too large " + entry_text(made));
        }
        return;
    }

    if (it == index.end()) {
        if (logging())
            log("cached " + entry_text(made));
        mem_usage_ += made.cost();
        entries_.get<0>().push_front(std::move(made));
        purge();
        return;
    }

    if (logging())
        log("has new sha1 " + entry_text(*it));
    mem_usage_ -= it->cost();
    // The mirror of store_report(): here the report is what belongs to the old content, and its
    // bytes are freed so that the cost added below leaves them out.
    if (it->ctime != ctime) {
        it->has_report = false;
        it->report_bytes.clear();
        it->scan_time = 0;
        it->ctime = ctime;
    }
    it->has_sha1 = true;
    std::memcpy(it->sha1.data(), sha1.data(), sha1.size());
    it->sha1_time = sha1_time;
    mem_usage_ += it->cost();
    move_to_front(it);
    if (logging())
        log("updated " + entry_text(*it));
    purge();
}

void px_cache_t::purge()
{
    // A budget of 0 switches the cache off: everything goes in one step, without a log line per
    // entry.
    if (max_size_ == 0 && mem_usage_ != 0) {
        entries_.clear();
        mem_usage_ = 0;
        if (logging())
            log("cache cleared");
    }
    auto& sequence = entries_.get<0>();
    // Least recently used first, until the sum fits: at 1250 of 1000, dropping a last entry of 425
    // leaves 825 and ends the loop.
    while (mem_usage_ > max_size_ && !sequence.empty()) {
        if (logging())
            log("purged " + entry_text(sequence.back()));
        // The cost is read from the entry, so this must come before pop_back().
        mem_usage_ -= sequence.back().cost();
        sequence.pop_back();
    }
    if (logging()) {
        std::ostringstream s;
        s << "size " << entries_.size() << " mem usage " << mem_usage_ << " of " << max_size_;
        log(s.str());
    }
}

void px_cache_t::apply_config(px_config_t const& config)
{
    // Taken over before the early return, so that logging can be switched while the budget stays
    // the same.
    debug_ = config.debug_cache();
    std::uint64_t const budget = config.max_cache_size();
    if (max_size_ == budget)
        return;
    // Set before purge(), which measures against it: a smaller budget evicts at once, not at the
    // next store.
    max_size_ = budget;
    if (logging())
        log("using MaxCacheSize = " + std::to_string(max_size_));
    purge();
}

void px_cache_t::set_fingerprint(std::string const& fingerprint)
{
    if (logging())
        log("core fingerprint changed to (" + boost::algorithm::hex(fingerprint) + ")");
    fingerprint_ = fingerprint;
}
