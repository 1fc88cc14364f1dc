// Wire behaviour of the cloud and storage-monitor protocols, and the
// registration of every protocol's schema: what a complete parse accepts,
// defaults of absent fields, unknown fields and exact encodings the peers
// rely on.
#include "proto/protocols_wire.h"

#include "aurven_client_ipc.pb.h"
#include "pellax_lorvik_ipc.pb.h"

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace protocols_test;

namespace {

// ---------------------------------------------------------------------------
// Cloud protocol

TEST(CloudProtocol, FileResponseParsing) {
  auto const response = static_cast<uint64_t>(au::ServerMessage::CHECK_FILE_RESPONSE);
  // Bodies for the nested virus record, with and without field 2, the name. The second is used to
  // show that a gap two levels down rejects the whole server message.
  wire_t const virus_ok = (wire_t().varint(1, qm::KP_KNOWN_VIRUS).bytes(2, "Bad.Thing"));
  wire_t const virus_no_name = (wire_t().varint(1, qm::KP_KNOWN_VIRUS));
  // An enum value outside the schema is treated as an unknown field, so result 99999 and tag 3
  // both count as a missing required field and fail. A file response without any file_result still
  // parses: the schema does not tie the tag to the member that should come with it.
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
    // EXPECT rather than ASSERT, so each row is tried even after another has failed.
    EXPECT_EQ(c.parses, msg.ParseFromString(c.bytes));
  }

  au::ServerMessage bare;
  ASSERT_TRUE(bare.ParseFromString(wire_t().varint(1, response).varint(2, 5).str()));
  EXPECT_FALSE(bare.has_file_result());
  // Reading an absent submessage yields its default instance, where result reads as EC_OK. That
  // value alone therefore does not show that a result arrived; has_file_result does.
  EXPECT_EQ(qm::EC_OK, bare.file_result().result());
  EXPECT_FALSE(bare.file_result().has_virus());
}

TEST(CloudProtocol, UnsetEnumsReadAsFirstValues) {
  au::ServerMessage server;
  EXPECT_EQ(au::ServerMessage::CHECK_URL_RESPONSE, server.tag());
  au::ClientMessage client;
  EXPECT_EQ(au::ClientMessage::CHECK_URL_REQUEST, client.tag());
  // detect() on an empty message reads the default instance and does not create the member, so the
  // origin seen here is the enum's default.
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
  // Ignored does not mean dropped: unknown fields are kept and written after the known ones. The
  // bytes match exactly because base already lists its fields in ascending order, 1, 2, 4.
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
  // The list holds top-level numbers only; sha1, path and size sit inside field 4 and do not
  // appear.
  EXPECT_EQ((std::vector<int>{1, 2, 4}), field_numbers(msg.SerializeAsString()));

  au::ClientMessage back;
  ASSERT_TRUE(back.ParseFromString(msg.SerializeAsString()));
  EXPECT_EQ(msg.SerializeAsString(), back.SerializeAsString());
  // An optional field that was never set stays absent after the round trip, rather than coming
  // back as a present empty string.
  EXPECT_FALSE(back.file().has_source_url());

  // A file record without its size is not complete.
  au::ClientMessage incomplete = msg;
  incomplete.mutable_file()->clear_size();
  // IsInitialized descends into submessages, so a gap inside file makes the outer message
  // incomplete although its own tag and serial are set.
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
  // The serial is left unset on purpose: passing here shows that it is optional, and the field
  // list that follows shows that it is not written with a default.
  ASSERT_TRUE(msg.IsInitialized());
  EXPECT_EQ((std::vector<int>{1, 5}), field_numbers(msg.SerializeAsString()));

  // The threat is required in a detection.
  detect->clear_virus();
  // detect still points into msg, so clearing the virus through it changes the message checked
  // here.
  EXPECT_FALSE(msg.IsInitialized());
}

TEST(CloudProtocol, CategoriesAcceptPackedAndAreWrittenPlain) {
  // The packed form puts both values into one length-delimited field 2, while the plain form
  // repeats field 2 per value. The parser accepts either, but serializing gives 1, 2, 2: the
  // result, then one entry for each category.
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
  // The value 18 goes to the unknown fields and 1 is kept. The parse succeeds because a repeated
  // field is not required, unlike the result code, where an unknown value fails the parse.
  EXPECT_EQ(1, odd.categories_size());
}

// ---------------------------------------------------------------------------
// Storage-monitor protocol

TEST(StorageMonitorProtocol, IncomingMessageParsing) {
  wire_t const id_ok = (wire_t().varint(1, 3).bytes(2, "e").bytes(3, "c"));
  // Leaves out field 2, entry_id. In the table it follows a complete id, showing that one
  // incomplete element rejects the whole message.
  wire_t const id_no_entry = (wire_t().varint(1, 3).bytes(3, "c"));
  // Tags 0 and 6 lie outside the enum and so count as a missing required tag, while op 8 is
  // outside its enum too but parses, since op is optional. An error code of 0 passes because
  // required means present, not nonzero.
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
  // The same bytes as the last row: the parse succeeds, yet op reads as absent. A successful parse
  // therefore does not prove that an operation was understood.
  EXPECT_FALSE(msg.has_op());
}

TEST(StorageMonitorProtocol, ResponsesRoundTrip) {
  px::LORVIK2PellaxMessage msg;
  msg.set_tag(px::LORVIK2PellaxMessage::THREATS_OP_RESPONSE);
  // The largest 32-bit unsigned value, 2^32 - 1, which would come back changed if the serial were
  // narrowed.
  msg.set_serial(4294967295u);
  msg.set_op(qm::THREAT_OP_QUARANTINE);
  msg.mutable_error()->set_code(qm::EC_OK);
  px::LORVIK2PellaxMessage back;
  ASSERT_TRUE(back.ParseFromString(msg.SerializeAsString()));
  EXPECT_EQ(4294967295u, back.serial());
  EXPECT_EQ(qm::THREAT_OP_QUARANTINE, back.op());
  // Code EC_OK is also what an absent error would read as, so presence has to be asserted
  // separately.
  ASSERT_TRUE(back.has_error());
  EXPECT_EQ(qm::EC_OK, back.error().code());

  px::LORVIK2PellaxMessage note;
  note.set_tag(px::LORVIK2PellaxMessage::MY_QUARANTINE_NOTIFICATION);
  auto* id = note.add_qentry_ids();
  id->set_file_id(-5);
  id->set_entry_id("entry");
  // The explicit length is needed: built from a plain C string, the value would end at the leading
  // NUL and be empty. It checks that chunk ids may hold arbitrary bytes.
  id->set_chunk_id(std::string("\0\1", 2));
  // back still holds the response from above; parsing clears it first, so only the notification is
  // left.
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
  // Fields are written in number order, not in the order they were set: 7 and 10 were added last,
  // yet 7 comes before 8.
  EXPECT_EQ((std::vector<int>{1, 2, 7, 8, 9, 10}), field_numbers(msg.SerializeAsString()));

  px::Pellax2LORVIKMessage back;
  ASSERT_TRUE(back.ParseFromString(msg.SerializeAsString()));
  EXPECT_EQ(msg.SerializeAsString(), back.SerializeAsString());

  px::Pellax2LORVIKMessage sync;
  sync.set_tag(px::Pellax2LORVIKMessage::SYNC_THREAT_DB);
  sync.set_dbpath("/var/lib/x/threats.db");
  // The sync message sets no serial, and field 2 is accordingly missing from the output.
  EXPECT_EQ((std::vector<int>{1, 3}), field_numbers(sync.SerializeAsString()));
}

// ---------------------------------------------------------------------------

TEST(ProtocolSchemas, RegisteredUnderTheirFileNames) {
  // Lookup uses the path the schema was compiled under, so the directories in the mesh entry are
  // part of its name. Moving or renaming a .proto changes that key and fails this test.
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
    // Proto2 matters to the tests above: they depend on required fields and on unknown enum values
    // being set aside.
    EXPECT_EQ(google::protobuf::FileDescriptor::SYNTAX_PROTO2, file->syntax());
    auto const* type = pool->FindMessageTypeByName(c.message);
    ASSERT_NE(nullptr, type);
    // Comparing pointers is enough, because a pool holds a single descriptor for each file.
    EXPECT_EQ(file, type->file());
  }
}

}  // namespace
