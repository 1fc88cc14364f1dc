// Wire behaviour of the client protocol: what a complete parse accepts and
// rejects, defaults of absent fields, unknown fields and exact encodings the
// peers rely on.
#include "proto/protocols_wire.h"

#include "pellax_client_ipc.pb.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace protocols_test;

namespace {

// The smallest scan report that parses: object, field 1, is its one required field.
wire_t scan_report_bytes(std::string const& object) { return (wire_t().bytes(1, object)); }

// Sets both fields, because a stat that lacks either dev or ino makes the message around it fail
// to parse.
qm::FileStat file_stat(uint64_t dev, uint64_t ino) {
  qm::FileStat st;
  st.set_dev(dev);
  st.set_ino(ino);
  return st;
}

// ---------------------------------------------------------------------------
// Client protocol

struct tag_case_t {
  // Wider than an enum, so that a row can send a tag beyond 32 bits.
  uint64_t value;
  bool parses;
};

// The tag is a required enum. An undeclared number is not stored as the tag but set aside as an
// unknown field, which leaves the required field missing, and so the whole parse fails. The last
// row has all its low 32 bits zero, so even when cut to 32 bits it would be 0, which is not
// declared either.
TEST(ClientProtocol, ClientMessageTagsOutsideTheEnumFailTheParse) {
  // Gaps and edges of the client tag list; only declared values parse.
  const tag_case_t cases[] = {
      {0, false},  {1, true},   {5, true},   {6, false},  {9, false},  {10, true},
      {14, true},  {15, false}, {20, true},  {25, true},  {26, false}, {30, true},
      {33, true},  {34, false}, {40, true},  {42, true},  {43, false}, {49, true},
      {50, true},  {51, false}, {60, true},  {63, true},  {64, false}, {67, true},
      {68, false}, {70, true},  {71, true},  {72, false}, {1ull << 32, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.value);
    px::ClientMessage msg;
    EXPECT_EQ(c.parses, msg.ParseFromString(wire_t().varint(1, c.value).str()));
    if (c.parses) {
      EXPECT_EQ(c.value, static_cast<uint64_t>(msg.tag()));
    }
  }
}

// The two tag lists differ, so neither table can stand in for the other: 5, 30 and 42 are client
// tags but fail as server tags.
TEST(ClientProtocol, ServerMessageTagsOutsideTheEnumFailTheParse) {
  const tag_case_t cases[] = {
      {0, false},  {1, true},   {4, true},   {5, false},  {7, false},  {8, true},
      {12, true},  {13, false}, {20, true},  {25, true},  {26, false}, {30, false},
      {31, true},  {34, true},  {35, false}, {40, true},  {41, true},  {42, false},
      {48, true},  {49, true},  {50, true},  {60, true},  {61, true},  {64, false},
      {67, true},  {70, true},  {71, true},  {72, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.value);
    px::ServerMessage msg;
    EXPECT_EQ(c.parses, msg.ParseFromString(wire_t().varint(1, c.value).str()));
    if (c.parses) {
      EXPECT_EQ(c.value, static_cast<uint64_t>(msg.tag()));
    }
  }
}

TEST(ClientProtocol, HandlerRequestsAndResponsesShareTheirValues) {
  // A handler client answers HANDLE_x_REQUEST with HANDLE_x_RESPONSE of the same value.
  auto const* server = px::ServerMessage::ServerMessageTag_descriptor();
  auto const* client = px::ClientMessage::ClientMessageTag_descriptor();
  int handle_requests = 0;
  for (int i = 0; i < server->value_count(); ++i) {
    std::string name = server->value(i)->name();
    // Other server tags are skipped here; only names that begin with HANDLE_ take part in the
    // pairing.
    if (name.rfind("HANDLE_", 0) != 0) continue;
    ++handle_requests;
    ASSERT_EQ("_REQUEST", name.substr(name.size() - 8));
    // Swaps the ending of eight characters: HANDLE_RESTORE_QENTRY_REQUEST becomes
    // HANDLE_RESTORE_QENTRY_RESPONSE, which must exist among the client tags with the same number.
    std::string response = name.substr(0, name.size() - 8) + "_RESPONSE";
    auto const* answer = client->FindValueByName(response);
    ASSERT_NE(nullptr, answer) << response;
    EXPECT_EQ(server->value(i)->number(), answer->number()) << name;
  }
  // Without this count the loop would also pass if no name matched. A new handler request has to
  // raise it.
  EXPECT_EQ(6, handle_requests);
}

TEST(ClientProtocol, EmptyBodyAndMissingTagFailTheParse) {
  px::ClientMessage msg;
  EXPECT_FALSE(msg.ParseFromString(std::string()));
  // Field 2 alone is well formed, so it is the absent tag that fails the parse and not the
  // encoding.
  EXPECT_FALSE(msg.ParseFromString(wire_t().varint(2, 7).str()));
  px::ServerMessage answer;
  EXPECT_FALSE(answer.ParseFromString(std::string()));
}

// Unlike the required tag, an optional enum with an undeclared number does not fail the parse. The
// value 8 is past the last ThreatOp, 7, and 9 is past the last QEntryAction, 4. The getter then
// returns the default, THREAT_OP_CURE, so code that reads op() without asking has_op() would see a
// cure that the sender did not request.
TEST(ClientProtocol, OptionalEnumOutsideItsEnumIsKeptAsUnknownField) {
  std::string const bytes =
      wire_t().varint(1, px::ClientMessage::THREAT_OP_REQUEST).varint(22, 8).varint(25, 9).str();
  px::ClientMessage msg;
  ASSERT_TRUE(msg.ParseFromString(bytes));
  EXPECT_FALSE(msg.has_op());
  EXPECT_EQ(qm::THREAT_OP_CURE, msg.op());
  EXPECT_FALSE(msg.has_q_op());
  auto const& unknown = msg.GetReflection()->GetUnknownFields(msg);
  ASSERT_EQ(2, unknown.field_count());
  EXPECT_EQ(22, unknown.field(0).number());
  EXPECT_EQ(8u, unknown.field(0).varint());
  EXPECT_EQ(25, unknown.field(1).number());
  // Written back after the known fields.
  EXPECT_EQ((std::vector<int>{1, 22, 25}), field_numbers(msg.SerializeAsString()));
}

// Checking for required fields goes down into nested and repeated records. A record that is absent
// altogether is accepted, but one that is present must be complete.
TEST(ClientProtocol, RequiredFieldsAtEveryDepthOfClientMessage) {
  auto const start = static_cast<uint64_t>(px::ClientMessage::START_SCAN_REQUEST);
  auto const flow_data = static_cast<uint64_t>(px::ClientMessage::FLOW_DATA_NOTIFICATION);
  // Fields 10 and 11, origin and origin_pid, are what a scan request must have. The next record
  // has the origin and a path but no pid.
  wire_t const full_request = (wire_t().varint(10, qm::APP_GENERIC).varint(11, 42));
  wire_t const no_pid = (wire_t().varint(10, qm::APP_GENERIC).bytes(1, "/tmp"));
  wire_t const good_path = (wire_t().bytes(1, "/a").varint(3, 1));
  // Carries fields 2 and 3 but not the required path in field 1. In the table it stands between
  // two complete paths, to show that one bad element rejects the whole message.
  wire_t const bad_path = (wire_t().varint(2, 1).varint(3, 2));
  // Each failing row has a valid tag and breaks one rule. Note the second row: a
  // START_SCAN_REQUEST without any scan request still parses, so the parse alone does not prove
  // that the request is there.
  struct {
    char const* what;
    std::string bytes;
    bool parses;
  } const cases[] = {
      {"scan request complete", wire_t().varint(1, start).message(3, full_request).str(), true},
      {"no scan request at all", wire_t().varint(1, start).varint(2, 1).str(), true},
      {"scan request lacks origin_pid", wire_t().varint(1, start).message(3, no_pid).str(), false},
      {"scan request origin outside the enum",
       wire_t().varint(1, start).message(3, wire_t().varint(10, 5000).varint(11, 1)).str(), false},
      {"every flow path complete",
       wire_t().varint(1, flow_data).message(33, good_path).message(33, good_path).str(), true},
      {"one flow path lacks path",
       wire_t().varint(1, flow_data).message(33, good_path).message(33, bad_path).message(33, good_path).str(),
       false},
      {"scan report lacks object", wire_t().varint(1, 61).message(62, wire_t().varint(2, 10)).str(), false},
      {"scan report complete", wire_t().varint(1, 61).message(62, scan_report_bytes("/x")).str(), true},
      {"error lacks code", wire_t().varint(1, 62).message(100, wire_t().bytes(2, "why")).str(), false},
      {"options records need nothing",
       wire_t().varint(1, 31).message(5, wire_t()).message(32, wire_t()).message(40, wire_t()).message(60, wire_t()).str(),
       true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    px::ClientMessage msg;
    EXPECT_EQ(c.parses, msg.ParseFromString(c.bytes));
  }
}

TEST(ClientProtocol, RequiredFieldsAtEveryDepthOfServerMessage) {
  auto const info_tag = static_cast<uint64_t>(px::ServerMessage::SCAN_INFO_NOTIFICATION);
  // Wraps a record into an info entry. Fields 1 and 2, the task id and the state, are always valid
  // here, so the record placed at the given field decides the outcome: 3 is details, 4 result, 5
  // progress and 6 report.
  auto info = [](wire_t const& sub, int field) {
    return (wire_t().varint(1, 3).varint(2, px::SCAN_STATE_RUNNING).message(field, sub));
  };
  wire_t const progress_ok = (wire_t().varint(1, 0).varint(2, 10).varint(3, 4));
  wire_t const progress_no_scanned = (wire_t().varint(1, 0).varint(2, 10));
  wire_t const details_no_time = (wire_t().varint(1, qm::APP_GENERIC).varint(2, 1).varint(3, 0));
  // The status is a required enum, so 100000, which is not declared, counts as missing, just as an
  // undeclared tag does.
  wire_t const result_bad_status = (wire_t().varint(1, 100).varint(2, 100000));
  wire_t const report_no_scanreport = (wire_t().varint(2, 7));
  // The missing object lies four records down: message, info, report, scan report. The failure
  // must still reach the outermost parse.
  wire_t const report_bad_scanreport = (wire_t().message(1, wire_t().varint(2, 1)));
  // A required string may be empty as long as it is sent: the entry id with an empty entry_id
  // parses, while the one without chunk_id does not. Enums at the edge of their range come in
  // pairs, such as directory entry type 4, which parses, and 5, which does not.
  struct {
    char const* what;
    std::string bytes;
    bool parses;
  } const cases[] = {
      {"info with progress", wire_t().varint(1, info_tag).message(4, info(progress_ok, 5)).str(), true},
      {"progress lacks files_scanned", wire_t().varint(1, info_tag).message(4, info(progress_no_scanned, 5)).str(),
       false},
      {"details lack enqueue_time", wire_t().varint(1, info_tag).message(4, info(details_no_time, 3)).str(), false},
      {"result status outside the enum", wire_t().varint(1, info_tag).message(4, info(result_bad_status, 4)).str(),
       false},
      {"report lacks scanreport", wire_t().varint(1, info_tag).message(4, info(report_no_scanreport, 6)).str(),
       false},
      {"report's scanreport lacks object",
       wire_t().varint(1, info_tag).message(4, info(report_bad_scanreport, 6)).str(), false},
      {"info state outside the enum",
       wire_t().varint(1, info_tag).message(4, wire_t().varint(1, 3).varint(2, 5)).str(), false},
      {"direntry complete", wire_t().varint(1, 4).message(5, wire_t().bytes(1, "a").varint(2, 4)).str(), true},
      {"direntry type outside the enum",
       wire_t().varint(1, 4).message(5, wire_t().bytes(1, "a").varint(2, 5)).str(), false},
      {"direntry lacks name", wire_t().varint(1, 4).message(5, wire_t().varint(2, 1)).str(), false},
      {"qentry id with empty entry_id",
       wire_t().varint(1, 22).message(19, wire_t().varint(1, 5).bytes(2, "").bytes(3, "c")).str(), true},
      {"qentry id lacks chunk_id", wire_t().varint(1, 22).message(19, wire_t().varint(1, 5).bytes(2, "e")).str(),
       false},
      {"stat lacks ino", wire_t().varint(1, 63).message(62, wire_t().varint(1, 1)).str(), false},
      {"restore_dir_stat lacks dev", wire_t().varint(1, 67).message(64, wire_t().varint(2, 1)).str(), false},
      {"disk lacks geometry", wire_t().varint(1, 50).message(10, wire_t().bytes(1, "/dev/sda")).str(), false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    px::ServerMessage msg;
    EXPECT_EQ(c.parses, msg.ParseFromString(c.bytes));
  }
}

// A newer peer may send fields that this side does not know, and they must not break the parse.
// What does break it is input whose end or structure cannot be worked out: wire types 6 and 7,
// field number 0, an end-group without a start, or a cut-off length.
TEST(ClientProtocol, UnknownFieldNumbersAreSkippedButWireType7Fails) {
  auto const tag = static_cast<uint64_t>(px::ClientMessage::ENUMERATE_DISKS_REQUEST);
  // The key of field 99 takes two bytes and the length one, so the truncated row keeps a length of
  // 3 with no data behind it. The last row sends task_id, field 4, as bytes instead of a varint;
  // it is treated like an unknown field, which is why has_task_id is false below.
  struct {
    char const* what;
    std::string extra;
    bool parses;
  } const cases[] = {
      {"varint", wire_t().varint(99, 5).str(), true},
      {"fixed64", wire_t().fixed64(99, 5).str(), true},
      {"length-delimited", wire_t().bytes(99, "xyz").str(), true},
      {"fixed32", wire_t().fixed32(99, 5).str(), true},
      {"group", wire_t().raw_key(99, 3).varint(1, 2).raw_key(99, 4).str(), true},
      {"wire type 7", wire_t().raw_key(99, 7).str(), false},
      {"wire type 6", wire_t().raw_key(99, 6).str(), false},
      {"field number 0", wire_t().raw_key(0, 0).varint(1, 1).str(), false},
      {"stray end-group", wire_t().raw_key(99, 4).str(), false},
      {"truncated length", wire_t().bytes(99, "abc").str().substr(0, 3), false},
      {"known number with another wire type", wire_t().bytes(4, "x").str(), true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // The tag comes first and is the only known field that is set, so writing the message again
    // gives the same order and the comparison can be byte for byte.
    std::string const bytes = wire_t().varint(1, tag).str() + c.extra;
    px::ClientMessage msg;
    ASSERT_EQ(c.parses, msg.ParseFromString(bytes));
    if (!c.parses) continue;
    EXPECT_FALSE(msg.has_task_id());
    // The skipped field comes back unchanged after the known ones.
    EXPECT_EQ(bytes, msg.SerializeAsString());
  }
}

TEST(ClientProtocol, AllowAndDenyAcceptPackedAndPlainFormsMixed) {
  auto const answer = static_cast<uint64_t>(px::ServerMessage::FLOW_ANSWER);
  // The value 3 takes one byte, 300 two and 7 one. Dropping the first byte with substr(1)
  // therefore leaves a packed list of 300 and 7, which the mixed message puts after a plain 3.
  std::string const packed_values = wire_t::packed({3, 300, 7});
  px::ServerMessage packed, plain, mixed;
  ASSERT_TRUE(packed.ParseFromString(wire_t().varint(1, answer).bytes(20, packed_values).bytes(21, packed_values).str()));
  ASSERT_TRUE(plain.ParseFromString(
      wire_t().varint(1, answer).varint(20, 3).varint(20, 300).varint(20, 7).varint(21, 3).varint(21, 300).varint(21, 7).str()));
  ASSERT_TRUE(mixed.ParseFromString(
      wire_t().varint(1, answer).varint(20, 3).bytes(20, packed_values.substr(1)).varint(21, 3).bytes(21, packed_values.substr(1)).str()));
  // All three spellings must give the same list in the same order, whichever way the peer encoded
  // it.
  for (auto const* m : {&packed, &plain, &mixed}) {
    EXPECT_EQ((std::vector<uint32_t>{3, 300, 7}), std::vector<uint32_t>(m->allow().begin(), m->allow().end()));
    EXPECT_EQ((std::vector<uint32_t>{3, 300, 7}), std::vector<uint32_t>(m->deny().begin(), m->deny().end()));
  }
  // The daemon writes one key per value.
  EXPECT_EQ((std::vector<int>{1, 20, 20, 20, 21, 21, 21}), field_numbers(packed.SerializeAsString()));
}

// Only the two required fields are sent, so everything read below is a default of the schema.
// Changing one of them changes what a client gets when it leaves the field out.
TEST(ClientProtocol, ScanRequestDefaults) {
  px::ScanRequest req;
  ASSERT_TRUE(req.ParseFromString(wire_t().varint(10, qm::APP_GENERIC).varint(11, 77).str()));
  EXPECT_EQ(0, req.included_path_size());
  EXPECT_EQ(0, req.excluded_path_size());
  EXPECT_EQ(0, req.boot_dev_path_size());
  EXPECT_FALSE(req.scan_processes());
  EXPECT_FALSE(req.follow_symlinks());
  EXPECT_EQ(0u, req.min_size_to_scan());
  // The default is the greatest value of the type, which no file size can exceed, so an absent
  // field sets no upper limit.
  EXPECT_EQ(std::numeric_limits<uint64_t>::max(), req.max_size_to_scan());
  EXPECT_FALSE(req.has_comment());
  EXPECT_EQ(0u, req.scan_timeout_ms());
  EXPECT_TRUE(req.heuristic_analysis());
  EXPECT_FALSE(req.shell_trace());
  EXPECT_EQ(8u, req.packer_max_level());
  EXPECT_EQ(8u, req.archive_max_level());
  EXPECT_EQ(8u, req.mail_max_level());
  EXPECT_EQ(8u, req.container_max_level());
  EXPECT_EQ(500u, req.max_compression_ratio());
  EXPECT_EQ(std::numeric_limits<uint64_t>::max(), req.max_size_to_extract());
}

// The three records share field names but not all defaults: a scan request has a timeout of 0 and
// an archive level of 8, while flow and proxy options have 30000 and 0. Code that copies options
// from one to another cannot rely on absent fields meaning the same.
TEST(ClientProtocol, FlowAndProxyOptionsDefaultsDifferFromScanRequest) {
  px::FlowOptions flow;
  ASSERT_TRUE(flow.ParseFromString(wire_t().varint(1, 4).str()));
  EXPECT_EQ(4u, flow.option_set());
  EXPECT_EQ(30000u, flow.scan_timeout_ms());
  EXPECT_TRUE(flow.heuristic_analysis());
  EXPECT_EQ(8u, flow.packer_max_level());
  EXPECT_EQ(0u, flow.archive_max_level());
  EXPECT_EQ(8u, flow.mail_max_level());
  EXPECT_EQ(8u, flow.container_max_level());
  EXPECT_EQ(500u, flow.max_compression_ratio());
  auto const& actions = flow.actions();
  // The actions record was not sent. Its getter then returns the default instance, so all eight
  // actions read as Report without any presence check.
  for (qm::FileAction a : {actions.on_known_virus(), actions.on_incurable(), actions.on_suspicious(),
                           actions.on_adware(), actions.on_dialers(), actions.on_jokes(), actions.on_riskware(),
                           actions.on_hacktools()})
    EXPECT_EQ(qm::FILE_ACTION_REPORT, a);

  px::ProxyOptions proxy;
  // An empty body is a complete record here, since nothing in it is required, while an empty
  // ClientMessage fails.
  ASSERT_TRUE(proxy.ParseFromString(std::string()));
  EXPECT_EQ(30000u, proxy.scan_timeout_ms());
  EXPECT_TRUE(proxy.heuristic_analysis());
  EXPECT_EQ(8u, proxy.packer_max_level());
  EXPECT_EQ(0u, proxy.archive_max_level());
  EXPECT_EQ(8u, proxy.mail_max_level());
  EXPECT_EQ(8u, proxy.container_max_level());
  EXPECT_EQ(500u, proxy.max_compression_ratio());

  // An action outside the enum leaves the default standing.
  px::ActionSet set;
  // Field 1 holds 9, past the last FileAction, 5, and is set aside. Field 2 in the same record is
  // still read, so one bad action does not affect its neighbour.
  ASSERT_TRUE(set.ParseFromString(wire_t().varint(1, 9).varint(2, qm::FILE_ACTION_DELETE).str()));
  EXPECT_FALSE(set.has_on_known_virus());
  EXPECT_EQ(qm::FILE_ACTION_REPORT, set.on_known_virus());
  EXPECT_EQ(qm::FILE_ACTION_DELETE, set.on_incurable());
}

TEST(ClientProtocol, EngineOptionNumbersOfFlowsAreNotThoseOfScanRequests) {
  // Field 40 is packer_max_level of a scan request but unknown in flow and proxy options.
  std::string const bytes = wire_t().varint(40, 3).varint(32, 5).str();
  px::FlowOptions flow;
  ASSERT_TRUE(flow.ParseFromString(bytes));
  EXPECT_EQ(5u, flow.packer_max_level());
  EXPECT_EQ(1, flow.GetReflection()->GetUnknownFields(flow).field_count());
  px::ProxyOptions proxy;
  ASSERT_TRUE(proxy.ParseFromString(bytes));
  EXPECT_EQ(5u, proxy.packer_max_level());

  px::ScanRequest req;
  // Joining encoded messages is the same as merging them, so the required fields can simply be put
  // in front. The 5 in field 32 reads as true because any nonzero varint does.
  ASSERT_TRUE(req.ParseFromString(wire_t().varint(10, qm::APP_GENERIC).varint(11, 1).str() + bytes));
  EXPECT_EQ(3u, req.packer_max_level());
  EXPECT_TRUE(req.shell_trace());  // 32 is shell_trace in a scan request
}

TEST(ClientProtocol, RepeatedOccurrencesKeepLastScalarAndMergeRecords) {
  auto const tag = static_cast<uint64_t>(px::ClientMessage::PROXY_OPTIONS_NOTIFICATION);
  px::ClientMessage msg;
  // The serial is sent as 1 and then 2, and the last one stays. The two proxy records are merged
  // field by field: the timeout goes from 10 to 20, while the archive level of 1 from the first
  // record survives, because the second does not mention it. Sending a record again thus does not
  // reset the fields it leaves out.
  ASSERT_TRUE(msg.ParseFromString(wire_t()
                                      .varint(1, tag)
                                      .varint(2, 1)
                                      .message(40, wire_t().varint(30, 10).varint(33, 1))
                                      .varint(2, 2)
                                      .message(40, wire_t().varint(30, 20))
                                      .str()));
  EXPECT_EQ(2u, msg.serial());
  EXPECT_EQ(20u, msg.proxy_options().scan_timeout_ms());
  EXPECT_EQ(1u, msg.proxy_options().archive_max_level());
}

// Presence is tracked apart from the value: 30000 and true are the defaults, yet they go on the
// wire once set. The receiver can tell a value that was chosen from one that was left out.
TEST(ClientProtocol, SetFieldsEqualToTheirDefaultsAreWritten) {
  px::FlowOptions flow;
  flow.set_option_set(0);
  flow.set_scan_timeout_ms(30000);
  flow.set_heuristic_analysis(true);
  EXPECT_EQ((std::vector<int>{1, 30, 31}), field_numbers(flow.SerializeAsString()));
}

TEST(ClientProtocol, StringFieldsAreNotCheckedForUtf8) {
  // The bytes 0xff and 0xfe do not occur in UTF-8, and 0x80 cannot stand alone. File names on
  // Linux may hold such bytes, so a parse that checked the encoding would reject messages about
  // those files.
  std::string const bad_utf8("\xff\xfe\x80", 3);
  px::ServerMessage msg;
  ASSERT_TRUE(msg.ParseFromString(wire_t().varint(1, px::ServerMessage::THREATS_SUBSCRIBED).bytes(15, bad_utf8).str()));
  EXPECT_EQ(bad_utf8, msg.dbpath());
  px::ScanRequest req;
  ASSERT_TRUE(req.ParseFromString(wire_t().varint(10, qm::APP_GENERIC).varint(11, 1).bytes(12, bad_utf8).str()));
  EXPECT_EQ(bad_utf8, req.comment());
}

TEST(ClientProtocol, ScanInfoNotificationRoundTrip) {
  px::ServerMessage msg;
  msg.set_tag(px::ServerMessage::SCAN_INFO_NOTIFICATION);
  auto* info = msg.add_info();
  info->set_task_id(12);
  info->set_state(px::SCAN_STATE_FINISHED);
  auto* details = info->mutable_details();
  details->set_origin(qm::APP_GENERIC);
  details->set_origin_pid(1000);
  details->set_origin_uid(65534);
  details->set_enqueue_time(1700000000);
  details->set_comment("nightly");
  info->mutable_result()->set_stop_time(1700000100);
  info->mutable_result()->set_final_status(qm::EC_INTERRUPTED_BY_USER);
  auto* progress = info->mutable_progress();
  progress->set_traverse_done(true);
  progress->set_files_to_scan(3);
  progress->set_files_scanned(2);
  // The length is given with the bytes: 5 for "/dir/", 1 for 0xff and 5 for " name" make 11.
  // Change it together with the text.
  progress->set_scanning_now(std::string("/dir/\xff name", 11));
  auto* report = info->add_report();
  report->mutable_scanreport()->set_object("/dir/a");
  // A negative number has to keep its sign through the encoding; the check on threat_id below
  // covers that.
  report->set_threat_id(-1);
  // Tests the required fields on the sending side first, so a field left out above shows here and
  // not as a failed parse further down.
  ASSERT_TRUE(msg.IsInitialized());

  px::ServerMessage back;
  ASSERT_TRUE(back.ParseFromString(msg.SerializeAsString()));
  // Equal bytes cover all fields at once. The checks that follow name single values, so that a
  // failure says which one was lost.
  EXPECT_EQ(msg.SerializeAsString(), back.SerializeAsString());
  ASSERT_EQ(1, back.info_size());
  EXPECT_EQ(px::SCAN_STATE_FINISHED, back.info(0).state());
  EXPECT_EQ(qm::EC_INTERRUPTED_BY_USER, back.info(0).result().final_status());
  EXPECT_EQ(-1, back.info(0).report(0).threat_id());
  EXPECT_EQ(msg.info(0).progress().scanning_now(), back.info(0).progress().scanning_now());
}

// Plays both sides of a handler exchange: the request is encoded and parsed, and the reply is then
// built from the parsed copy, so the serial has to survive the first trip to appear in the second.
TEST(ClientProtocol, HandlerRequestRoundTrip) {
  px::ServerMessage msg;
  msg.set_tag(px::ServerMessage::HANDLE_RESTORE_QENTRY_REQUEST);
  msg.set_serial(9);
  auto* q = msg.mutable_qentry();
  q->set_entry_id("0123-abcd");
  q->set_chunk_id("chunk");
  q->set_restore_path("/home/u/a.exe");
  q->set_creation_time(1700000000);
  q->mutable_report()->set_object("/home/u/a.exe");
  *q->mutable_stat() = file_stat(2049, 77);
  msg.set_restore_path("/home/u/a.exe");
  *msg.mutable_restore_dir_stat() = file_stat(2049, 2);
  msg.add_site("/home/u");
  ASSERT_TRUE(msg.IsInitialized());

  px::ServerMessage back;
  ASSERT_TRUE(back.ParseFromString(msg.SerializeAsString()));
  EXPECT_EQ(msg.SerializeAsString(), back.SerializeAsString());
  EXPECT_EQ(77u, back.qentry().stat().ino());
  EXPECT_EQ(2u, back.restore_dir_stat().ino());

  px::ClientMessage reply;
  reply.set_tag(px::ClientMessage::HANDLE_RESTORE_QENTRY_RESPONSE);
  // The reply carries the serial of the request; here 9 goes out and 9 must come back.
  reply.set_serial(back.serial());
  // Success is sent as an error record with EC_OK. The code is required and has to be set even
  // though its value is 0, and has_error() is therefore true for a reply that reports no failure.
  reply.mutable_error()->set_code(qm::EC_OK);
  px::ClientMessage reply_back;
  ASSERT_TRUE(reply_back.ParseFromString(reply.SerializeAsString()));
  // The two tags belong to different enums, so they are compared as int; a request and its
  // response share the number.
  EXPECT_EQ(static_cast<int>(back.tag()), static_cast<int>(reply_back.tag()));
  EXPECT_EQ(9u, reply_back.serial());
  EXPECT_TRUE(reply_back.has_error());
}

}  // namespace
