// Wire behaviour of the client, cloud, mesh and storage-monitor protocols:
// what a complete parse accepts and rejects, defaults of absent fields,
// unknown fields and exact encodings the peers rely on.

#include "aurven_client_ipc.pb.h"
#include "pellax_client_ipc.pb.h"
#include "pellax_lorvik_ipc.pb.h"
#include "tk/channel/file/protocol.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using google::protobuf::UnknownFieldSet;

// Builds raw protocol-buffer bytes field by field, so that tests can send
// what a well-behaved generated sender never would.
class wire_t {
public:
  enum { VARINT = 0, FIXED64 = 1, DELIMITED = 2, START_GROUP = 3, END_GROUP = 4, FIXED32 = 5 };

  wire_t& varint(int field, uint64_t v) {
    return write([&](CodedOutputStream& out) {
      put_key(out, field, VARINT);
      out.WriteVarint64(v);
    });
  }
  wire_t& fixed32(int field, uint32_t v) {
    return write([&](CodedOutputStream& out) {
      put_key(out, field, FIXED32);
      out.WriteLittleEndian32(v);
    });
  }
  wire_t& fixed64(int field, uint64_t v) {
    return write([&](CodedOutputStream& out) {
      put_key(out, field, FIXED64);
      out.WriteLittleEndian64(v);
    });
  }
  wire_t& bytes(int field, std::string const& v) {
    return write([&](CodedOutputStream& out) {
      put_key(out, field, DELIMITED);
      out.WriteVarint32(static_cast<uint32_t>(v.size()));
      out.WriteString(v);
    });
  }
  wire_t& message(int field, wire_t const& m) { return bytes(field, m.str()); }
  // A key with any wire type and nothing after it.
  wire_t& raw_key(int field, int wire_type) {
    return write([&](CodedOutputStream& out) { put_key(out, field, wire_type); });
  }
  // The body of a packed field: the values' varints back to back.
  static std::string packed(std::vector<uint64_t> const& values) {
    wire_t w;
    return w.write([&](CodedOutputStream& out) {
              for (uint64_t v : values) out.WriteVarint64(v);
            })
        .str();
  }
  std::string const& str() const { return buf_; }

private:
  using CodedOutputStream = google::protobuf::io::CodedOutputStream;
  static void put_key(CodedOutputStream& out, int field, int wire_type) {
    out.WriteVarint32(static_cast<uint32_t>(field) << 3 | static_cast<uint32_t>(wire_type));
  }
  template <class F>
  wire_t& write(F&& f) {
    std::string tmp;
    {
      google::protobuf::io::StringOutputStream zero_copy(&tmp);
      CodedOutputStream out(&zero_copy);
      f(out);
    }
    buf_ += tmp;
    return *this;
  }
  std::string buf_;
};

// Field numbers of the top level of serialized bytes, in wire order.
std::vector<int> field_numbers(std::string const& bytes) {
  UnknownFieldSet set;
  EXPECT_TRUE(set.ParseFromString(bytes));
  std::vector<int> numbers;
  for (int i = 0; i < set.field_count(); ++i) numbers.push_back(set.field(i).number());
  return numbers;
}

std::string sha1_of(char c) { return std::string(20, c); }

wire_t scan_report_bytes(std::string const& object) { return (wire_t().bytes(1, object)); }

qm::FileStat file_stat(uint64_t dev, uint64_t ino) {
  qm::FileStat st;
  st.set_dev(dev);
  st.set_ino(ino);
  return st;
}

// ---------------------------------------------------------------------------
// Client protocol

struct tag_case_t {
  uint64_t value;
  bool parses;
};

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
    if (name.rfind("HANDLE_", 0) != 0) continue;
    ++handle_requests;
    ASSERT_EQ("_REQUEST", name.substr(name.size() - 8));
    std::string response = name.substr(0, name.size() - 8) + "_RESPONSE";
    auto const* answer = client->FindValueByName(response);
    ASSERT_NE(nullptr, answer) << response;
    EXPECT_EQ(server->value(i)->number(), answer->number()) << name;
  }
  EXPECT_EQ(6, handle_requests);
}

TEST(ClientProtocol, EmptyBodyAndMissingTagFailTheParse) {
  px::ClientMessage msg;
  EXPECT_FALSE(msg.ParseFromString(std::string()));
  EXPECT_FALSE(msg.ParseFromString(wire_t().varint(2, 7).str()));
  px::ServerMessage answer;
  EXPECT_FALSE(answer.ParseFromString(std::string()));
}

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

TEST(ClientProtocol, RequiredFieldsAtEveryDepthOfClientMessage) {
  auto const start = static_cast<uint64_t>(px::ClientMessage::START_SCAN_REQUEST);
  auto const flow_data = static_cast<uint64_t>(px::ClientMessage::FLOW_DATA_NOTIFICATION);
  wire_t const full_request = (wire_t().varint(10, qm::APP_GENERIC).varint(11, 42));
  wire_t const no_pid = (wire_t().varint(10, qm::APP_GENERIC).bytes(1, "/tmp"));
  wire_t const good_path = (wire_t().bytes(1, "/a").varint(3, 1));
  wire_t const bad_path = (wire_t().varint(2, 1).varint(3, 2));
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
  auto info = [](wire_t const& sub, int field) {
    return (wire_t().varint(1, 3).varint(2, px::SCAN_STATE_RUNNING).message(field, sub));
  };
  wire_t const progress_ok = (wire_t().varint(1, 0).varint(2, 10).varint(3, 4));
  wire_t const progress_no_scanned = (wire_t().varint(1, 0).varint(2, 10));
  wire_t const details_no_time = (wire_t().varint(1, qm::APP_GENERIC).varint(2, 1).varint(3, 0));
  wire_t const result_bad_status = (wire_t().varint(1, 100).varint(2, 100000));
  wire_t const report_no_scanreport = (wire_t().varint(2, 7));
  wire_t const report_bad_scanreport = (wire_t().message(1, wire_t().varint(2, 1)));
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

TEST(ClientProtocol, UnknownFieldNumbersAreSkippedButWireType7Fails) {
  auto const tag = static_cast<uint64_t>(px::ClientMessage::ENUMERATE_DISKS_REQUEST);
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
  std::string const packed_values = wire_t::packed({3, 300, 7});
  px::ServerMessage packed, plain, mixed;
  ASSERT_TRUE(packed.ParseFromString(wire_t().varint(1, answer).bytes(20, packed_values).bytes(21, packed_values).str()));
  ASSERT_TRUE(plain.ParseFromString(
      wire_t().varint(1, answer).varint(20, 3).varint(20, 300).varint(20, 7).varint(21, 3).varint(21, 300).varint(21, 7).str()));
  ASSERT_TRUE(mixed.ParseFromString(
      wire_t().varint(1, answer).varint(20, 3).bytes(20, packed_values.substr(1)).varint(21, 3).bytes(21, packed_values.substr(1)).str()));
  for (auto const* m : {&packed, &plain, &mixed}) {
    EXPECT_EQ((std::vector<uint32_t>{3, 300, 7}), std::vector<uint32_t>(m->allow().begin(), m->allow().end()));
    EXPECT_EQ((std::vector<uint32_t>{3, 300, 7}), std::vector<uint32_t>(m->deny().begin(), m->deny().end()));
  }
  // The daemon writes one key per value.
  EXPECT_EQ((std::vector<int>{1, 20, 20, 20, 21, 21, 21}), field_numbers(packed.SerializeAsString()));
}

TEST(ClientProtocol, ScanRequestDefaults) {
  px::ScanRequest req;
  ASSERT_TRUE(req.ParseFromString(wire_t().varint(10, qm::APP_GENERIC).varint(11, 77).str()));
  EXPECT_EQ(0, req.included_path_size());
  EXPECT_EQ(0, req.excluded_path_size());
  EXPECT_EQ(0, req.boot_dev_path_size());
  EXPECT_FALSE(req.scan_processes());
  EXPECT_FALSE(req.follow_symlinks());
  EXPECT_EQ(0u, req.min_size_to_scan());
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
  for (qm::FileAction a : {actions.on_known_virus(), actions.on_incurable(), actions.on_suspicious(),
                           actions.on_adware(), actions.on_dialers(), actions.on_jokes(), actions.on_riskware(),
                           actions.on_hacktools()})
    EXPECT_EQ(qm::FILE_ACTION_REPORT, a);

  px::ProxyOptions proxy;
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
  ASSERT_TRUE(req.ParseFromString(wire_t().varint(10, qm::APP_GENERIC).varint(11, 1).str() + bytes));
  EXPECT_EQ(3u, req.packer_max_level());
  EXPECT_TRUE(req.shell_trace());  // 32 is shell_trace in a scan request
}

TEST(ClientProtocol, RepeatedOccurrencesKeepLastScalarAndMergeRecords) {
  auto const tag = static_cast<uint64_t>(px::ClientMessage::PROXY_OPTIONS_NOTIFICATION);
  px::ClientMessage msg;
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

TEST(ClientProtocol, SetFieldsEqualToTheirDefaultsAreWritten) {
  px::FlowOptions flow;
  flow.set_option_set(0);
  flow.set_scan_timeout_ms(30000);
  flow.set_heuristic_analysis(true);
  EXPECT_EQ((std::vector<int>{1, 30, 31}), field_numbers(flow.SerializeAsString()));
}

TEST(ClientProtocol, StringFieldsAreNotCheckedForUtf8) {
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
  progress->set_scanning_now(std::string("/dir/\xff name", 11));
  auto* report = info->add_report();
  report->mutable_scanreport()->set_object("/dir/a");
  report->set_threat_id(-1);
  ASSERT_TRUE(msg.IsInitialized());

  px::ServerMessage back;
  ASSERT_TRUE(back.ParseFromString(msg.SerializeAsString()));
  EXPECT_EQ(msg.SerializeAsString(), back.SerializeAsString());
  ASSERT_EQ(1, back.info_size());
  EXPECT_EQ(px::SCAN_STATE_FINISHED, back.info(0).state());
  EXPECT_EQ(qm::EC_INTERRUPTED_BY_USER, back.info(0).result().final_status());
  EXPECT_EQ(-1, back.info(0).report(0).threat_id());
  EXPECT_EQ(msg.info(0).progress().scanning_now(), back.info(0).progress().scanning_now());
}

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
  reply.set_serial(back.serial());
  reply.mutable_error()->set_code(qm::EC_OK);
  px::ClientMessage reply_back;
  ASSERT_TRUE(reply_back.ParseFromString(reply.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(back.tag()), static_cast<int>(reply_back.tag()));
  EXPECT_EQ(9u, reply_back.serial());
  EXPECT_TRUE(reply_back.has_error());
}

// ---------------------------------------------------------------------------
// Cloud protocol

TEST(CloudProtocol, FileResponseParsing) {
  auto const response = static_cast<uint64_t>(au::ServerMessage::CHECK_FILE_RESPONSE);
  wire_t const virus_ok = (wire_t().varint(1, qm::KP_KNOWN_VIRUS).bytes(2, "Bad.Thing"));
  wire_t const virus_no_name = (wire_t().varint(1, qm::KP_KNOWN_VIRUS));
  struct {
    char const* what;
    std::string bytes;
    bool parses;
  } const cases[] = {
      {"no file_result", wire_t().varint(1, response).varint(2, 1).str(), true},
      {"file_result without result", wire_t().varint(1, response).message(4, wire_t()).str(), false},
      {"result outside the error codes", wire_t().varint(1, response).message(4, wire_t().varint(1, 99999)).str(),
       false},
      {"known clean", wire_t().varint(1, response).message(4, wire_t().varint(1, 0)).str(), true},
      {"not found", wire_t().varint(1, response).message(4, wire_t().varint(1, qm::EC_RECORD_NOT_FOUND)).str(), true},
      {"known virus",
       wire_t().varint(1, response).message(4, wire_t().varint(1, 0).message(2, virus_ok)).str(), true},
      {"virus without name",
       wire_t().varint(1, response).message(4, wire_t().varint(1, 0).message(2, virus_no_name)).str(), false},
      {"tag 3", wire_t().varint(1, 3).varint(2, 1).str(), false},
      {"no tag", wire_t().varint(2, 1).str(), false},
      {"url result without result", wire_t().varint(1, 1).message(3, wire_t()).str(), false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    au::ServerMessage msg;
    EXPECT_EQ(c.parses, msg.ParseFromString(c.bytes));
  }

  au::ServerMessage bare;
  ASSERT_TRUE(bare.ParseFromString(wire_t().varint(1, response).varint(2, 5).str()));
  EXPECT_FALSE(bare.has_file_result());
  EXPECT_EQ(qm::EC_OK, bare.file_result().result());
  EXPECT_FALSE(bare.file_result().has_virus());
}

TEST(CloudProtocol, UnsetEnumsReadAsFirstValues) {
  au::ServerMessage server;
  EXPECT_EQ(au::ServerMessage::CHECK_URL_RESPONSE, server.tag());
  au::ClientMessage client;
  EXPECT_EQ(au::ClientMessage::CHECK_URL_REQUEST, client.tag());
  EXPECT_EQ(qm::APP_MORVAD, client.detect().origin());
}

TEST(CloudProtocol, UnknownFieldOfServerMessageIsIgnored) {
  au::ServerMessage with, without;
  std::string const base =
      wire_t().varint(1, au::ServerMessage::CHECK_FILE_RESPONSE).varint(2, 4).message(4, wire_t().varint(1, 0)).str();
  ASSERT_TRUE(without.ParseFromString(base));
  ASSERT_TRUE(with.ParseFromString(base + wire_t().bytes(7, "extra").str()));
  EXPECT_EQ(without.serial(), with.serial());
  EXPECT_EQ(without.file_result().result(), with.file_result().result());
  EXPECT_EQ(base + wire_t().bytes(7, "extra").str(), with.SerializeAsString());
}

TEST(CloudProtocol, CheckFileRequestRoundTrip) {
  au::ClientMessage msg;
  msg.set_tag(au::ClientMessage::CHECK_FILE_REQUEST);
  msg.set_serial(1);
  auto* file = msg.mutable_file();
  file->set_sha1("DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
  file->set_path("/srv/a.bin");
  file->set_size(10);
  ASSERT_TRUE(msg.IsInitialized());
  EXPECT_EQ((std::vector<int>{1, 2, 4}), field_numbers(msg.SerializeAsString()));

  au::ClientMessage back;
  ASSERT_TRUE(back.ParseFromString(msg.SerializeAsString()));
  EXPECT_EQ(msg.SerializeAsString(), back.SerializeAsString());
  EXPECT_FALSE(back.file().has_source_url());

  // A file record without its size is not complete.
  au::ClientMessage incomplete = msg;
  incomplete.mutable_file()->clear_size();
  EXPECT_FALSE(incomplete.IsInitialized());
}

TEST(CloudProtocol, DetectNotificationCarriesNoSerial) {
  au::ClientMessage msg;
  msg.set_tag(au::ClientMessage::DETECT_NOTIFICATION);
  auto* detect = msg.mutable_detect();
  detect->set_origin(qm::APP_GENERIC);
  detect->set_path("/srv/a.bin");
  detect->set_sha1("DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
  detect->set_size(10);
  detect->mutable_virus()->set_type(qm::KP_KNOWN_VIRUS);
  detect->mutable_virus()->set_name("Bad.Thing");
  ASSERT_TRUE(msg.IsInitialized());
  EXPECT_EQ((std::vector<int>{1, 5}), field_numbers(msg.SerializeAsString()));

  // The threat is required in a detection.
  detect->clear_virus();
  EXPECT_FALSE(msg.IsInitialized());
}

TEST(CloudProtocol, CategoriesAcceptPackedAndAreWrittenPlain) {
  std::string const packed_body = wire_t::packed({1, 20});
  au::UrlResult packed, plain;
  ASSERT_TRUE(packed.ParseFromString(wire_t().varint(1, 0).bytes(2, packed_body).str()));
  ASSERT_TRUE(plain.ParseFromString(wire_t().varint(1, 0).varint(2, 1).varint(2, 20).str()));
  ASSERT_EQ(2, packed.categories_size());
  EXPECT_EQ(plain.SerializeAsString(), packed.SerializeAsString());
  EXPECT_EQ((std::vector<int>{1, 2, 2}), field_numbers(packed.SerializeAsString()));

  // A category outside the enum is set aside, not stored.
  au::UrlResult odd;
  ASSERT_TRUE(odd.ParseFromString(wire_t().varint(1, 0).varint(2, 18).varint(2, 1).str()));
  EXPECT_EQ(1, odd.categories_size());
}

// ---------------------------------------------------------------------------
// Mesh file-channel protocol

TEST(MeshProtocol, AskEncodingMatchesTheChannelFormat) {
  std::string const a = sha1_of('\xa1'), b = sha1_of('\xb2');
  tk::channel::file::Post post;
  post.mutable_ask()->add_sha1(a);
  post.mutable_ask()->add_sha1(b);
  std::string const expected = std::string("\x12\x2c\x0a\x14", 4) + a + std::string("\x0a\x14", 2) + b;
  EXPECT_EQ(expected, post.SerializeAsString());
  EXPECT_EQ(46u, post.ByteSizeLong());
}

TEST(MeshProtocol, CleanEncodingMatchesTheChannelFormat) {
  std::string const a = sha1_of('\x01');
  for (std::string const& fingerprint : {std::string(), std::string("fp-1"), std::string(103, 'f')}) {
    SCOPED_TRACE(fingerprint.size());
    tk::channel::file::Post post;
    post.mutable_clean()->set_sha1(a);
    post.mutable_clean()->set_fingerprint(fingerprint);
    std::string expected("\x2a", 1);
    expected += static_cast<char>(24 + fingerprint.size());
    expected += std::string("\x0a\x14", 2) + a;
    expected += '\x12';
    expected += static_cast<char>(fingerprint.size());
    expected += fingerprint;
    EXPECT_EQ(expected, post.SerializeAsString());
    EXPECT_EQ(26 + fingerprint.size(), post.ByteSizeLong());
  }
}

TEST(MeshProtocol, RequiredFieldsOfEachKind) {
  wire_t const sha = (wire_t().bytes(1, sha1_of('s')));
  wire_t const clean_pair = (wire_t().bytes(1, sha1_of('c')).message(2, wire_t().bytes(1, "fp")));
  struct {
    char const* what;
    std::string bytes;
    bool parses;
    int kind;
  } const cases[] = {
      {"no member", std::string(), true, 0},
      {"empty ask", wire_t().message(2, wire_t()).str(), true, 2},
      {"empty cancel", wire_t().message(4, wire_t()).str(), true, 4},
      {"empty extensions", wire_t().message(6, wire_t()).str(), true, 6},
      {"answer with clean pairs", wire_t().message(1, wire_t().message(1, clean_pair).message(1, clean_pair)).str(),
       true, 1},
      {"answer pair without sha1", wire_t().message(1, wire_t().message(1, wire_t().message(4, wire_t()))).str(),
       false, 0},
      {"detect verdict without name",
       wire_t()
           .message(1, wire_t()
                           .message(1, clean_pair)
                           .message(1, wire_t().bytes(1, sha1_of('d')).message(3, wire_t()))
                           .message(1, clean_pair))
           .str(),
       false, 0},
      {"detect verdict with name",
       wire_t().message(1, wire_t().message(1, wire_t().bytes(1, sha1_of('d')).message(3, wire_t().bytes(2, "V")))).str(),
       true, 1},
      {"assist pair without size", wire_t().message(3, wire_t().message(1, sha)).str(), false, 0},
      {"assist pair complete", wire_t().message(3, wire_t().message(1, wire_t().bytes(1, "s").varint(2, 9))).str(),
       true, 3},
      {"clean without fingerprint", wire_t().message(5, sha).str(), false, 0},
      {"file without sha1", wire_t().message(7, wire_t().varint(3, 1)).str(), false, 0},
      {"file buffer without offset",
       wire_t().message(7, wire_t().bytes(1, "s").message(2, wire_t().bytes(1, "data"))).str(), false, 0},
      {"file buffer complete",
       wire_t().message(7, wire_t().bytes(1, "s").message(2, wire_t().bytes(1, "data").varint(2, 0))).str(), true, 7},
      {"get_file without size", wire_t().message(8, wire_t().bytes(1, "s").varint(2, 0)).str(), false, 0},
      {"get_file complete", wire_t().message(8, wire_t().bytes(1, "s").varint(2, 0).varint(3, 4)).str(), true, 8},
      {"get_url without sha1", wire_t().message(9, wire_t()).str(), false, 0},
      {"url without sha1", wire_t().message(10, wire_t().bytes(2, "x")).str(), false, 0},
      {"url complete", wire_t().message(10, sha).str(), true, 10},
      {"verify without virus_name", wire_t().message(11, sha).str(), false, 0},
      {"verify complete", wire_t().message(11, wire_t().bytes(1, "s").bytes(2, "V")).str(), true, 11},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    tk::channel::file::Post post;
    ASSERT_EQ(c.parses, post.ParseFromString(c.bytes));
    if (c.parses) {
      EXPECT_EQ(c.kind, static_cast<int>(post.kind_case()));
    }
  }
}

TEST(MeshProtocol, LastMemberOfAOneofWins) {
  tk::channel::file::Post post;
  std::string const bytes = wire_t()
                                .message(2, wire_t().bytes(1, sha1_of('a')))
                                .message(1, wire_t().message(1, wire_t().bytes(1, sha1_of('b')).message(4, wire_t())))
                                .str();
  ASSERT_TRUE(post.ParseFromString(bytes));
  EXPECT_EQ(tk::channel::file::Post::kAnswer, post.kind_case());
  EXPECT_FALSE(post.has_ask());
  ASSERT_EQ(1, post.answer().pair_size());
  EXPECT_EQ(tk::channel::file::Answer::Pair::kUnknown, post.answer().pair(0).verdict_case());

  ASSERT_TRUE(post.ParseFromString(wire_t().message(1, wire_t()).message(2, wire_t()).str()));
  EXPECT_EQ(tk::channel::file::Post::kAsk, post.kind_case());
}

TEST(MeshProtocol, ExtensionsDefaults) {
  tk::channel::file::Post post;
  ASSERT_TRUE(post.ParseFromString(wire_t().message(6, wire_t()).str()));
  ASSERT_TRUE(post.has_extensions());
  EXPECT_FALSE(post.extensions().report_clean());
  EXPECT_TRUE(post.extensions().assist_scan());
}

TEST(MeshProtocol, ErrorOutsideItsEnumLeavesTheOneofUnset) {
  tk::channel::file::File file;
  ASSERT_TRUE(file.ParseFromString(wire_t().bytes(1, "s").varint(3, 2).str()));
  EXPECT_EQ(tk::channel::file::File::CHUNK_NOT_SET, file.chunk_case());
  EXPECT_EQ(1, file.GetReflection()->GetUnknownFields(file).field_count());

  ASSERT_TRUE(file.ParseFromString(wire_t().bytes(1, "s").varint(3, 1).str()));
  EXPECT_EQ(tk::channel::file::File::kError, file.chunk_case());
  EXPECT_EQ(tk::channel::file::NOT_AVAILABLE, file.error());

  tk::channel::file::Url url;
  ASSERT_TRUE(url.ParseFromString(wire_t().bytes(1, "s").varint(3, 7).str()));
  EXPECT_EQ(tk::channel::file::Url::VALUE_NOT_SET, url.value_case());
}

TEST(MeshProtocol, AnswerRoundTripKeepsVerdicts) {
  tk::channel::file::Post post;
  auto* answer = post.mutable_answer();
  auto* clean = answer->add_pair();
  clean->set_sha1(sha1_of('1'));
  clean->mutable_clean()->add_fingerprint("core-a");
  clean->mutable_clean()->add_fingerprint("core-b");
  auto* detect = answer->add_pair();
  detect->set_sha1(sha1_of('2'));
  detect->mutable_detect()->set_name("Bad.Thing");
  auto* unknown = answer->add_pair();
  unknown->set_sha1(sha1_of('3'));
  unknown->mutable_unknown();
  ASSERT_TRUE(post.IsInitialized());

  tk::channel::file::Post back;
  ASSERT_TRUE(back.ParseFromString(post.SerializeAsString()));
  EXPECT_EQ(post.SerializeAsString(), back.SerializeAsString());
  ASSERT_EQ(3, back.answer().pair_size());
  EXPECT_EQ(tk::channel::file::Answer::Pair::kClean, back.answer().pair(0).verdict_case());
  EXPECT_EQ(2, back.answer().pair(0).clean().fingerprint_size());
  EXPECT_EQ(tk::channel::file::Answer::Pair::kDetect, back.answer().pair(1).verdict_case());
  EXPECT_EQ("Bad.Thing", back.answer().pair(1).detect().name());
  EXPECT_EQ(tk::channel::file::Answer::Pair::kUnknown, back.answer().pair(2).verdict_case());
}

// ---------------------------------------------------------------------------
// Storage-monitor protocol

TEST(StorageMonitorProtocol, IncomingMessageParsing) {
  wire_t const id_ok = (wire_t().varint(1, 3).bytes(2, "e").bytes(3, "c"));
  wire_t const id_no_entry = (wire_t().varint(1, 3).bytes(3, "c"));
  struct {
    char const* what;
    std::string bytes;
    bool parses;
  } const cases[] = {
      {"tag 0", wire_t().varint(1, 0).str(), false},
      {"tag 1", wire_t().varint(1, 1).varint(3, 17).str(), true},
      {"tag 5", wire_t().varint(1, 5).varint(2, 1).str(), true},
      {"tag 6", wire_t().varint(1, 6).str(), false},
      {"no tag", wire_t().varint(2, 1).str(), false},
      {"error without code", wire_t().varint(1, 2).varint(2, 1).message(100, wire_t().bytes(2, "x")).str(), false},
      {"error with code 0", wire_t().varint(1, 2).varint(2, 1).message(100, wire_t().varint(1, 0)).str(), true},
      {"entry id complete", wire_t().varint(1, 4).message(5, id_ok).message(5, id_ok).str(), true},
      {"entry id lacks entry_id", wire_t().varint(1, 4).message(5, id_ok).message(5, id_no_entry).str(), false},
      {"op outside the enum", wire_t().varint(1, 2).varint(2, 1).varint(4, 8).str(), true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    px::LORVIK2PellaxMessage msg;
    EXPECT_EQ(c.parses, msg.ParseFromString(c.bytes));
  }

  px::LORVIK2PellaxMessage msg;
  ASSERT_TRUE(msg.ParseFromString(wire_t().varint(1, 2).varint(2, 1).varint(4, 8).str()));
  EXPECT_FALSE(msg.has_op());
}

TEST(StorageMonitorProtocol, ResponsesRoundTrip) {
  px::LORVIK2PellaxMessage msg;
  msg.set_tag(px::LORVIK2PellaxMessage::THREATS_OP_RESPONSE);
  msg.set_serial(4294967295u);
  msg.set_op(qm::THREAT_OP_QUARANTINE);
  msg.mutable_error()->set_code(qm::EC_OK);
  px::LORVIK2PellaxMessage back;
  ASSERT_TRUE(back.ParseFromString(msg.SerializeAsString()));
  EXPECT_EQ(4294967295u, back.serial());
  EXPECT_EQ(qm::THREAT_OP_QUARANTINE, back.op());
  ASSERT_TRUE(back.has_error());
  EXPECT_EQ(qm::EC_OK, back.error().code());

  px::LORVIK2PellaxMessage note;
  note.set_tag(px::LORVIK2PellaxMessage::MY_QUARANTINE_NOTIFICATION);
  auto* id = note.add_qentry_ids();
  id->set_file_id(-5);
  id->set_entry_id("entry");
  id->set_chunk_id(std::string("\0\1", 2));
  ASSERT_TRUE(back.ParseFromString(note.SerializeAsString()));
  ASSERT_EQ(1, back.qentry_ids_size());
  EXPECT_EQ(-5, back.qentry_ids(0).file_id());
  EXPECT_EQ(std::string("\0\1", 2), back.qentry_ids(0).chunk_id());
}

TEST(StorageMonitorProtocol, OutgoingRequestsCarryOnlyWhatIsSet) {
  px::Pellax2LORVIKMessage msg;
  msg.set_tag(px::Pellax2LORVIKMessage::QUARANTINE_OP_REQUEST);
  msg.set_serial(1);
  msg.set_q_op(qm::QENTRY_ACTION_RESTORE);
  msg.set_file_id(33);
  EXPECT_EQ((std::vector<int>{1, 2, 8, 9}), field_numbers(msg.SerializeAsString()));
  msg.set_restore_path("/home/u/a");
  msg.set_token("t");
  EXPECT_EQ((std::vector<int>{1, 2, 7, 8, 9, 10}), field_numbers(msg.SerializeAsString()));

  px::Pellax2LORVIKMessage back;
  ASSERT_TRUE(back.ParseFromString(msg.SerializeAsString()));
  EXPECT_EQ(msg.SerializeAsString(), back.SerializeAsString());

  px::Pellax2LORVIKMessage sync;
  sync.set_tag(px::Pellax2LORVIKMessage::SYNC_THREAT_DB);
  sync.set_dbpath("/var/lib/x/threats.db");
  EXPECT_EQ((std::vector<int>{1, 3}), field_numbers(sync.SerializeAsString()));
}

// ---------------------------------------------------------------------------

TEST(ProtocolSchemas, RegisteredUnderTheirFileNames) {
  struct {
    char const* file;
    char const* message;
  } const cases[] = {
      {"pellax_client_ipc.proto", "px.ClientMessage"},
      {"aurven_client_ipc.proto", "au.ServerMessage"},
      {"tk/channel/file/protocol.proto", "tk.channel.file.Post"},
      {"pellax_lorvik_ipc.proto", "px.LORVIK2PellaxMessage"},
  };
  auto const* pool = google::protobuf::DescriptorPool::generated_pool();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.file);
    auto const* file = pool->FindFileByName(c.file);
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(google::protobuf::FileDescriptor::SYNTAX_PROTO2, file->syntax());
    auto const* type = pool->FindMessageTypeByName(c.message);
    ASSERT_NE(nullptr, type);
    EXPECT_EQ(file, type->file());
  }
}

}  // namespace
