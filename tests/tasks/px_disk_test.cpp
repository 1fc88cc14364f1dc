/*
 * Checks the disk helpers on three levels: the walk through partition tables in image files, the
 * parsing of prepared copies of the kernel's lists, and enumeration and disk requests on loop
 * devices. For the device tests an image gets its tables from write_table() first and is then
 * attached by partitioned_loop_t, since the kernel may read the table on attaching; REQUIRE_LOOP
 * skips the test where that fails. The roots passed to the helpers name prepared files, so the
 * results depend on the devices of the test and not on the other disks of the machine.
 */
#include "tasks/px_disk.h"

#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/disk_tables.h"
#include "common/scratch_dir.h"
#include "scan/px_file.h"

namespace fs = boost::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

class temp_dir_t
{
public:
    temp_dir_t() : path_(px_make_scratch_dir("px-disk")) {}
    ~temp_dir_t()
    {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        boost::system::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path const& path() const { return path_; }
    fs::path write(fs::path const& rel, std::string const& content) const
    {
        fs::path p = path_ / rel;
        // Lets a test name a nested file such as "sys-block/zero/zero1/start" without making the
        // directories first.
        fs::create_directories(p.parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete when the path is returned.
        std::ofstream(p.string(), std::ios::binary) << content;
        return p;
    }

private:
    fs::path path_;
};

// One slot of a partition table: type, first sector, number of sectors.
struct slot_t
{
    unsigned char type;
    // Counted in sectors of the disk's own size. In the first table it is absolute; in a chained
    // record a partition counts from that record, and a link to the next record counts from the
    // start of the whole extended partition.
    std::uint32_t start;
    std::uint32_t size;
};

void put_le32(unsigned char* p, std::uint32_t v)
{
    // Lowest byte first whatever the host's byte order: 2048 is 0x800 and becomes 00 08 00 00.
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Writes a partition table with its boot signature into the sector at
// `byte_offset` of the image.
void write_table(fs::path const& image, std::uint64_t byte_offset, std::vector<slot_t> const& slots)
{
    // Four entries of 16 bytes and the two signature bytes make 66, which written at byte 446 end
    // exactly at byte 512. Slots not given stay zero, and a fifth or later one is ignored.
    std::array<unsigned char, 66> table{};
    for (std::size_t i = 0; i < slots.size() && i < 4; ++i) {
        // Within an entry the type is at byte 4, the first sector at byte 8 and the number of
        // sectors at byte 12. The cylinder and head fields stay zero.
        unsigned char* e = table.data() + 16 * i;
        e[4] = slots[i].type;
        put_le32(e + 8, slots[i].start);
        put_le32(e + 12, slots[i].size);
    }
    table[64] = 0x55;
    table[65] = 0xAA;
    // Opened without O_CREAT or O_TRUNC: the image must exist already, and its other sectors,
    // including tables written earlier, are kept. A failed ASSERT here leaves only this helper,
    // not the test that called it.
    px_fd_t fd(::open(image.c_str(), O_WRONLY));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::pwrite(fd, table.data(), table.size(), off_t(byte_offset + 446)), 66);
}

fs::path make_image(fs::path const& path, std::uint64_t bytes)
{
    // Truncating first and then extending gives an image of zeros, so a table from an earlier case
    // at the same path cannot leak into the next. The checks are EXPECT because ASSERT needs a
    // function that returns void.
    px_fd_t fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(::ftruncate(fd, off_t(bytes)), 0);
    return path;
}

std::uint64_t const mib = 1024 * 1024;

// A partition the kernel must show for a loop device: number, first byte,
// length in bytes.
struct loop_part_t
{
    // The number as it appears in the device name: 1 to 4 for the slots of the first table, 5 and
    // up for logical partitions. Start and length are bytes, so sector 2048 of 512 bytes is given
    // as 2048 * 512.
    int number;
    std::uint64_t start;
    std::uint64_t length;
};

// A loop device on an image, with its partitions. It is detached when the
// object goes and, being auto-clearing, also when the process dies.
class partitioned_loop_t
{
public:
    // Failure is not thrown: the constructor returns early with reason_ set and no descriptor
    // held, so attached() is false. The table must already be in the image, and each entry of
    // `parts` must agree with it.
    partitioned_loop_t(fs::path const& image, unsigned block_size, std::vector<loop_part_t> const& parts)
    {
        px_fd_t control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
        if (!control.valid()) {
            reason_ = std::string("/dev/loop-control: ") + std::strerror(errno);
            return;
        }
        // Needed only until the constructor ends, because the loop driver takes its own reference
        // to the file when it is configured.
        px_fd_t backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
        if (!backing.valid()) {
            reason_ = image.string() + ": " + std::strerror(errno);
            return;
        }
        // LOOP_CTL_GET_FREE names a free device but does not reserve it, so another process can
        // take it before it is configured. That shows as EBUSY and leads to another try with a new
        // number, 20 at most; other errors end the attempt at once.
        for (int attempt = 0; attempt < 20 && !fd_.valid(); ++attempt) {
            int n = ::ioctl(control, LOOP_CTL_GET_FREE);
            if (n < 0) {
                reason_ = std::string("LOOP_CTL_GET_FREE: ") + std::strerror(errno);
                return;
            }
            name_ = "loop" + std::to_string(n);
            px_fd_t fd(::open(("/dev/" + name_).c_str(), O_RDWR | O_CLOEXEC));
            // The node may not be there yet or may not open; this also counts as one try.
            if (!fd.valid())
                continue;
            loop_config config;
            std::memset(&config, 0, sizeof config);
            config.fd = static_cast<std::uint32_t>(backing.get());
            config.block_size = block_size;
            // PARTSCAN lets the device have partitions; AUTOCLEAR detaches it when its last
            // descriptor is closed, which is what covers a process that dies.
            config.info.lo_flags = LO_FLAGS_PARTSCAN | LO_FLAGS_AUTOCLEAR;
            if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
                fd_ = std::move(fd);
                break;
            }
            if (errno != EBUSY) {
                reason_ = std::string("LOOP_CONFIGURE: ") + std::strerror(errno);
                return;
            }
        }
        if (!fd_.valid()) {
            reason_ = "no free loop device";
            return;
        }
        // Where the kernel does not read the table itself, the partitions
        // are added by hand, as the table describes them.
        for (auto const& p : parts) {
            // Adding a partition the kernel has already found would fail, so sysfs is asked first.
            if (!fs::exists("/sys/class/block/" + part_name(p.number))) {
                blkpg_partition part;
                std::memset(&part, 0, sizeof part);
                // This request takes bytes, as loop_part_t holds them, and not sectors.
                part.start = static_cast<long long>(p.start);
                part.length = static_cast<long long>(p.length);
                part.pno = p.number;
                blkpg_ioctl_arg arg;
                std::memset(&arg, 0, sizeof arg);
                arg.op = BLKPG_ADD_PARTITION;
                arg.datalen = sizeof part;
                arg.data = &part;
                if (::ioctl(fd_, BLKPG, &arg) != 0) {
                    reason_ = std::string("BLKPG_ADD_PARTITION: ") + std::strerror(errno);
                    // Clears the descriptor as well, so that a device with only some of its
                    // partitions does not count as attached.
                    detach();
                    return;
                }
            }
            // The kernel knows the partition before its node under /dev need exist, so the path is
            // waited for before a test uses it.
            if (!wait_for(part_path(p.number))) {
                reason_ = part_path(p.number) + " did not appear";
                detach();
                return;
            }
        }
    }
    ~partitioned_loop_t() { detach(); }

    bool attached() const { return fd_.valid(); }
    std::string const& reason() const { return reason_; }
    std::string path() const { return "/dev/" + name_; }
    std::string part_name(int n) const { return name_ + "p" + std::to_string(n); }
    std::string part_path(int n) const { return "/dev/" + part_name(n); }
    // st_rdev is the number of the device the node stands for; st_dev would be that of the
    // filesystem holding the node.
    dev_t rdev(std::string const& path) const
    {
        struct stat st;
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_rdev;
    }

private:
    static bool wait_for(std::string const& path)
    {
        // 500 rounds of 10 ms give the node about five seconds.
        for (int i = 0; i < 500; ++i) {
            if (fs::exists(path))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void detach()
    {
        // Runs once: the reset below makes a second call, such as the destructor's after a failed
        // constructor, do nothing.
        if (fd_.valid())
            ::ioctl(fd_, LOOP_CLR_FD, 0);
        fd_.reset();
    }

    std::string name_;
    // Doubles as the attached state, and holding it open is what keeps the auto-clearing device
    // alive.
    px_fd_t fd_;
    std::string reason_;
};

// GTEST_SKIP returns from the function it stands in, so the macro belongs directly in a test body
// and not in a helper. It must come before the first use of the device's paths.
#define REQUIRE_LOOP(loop)                                                                         \
    if (!(loop).attached())                                                                        \
    GTEST_SKIP() << "Loop devices cannot be made here: " << (loop).reason()

// The pointer leads into the list passed in, so it holds only while that list lives and is
// unchanged; null means the path is not listed.
qm::Disk const* find_disk(px_disk_list_t const& disks, std::string const& path)
{
    for (auto const& d : disks)
        if (d.dev_path() == path)
            return &d;
    return nullptr;
}

// Keeps the order of the message, so the tests check the order of the partitions along with their
// offsets, which are in units of 512 bytes.
std::vector<std::pair<std::string, std::uint64_t>> partitions_of(qm::Disk const& d)
{
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (auto const& p : d.partitions())
        out.emplace_back(p.dev_path(), p.offset());
    return out;
}

} // namespace

// ---------------------------------------------------------------------------
// The partition-table walk on images

TEST(MbrWalk, OffsetsOfPrimaryAndLogicalPartitions)
{
    temp_dir_t dir;
    struct case_t
    {
        char const* name;
        std::uint32_t sector_size;
        // The key is the sector, in units of sector_size, at which the table is written; key 0 is
        // the boot record itself.
        std::vector<std::pair<std::uint64_t, std::vector<slot_t>>> tables; // sector -> slots
        // Offsets in units of 512 bytes whatever the sector size. The first four belong to the
        // primary slots, with 0 for an unused one, and the logical partitions follow in the order
        // they are found.
        std::vector<std::uint64_t> expected;
    };
    // In "extended chain" the record at 8192 gives a logical partition at 8192 + 2048 = 10240 and
    // a link to 8192 + 8192 = 16384, whose record gives 16384 + 2048 = 18432. In "chain that leads
    // back" the link to 8192 + 100 = 8292 is followed once, and the next one returns to 8192,
    // where the walk must stop instead of looping. With 4096-byte sectors each number counts
    // eightfold: the logical partition at 1024 + 1 becomes 1025 * 8 = 8200.
    std::vector<case_t> const cases = {
        {"primary only", 512, {{0, {{0x83, 2048, 4096}, {0x83, 6144, 100}}}}, {2048, 6144, 0, 0}},
        {"protective entry of a GUID table", 512, {{0, {{0xEE, 1, 32767}}}}, {1, 0, 0, 0}},
        {"extended chain",
         512,
         {{0, {{0x83, 2048, 4096}, {0x05, 8192, 24576}}},
          {8192, {{0x83, 2048, 4096}, {0x05, 8192, 8192}}},
          {16384, {{0x83, 2048, 4096}}}},
         {2048, 8192, 0, 0, 10240, 18432}},
        {"extended types 0x85 and 0x0f, chains in slot order",
         512,
         {{0, {{0x0f, 20000, 4000}, {0x85, 8192, 4000}}},
          {20000, {{0x83, 63, 100}}},
          {8192, {{0x83, 63, 100}}}},
         {20000, 8192, 0, 0, 20063, 8255}},
        {"extended start beyond the disk", 512, {{0, {{0x05, 40000, 10}}}}, {40000, 0, 0, 0}},
        {"chain that leads back", 512,
         {{0, {{0x05, 8192, 100}}},
          {8192, {{0x83, 1, 10}, {0x05, 100, 10}}},
          {8292, {{0x83, 1, 10}, {0x05, 0 + 0, 0}}}},
         {8192, 0, 0, 0, 8193, 8293}},
        {"next record pointing at an earlier one", 512,
         {{0, {{0x05, 8192, 100}}},
          {8192, {{0x83, 1, 10}, {0x05, 100, 10}}},
          {8292, {{0x83, 1, 10}, {0x05, 100, 10}}}},
         {8192, 0, 0, 0, 8193, 8293}},
        {"4096-byte sectors", 4096,
         {{0, {{0x83, 256, 512}, {0x05, 1024, 1024}}}, {1024, {{0x83, 1, 10}}}},
         {2048, 8192, 0, 0, 8200}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path img = make_image(dir.path() / "img", 16 * mib);
        for (auto const& t : c.tables)
            write_table(img, t.first * c.sector_size, t.second);
        px_fd_t fd(::open(img.c_str(), O_RDONLY));
        px_mbr_disk_t disk;
        disk.fd = fd;
        // Counted in 512-byte units for the 4096-byte case too: 16 MiB is 32768 sectors, so the
        // last is 32767. The extended start at 40000 lies past it, which is why that case expects
        // the primary offset but no logical ones.
        disk.last_sector = 16 * mib / 512 - 1;
        disk.sector_size = c.sector_size;
        EXPECT_EQ(px_mbr_partition_offsets(disk), c.expected);
    }
}

TEST(MbrWalk, ShortImageOrBadDescriptorThrows)
{
    temp_dir_t dir;
    // 300 bytes end before byte 446, where the table starts, so the read meets the end of the
    // file.
    fs::path img = dir.write("short", std::string(300, '\0'));
    px_fd_t fd(::open(img.c_str(), O_RDONLY));
    px_mbr_disk_t disk;
    disk.fd = fd;
    disk.last_sector = 0;
    disk.sector_size = 512;
    try {
        px_mbr_partition_offsets(disk);
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "unexpected eof");
    }
    try {
        // An invalid descriptor fails at the seek, before any read, and the system's error code
        // must survive in the exception.
        px_read_mbr_table(-1, 0);
        ADD_FAILURE() << "no exception";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(e.code().value(), EBADF);
        EXPECT_THAT(e.what(), ::testing::StartsWith("lseek: "));
    }
}

// ---------------------------------------------------------------------------
// The kernel's tables, from prepared files

TEST(DiskTables, ReadsProcPartitions)
{
    temp_dir_t dir;
    px_disk_roots_t roots;
    roots.dev = "/devroot";
    // Of the four entries three are kept: the header and the blank line are passed over, the
    // quotes around a name with a blank are removed, and the line without a name is dropped.
    roots.proc_partitions = dir.write("partitions",
                                      "major minor  #blocks  name\n\n"
                                      "   8        0  1000 sda\n"
                                      "   8        1   500 sda1\n"
                                      " 259        3   100 \"odd name\"\n"
                                      "   8       16   100\n");
    auto const devices = px_read_proc_partitions(roots);
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].dev, makedev(8, 0));
    EXPECT_EQ(devices[0].path, "/devroot/sda");
    EXPECT_EQ(devices[1].dev, makedev(8, 1));
    EXPECT_EQ(devices[2].dev, makedev(259, 3));
    EXPECT_EQ(devices[2].path, "/devroot/odd name");

    scoped_log_capture_t capture;
    // A list that cannot be opened gives an empty result and a logged error, not an exception.
    roots.proc_partitions = dir.path() / "missing";
    EXPECT_TRUE(px_read_proc_partitions(roots).empty());
    EXPECT_THAT(capture.log().texts(NB_LOG_ERROR),
                ElementsAre(HasSubstr("open: No such file or directory [system:2]")));
}

TEST(DiskTables, ReadsMountPoints)
{
    temp_dir_t dir;
    scoped_log_capture_t capture;
    // /dev/null has number 1:3 and /dev/zero 1:5. The first mount of a device wins, so /mnt/second
    // is not used, and \040 is the octal form of a blank. The share, tmpfs and the directory "/"
    // are left out without a warning, while a missing device node gives one. The line for
    // /dev/full lacks its last field, and neither it nor the line after it yields an entry.
    fs::path mounts = dir.write("mounts",
                                "/dev/null /mnt/with\\040blank ext4 rw 0 0\n"
                                "/dev/null /mnt/second ext4 rw 0 0\n"
                                "//server/share /mnt/share cifs rw 0 0\n"
                                "tmpfs /tmp tmpfs rw 0 0\n"
                                "/ /odd none rw 0 0\n"
                                "/dev/no-such-device /mnt/gone ext4 rw 0 0\n"
                                "/dev/zero /mnt/zero ext4 rw 0 0\n"
                                "/dev/full /mnt/incomplete ext4 rw 0\n"
                                "/dev/random /mnt/after ext4 rw 0 0\n");
    auto const names = px_read_mount_points(mounts);
    px_device_names_t const expected = {
        {makedev(1, 3), "/mnt/with blank"},
        {makedev(1, 5), "/mnt/zero"},
    };
    EXPECT_EQ(names, expected);
    EXPECT_THAT(capture.log().texts(NB_LOG_WARNING),
                ElementsAre("stat: No such file or directory: \"/dev/no-such-device\""));

    EXPECT_TRUE(px_read_mount_points(dir.path() / "missing").empty());
}

TEST(DiskTables, ReadsLabels)
{
    temp_dir_t dir;
    scoped_log_capture_t capture;
    fs::path labels = dir.path() / "by-label";
    fs::create_directories(labels);
    // The link's name is the label, with \x20 as the hexadecimal form of a blank, and its target
    // gives the device number. A link whose target is gone costs a warning and only that one
    // label.
    fs::create_symlink("/dev/null", labels / "DATA\\x20A");
    fs::create_symlink("/dev/zero", labels / "plain");
    fs::create_symlink(dir.path() / "gone", labels / "broken");
    auto const names = px_read_labels(labels);
    px_device_names_t const expected = {
        {makedev(1, 3), "DATA A"},
        {makedev(1, 5), "plain"},
    };
    EXPECT_EQ(names, expected);
    EXPECT_THAT(capture.log().texts(NB_LOG_WARNING),
                ElementsAre("stat: No such file or directory: \""
                            + (labels / "broken").string() + "\""));

    EXPECT_TRUE(px_read_labels(dir.path() / "missing").empty());
}

// Devices that have a broken sysfs entry are skipped, one that cannot be
// opened is listed with its failure in the full list and left out of the
// devices-only one, and partitions are attached only to the disk listed
// right before them.
TEST(DiskTables, EnumerationOnPreparedTrees)
{
    temp_dir_t dir;
    px_disk_roots_t roots;
    roots.dev = dir.path() / "dev";
    roots.sys_class_block = dir.path() / "no-class-block";
    roots.sys_block = dir.path() / "sys-block";
    roots.proc_mounts = dir.path() / "no-mounts";
    roots.by_label = dir.path() / "no-labels";
    // "zero" and "ghost" end up as disks and "broken" is skipped. "zero1" has a start of 2048, but
    // no table can be read from "zero", and it is not attached.
    roots.proc_partitions = dir.write("partitions",
                                      "major minor #blocks name\n"
                                      "8 0 100 zero\n"
                                      "8 1 100 zero1\n"
                                      "8 16 100 ghost\n"
                                      "8 32 100 broken\n");
    dir.write("sys-block/zero/start", "0\n");
    dir.write("sys-block/zero/zero1/start", "2048\n");
    // Writing a file below it makes "start" a directory, so opening it works and reading it fails
    // with "Is a directory".
    dir.write("sys-block/broken/start/x", "");
    // An ordinary file opens but is no drive, so the disk is listed with zeros for its geometry
    // and without an error, unlike "ghost", which has no node at all.
    dir.write("dev/zero", "not a device");

    scoped_log_capture_t capture;
    auto const disks = px_enumerate_disks(false, roots);
    ASSERT_EQ(disks.size(), 2);
    qm::Disk const& d = disks.Get(0);
    EXPECT_EQ(d.dev_path(), (roots.dev / "zero").string());
    EXPECT_EQ(d.cylinders(), 0u);
    EXPECT_EQ(d.heads(), 0u);
    EXPECT_EQ(d.sectors(), 0u);
    EXPECT_EQ(d.size(), 0u);
    // The field is set although the value is unknown; a reader must check for 0, not just for
    // presence.
    EXPECT_TRUE(d.has_sector_size());
    EXPECT_EQ(d.sector_size(), 0u);
    EXPECT_EQ(d.partitions_size(), 0);
    EXPECT_FALSE(d.has_mount_point());
    EXPECT_FALSE(d.has_label());
    EXPECT_FALSE(d.has_error());

    qm::Disk const& ghost = disks.Get(1);
    EXPECT_EQ(ghost.dev_path(), (roots.dev / "ghost").string());
    ASSERT_TRUE(ghost.has_error()) << ghost.ShortDebugString();
    EXPECT_EQ(ghost.error().code(), qm::EC_NO_SUCH_ENTRY);
    EXPECT_EQ(ghost.error().what(), "No such file or directory");
    EXPECT_EQ(ghost.size(), 0u);
    EXPECT_EQ(ghost.partitions_size(), 0);

    auto const q = [](fs::path const& p) { return "\"" + p.string() + "\""; };
    // The order shows the sequence of work: the mount table is read first, then the devices in the
    // order of the partition list. The missing label directory leaves no warning.
    EXPECT_THAT(
        capture.log().texts(NB_LOG_WARNING),
        ElementsAre("open: No such file or directory [system:2]: " + q(roots.proc_mounts),
                    "Reading partition table on " + q(roots.dev / "zero")
                        + ": operator(): Not a drive [qm.Error:30]: " + q(roots.dev / "zero"),
                    "cannot open the disk: No such file or directory: " + q(roots.dev / "ghost"),
                    "read: Is a directory [system:21]: " + q(roots.sys_block / "broken/start")));

    // Run after the warnings have been compared, because a second enumeration may log to the same
    // capture.
    auto const devices = px_enumerate_disks(true, roots);
    ASSERT_EQ(devices.size(), 1);
    EXPECT_EQ(devices.Get(0).dev_path(), (roots.dev / "zero").string());
}

// ---------------------------------------------------------------------------
// Loop devices

class LoopDisk : public ::testing::Test
{
protected:
    // A member of the fixture outlives the locals of the test body, so the loop device is detached
    // before its image is removed.
    temp_dir_t dir_;
};

TEST_F(LoopDisk, ListsDiskGeometryAndPartitions)
{
    fs::path img = make_image(dir_.path() / "img", 16 * mib);
    write_table(img, 0, {{0x83, 2048, 4096}, {0x83, 8192, 8192}});
    partitioned_loop_t loop(img, 512, {{1, 2048 * 512, 4096 * 512}, {2, 8192 * 512, 8192 * 512}});
    REQUIRE_LOOP(loop);
    // Names the disk ahead of its partitions, as partitions are attached only to the disk just
    // before them.
    disk_tables_t const tables({loop.path(), loop.part_path(1), loop.part_path(2)});

    auto const disks = px_enumerate_disks(true, tables.roots());
    ASSERT_EQ(disks.size(), 1);
    qm::Disk const* d = find_disk(disks, loop.path());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->heads(), 255u);
    EXPECT_EQ(d->sectors(), 63u);
    // 32768 sectors divided by 255 * 63 = 16065 give 2 full cylinders; the rest is dropped.
    EXPECT_EQ(d->cylinders(), 32768u / (255 * 63));
    EXPECT_EQ(d->size(), 32768u);
    EXPECT_EQ(d->sector_size(), 512u);
    EXPECT_FALSE(d->has_mount_point());
    EXPECT_FALSE(d->has_label());
    EXPECT_THAT(partitions_of(*d),
                ElementsAre(std::make_pair(loop.part_path(1), 2048u),
                            std::make_pair(loop.part_path(2), 8192u)));
    for (auto const& p : d->partitions()) {
        EXPECT_FALSE(p.has_mount_point());
        EXPECT_FALSE(p.has_label());
    }
    // Confirms that every required field of the message and its partitions has been set, without
    // which it could not be serialized normally.
    EXPECT_TRUE(d->IsInitialized());
}

TEST_F(LoopDisk, LogicalPartitionsAndStrayOnes)
{
    fs::path img = make_image(dir_.path() / "img", 16 * mib);
    // The extended partition starts at 8192, so the records below place partition 5 at 10240 and
    // partition 6 at 8192 + 8192 + 2048 = 18432. Partition 7 at 26624 is known to the kernel but
    // stands in no table, and is therefore missing from the expected list.
    write_table(img, 0, {{0x83, 2048, 4096}, {0x05, 8192, 24576}});
    write_table(img, 8192 * 512, {{0x83, 2048, 4096}, {0x05, 8192, 8192}});
    write_table(img, 16384 * 512, {{0x83, 2048, 4096}});
    // The extended partition is shown as the kernel shows it: two sectors.
    partitioned_loop_t loop(img, 512,
                       {{1, 2048 * 512, 4096 * 512},
                        {2, 8192 * 512, 2 * 512},
                        {5, 10240 * 512, 4096 * 512},
                        {6, 18432 * 512, 4096 * 512},
                        {7, 26624 * 512, 1024 * 512}});
    REQUIRE_LOOP(loop);
    disk_tables_t const tables({loop.path(), loop.part_path(1), loop.part_path(2), loop.part_path(5),
                                loop.part_path(6), loop.part_path(7)});

    auto const disks = px_enumerate_disks(true, tables.roots());
    qm::Disk const* d = find_disk(disks, loop.path());
    ASSERT_NE(d, nullptr);
    EXPECT_THAT(partitions_of(*d),
                ElementsAre(std::make_pair(loop.part_path(1), 2048u),
                            std::make_pair(loop.part_path(2), 8192u),
                            std::make_pair(loop.part_path(5), 10240u),
                            std::make_pair(loop.part_path(6), 18432u)));
}

TEST_F(LoopDisk, LargeLogicalSectors)
{
    fs::path img = make_image(dir_.path() / "img", 16 * mib);
    // In 4096-byte sectors 256 is 1 MiB and 1024 is 4 MiB, matching the byte values given to the
    // loop device below.
    write_table(img, 0, {{0x83, 256, 512}, {0x83, 1024, 1024}});
    partitioned_loop_t loop(img, 4096, {{1, 1 * mib, 2 * mib}, {2, 4 * mib, 4 * mib}});
    REQUIRE_LOOP(loop);
    disk_tables_t const tables({loop.path(), loop.part_path(1), loop.part_path(2)});

    auto const disks = px_enumerate_disks(true, tables.roots());
    qm::Disk const* d = find_disk(disks, loop.path());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->sector_size(), 4096u);
    // Size and partition offsets stay in 512-byte units, while the cylinders are worked out from
    // the 4096 large sectors: 4096 / 16065 is 0.
    EXPECT_EQ(d->size(), 32768u);
    EXPECT_EQ(d->cylinders(), 4096u / (255 * 63));
    EXPECT_THAT(partitions_of(*d),
                ElementsAre(std::make_pair(loop.part_path(1), 2048u),
                            std::make_pair(loop.part_path(2), 8192u)));
}

TEST_F(LoopDisk, FullListCarriesMountPointsAndLabels)
{
    fs::path img = make_image(dir_.path() / "img", 16 * mib);
    write_table(img, 0, {{0x83, 2048, 4096}, {0x83, 8192, 8192}});
    partitioned_loop_t loop(img, 512, {{1, 2048 * 512, 4096 * 512}, {2, 8192 * 512, 8192 * 512}});
    REQUIRE_LOOP(loop);
    disk_tables_t const tables({loop.path(), loop.part_path(1), loop.part_path(2)});

    px_disk_roots_t roots = tables.roots();
    // The first partition is mounted twice, and the full list must show the first mount with its
    // \040 turned into a blank.
    roots.proc_mounts = dir_.write("mounts", loop.part_path(1) + " /mnt/first\\040one ext4 rw 0 0\n"
                                                 + loop.part_path(1) + " /mnt/again ext4 rw 0 0\n"
                                                 + loop.path() + " /mnt/disk ext4 rw 0 0\n");
    roots.by_label = dir_.path() / "by-label";
    fs::create_directories(roots.by_label);
    fs::create_symlink(loop.part_path(2), roots.by_label / "DATA\\x20A");

    for (bool devices_only : {false, true}) {
        SCOPED_TRACE(devices_only ? "devices only" : "full list");
        auto const disks = px_enumerate_disks(devices_only, roots);
        qm::Disk const* d = find_disk(disks, loop.path());
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->partitions_size(), 2);
        qm::Partition const& p1 = d->partitions(0);
        qm::Partition const& p2 = d->partitions(1);
        // The devices-only list has the same disk and partitions but leaves mount points and
        // labels unset, even though the roots supply them.
        if (devices_only) {
            EXPECT_FALSE(d->has_mount_point());
            EXPECT_FALSE(p1.has_mount_point());
            EXPECT_FALSE(p2.has_label());
        } else {
            EXPECT_EQ(d->mount_point(), "/mnt/disk");
            EXPECT_FALSE(d->has_label());
            EXPECT_EQ(p1.mount_point(), "/mnt/first one");
            EXPECT_FALSE(p1.has_label());
            EXPECT_FALSE(p2.has_mount_point());
            EXPECT_EQ(p2.label(), "DATA A");
        }
    }
}

// A device that is skipped between a disk and its partitions cuts them off.
TEST_F(LoopDisk, SkippedDeviceCutsOffFollowingPartitions)
{
    fs::path img = make_image(dir_.path() / "img", 16 * mib);
    write_table(img, 0, {{0x83, 2048, 4096}});
    partitioned_loop_t loop(img, 512, {{1, 2048 * 512, 4096 * 512}});
    REQUIRE_LOOP(loop);

    dev_t const disk = loop.rdev(loop.path());
    dev_t const part = loop.rdev(loop.part_path(1));
    // Builds one line of the partition list: major, minor, block count and name. The count of 1 is
    // only a filler.
    auto const line = [](dev_t dev, std::string const& name) {
        return std::to_string(major(dev)) + " " + std::to_string(minor(dev)) + " 1 " + name + "\n";
    };
    px_disk_roots_t roots;
    // substr(5) cuts off "/dev/", so "/dev/loop3" becomes "loop3". The null device stands between
    // the disk and its partition; it opens but is no drive, so it is skipped and the partition
    // after it has no disk to join.
    roots.proc_partitions = dir_.write("partitions", "major minor #blocks name\n"
                                                         + line(disk, loop.path().substr(5))
                                                         + line(makedev(1, 3), "null")
                                                         + line(part, loop.part_name(1)));
    scoped_log_capture_t capture;
    auto const disks = px_enumerate_disks(true, roots);
    ASSERT_EQ(disks.size(), 1);
    EXPECT_EQ(disks.Get(0).dev_path(), loop.path());
    EXPECT_EQ(disks.Get(0).partitions_size(), 0);
    EXPECT_THAT(capture.log().texts(NB_LOG_WARNING),
                ElementsAre("cannot open the disk: Not a drive: \"/dev/null\""));
}

TEST_F(LoopDisk, DeviceOfPath)
{
    fs::path img = make_image(dir_.path() / "img", 16 * mib);
    write_table(img, 0, {{0x83, 2048, 4096}});
    partitioned_loop_t loop(img, 512, {{1, 2048 * 512, 4096 * 512}});
    REQUIRE_LOOP(loop);
    disk_tables_t const tables({loop.path(), loop.part_path(1)});

    fs::path const link = dir_.path() / "by-uuid-link";
    fs::create_symlink(loop.part_path(1), link);
    fs::path const missing = dir_.path() / "missing";
    struct case_t
    {
        std::string path;
        std::string expected;
    };
    // Only a path that leads to a listed device is replaced, as the link is. An ordinary file, a
    // missing path and the device path without its leading slash, which makes it relative, come
    // back unchanged.
    case_t const cases[] = {
        {loop.part_path(1), loop.part_path(1)},
        {link.string(), loop.part_path(1)},
        {loop.path(), loop.path()},
        {img.string(), img.string()},
        {missing.string(), missing.string()},
        {loop.path().substr(1), loop.path().substr(1)},
    };
    for (auto const& c : cases)
        EXPECT_EQ(px_device_of_path(c.path, tables.roots()), c.expected) << c.path;

    // By number, as a descriptor's fstat gives it: only listed devices.
    struct stat st{};
    ASSERT_EQ(0, ::stat(loop.part_path(1).c_str(), &st));
    EXPECT_EQ(loop.part_path(1), px_device_name_of(st.st_rdev, tables.roots()));
    EXPECT_EQ("", px_device_name_of(makedev(0, 0), tables.roots()));
}

// Requests go to the whole disk that holds the device.
TEST_F(LoopDisk, RequestsReachTheWholeDisk)
{
    fs::path img = make_image(dir_.path() / "img", 16 * mib);
    write_table(img, 0, {{0x83, 2048, 4096}});
    partitioned_loop_t loop(img, 512, {{1, 2048 * 512, 4096 * 512}});
    REQUIRE_LOOP(loop);
    disk_tables_t const tables({loop.path(), loop.part_path(1)});
    px_disk_roots_t const& roots = tables.roots();

    EXPECT_NO_THROW(px_disk_ioctl(loop.part_path(1), BLKFLSBUF, roots));
    EXPECT_NO_THROW(px_disk_ioctl(loop.path(), BLKFLSBUF, roots));

    // A request the disk does not know fails on the disk, not the partition.
    try {
        px_disk_ioctl(loop.part_path(1), _IO(0x12, 0xff), roots);
        ADD_FAILURE() << "no exception";
    } catch (fs::filesystem_error const& e) {
        // The request was made with the partition's path, so the whole disk's path in the
        // exception shows where it was sent.
        EXPECT_EQ(e.path1(), loop.path());
        EXPECT_THAT(e.what(), ::testing::StartsWith("ioctl: "));
    }
    try {
        px_disk_ioctl(img.string(), BLKFLSBUF, roots);
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "Not a disk or MBR partition: \"" + img.string() + "\"");
    }

    scoped_log_capture_t capture;
    // Unlike px_disk_ioctl(), this does not throw for a path that is no disk; the failure becomes
    // a warning, checked below.
    px_disk_pre_scan(loop.part_path(1), roots);
    px_disk_pre_scan(img.string(), roots);
    // The re-read after a cured boot record reaches the partition's disk;
    // nothing is mounted from it, so the kernel lets it re-read.
    EXPECT_TRUE(px_disk_reread(loop.part_path(1), roots));
    // The result tells the caller of the failure, and a warning is logged as well.
    EXPECT_FALSE(px_disk_reread(img.string(), roots));
    // The re-read drops the disk's partitions and adds them again: a listing
    // right after it may miss a partition's node for a moment, and warn.
    std::vector<std::string> scan_warnings;
    // rfind() with position 0 matches only at the start of the text, so this keeps the warnings of
    // the two scan steps and drops those of the listing.
    for (auto const& w : capture.log().texts(NB_LOG_WARNING))
        if (w.rfind("Preparing", 0) == 0 || w.rfind("Rereading", 0) == 0)
            scan_warnings.push_back(w);
    // Exactly two entries, both for the image: the same steps on the partition left no such
    // warning.
    EXPECT_THAT(scan_warnings,
                ElementsAre("Preparing to scan disk: Not a disk or MBR partition: \"" + img.string() + "\"",
                            "Rereading partition tables: Not a disk or MBR partition: \"" + img.string()
                                + "\""));
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "px_disk_pre_scan: \"" + loop.part_path(1) + "\""));
}
