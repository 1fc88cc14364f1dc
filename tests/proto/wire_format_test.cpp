// What the common schemas put on the wire and which peer messages they
// refuse: bytes built by hand are compared with what the generated classes
// write, and fed to the strict parser.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application.pb.h"
#include "disk.pb.h"
#include "error.pb.h"
#include "file.pb.h"
#include "kp_client_ipc.pb.h"
#include "morvad_pellax_ipc.pb.h"
#include "pellax_appinfo.pb.h"
#include "pellax_appstat.pb.h"
#include "pellax_config.pb.h"
#include "quarantine.pb.h"
#include "remote_user.pb.h"
#include "scan_report.pb.h"

#include "raw_wire.h"

namespace {

using google::protobuf::Message;
using px_test::raw_wire_t;
using px_test::wire;

// The generated code writes known fields in ascending field number, whatever order the setters ran
// in, and that is why the expected bytes in these tests are listed by number. A failed write is
// reported with the type name, but the test goes on.
std::string serialized(const Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out)) << m.GetTypeName();
  return out;
}

// A double travels as a fixed64 holding its IEEE 754 bits, so the expected value must be the bit
// pattern and not a converted number: 1.5 gives 0x3FF8000000000000. Copying with memcpy avoids
// reading the object through a pointer of the wrong type.
uint64_t double_bits(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

// ---------------------------------------------------------------------------
// Messages written by the daemon, compared with the expected wire bytes.

TEST(SchemaWire, ErrorRecord) {
  qm::Error e;
  e.set_code(qm::EC_APP_TERMINATED);
  // The record is two bytes here: key 08 (field 1, varint) and 6B, which is 107. The unset `what`
  // leaves no trace until it is set below.
  EXPECT_EQ(serialized(e), wire().varint(1, 107).str());
  e.set_what("gone");
  EXPECT_EQ(serialized(e), wire().varint(1, 107).bytes(2, "gone").str());
}

// Presence of a submessage is information of its own: an info with nothing in it still goes out as
// a key and a zero length, 1A 00.
TEST(SchemaWire, InfoNotificationCarriesEmptyInfo) {
  qm::Pellax2MorvadMessage m;
  m.set_tag(qm::Pellax2MorvadMessage::MY_INFO_NOTIFICATION);
  m.set_config_revision(7);
  // Called for its side effect: asking for the mutable submessage marks it as present. Without
  // this line field 3 would be missing from the output.
  m.mutable_info();
  EXPECT_EQ(serialized(m), wire().varint(1, 2).varint(2, 7).bytes(3, "").str());
  EXPECT_TRUE(serialized(qm::PellaxAppInfo()).empty());
}

// A count that was set to zero is still written, because presence and not value decides what goes
// out. The receiver requires the three counts, so they must be set even when nothing happened.
TEST(SchemaWire, EmptyStatisticsIntervalStillCarriesClientCounts) {
  qm::Pellax2MorvadMessage m;
  m.set_tag(qm::Pellax2MorvadMessage::MY_STAT_NOTIFICATION);
  qm::PellaxClientStat* clients = m.mutable_stat()->mutable_clients();
  clients->set_base(0);
  clients->set_in(0);
  // The check descends into submessages, so one unset count two levels down makes the whole outer
  // message incomplete.
  EXPECT_FALSE(m.IsInitialized()) << "a missing count must block the send";
  clients->set_out(0);
  // The innermost message is six bytes, 08 00 10 00 18 00: three keys, each followed by an
  // explicit zero.
  EXPECT_EQ(serialized(m),
            wire().varint(1, 4)
                .bytes(4, wire().bytes(2, wire().varint(1, 0).varint(2, 0).varint(3, 0)))
                .str());
}

// The error and virus entries are added last but have numbers 6 and 7, so they appear between the
// plain counts 5 and 8 on the wire.
TEST(SchemaWire, ScanStatWithZeroCountsKeepsEveryField) {
  qm::PellaxScanStat s;
  s.set_origin(qm::APP_MORVAD);
  s.set_pid(0);
  s.set_scanned_files(0);
  s.set_scanned_bytes(0);
  s.set_cache_hit_files(0);
  s.set_cured(0);
  s.set_quarantined(0);
  s.set_deleted(0);
  qm::PellaxScanError* err = s.add_error();
  err->set_code(qm::KP_NO_ACCESS);
  err->set_count(2);
  qm::PellaxVirus* v = s.add_virus();
  v->set_type(qm::KP_ADWARE);
  v->set_count(3);
  // The enum constants appear as their numbers: APP_MORVAD as 1, KP_NO_ACCESS as 6 and KP_ADWARE
  // as 4. A renumbered enum would break this comparison even though the calls above still compile.
  EXPECT_EQ(serialized(s), wire()
                               .varint(1, 1)
                               .varint(2, 0)
                               .varint(3, 0)
                               .varint(4, 0)
                               .varint(5, 0)
                               .bytes(6, wire().varint(1, 6).varint(2, 2))
                               .bytes(7, wire().varint(1, 4).varint(2, 3))
                               .varint(8, 0)
                               .varint(9, 0)
                               .varint(10, 0)
                               .str());
}

// Repeated numbers go out with one key per element. The two packer types are 90 03 01 90 03 02; in
// packed form they would be a single delimited field, 92 03 02 01 02, and the comparison would
// fail.
TEST(SchemaWire, ScanReportTreeWithUnpackedRepeatedScalars) {
  qm::ScanReport r;
  r.set_object("/srv/a.zip");
  r.set_size(100);
  r.add_packer("UPX");
  r.mutable_archive()->set_type(qm::KP_ARCHIVE);
  r.mutable_archive()->set_name("ZIP");
  r.set_error(qm::KP_OBJECT_SIZE_LIMIT);
  r.set_boot(true);
  // The length is given because the value starts with a zero byte; without it the string would be
  // empty.
  r.set_core_fingerprint(std::string("\x00\xff", 2));
  r.set_cloud(true);
  qm::ScanReport* item = r.add_item();
  item->set_object("inner.exe");
  qm::Virus* virus = item->add_virus();
  virus->set_type(qm::KP_KNOWN_VIRUS);
  virus->set_name("Test.Virus");
  r.set_user_time(1.5);
  r.add_packer_type(1);
  r.add_packer_type(2);
  r.set_kp_version("1.2");
  r.set_fork_pid(77);

  // The nested item is a full report of its own inside field 20, with its viruses in field 6. The
  // object name alone is enough to make it complete.
  EXPECT_EQ(serialized(r),
            wire()
                .bytes(1, "/srv/a.zip")
                .varint(2, 100)
                .bytes(3, "UPX")
                .bytes(4, wire().varint(1, 1).bytes(2, "ZIP"))
                .varint(7, 37)
                .varint(10, 1)
                .bytes(14, std::string("\x00\xff", 2))
                .varint(16, 1)
                .bytes(20, wire().bytes(1, "inner.exe").bytes(6, wire().varint(1, 1).bytes(2, "Test.Virus")))
                .fixed64(22, double_bits(1.5))
                .varint(50, 1)
                .varint(50, 2)
                .bytes(70, "1.2")
                .varint(80, 77)
                .str());
}

// Fields left at their defaults are not written, even where the default is not zero:
// heuristic_analysis reads as true when unset, yet has no bytes here. A changed default would
// therefore alter behaviour without altering these bytes.
TEST(SchemaWire, EngineFileRequestWritesOnlyWhatIsSet) {
  kp::ClientMessage m;
  m.set_tag(kp::ClientMessage::SCAN_FILE_REQUEST);
  m.set_serial(9);
  m.mutable_scan_file_request()->set_path("/a");
  m.mutable_scan_file_request()->set_cure(true);
  m.mutable_scan_file_request()->set_max_size_to_extract(1024);
  m.mutable_scan_file_request()->set_info_interval_ms(250);
  // Set after the nested request and also written after it, but because its number is 5 and the
  // request's is 3, not because of the order of the calls.
  m.set_priority(kp::HIGH);
  EXPECT_EQ(serialized(m),
            wire()
                .varint(1, 1)
                .varint(2, 9)
                .bytes(3, wire().bytes(1, "/a").varint(3, 1).varint(10, 1024).varint(20, 250))
                .varint(5, 1)
                .str());
}

TEST(SchemaWire, BootRequestWithDisks) {
  kp::ClientMessage m;
  m.set_tag(kp::ClientMessage::SCAN_BOOT_REQUEST);
  m.set_serial(1);
  // The pointers taken here and below refer to parts owned by `m`; nothing needs to be freed.
  kp::ScanBootRequest* req = m.mutable_scan_boot_request();
  req->set_path("/dev/sda");
  req->set_shell_trace(true);
  qm::Disk* d = req->add_disks();
  d->set_dev_path("/dev/sda");
  d->set_cylinders(1);
  d->set_heads(2);
  d->set_sectors(3);
  d->set_size(4);
  d->set_sector_size(4096);
  qm::Partition* p = d->add_partitions();
  p->set_dev_path("/dev/sda1");
  p->set_offset(2048);
  // Sector size has number 9 and so follows the partitions in field 8, although it was set before
  // them. The chained calls return a reference to the temporary from wire(), so the result is
  // stored by value; a reference would dangle after this statement.
  const raw_wire_t disk = wire()
                              .bytes(1, "/dev/sda")
                              .varint(2, 1)
                              .varint(3, 2)
                              .varint(4, 3)
                              .varint(5, 4)
                              .bytes(8, wire().bytes(1, "/dev/sda1").varint(2, 2048))
                              .varint(9, 4096);
  EXPECT_EQ(serialized(m),
            wire()
                .varint(1, 2)
                .varint(2, 1)
                .bytes(4, wire().bytes(1, "/dev/sda").bytes(2, disk).varint(6, 1))
                .str());
}

// Extension fields are merged into the same ascending order as ordinary ones. With numbers 2, 3 or
// 52 they come before app (1000) and pid (1001), even though those are set first.
TEST(SchemaWire, ExtensionsOfTheApplicationEnvelopes) {
  qm::AppInfo info;
  info.set_app(qm::APP_PELLAX);
  info.set_pid(42);
  // As with an ordinary submessage, this call alone makes the extension present, and it is written
  // with length zero.
  info.MutableExtension(qm::pellax_info);
  EXPECT_EQ(serialized(info), wire().bytes(3, "").varint(1000, 3).varint(1001, 42).str());

  qm::AppStat stat;
  stat.set_app(qm::APP_PELLAX);
  stat.set_pid(42);
  qm::PellaxClientStat* clients = stat.MutableExtension(qm::pellax_stat)->mutable_clients();
  clients->set_base(1);
  clients->set_in(2);
  clients->set_out(3);
  EXPECT_EQ(serialized(stat), wire()
                                  .bytes(3, wire().bytes(2, wire().varint(1, 1).varint(2, 2).varint(3, 3)))
                                  .varint(1000, 3)
                                  .varint(1001, 42)
                                  .str());

  // The same extension number 3 means something else in each envelope, so the type of the outer
  // message decides how the bytes are read. Here it holds the configuration, with the directory in
  // field 1003.
  qm::AppConfig config;
  config.set_app(qm::APP_PELLAX);
  config.MutableExtension(qm::pellax_config)->set_var_lib_dir("/var/lib/px");
  EXPECT_EQ(serialized(config), wire().bytes(3, wire().bytes(1003, "/var/lib/px")).varint(1000, 3).str());
}

TEST(SchemaWire, RemoteUserWithOnlyUser) {
  qm::RemoteUser u;
  u.set_user("alice");
  EXPECT_EQ(serialized(u), wire().bytes(2, "alice").str());
  qm::RemoteUser back;
  ASSERT_TRUE(back.ParseFromString(serialized(u)));
  // Asking for presence, and not comparing with an empty string, shows that the absent fields stay
  // absent after a round trip.
  EXPECT_FALSE(back.has_ip());
  EXPECT_FALSE(back.has_domain());
}

// ---------------------------------------------------------------------------
// Records read back from peers and from disk keep what they carry.

TEST(SchemaWire, FileStatKeepsForeignFieldsAndUnknownOnes) {
  // The input is laid out in ascending order with field 300 at the end, where unknown fields are
  // written. Any other order would parse just as well but could not come back byte for byte. The
  // mode is octal: 0100644 is 33188.
  const std::string in = wire()
                             .varint(1, 64769)
                             .varint(2, 1234)
                             .varint(6, 0100644)
                             .varint(20, 5)
                             .bytes(21, std::string(32, '\x01'))
                             .bytes(22, std::string(32, '\x02'))
                             .varint(23, 1)
                             .bytes(24, "Volume")
                             .bytes(25, "/Volumes/V")
                             .bytes(100, wire().bytes(1, "user.a").bytes(2, std::string("\x00\x01", 2)))
                             .bytes(100, wire().bytes(1, "user.b").bytes(2, "v"))
                             .varint(300, 9)
                             .str();
  qm::FileStat st;
  ASSERT_TRUE(st.ParseFromString(in));
  EXPECT_EQ(st.dev(), 64769u);
  EXPECT_EQ(st.mode(), 0100644u);
  ASSERT_EQ(st.xattr_size(), 2);
  EXPECT_EQ(st.xattr(0).value(), std::string("\x00\x01", 2));
  // Equality with the input proves that nothing was dropped, including fields for which the test
  // calls no getter.
  EXPECT_EQ(serialized(st), in);
}

// The smallest report the strict parser takes: the object name alone. It is returned by value, so
// a caller can append further fields without changing what others get.
raw_wire_t report_wire() { return wire().bytes(1, "/home/u/x"); }
// The smallest file stat that is accepted; field 1 without field 2 is refused, as a case below
// shows.
raw_wire_t stat_wire() { return wire().varint(1, 1).varint(2, 2); }
// Action 3 is the rescan action, followed by a time and result 0. The fields that the parser
// insists on are all here, so callers can append optional ones.
raw_wire_t operation_wire() { return wire().varint(1, 3).varint(2, 1700000000).varint(3, 0); }

// A complete quarantine entry, optionally without one of its top-level fields.
std::string qentry_wire(int without = 0) {
  // `without` takes effect for 1, 4, 5, 6 and 7. The default 0 matches no field, and any other
  // number, such as 8, gives the complete entry without a warning.
  raw_wire_t w;
  if (without != 1) w.bytes(1, "0f1e2d3c-0000-4000-8000-000000000001");
  // These bytes are not valid UTF-8, and neither is the restore path below. They make sure that
  // the entry carries arbitrary bytes unchanged.
  w.bytes(2, std::string("\x80\x81", 2));
  w.bytes(3, "/home/u/.qdir");
  if (without != 4) w.bytes(4, std::string("/home/u/\xff\xfe.bin"));
  if (without != 5) w.varint(5, 1700000000);
  if (without != 6) w.bytes(6, report_wire());
  if (without != 7) w.bytes(7, stat_wire());
  w.bytes(8, operation_wire());
  // A second history entry, unlike the first in having a restore path (field 5), so that the test
  // can tell the two apart and check their order.
  w.bytes(8, wire().varint(1, 2).varint(2, 1700000100).varint(3, 0).bytes(5, "/tmp/restored"));
  w.bytes(9, wire().bytes(1, "10.0.0.1"));
  w.varint(10, 1699999999);
  w.varint(11, 3);
  return w.str();
}

// The getters check that the bytes land in the right fields, and the final comparison that writing
// them again gives the same entry. The second part relies on qentry_wire() adding its fields in
// ascending order.
TEST(SchemaWire, QuarantineEntryRoundTripKeepsRawPaths) {
  const std::string in = qentry_wire();
  qm::QEntry e;
  ASSERT_TRUE(e.ParseFromString(in));
  EXPECT_EQ(e.restore_path(), "/home/u/\xff\xfe.bin");
  EXPECT_EQ(e.chunk_id(), std::string("\x80\x81", 2));
  ASSERT_EQ(e.history_size(), 2);
  EXPECT_EQ(e.history(0).action(), qm::QENTRY_ACTION_RESCAN);
  EXPECT_EQ(e.history(1).restore_path(), "/tmp/restored");
  EXPECT_EQ(e.who().ip(), "10.0.0.1");
  EXPECT_EQ(e.origin(), qm::APP_PELLAX);
  EXPECT_EQ(serialized(e), in);
}

// In these schemas an enum number that is not declared is moved to the unknown fields when parsed.
// The field then counts as unset and its getter gives the default, while the number itself
// survives being written again.
TEST(SchemaWire, EnumNumberOutsideItsEnumIsKeptButReadsAbsent) {
  // 11 is no declared error value. The unknown field is written after the known ones, so it must
  // be last here for the bytes to match.
  const std::string in = report_wire().varint(7, 11).str();
  qm::ScanReport r;
  ASSERT_TRUE(r.ParseFromString(in));
  EXPECT_FALSE(r.has_error());
  EXPECT_EQ(r.error(), qm::KP_PATH_NOT_ABSOLUTE);
  EXPECT_EQ(serialized(r), in);

  // The same for a quarantine entry cut down to fields 1, 4, 5, 6 and 7, with 11 as an undeclared
  // origin. Parsing still succeeds because origin is optional; an undeclared number in a required
  // field would leave that field missing.
  const std::string entry = wire().bytes(1, "id").bytes(4, "/p").varint(5, 1).bytes(6, report_wire())
                                .bytes(7, stat_wire()).varint(11, 11).str();
  qm::QEntry e;
  ASSERT_TRUE(e.ParseFromString(entry));
  EXPECT_FALSE(e.has_origin());
  EXPECT_EQ(serialized(e), entry);
}

// ---------------------------------------------------------------------------
// Peer messages that the strict parser must accept or refuse.

struct parse_case_t {
  const char* name;
  // Points to a default instance, which lives as long as the program. It is not owned and serves
  // just to create empty messages of the right type.
  const Message* prototype;
  std::string bytes;
  // The expected result of the strict parse, which is false for malformed bytes as well as for a
  // missing required field at any depth.
  bool parses;
};

// Fields 1 to 6 of a virus base, less the one named by `without`; 0 leaves out none. For example,
// virus_base_wire(5) lacks the 16-byte value and makes the message around it incomplete.
raw_wire_t virus_base_wire(int without = 0) {
  raw_wire_t w;
  if (without != 1) w.bytes(1, "/var/bases/a.vdb");
  if (without != 2) w.varint(2, 10);
  if (without != 3) w.varint(3, 1);
  if (without != 4) w.varint(4, 1700000000);
  if (without != 5) w.bytes(5, std::string(16, '\x11'));
  if (without != 6) w.varint(6, 0);
  return w;
}

// Numbers 6 and 7 are skipped because they are the repeated error and virus entries, which may be
// absent. A case that needs an error appends field 6 after field 10; parsing accepts fields in any
// order.
raw_wire_t scan_stat_wire(int without = 0) {
  raw_wire_t w;
  // Field 1 is an enum, and 3 is one of its declared values (APP_PELLAX). The rest are counts, for
  // which an explicit zero is enough to be present.
  for (int n : {1, 2, 3, 4, 5, 8, 9, 10})
    if (n != without) w.varint(n, n == 1 ? 3 : 0);
  return w;
}

// Field 1 is a string and the others are numbers, so the loop needs two kinds of write. The value
// 16 has no meaning beyond being present; disk_wire(3) drops the heads.
raw_wire_t disk_wire(int without = 0) {
  raw_wire_t w;
  for (int n : {1, 2, 3, 4, 5}) {
    if (n == without) continue;
    if (n == 1)
      w.bytes(1, "/dev/vda");
    else
      w.varint(n, 16);
  }
  return w;
}

// The table can hand out these pointers after the function returns because default instances are
// static objects. The byte strings, in contrast, are held by value in each row.
std::vector<parse_case_t> parse_cases() {
  const Message* error = &qm::Error::default_instance();
  const Message* m2p = &qm::Morvad2PellaxMessage::default_instance();
  const Message* p2m = &qm::Pellax2MorvadMessage::default_instance();
  const Message* server = &kp::ServerMessage::default_instance();
  const Message* boot = &kp::ScanBootRequest::default_instance();
  const Message* report = &qm::ScanReport::default_instance();
  const Message* file_stat = &qm::FileStat::default_instance();
  const Message* qentry = &qm::QEntry::default_instance();
  const Message* app_info = &qm::AppInfo::default_instance();

  // An application record with just its app and pid, the two fields whose absence is under test in
  // other rows.
  const raw_wire_t app_info_ok = wire().varint(1000, 2).varint(1001, 10);
  // A broken submessage replaces the good one: qentry_wire(6) drops the report before a bad one is
  // appended. With both present the parser would merge them, and the good object name would hide
  // the fault. Field 8 is repeated, so a bad operation can simply be added to a full entry. The
  // code -1 is widened to 64 bits, as negative enum numbers are on the wire, and takes ten bytes.
  return {
      {"error with code", error, wire().varint(1, 107).str(), true},
      {"error without code", error, wire().bytes(2, "text").str(), false},
      {"error code not in enum", error, wire().varint(1, 14).str(), false},
      {"error code negative", error, wire().varint(1, static_cast<uint64_t>(-1)).str(), false},

      {"monitor: config with only use_cloud", m2p, wire().varint(1, 1).varint(2, 3).bytes(3, wire().varint(1004, 1)).str(), true},
      {"monitor: no tag", m2p, wire().varint(2, 3).str(), false},
      {"monitor: tag not in enum", m2p, wire().varint(1, 9).str(), false},
      {"monitor: actual_log without type", m2p, wire().varint(1, 1).bytes(3, wire().bytes(1000, wire().bytes(3, "px"))).str(), false},
      {"monitor: log without type", m2p, wire().varint(1, 1).bytes(3, wire().bytes(2, wire().varint(2, 3))).str(), false},
      {"monitor: actual_log with type", m2p, wire().varint(1, 1).bytes(3, wire().bytes(1000, wire().varint(1, 3))).str(), true},
      {"monitor: token passport complete", m2p, wire().varint(1, 5).bytes(7, "t").bytes(8, wire().varint(1, 8).varint(2, 100)).str(), true},
      {"monitor: token passport without pid", m2p, wire().varint(1, 5).bytes(7, "t").bytes(8, wire().varint(1, 8)).str(), false},
      {"monitor: token passport without app", m2p, wire().varint(1, 5).bytes(7, "t").bytes(8, wire().varint(2, 100)).str(), false},
      {"monitor: appinfo complete", m2p, wire().varint(1, 4).bytes(6, app_info_ok).str(), true},
      {"monitor: appinfo without pid", m2p, wire().varint(1, 4).bytes(6, wire().varint(1000, 2)).str(), false},
      {"monitor: appinfo with incomplete virus base", m2p,
       wire().varint(1, 4).bytes(6, wire().bytes(2, wire().bytes(2, virus_base_wire(5))).varint(1000, 2).varint(1001, 10)).str(), false},
      {"monitor: appinfo with trelk's incomplete virus base", m2p,
       wire().varint(1, 4).bytes(6, wire().bytes(52, wire().bytes(1, wire().bytes(2, virus_base_wire(6)))).varint(1000, 52).varint(1001, 10)).str(), false},
      {"monitor: error without code", m2p, wire().varint(1, 3).bytes(100, wire().bytes(2, "x")).str(), false},

      {"app info: kp record without fingerprint", app_info, wire().bytes(2, wire().bytes(2, virus_base_wire())).varint(1000, 2).varint(1001, 1).str(), true},

      {"stat: interval without clients", p2m, wire().varint(1, 4).bytes(4, "").str(), false},
      {"stat: scan element without deleted", p2m,
       wire().varint(1, 4).bytes(4, wire().bytes(1, scan_stat_wire(10)).bytes(2, wire().varint(1, 0).varint(2, 0).varint(3, 0))).str(), false},
      {"stat: scan error without count", p2m,
       wire().varint(1, 4).bytes(4, wire().bytes(1, scan_stat_wire().bytes(6, wire().varint(1, 6))).bytes(2, wire().varint(1, 0).varint(2, 0).varint(3, 0))).str(), false},
      {"stat: complete", p2m,
       wire().varint(1, 4).bytes(4, wire().bytes(1, scan_stat_wire()).bytes(2, wire().varint(1, 0).varint(2, 0).varint(3, 0))).str(), true},

      {"engine: no tag", server, wire().varint(2, 1).str(), false},
      {"engine: tag 1", server, wire().varint(1, 1).str(), false},
      {"engine: tag 7", server, wire().varint(1, 7).str(), false},
      {"engine: unused field 3", server, wire().varint(1, 2).varint(2, 1).varint(3, 5).bytes(4, report_wire()).str(), true},
      {"engine: report without object", server, wire().varint(1, 2).bytes(4, wire().varint(2, 10)).str(), false},
      {"engine: info with incomplete virus base", server, wire().varint(1, 5).bytes(6, wire().bytes(2, virus_base_wire(1))).str(), false},
      {"engine: opaque engine message", server, wire().varint(1, 6).bytes(7, wire().bytes(3, "anything")).str(), true},
      {"boot request complete", boot, wire().bytes(1, "/dev/vda").bytes(2, disk_wire().bytes(8, wire().bytes(1, "/dev/vda1").varint(2, 63))).str(), true},
      {"boot request disk without heads", boot, wire().bytes(1, "/dev/vda").bytes(2, disk_wire(3)).str(), false},
      {"boot request partition without offset", boot, wire().bytes(1, "/dev/vda").bytes(2, disk_wire().bytes(8, wire().bytes(1, "/dev/vda1"))).str(), false},
      {"boot request without path", boot, wire().bytes(2, disk_wire()).str(), false},

      {"report: virus type not in enum", report, report_wire().bytes(6, wire().varint(1, 9).bytes(2, "V")).str(), false},
      {"report: nested item without object", report, report_wire().bytes(20, report_wire().bytes(20, wire().varint(2, 1))).str(), false},
      {"report: archive without name", report, report_wire().bytes(4, wire().varint(1, 1)).str(), false},
      {"report: without object", report, wire().varint(2, 5).str(), false},

      {"file stat: dev alone", file_stat, wire().varint(1, 1).str(), false},
      {"file stat: xattr without value", file_stat, stat_wire().bytes(100, wire().bytes(1, "user.a")).str(), false},

      {"qentry complete", qentry, qentry_wire(), true},
      {"qentry without entry_id", qentry, qentry_wire(1), false},
      {"qentry without restore_path", qentry, qentry_wire(4), false},
      {"qentry without creation_time", qentry, qentry_wire(5), false},
      {"qentry without report", qentry, qentry_wire(6), false},
      {"qentry without stat", qentry, qentry_wire(7), false},
      {"qentry report without object", qentry, qentry_wire(6) + wire().bytes(6, wire().varint(2, 1)).str(), false},
      {"qentry stat without ino", qentry, qentry_wire(7) + wire().bytes(7, wire().varint(1, 1)).str(), false},
      {"qentry operation without result", qentry, qentry_wire() + wire().bytes(8, wire().varint(1, 1).varint(2, 5)).str(), false},
      {"qentry operation result not in enum", qentry, qentry_wire() + wire().bytes(8, wire().varint(1, 1).varint(2, 5).varint(3, 14)).str(), false},
      {"qentry operation action not in enum", qentry, qentry_wire() + wire().bytes(8, wire().varint(1, 5).varint(2, 5).varint(3, 0)).str(), false},
      {"qentry rescan report without object", qentry, qentry_wire() + wire().bytes(8, operation_wire().bytes(6, wire().varint(2, 1))).str(), false},
  };
}

// Each row gets a new message, so no field from one case can complete another.
TEST(SchemaWire, StrictParserAcceptsOnlyCompleteMessages) {
  for (const parse_case_t& c : parse_cases()) {
    // Adds the name of the row to any failure in this pass of the loop; the comparison alone would
    // print just two booleans.
    SCOPED_TRACE(c.name);
    // New() on the prototype creates an empty message of the same concrete type, and the caller
    // owns it, hence the unique_ptr.
    std::unique_ptr<Message> m(c.prototype->New());
    // Comparing with the expected flag covers both directions, and as an EXPECT it lets the
    // remaining rows run after a failure.
    EXPECT_EQ(m->ParseFromString(c.bytes), c.parses);
  }
}

// A report may be stored without its required object, but only the partial calls allow that, and
// both the writer and the reader have to use them.
TEST(SchemaWire, CacheFormOfReportWithoutObject) {
  qm::ScanReport r;
  r.set_object("/x");
  r.set_size(3);
  // Clearing removes the presence too, so the field is left out altogether and not written as an
  // empty string.
  r.clear_object();
  std::string bytes;
  ASSERT_TRUE(r.SerializePartialToString(&bytes));
  qm::ScanReport back;
  // The refusal comes from the missing object and not from damaged bytes: the same bytes are
  // accepted by the partial parse that follows, which clears the message before it starts.
  EXPECT_FALSE(back.ParseFromString(bytes));
  ASSERT_TRUE(back.ParsePartialFromString(bytes));
  EXPECT_FALSE(back.has_object());
  EXPECT_EQ(back.size(), 3u);
}

// ---------------------------------------------------------------------------

TEST(SchemaWire, UnsetFieldsReadTheirSchemaDefaults) {
  qm::Morvad2PellaxMessage m;
  // The configuration in this message carries use_cloud and nothing else, so each value checked
  // below, apart from use_cloud itself, comes from the schema.
  ASSERT_TRUE(m.ParseFromString(wire().varint(1, 1).varint(2, 3).bytes(3, wire().varint(1004, 1)).str()));
  const qm::PellaxConfig& c = m.config();
  EXPECT_TRUE(c.use_cloud());
  EXPECT_EQ(c.log_level(), qm::LOG_LEVEL_DEBUG);
  EXPECT_FALSE(c.has_actual_log());
  // Reading through an absent submessage is allowed: the getter returns a default instance, whose
  // fields give their own defaults. It doesn't create the submessage. Code that must know whether
  // a log was configured has to ask has_actual_log().
  EXPECT_EQ(c.actual_log().type(), qm::Log::SYSLOG);
  EXPECT_EQ(c.actual_log().facility(), qm::Log::DAEMON);
  EXPECT_FALSE(c.actual_log().show_timestamp());
  EXPECT_EQ(c.max_cache_size(), 0u);
  EXPECT_EQ(c.rescan_interval(), 0u);
  EXPECT_EQ(c.kp_queue_size(), 0u);
  EXPECT_TRUE(c.run_dir().empty());
  EXPECT_TRUE(c.var_lib_dir().empty());
  EXPECT_FALSE(c.debug_scan());
  EXPECT_EQ(m.trelk_channel(), qm::CHANNEL_AUTH);

  qm::Disk disk;
  EXPECT_EQ(disk.sector_size(), 512u);
  // A different value is set first, so that the check after Clear() can show a return to the
  // default of 512 and not to zero.
  disk.set_sector_size(4096);
  disk.add_partitions()->set_dev_path("/dev/sda1");
  disk.Clear();
  EXPECT_EQ(disk.sector_size(), 512u);
  EXPECT_EQ(disk.partitions_size(), 0);

  kp::ClientMessage client;
  EXPECT_EQ(client.priority(), kp::MEDIUM);
  // No scan request was set on the client message, so this reference leads to the default instance
  // and shows what a receiver assumes for options that the sender left out.
  const kp::ScanFileRequest& file = client.scan_file_request();
  EXPECT_EQ(file.scan_timeout_ms(), 0u);
  EXPECT_TRUE(file.heuristic_analysis());
  EXPECT_EQ(file.packer_max_level(), 8u);
  EXPECT_EQ(file.archive_max_level(), 8u);
  EXPECT_EQ(file.mail_max_level(), 8u);
  EXPECT_EQ(file.container_max_level(), 8u);
  EXPECT_EQ(file.max_compression_ratio(), 500u);
  // An absent limit reads as the largest 64-bit number, so a plain comparison with the size works
  // without a special case for "not set".
  EXPECT_EQ(file.max_size_to_extract(), UINT64_MAX);
  EXPECT_TRUE(client.scan_boot_request().heuristic_analysis());

  // These flags read as false when absent, so a reader that has to tell "no" from "not stated"
  // must ask for presence.
  qm::ScanReport report;
  EXPECT_FALSE(report.cured());
  EXPECT_FALSE(report.cured_by_deletion());
  EXPECT_FALSE(report.boot());
  EXPECT_FALSE(report.heuristic_analysis());
  EXPECT_FALSE(report.cloud());

  // An entry without an origin, or with an undeclared one as in the test above, reads as
  // APP_MORVAD. The same goes for an operation: unset, it reads as a delete that ended with EC_OK.
  qm::QEntry entry;
  EXPECT_EQ(entry.origin(), qm::APP_MORVAD);
  qm::QEntryOperation op;
  EXPECT_EQ(op.action(), qm::QENTRY_ACTION_DELETE);
  EXPECT_EQ(op.result(), qm::EC_OK);

  // An unset field of an action enum reads as the first declared value.
  EXPECT_EQ(qm::ThreatOp_descriptor()->value(0)->number(), qm::THREAT_OP_CURE);
  // value(0) goes by position in the declaration and not by number, so moving another value to the
  // front would change what an unset field means.
  EXPECT_EQ(qm::FileAction_descriptor()->value(0)->number(), qm::FILE_ACTION_CURE);
}

// File names and paths that come from file systems are carried as raw bytes.
TEST(SchemaWire, FileSystemNamesAreBytesFields) {
  using google::protobuf::FieldDescriptor;
  // Bytes and string fields look the same on the wire, a key with a length and the data, so
  // comparing serialized messages could not reveal a change from one to the other. The declared
  // type is therefore read from the descriptors.
  const struct {
    const google::protobuf::Descriptor* message;
    const char* field;
  } fields[] = {
      {qm::ScanReport::descriptor(), "object"},   {qm::ScanReport::descriptor(), "new_path"},
      {qm::QEntry::descriptor(), "restore_path"}, {qm::QEntry::descriptor(), "chunk_id"},
      {qm::QEntry::descriptor(), "quarantine_dir"}, {qm::Disk::descriptor(), "mount_point"},
      {qm::Disk::descriptor(), "label"},          {qm::Partition::descriptor(), "mount_point"},
      {qm::Partition::descriptor(), "label"},     {kp::ScanFileInfo::descriptor(), "object"},
  };
  for (const auto& f : fields) {
    const FieldDescriptor* d = f.message->FindFieldByName(f.field);
    // A renamed or removed field gives a null descriptor, so the test must stop here before
    // d->type() is called.
    ASSERT_NE(d, nullptr) << f.message->full_name() << "." << f.field;
    EXPECT_EQ(d->type(), FieldDescriptor::TYPE_BYTES) << d->full_name();
  }
}

}  // namespace
