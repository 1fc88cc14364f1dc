// Every schema registers at start-up: extensions of the application envelopes
// are recognised in parsed records even where no code names their schema, and
// the configuration record can be read from the text form.
//
// This file deliberately includes no header of the extension schemas.
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "application.pb.h"
#include "morvad_pellax_ipc.pb.h"
#include "pellax_config.pb.h"

#include "raw_wire.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using px_test::wire;

// A schema is found here if its generated code was linked in and registered itself during static
// initialisation, since no call in the test body loads anything.
TEST(SchemaRegistration, EveryCommonSchemaIsInTheGeneratedPool) {
  const char* files[] = {
      "annotation.proto",    "action.proto",        "error.proto",         "log.proto",
      "application.proto",   "pellax_config.proto", "pellax_appinfo.proto", "pellax_appstat.proto",
      "kp_appinfo.proto",    "trelk_appinfo.proto", "url_category.proto",  "morvad_pellax_ipc.proto",
      "token_passport.proto", "trelk_channel.proto", "disk.proto",         "file.proto",
      "remote_user.proto",   "scan_report.proto",   "kp_client_ipc.proto", "quarantine.proto",
  };
  // Streaming the name into the failure is what tells which of the files is absent. EXPECT lets
  // the loop go on, so one run lists all the absent ones.
  for (const char* f : files) EXPECT_NE(DescriptorPool::generated_pool()->FindFileByName(f), nullptr) << f;

  // Each row pairs an extendee and a field number with the full name expected there. The lookup
  // goes by number because that is what a parser has in hand; for example, number 3 is used under
  // three different extendees and gives three different names.
  const struct {
    const google::protobuf::Descriptor* extendee;
    int number;
    const char* name;
  } extensions[] = {
      {qm::AppInfo::descriptor(), 2, "qm.kp_info"},
      {qm::AppInfo::descriptor(), 3, "qm.pellax_info"},
      {qm::AppInfo::descriptor(), 52, "qm.trelk_info"},
      {qm::AppStat::descriptor(), 3, "qm.pellax_stat"},
      {qm::AppConfig::descriptor(), 3, "qm.pellax_config"},
  };
  for (const auto& x : extensions) {
    const FieldDescriptor* f = DescriptorPool::generated_pool()->FindExtensionByNumber(x.extendee, x.number);
    // This has to be an ASSERT, as the next line dereferences the descriptor.
    ASSERT_NE(f, nullptr) << x.name;
    EXPECT_EQ(f->full_name(), x.name);
  }
}

// Reads bytes field `core_fingerprint` of the KPAppInfo held by extension
// `ext_name` of `info` (for the mesh daemon one level deeper, inside
// `kp_adaptor_info`), through reflection alone.
std::string fingerprint_of(const qm::AppInfo& info, const char* ext_name, bool via_adaptor) {
  const FieldDescriptor* ext = DescriptorPool::generated_pool()->FindExtensionByName(ext_name);
  // The null check must come first, because HasField needs a valid descriptor. The marker text
  // keeps an absent extension apart from a present one whose fingerprint is empty.
  if (ext == nullptr || !info.GetReflection()->HasField(info, ext)) return "<no extension>";
  // The pointer refers to a message held inside `info`, so nothing is copied or freed here, and it
  // stays good while `info` lives unchanged.
  const Message* kp = &info.GetReflection()->GetMessage(info, ext);
  // The mesh daemon's extension is a wrapper type, so `kp` is moved one level down before the
  // fingerprint field is looked up. Both paths then end at a message with the same field.
  if (via_adaptor) {
    const FieldDescriptor* adaptor = kp->GetDescriptor()->FindFieldByName("kp_adaptor_info");
    kp = &kp->GetReflection()->GetMessage(*kp, adaptor);
  }
  const FieldDescriptor* fp = kp->GetDescriptor()->FindFieldByName("core_fingerprint");
  return kp->GetReflection()->GetString(*kp, fp);
}

TEST(SchemaRegistration, EngineAndMeshExtensionsAreFoundInParsedAppInfo) {
  // The length is passed explicitly because the value has a zero byte in the middle. Built from
  // the bare literal, the string would stop after \x01 and hold one byte instead of three.
  const std::string engine_fp("\x01\x00\xfe", 3);
  const std::string mesh_fp("\xaa\xbb", 2);
  // Three appinfo entries, each in its own field 6. The first holds extension 2 with the
  // fingerprint in field 5, the second holds extension 52 with one more level (field 1) around the
  // same shape, and the third has no extension at all.
  const std::string bytes =
      wire()
          .varint(1, 4)  // APPINFO_NOTIFICATION
          .bytes(6, wire().bytes(2, wire().bytes(5, engine_fp)).varint(1000, 2).varint(1001, 10))
          .bytes(6, wire().bytes(52, wire().bytes(1, wire().bytes(5, mesh_fp))).varint(1000, 52).varint(1001, 11))
          .bytes(6, wire().varint(1000, 1).varint(1001, 12))
          .str();
  qm::Morvad2PellaxMessage m;
  ASSERT_TRUE(m.ParseFromString(bytes));
  ASSERT_EQ(m.appinfo_size(), 3);
  // An extension that is not registered doesn't make parsing fail: its bytes go to the unknown
  // fields. A successful parse therefore proves little, and this count of zero is what shows that
  // the extensions were recognised.
  for (const qm::AppInfo& info : m.appinfo())
    EXPECT_EQ(info.unknown_fields().field_count(), 0) << "app " << info.app();

  EXPECT_EQ(fingerprint_of(m.appinfo(0), "qm.kp_info", false), engine_fp);
  EXPECT_EQ(fingerprint_of(m.appinfo(1), "qm.trelk_info", true), mesh_fp);
  EXPECT_EQ(fingerprint_of(m.appinfo(2), "qm.kp_info", false), "<no extension>");
}

// Silences the parser's own error output; keeps the messages for the test.
class error_collector_t : public google::protobuf::io::ErrorCollector {
public:
  // The parser counts lines and columns from zero, so an error at the very start of the text is
  // recorded as "0:0: ...".
  void AddError(int line, int column, const std::string& message) override {
    text += std::to_string(line) + ":" + std::to_string(column) + ": " + message + "\n";
  }
  std::string text;
};

// The parser keeps the bare pointer to the collector, which is therefore declared first and
// outlives it. `errors` is overwritten on each call, also on success, so one string can serve
// several calls.
bool parse_text(const std::string& text, Message* out, std::string* errors = nullptr) {
  error_collector_t collector;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&collector);
  const bool ok = parser.ParseFromString(text, out);
  if (errors) *errors = collector.text;
  return ok;
}

TEST(SchemaRegistration, ConfigurationParsesFromTextForm) {
  const std::string text = R"(
    log_level: LOG_LEVEL_NOTICE
    log { type: SYSLOG facility: LOCAL3 ident: "quelm" }
    exe_path: "/opt/px/bin/quelm-pellax"
    idle_time_limit: 30
    debug_client_ipc: true
    debug_cache: false
    max_cache_size: 50000
    rescan_interval: 1500
    actual_log { type: STDERR show_timestamp: true }
    run_dir: "/run/px"
    kp_queue_size: 4
    var_lib_dir: "/var/lib/px"
    use_cloud: true
  )";
  qm::PellaxConfig c;
  std::string errors;
  ASSERT_TRUE(parse_text(text, &c, &errors)) << errors;
  EXPECT_EQ(c.log_level(), qm::LOG_LEVEL_NOTICE);
  EXPECT_EQ(c.log().facility(), qm::Log::LOCAL3);
  EXPECT_EQ(c.log().ident(), "quelm");
  EXPECT_EQ(c.actual_log().type(), qm::Log::STDERR);
  EXPECT_TRUE(c.actual_log().show_timestamp());
  EXPECT_TRUE(c.debug_client_ipc());
  // The getter would return false for an unset field as well, so presence is what proves that the
  // explicit `false` in the text was read.
  EXPECT_TRUE(c.has_debug_cache());
  EXPECT_EQ(c.max_cache_size(), 50000u);
  EXPECT_EQ(c.rescan_interval(), 1500u);
  EXPECT_EQ(c.run_dir(), "/run/px");
  EXPECT_EQ(c.kp_queue_size(), 4u);
  EXPECT_EQ(c.var_lib_dir(), "/var/lib/px");
  EXPECT_TRUE(c.use_cloud());

  qm::AppConfig envelope;
  // The bracketed name is resolved to an extension by its full name while parsing, so this also
  // depends on the schema being registered.
  ASSERT_TRUE(parse_text("app: APP_PELLAX [qm.pellax_config] { run_dir: \"/run/px\" actual_log { type: FILE path: \"/var/log/px.log\" } }",
                         &envelope, &errors))
      << errors;
  EXPECT_EQ(envelope.GetExtension(qm::pellax_config).actual_log().path(), "/var/log/px.log");
}

// The first two texts are well formed and fail on the check for required fields after parsing. The
// others fail on a name or value. An enum number outside its enum is an error in text, whereas the
// binary parser keeps it as an unknown field.
TEST(SchemaRegistration, ConfigurationTextErrorsAreRefused) {
  const char* bad[] = {
      "actual_log { path: \"/var/log/px.log\" }",  // required type missing
      "log { facility: DAEMON }",                 // likewise in the unused record
      "log_level: LOG_LEVEL_TRACE",               // no such value
      "log_level: 6",                             // number outside the enum
      "run_directory: \"/run/px\"",               // no such field
      "kp_queue_size: -1",                        // unsigned
  };
  for (const char* text : bad) {
    qm::PellaxConfig c;
    EXPECT_FALSE(parse_text(text, &c)) << text;
  }
}

}  // namespace
