/*
 * Builds the disk list by walking the kernel's partition table in order and deciding for each
 * device whether it is a whole disk or a partition, first from sysfs, then by opening the device
 * when sysfs does not settle it. A whole disk gets its MBR read, and the devices after it become
 * its partitions only when their starts appear there. The flush and re-read requests run the same
 * enumeration to find the disk that holds a device. Enumeration logs failures and goes on, the
 * table walk throws, and the two scan steps turn exceptions into log lines.
 */
#include "tasks/px_disk.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>
#include <boost/system/system_error.hpp>

#include "framework/nb_error.h"
#include "framework/nb_fs_error.h"
#include "framework/nb_log_quote.h"
#include "framework/nb_file_io.h"
#include "framework/nb_log.h"
#include "framework/px_path_util.h"
#include "scan/px_file.h"

namespace fs = boost::filesystem;

namespace {

// A chain of extended boot records longer than this is taken as corrupt.
std::size_t const max_logical_records = 1024;

px_disk_roots_t const& default_roots()
{
    // Built on the first call, so it does not depend on the order in which globals of other
    // sources are constructed.
    static px_disk_roots_t const roots;
    return roots;
}

std::string quoted(fs::path const& p)
{
    return nb_log_quoted(p);
}

// Builds the text only when the level is written.
template <class F> void log_at(int level, F const& text)
{
    NB_LOG(level, text());
}

// The sysfs directory of a device name, if there is one.
boost::optional<fs::path> sysfs_dir(std::string const& name, px_disk_roots_t const& roots)
{
    // Looks in the flat class directory first, then for a whole disk directly under the block
    // directory, then one level down, where a partition's directory sits inside its disk's. A
    // filesystem error counts as "not found", which sends the caller to probe().
    try {
        if (fs::exists(roots.sys_class_block)) {
            fs::path p = roots.sys_class_block / name;
            if (fs::exists(p))
                return p;
        }
        fs::path p = roots.sys_block / name;
        if (fs::exists(p))
            return p;
        if (fs::is_directory(roots.sys_block)) {
            for (fs::directory_iterator it(roots.sys_block), end; it != end; ++it) {
                if (!fs::is_directory(it->path()))
                    continue;
                fs::path q = it->path() / name;
                if (fs::exists(q))
                    return q;
            }
        }
    } catch (fs::filesystem_error const& e) {
        log_at(NB_LOG_DEBUG, [&] { return std::string("sysfs_path: ") + nb_exception_text(e); });
    }
    return boost::none;
}

std::uint64_t parse_start(std::string const& text, fs::path const& file)
{
    std::istringstream in(text);
    std::uint64_t start = 0;
    std::string rest;
    // Extracting "-1" into an unsigned type succeeds and wraps to a huge number, so a minus sign
    // is refused before parsing. Text after the number is refused too; a trailing newline is only
    // whitespace and passes.
    if (text.find('-') != std::string::npos || !(in >> start) || (in >> rest))
        throw std::runtime_error("Invalid partition start in " + nb_wire_quoted(file));
    return start;
}

// Opens the device and learns its start, or, for a whole disk, its size and
// geometry. False: the device is skipped; `unopened` is then the failure of
// an open that the log names (not an empty drive or a device that is gone).
bool probe(fs::path const& path, bool has_sysfs, px_disk_geometry_t& geo, boost::system::error_code& unopened)
{
    boost::system::error_code ec;
    px_fd_t fd = px_open_blkdev(path, O_RDONLY, ec);
    if (ec) {
        // An empty card reader or a device that has gone is an ordinary state: no log line, and
        // `unopened` stays clear so that the full list does not show it as a failed disk.
        if (ec.category() == boost::system::system_category()
            && (ec.value() == ENOMEDIUM || ec.value() == ENODEV || ec.value() == ENXIO))
            return false;
        log_at(NB_LOG_WARNING,
            [&] { return std::string("cannot open the disk: " + ec.message() + ": " + quoted(path)); });
        unopened = ec;
        return false;
    }

    struct hd_geometry g;
    std::memset(&g, 0, sizeof g);
    // A nonzero start means a partition, and nothing more is needed of it. A zero start means a
    // whole disk, whose heads and sectors are kept for the cylinder count below.
    if (::ioctl(fd, HDIO_GETGEO, &g) == 0) {
        geo.start = g.start;
        if (g.start != 0)
            return true;
        geo.heads = g.heads;
        geo.sectors = g.sectors;
    } else if (::ioctl(fd, CDROM_GET_CAPABILITY, 0) != -1) {
        // The CD-ROM query succeeded, so this is an optical drive and is left out.
        return false;
    } else if (!has_sysfs) {
        // With a sysfs directory the caller has already found no "start" file there, which marks a
        // whole disk, so a missing geometry is no obstacle. Without one, nothing tells a disk from
        // a partition, and the device is dropped.
        log_at(NB_LOG_WARNING, [&] {
            return std::string("Failed to detect if " + quoted(path) + " is a disk or a partition");
        });
        return false;
    }

    std::uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
        int const err = errno;
        log_at(NB_LOG_WARNING, [&] {
            return std::string("BLKGETSIZE64: ") + std::strerror(err) + ": " + quoted(path);
        });
        return false;
    }
    int sector_size = 0;
    if (::ioctl(fd, BLKSSZGET, &sector_size) != 0) {
        int const err = errno;
        log_at(NB_LOG_WARNING,
            [&] { return std::string("BLKSSZGET: ") + std::strerror(err) + ": " + quoted(path); });
        // Unlike a missing byte size, an unknown sector size does not cost the disk its place in
        // the list; 512 is assumed.
        sector_size = 512;
    }
    if (sector_size <= 0)
        sector_size = 512;
    // Zero heads or sectors would make the divisor below zero, so the customary 255 and 63 stand
    // in for them.
    if (geo.heads == 0)
        geo.heads = 255;
    if (geo.sectors == 0)
        geo.sectors = 63;
    geo.size = bytes >> 9;
    geo.sector_size = static_cast<std::uint32_t>(sector_size);
    std::uint64_t const per_cylinder = std::uint64_t(geo.heads) * geo.sectors;
    // Cylinders count logical sectors, while `size` counts 512-byte units. For 8 GiB with 255
    // heads and 63 sectors, `size` is 16777216; 512-byte sectors give 16777216 / 16065 = 1044
    // cylinders, 4096-byte sectors give 2097152 / 16065 = 130. The remainder is dropped.
    geo.cylinders = static_cast<std::uint32_t>((bytes / geo.sector_size) / per_cylinder);
    geo.start = 0;
    return true;
}

// One table slot: the type byte and the start as stored, in logical sectors. What the start is
// relative to depends on the record it was read from.
struct mbr_entry_t {
    unsigned type;
    std::uint64_t start;
};

// Slots are 16 bytes, so `i` must be 0 to 3. The type is byte 4 and the start is a little-endian
// number in bytes 8 to 11: 00 08 00 00 gives 2048. Building it from bytes keeps the result
// independent of the host's byte order and alignment.
mbr_entry_t mbr_entry(std::array<unsigned char, 64> const& table, int i)
{
    unsigned char const* e = table.data() + 16 * i;
    std::uint64_t start = std::uint64_t(e[8]) | (std::uint64_t(e[9]) << 8)
        | (std::uint64_t(e[10]) << 16) | (std::uint64_t(e[11]) << 24);
    return { e[4], start };
}

bool is_extended(unsigned type)
{
    // The mask drops the top bit, so 0x05 and 0x85 both match; 0x0f is compared whole.
    return (type & 0x7f) == 0x05 || type == 0x0f;
}

void set_names(std::string const* mount, std::string const* label, qm::Disk& d)
{
    if (mount)
        d.set_mount_point(*mount);
    if (label)
        d.set_label(*label);
}

void set_names(std::string const* mount, std::string const* label, qm::Partition& p)
{
    if (mount)
        p.set_mount_point(*mount);
    if (label)
        p.set_label(*label);
}

// A disk that could not be opened: its path and the failure, nothing of it
// known.
void add_unopened(px_disk_list_t& disks, fs::path const& path, boost::system::error_code const& ec)
{
    qm::Disk* d = disks.Add();
    d->set_dev_path(path.string());
    d->set_cylinders(0);
    d->set_heads(0);
    d->set_sectors(0);
    d->set_size(0);
    nb_set_error_from_code(*d->mutable_error(), ec);
}

// The pointer leads into `names`, so it holds only while that map lives and the entry stays. Null
// means no name, and set_names then leaves the field unset.
std::string const* find_name(px_device_names_t const& names, dev_t dev)
{
    auto it = names.find(dev);
    return it == names.end() ? nullptr : &it->second;
}

} // namespace

std::vector<px_block_device_t> px_read_proc_partitions()
{
    return px_read_proc_partitions(default_roots());
}

std::vector<px_block_device_t> px_read_proc_partitions(px_disk_roots_t const& roots)
{
    std::vector<px_block_device_t> devices;
    std::string text;
    try {
        text = px_read_file(roots.proc_partitions);
    } catch (std::bad_alloc const&) {
        // std::bad_alloc is itself a std::exception; without this clause ahead of the next one,
        // running out of memory would look like an empty table.
        throw;
    } catch (std::exception const& e) {
        log_at(NB_LOG_ERROR, [&] { return std::string(nb_exception_text(e)); });
        return devices;
    }
    std::istringstream in(text);
    std::string word;
    // Skips the four column titles of the header line. A file with fewer words gives an empty
    // list.
    for (int i = 0; i < 4; ++i)
        if (!(in >> word))
            return devices;
    for (;;) {
        // The block count is read as text only to step over its column. The first row that does
        // not parse ends the loop, and the devices read before it are kept.
        unsigned major = 0, minor = 0;
        std::string blocks;
        fs::path name;
        if (!(in >> major >> minor >> blocks >> name))
            break;
        px_block_device_t d;
        d.dev = makedev(major, minor);
        d.path = roots.dev / name;
        devices.push_back(std::move(d));
    }
    return devices;
}

px_device_names_t px_read_mount_points(fs::path const& proc_mounts)
{
    px_device_names_t names;
    std::string text;
    try {
        text = px_read_file(proc_mounts);
    } catch (std::bad_alloc const&) {
        throw;
    } catch (std::exception const& e) {
        log_at(NB_LOG_WARNING, [&] { return std::string(nb_exception_text(e)); });
        return names;
    }
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string device, mount_point, type, options;
        unsigned long freq = 0, pass = 0;
        if (!(words >> device >> mount_point >> type >> options >> freq >> pass))
            break;
        // Keeps sources that are absolute paths. Names such as "proc" or "tmpfs" fail the
        // first-character test, and network shares written "//host/share" fail the second.
        if (device.size() < 2 || device[0] != '/' || device[1] == '/')
            continue;
        struct stat st;
        if (::stat(device.c_str(), &st) != 0) {
            int const err = errno;
            log_at(NB_LOG_WARNING, [&] {
                return std::string("stat: ") + std::strerror(err) + ": " + quoted(device);
            });
            continue;
        }
        // emplace leaves an existing entry alone, so a device mounted in several places keeps the
        // first mount point listed. The table writes a space in a path as \040, hence the
        // unescaping.
        names.emplace(st.st_rdev, px_unescape_octal(mount_point));
    }
    return names;
}

px_device_names_t px_read_labels(fs::path const& by_label)
{
    px_device_names_t names;
    boost::system::error_code ec;
    if (!fs::exists(by_label, ec))
        return names;
    try {
        for (fs::directory_iterator it(by_label), end; it != end; ++it) {
            struct stat st;
            // stat follows the link, so the number is that of the device the label points to; the
            // label itself is the link's name, unescaped below.
            if (::stat(it->path().c_str(), &st) != 0) {
                int const err = errno;
                log_at(NB_LOG_WARNING, [&] {
                    return std::string("stat: ") + std::strerror(err) + ": " + quoted(it->path());
                });
                continue;
            }
            names.emplace(st.st_rdev, px_unescape_hex(it->path().filename().string()));
        }
    } catch (std::bad_alloc const&) {
        throw;
    } catch (std::exception const& e) {
        log_at(NB_LOG_WARNING, [&] { return std::string(nb_exception_text(e)); });
    }
    return names;
}

px_disk_list_t px_enumerate_disks(bool devices_only)
{
    return px_enumerate_disks(devices_only, default_roots());
}

px_disk_list_t px_enumerate_disks(bool devices_only, px_disk_roots_t const& roots)
{
    px_device_names_t mounts, labels;
    if (!devices_only) {
        mounts = px_read_mount_points(roots.proc_mounts);
        labels = px_read_labels(roots.by_label);
    }

    px_disk_list_t disks;
    // Set by each whole disk and consulted by the partitions after it. This relies on the kernel
    // listing a disk ahead of its own partitions.
    px_offset_list_t offsets; // of the last disk added
    for (px_block_device_t const& device : px_read_proc_partitions(roots)) {
        px_disk_geometry_t geo;
        boost::system::error_code unopened;
        try {
            auto const sys = sysfs_dir(device.path.filename().string(), roots);
            bool need_probe = !sys;
            if (sys) {
                fs::path const start_file = *sys / "start";
                try {
                    // A partition is settled here without opening the device. Both this start and
                    // the offsets from the MBR are in 512-byte units, so they compare directly.
                    geo.start = parse_start(px_read_file(start_file), start_file);
                } catch (fs::filesystem_error const& e) {
                    if (e.code() != boost::system::errc::no_such_file_or_directory)
                        throw;
                    need_probe = true; // a whole disk has no start
                }
            }
            if (need_probe && !probe(device.path, sys.has_value(), geo, unopened)) {
                // The skipped device may be a disk whose partitions come next. With the previous
                // disk's offsets still in place, a partition starting at the common 2048 would
                // match them and be attached to the wrong disk.
                offsets.clear();
                // The full list names it, so that its reader learns of it
                // without the log.
                if (unopened && !devices_only)
                    add_unopened(disks, device.path, unopened);
                continue;
            }
        } catch (std::bad_alloc const&) {
            throw;
        } catch (std::exception const& e) {
            log_at(NB_LOG_WARNING, [&] { return std::string(nb_exception_text(e)); });
            offsets.clear();
            continue;
        }

        if (geo.start != 0) {
            // A partition whose start is not in its disk's MBR is left out, as are those after a
            // skipped disk, whose offsets are empty. Empty slots put zeros in the list, but they
            // cannot match because the start here is nonzero.
            if (disks.empty()
                || std::find(offsets.begin(), offsets.end(), geo.start) == offsets.end())
                continue;
            qm::Partition* p = disks.rbegin()->add_partitions();
            p->set_dev_path(device.path.string());
            p->set_offset(geo.start);
            if (!devices_only)
                set_names(find_name(mounts, device.dev), find_name(labels, device.dev), *p);
            continue;
        }

        qm::Disk* d = disks.Add();
        d->set_dev_path(device.path.string());
        d->set_cylinders(geo.cylinders);
        d->set_heads(geo.heads);
        d->set_sectors(geo.sectors);
        d->set_size(geo.size);
        d->set_sector_size(geo.sector_size);
        if (!devices_only)
            set_names(find_name(mounts, device.dev), find_name(labels, device.dev), *d);

        try {
            px_fd_t fd = px_open_blkdev(device.path, O_RDONLY);
            px_mbr_disk_t mbr;
            mbr.fd = fd;
            mbr.last_sector = geo.size - 1;
            mbr.sector_size = geo.sector_size;
            offsets = px_mbr_partition_offsets(mbr);
        } catch (std::bad_alloc const&) {
            throw;
        } catch (std::exception const& e) {
            log_at(NB_LOG_WARNING, [&] {
                return std::string("Reading partition table on " + quoted(device.path) + ": "
                    + nb_exception_text(e));
            });
            // The assignment did not happen, so `offsets` still belongs to an earlier disk. The
            // disk stays in the list, without partitions.
            offsets.clear();
        }
    }
    return disks;
}

std::array<unsigned char, 64> px_read_mbr_table(int fd, std::uint64_t byte_offset)
{
    // The table fills bytes 446 to 509 of the sector. Seeking moves the descriptor's shared file
    // position, so two walks must not use one descriptor at the same time.
    if (::lseek(fd, static_cast<off_t>(byte_offset + 446), SEEK_SET) == -1)
        throw boost::system::system_error(nb_errno_code(errno), "lseek");
    std::array<unsigned char, 64> table;
    nb_read_exact(fd, table.data(), table.size());
    return table;
}

px_offset_list_t px_mbr_partition_offsets(px_mbr_disk_t const& disk)
{
    auto const table = px_read_mbr_table(disk.fd, 0);
    // Converts logical sectors to 512-byte units: with 4096-byte sectors the unit is 8, and a
    // stored start of 256 becomes 2048.
    std::uint64_t const unit = disk.sector_size / 512;
    px_offset_list_t offsets;
    for (int i = 0; i < 4; ++i)
        offsets.push_back(mbr_entry(table, i).start * unit);
    for (int i = 0; i < 4; ++i) {
        mbr_entry_t const e = mbr_entry(table, i);
        // The extended slot's own start is already among the four above; this adds what its chain
        // holds. The walk gets the unscaled start, because it computes in logical sectors and
        // scales its results itself.
        if (e.start != 0 && e.start <= disk.last_sector && is_extended(e.type)) {
            px_offset_list_t const logical = px_mbr_logical_offsets(disk, e.start);
            offsets.insert(offsets.end(), logical.begin(), logical.end());
        }
    }
    return offsets;
}

px_offset_list_t px_mbr_logical_offsets(px_mbr_disk_t const& disk, std::uint64_t extended_start)
{
    std::uint64_t const unit = disk.sector_size / 512;
    px_offset_list_t offsets;
    // A chain that leads back to a record already read ends there.
    std::set<std::uint64_t> seen;
    std::uint64_t record = extended_start;
    while (seen.size() < max_logical_records && seen.insert(record).second) {
        auto const table = px_read_mbr_table(disk.fd, record * disk.sector_size);
        // Slot 0 is relative to the record it stands in, slot 1 to the start of the whole extended
        // partition. With that start at 10000, slot 0 holding 2048 gives 12048; slot 1 holding
        // 50000 puts the next record at 60000, where another 2048 gives 62048.
        offsets.push_back((record + mbr_entry(table, 0).start) * unit);
        std::uint64_t const next = extended_start + mbr_entry(table, 1).start;
        // An empty slot 1 holds 0, which makes `next` equal to the extended start: the normal end
        // of the chain.
        if (next <= extended_start || next > disk.last_sector)
            break;
        record = next;
    }
    return offsets;
}

std::string px_device_of_path(std::string const& path)
{
    return px_device_of_path(path, default_roots());
}

std::string px_device_of_path(std::string const& path, px_disk_roots_t const& roots)
{
    struct stat st;
    // A relative path is returned untouched, without a stat. stat follows links, so an alias of a
    // device yields the name the kernel lists it under.
    if (!fs::path(path).has_root_directory() || ::stat(path.c_str(), &st) != 0)
        return path;
    std::string name = px_device_name_of(st.st_rdev, roots);
    return name.empty() ? path : name;
}

std::string px_device_name_of(dev_t rdev)
{
    return px_device_name_of(rdev, default_roots());
}

std::string px_device_name_of(dev_t rdev, px_disk_roots_t const& roots)
{
    for (px_block_device_t const& d : px_read_proc_partitions(roots))
        if (d.dev == rdev)
            return d.path.string();
    return std::string();
}

void px_disk_ioctl(std::string const& dev_path, unsigned long request)
{
    px_disk_ioctl(dev_path, request, default_roots());
}

void px_disk_ioctl(std::string const& dev_path, unsigned long request, px_disk_roots_t const& roots)
{
    // Only devices that the enumeration accepts can be targets, so a partition absent from its
    // disk's MBR ends in the exception below. A partition resolves to its parent: for "/dev/sda1"
    // listed under "/dev/sda", the request goes to "/dev/sda".
    px_disk_list_t const disks = px_enumerate_disks(true, roots);
    qm::Disk const* target = nullptr;
    for (qm::Disk const& d : disks) {
        if (d.dev_path() == dev_path
            || std::any_of(d.partitions().begin(), d.partitions().end(),
                [&](qm::Partition const& p) { return p.dev_path() == dev_path; })) {
            target = &d;
            break;
        }
    }
    if (!target)
        throw std::runtime_error("Not a disk or MBR partition: " + nb_log_quoted(dev_path));
    fs::path const disk(target->dev_path());
    px_fd_t fd = px_open_blkdev(disk, O_RDONLY);
    if (::ioctl(fd, request, 0) == -1)
        throw nb_fs_error("ioctl", disk, errno);
}

void px_disk_pre_scan(std::string const& dev_path)
{
    px_disk_pre_scan(dev_path, default_roots());
}

void px_disk_pre_scan(std::string const& dev_path, px_disk_roots_t const& roots)
{
    try {
        log_at(NB_LOG_DEBUG, [&] { return std::string("px_disk_pre_scan: " + quoted(dev_path)); });
        // BLKFLSBUF writes out and drops the disk's cached blocks, so that later reads come from
        // the device. A failure is only logged, and the caller goes on as after a success.
        px_disk_ioctl(dev_path, BLKFLSBUF, roots);
    } catch (std::exception const& e) {
        log_at(NB_LOG_WARNING,
            [&] { return std::string("Preparing to scan disk: ") + nb_exception_text(e); });
    }
}

bool px_disk_reread(std::string const& dev_path)
{
    return px_disk_reread(dev_path, default_roots());
}

bool px_disk_reread(std::string const& dev_path, px_disk_roots_t const& roots)
{
    try {
        ::sync();
        // Pending writes are flushed by the sync before the kernel is asked to read the table
        // again. The kernel refuses this request while a partition of the disk is in use, which
        // ends in the false return.
        px_disk_ioctl(dev_path, BLKRRPART, roots);
        return true;
    } catch (std::exception const& e) {
        log_at(NB_LOG_WARNING,
            [&] { return std::string("Rereading partition tables: ") + nb_exception_text(e); });
        return false;
    }
}
