/*
 * Boot-scans a list of devices one at a time over its own engine link and hands the owner a report
 * for each, in path order. The constructor has the disk worker check, expand and stat the
 * requested entries, and on_listed takes the result. From there submit_next sends the device at
 * position_; the engine's answer, a failed send or a link error reports that device, moves
 * position_ on and calls submit_next again. The owner may end the task from inside a report, so
 * the code checks alive_ after telling it and before using members again.
 */
#include "tasks/px_boot_scanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/system/system_error.hpp>

#include "core/px_inventory.h"
#include "core/px_stat_collector.h"
#include "framework/nb_error.h"
#include "framework/nb_fs_identity.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "framework/nb_scan_error.h"
#include "scan/px_file.h"
#include "scan/px_report.h"
#include "tasks/px_disk.h"
#include "tasks/px_disk_worker.h"
#include "tasks/px_scan.h"
#include "tasks/px_scan_log.h"

namespace {

// The devices of the list with what stat said of each (fstat of the
// descriptor of a held one); runs on the worker.
std::vector<px_boot_scanner_t::device_t> stat_devices(std::vector<std::string> const& paths,
                                                      px_boot_scanner_t::held_t const& held)
{
    std::vector<px_boot_scanner_t::device_t> out;
    for (std::string const& path : paths) {
        px_boot_scanner_t::device_t device;
        device.path = path;
        auto const h = held.find(path);
        if (h != held.end())
            device.fd = h->second;
        struct stat st;
        if (device.fd ? ::fstat(*device.fd, &st) == 0 : ::stat(path.c_str(), &st) == 0) {
            device.st_dev = st.st_dev;
            device.st_ino = st.st_ino;
        } else {
            // A failed stat does not drop the device. The error travels with its entry, and
            // submit_next turns it into that device's report when its turn comes.
            device.stat_error = std::make_exception_ptr(
                boost::system::system_error(errno, boost::system::system_category()));
        }
        out.push_back(std::move(device));
    }
    return out;
}

} // namespace

// Tries each entry by opening it as the requesting user, leaves in `entries` what passed and
// returns the rest with the reason in stat_error. For root nothing is checked or held, and the
// entries stay as written. For another user, "*" plus a block device that opens gives one refused
// device, "*", and leaves one entry: the block device's name from the partition list.
std::vector<px_boot_scanner_t::device_t> px_boot_scanner_t::refused_entries(
    google::protobuf::RepeatedPtrField<std::string>& entries, nb_fs_identity_t const& identity, held_t* held,
    px_disk_roots_t const& roots)
{
    std::vector<device_t> refused;
    if (identity.is_root())
        return refused;
    google::protobuf::RepeatedPtrField<std::string> allowed;
    // Lives until the function returns, so each open in the loop is made with the user's rights.
    nb_fs_identity_scope_t const scope(&identity);
    for (std::string const& entry : entries) {
        boost::system::error_code ec;
        if (entry == "*") {
            ec = qm::make_error_code(qm::EC_PERMISSION_DENIED);
        } else {
            // Without waiting for a FIFO's writer or taking a terminal.
            px_fd_t fd(::open(entry.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
            struct stat st;
            if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
                ec = nb_errno_code(errno);
            } else if (S_ISBLK(st.st_mode)) {
                // The device the user opened goes on by its name in the
                // partition list, so a link in the path swapped after this
                // check cannot make root flush or scan another disk.
                std::string const name = px_device_name_of(st.st_rdev, roots);
                // A block device without a name in the partition list is refused with ENODEV;
                // passing on the path instead would bring back the swap described above.
                if (name.empty()) {
                    ec = nb_errno_code(ENODEV);
                } else {
                    *allowed.Add() = name;
                    continue;
                }
            } else if (held) {
                // Anything else goes to the engine as this descriptor, so
                // that no swap of the path after this check reaches another
                // file.
                (*held)[entry] = std::make_shared<px_fd_t const>(std::move(fd));
            }
        }
        if (!ec) {
            *allowed.Add() = entry;
            continue;
        }
        device_t device;
        device.path = entry;
        device.stat_error = std::make_exception_ptr(boost::system::system_error(ec));
        refused.push_back(std::move(device));
    }
    entries.Swap(&allowed);
    return refused;
}

// Expands "*" into each disk and its partitions and maps other entries through device_of. `disks`
// is called only when a "*" is met, so a request without one enumerates nothing. The result is
// sorted and has no duplicates: "*" and /dev/sda1, on a machine with only /dev/sda and its
// partition /dev/sda1, first give three names, then two.
std::vector<std::string> px_boot_scanner_t::device_list(
    google::protobuf::RepeatedPtrField<std::string> const& entries,
    std::function<px_kp_connector_t::disk_list_t()> const& disks,
    std::function<std::string(std::string const&)> const& device_of)
{
    std::vector<std::string> out;
    for (std::string const& entry : entries) {
        if (entry != "*") {
            out.push_back(device_of(entry));
            continue;
        }
        for (qm::Disk const& disk : disks()) {
            out.push_back(disk.dev_path());
            for (qm::Partition const& partition : disk.partitions())
                out.push_back(partition.dev_path());
        }
    }
    // std::unique removes only neighbouring duplicates, so the sort has to come first. Callers
    // also rely on the order.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

px_boot_scanner_t::px_boot_scanner_t(px_inventory_t& inventory, px_scan_log_t const& log,
                                     px::ScanRequest const& request, std::uint32_t uid,
                                     boost::filesystem::path const& engine_socket, delegate* owner)
    : registry_(inventory)
    , log_(log)
    , request_(request)
    , owner_(owner)
{
    link_ = px_kp_connector_t::create(inventory.io, engine_socket);
    try {
        link_->set_delegate(this);
        link_->set_boot_scan_timeout_ms(request.scan_timeout_ms());
        link_->set_boot_heuristic_analysis(request.heuristic_analysis());
        link_->set_boot_shell_trace(request.shell_trace());
        px_disk_worker_t& worker = inventory.scan->disk_worker();
        link_->set_disk_ops(worker.connector_ops());

        // A copy for both lambdas, since the worker may still be running when this object and its
        // request_ are gone.
        google::protobuf::RepeatedPtrField<std::string> const entries = request.boot_dev_path();
        auto listed = std::make_shared<std::vector<device_t>>();
        px_lifetime_t::guard_t const alive = alive_.guard();
        // The user's groups are looked up on the worker, on first use.
        auto identity = std::make_shared<nb_fs_identity_t const>(uid);
        // The work captures no `this`, because the object may be destroyed while it runs. Its
        // result passes through `listed`, which both lambdas share, and the completion tests
        // `alive` before it touches a member.
        worker.run(
            [entries, listed, identity, roots = worker.roots()] {
                google::protobuf::RepeatedPtrField<std::string> allowed = entries;
                held_t held;
                // Has to run before the listing: it narrows `allowed` and fills `held`, and the
                // next statement uses both.
                std::vector<device_t> refused = refused_entries(allowed, *identity, &held, roots);
                // A held entry is never looked up by its path again.
                *listed = stat_devices(device_list(
                                           allowed, [&roots] { return px_enumerate_disks(true, roots); },
                                           [&held, &roots](std::string const& entry) {
                                               return held.count(entry) ? entry : px_device_of_path(entry, roots);
                                           }),
                                       held);
                if (refused.empty())
                    return;
                for (device_t& device : refused)
                    listed->push_back(std::move(device));
                // Refused devices were appended at the end, so the list is sorted again. The sort
                // is stable: if a path is both allowed and refused, the allowed device stays first
                // and is the one std::unique keeps. An entry refused twice ends up as one report.
                std::stable_sort(listed->begin(), listed->end(),
                                 [](device_t const& a, device_t const& b) { return a.path < b.path; });
                listed->erase(std::unique(listed->begin(), listed->end(),
                                          [](device_t const& a, device_t const& b) { return a.path == b.path; }),
                              listed->end());
            },
            [this, alive, entries, listed](std::exception_ptr error) {
                if (!alive)
                    return;
                if (error) {
                    // No list: every entry as written fails with what stopped it.
                    std::vector<std::string> paths(entries.begin(), entries.end());
                    std::sort(paths.begin(), paths.end());
                    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
                    // The work may have thrown after it stored a list; without this, those devices
                    // would stand beside the error entries.
                    listed->clear();
                    for (std::string const& path : paths) {
                        device_t device;
                        device.path = path;
                        device.stat_error = error;
                        listed->push_back(std::move(device));
                    }
                }
                on_listed(*listed);
            });
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the link must be detached
        // from this object here.
        close_link();
        throw;
    }
}

px_boot_scanner_t::~px_boot_scanner_t()
{
    close_link();
}

// Detaches the delegate first, so that closing cannot call back into this object. The destructor
// runs this too, and an exception leaving a destructor would terminate the process, so a
// std::exception from close ends here.
void px_boot_scanner_t::close_link()
{
    if (!link_)
        return;
    link_->set_delegate(nullptr);
    try {
        link_->close();
    } catch (std::exception const&) {
        // Nothing more can be done about a socket that will not close.
    }
}

void px_boot_scanner_t::debug(std::string const& text) const
{
    log_.write(NB_LOG_DEBUG, [&] { return text; });
}

// Before the list is back devices_ is empty, which the position alone could read as finished;
// hence the test of listed_.
bool px_boot_scanner_t::is_done() const
{
    return listed_ && position_ == devices_.size();
}

// None before the list is back and after the last device. During on_report it still names the
// device being reported, because position_ moves on only afterwards.
boost::optional<std::string> px_boot_scanner_t::scanning_now() const
{
    if (!listed_ || position_ >= devices_.size())
        return boost::none;
    return devices_[position_].path;
}

// Devices not yet reported get no report. alive_ ends before the link is closed, so a callback
// that still arrives finds the task ended and returns.
void px_boot_scanner_t::stop()
{
    alive_.end();
    close_link();
}

void px_boot_scanner_t::on_listed(std::vector<device_t>& devices)
{
    devices_ = std::move(devices);
    // Set before submit_next, as on_link_error uses it to decide whether there are devices to
    // report. An empty list goes straight to the owner's pump.
    listed_ = true;
    // debug() takes a finished string, so the test saves joining the paths when nobody will see
    // them.
    if (log_.debug_enabled()) {
        std::string list;
        for (device_t const& device : devices_)
            list += (list.empty() ? "" : ", ") + device.path;
        debug("Boot scan list: " + list);
    }
    submit_next();
}

// Loops until a device is with the engine or none is left. A device that fails before it is sent
// is reported and the loop takes the next, so a run of bad devices does not deepen the stack. When
// a report ends the task it returns at once, since even the loop condition reads a member.
void px_boot_scanner_t::submit_next()
{
    while (!alive_.ended()) {
        if (link_error_) {
            // The link is gone: every device left gets its error.
            while (position_ < devices_.size()) {
                if (!report_error(*link_error_))
                    return;
                ++position_;
            }
        }
        if (position_ == devices_.size()) {
            // position_ is at the end here, so is_done() holds when the owner's pump runs, and no
            // member is used after that call.
            close_link();
            owner_->pump();
            return;
        }
        device_t& device = devices_[position_];
        debug("Submit boot scan: " + nb_log_quoted(device.path));
        try {
            // Thrown so that a failed stat or a refused entry takes the same path as a failed
            // send, through the handler below.
            if (device.stat_error)
                std::rethrow_exception(device.stat_error);
            // A held device: a path naming the descriptor itself, as the
            // engine can reach it. The link may fail meanwhile, and the
            // devices left be answered (the task may end): nothing is in
            // flight then.
            px_lifetime_t::guard_t const alive = alive_.guard();
            std::uint32_t const serial
                = device.fd ? link_->scan_boot_held(*device.fd, device.path) : link_->scan_boot(device.path);
            if (alive && !link_error_)
                in_flight_ = serial;
            return;
        } catch (std::exception const&) {
            if (!fail_device(std::current_exception()))
                return;
        }
    }
}

// Reports the current device as failed and steps past it. position_ moves only after the report,
// because report_error reads the path at position_. False means the report ended the task, and the
// caller must return without touching members.
bool px_boot_scanner_t::fail_device(std::exception_ptr const& error)
{
    std::string const& device = devices_[position_].path;
    log_.write(NB_LOG_WARNING, [&] { return "Boot scan: " + nb_exception_ptr_text(error) + ": " + device; });
    if (!report_error(nb_exception_ptr_to_error_code(error)))
        return false;
    devices_[position_].fd.reset();
    ++position_;
    return true;
}

// Builds the report for a device the engine gave no result for. Device and inode numbers are 0,
// even if stat had found them, and the scan is not counted in the statistics, unlike in
// on_scan_report.
bool px_boot_scanner_t::report_error(boost::system::error_code const& ec)
{
    qm::ScanReport report;
    report.set_object(devices_[position_].path);
    report.set_error(nb_error_code_to_scan_error(ec));
    report.set_boot(true);
    return tell(0, 0, report);
}

bool px_boot_scanner_t::tell(unsigned long st_dev, unsigned long st_ino, qm::ScanReport const& report)
{
    // Taken before the call as a local, so it can still be asked if the owner destroys this object
    // inside on_report.
    px_lifetime_t::guard_t const alive = alive_.guard();
    owner_->on_report(st_dev, st_ino, report);
    return alive.alive();
}

void px_boot_scanner_t::on_scan_report(std::uint32_t serial, qm::ScanReport const& report)
{
    // Only the answer to the scan in flight counts: with serial 7 in flight, a report for 6 is
    // dropped. in_flight_ is cleared before the owner is told, so a second report for 7 is dropped
    // as well.
    if (alive_.ended() || !in_flight_ || *in_flight_ != serial)
        return;
    in_flight_.reset();
    debug("Scanned: " + px_report_summary(report));
    registry_.stat_collector->count_scan(request_.origin(), static_cast<std::int32_t>(request_.origin_pid()),
                                         px_scan_counts(report));
    device_t& device = devices_[position_];
    // A held device's report names the requested path already.
    device.fd.reset();
    if (!tell(device.st_dev, device.st_ino, report))
        return;
    ++position_;
    submit_next();
}

void px_boot_scanner_t::on_scan_info(std::uint32_t, kp::ScanFileInfo const&) {}

// Fails only the device whose request was not sent and goes on with the next over the same link,
// whereas on_link_error fails all that are left.
void px_boot_scanner_t::on_boot_not_sent(std::uint32_t serial, std::exception_ptr const& error)
{
    if (alive_.ended() || !in_flight_ || *in_flight_ != serial)
        return;
    in_flight_.reset();
    if (fail_device(error))
        submit_next();
}

// The device in flight has not been stepped past, so it gets the error too: with five devices and
// position_ at 2, submit_next reports devices 2, 3 and 4 and then pumps the owner.
void px_boot_scanner_t::on_link_error(boost::system::error_code const& ec)
{
    in_flight_.reset();
    link_error_ = ec;
    // Before the list is back there is nothing to report yet: the devices
    // get the error once it is.
    if (listed_ && !alive_.ended())
        submit_next();
}
