// Wire behaviour of the mesh file-channel protocol: exact encodings, required
// fields of each kind, oneofs and defaults.
#include "proto/protocols_wire.h"

#include "tk/channel/file/protocol.pb.h"

#include <string>

#include <gtest/gtest.h>

using namespace protocols_test;

namespace {

// Builds twenty copies of one byte, the length of a SHA-1 digest; nothing is hashed. Using
// different letters keeps the values apart when a comparison fails.
std::string sha1_of(char c) { return std::string(20, c); }

// ---------------------------------------------------------------------------
// Mesh file-channel protocol

TEST(MeshProtocol, AskEncodingMatchesTheChannelFormat) {
  std::string const a = sha1_of('\xa1'), b = sha1_of('\xb2');
  tk::channel::file::Post post;
  post.mutable_ask()->add_sha1(a);
  post.mutable_ask()->add_sha1(b);
  // Keys 0x12 and 0x0a are fields 2 and 1, both length-delimited. Each sha1 takes 2 + 20 = 22
  // bytes, so the ask body is 44, or 0x2c, and the outer key and length bring the whole post to
  // 46.
  std::string const expected = std::string("\x12\x2c\x0a\x14", 4) + a + std::string("\x0a\x14", 2) + b;
  EXPECT_EQ(expected, post.SerializeAsString());
  EXPECT_EQ(46u, post.ByteSizeLong());
}

TEST(MeshProtocol, CleanEncodingMatchesTheChannelFormat) {
  std::string const a = sha1_of('\x01');
  // The empty fingerprint shows that a field set to an empty value is still written, as 0x12 0x00.
  // The 103-byte one gives a body of 24 + 103 = 127, the largest length that fits a one-byte
  // varint; a longer one would need two length bytes and break the single-char arithmetic below.
  for (std::string const& fingerprint : {std::string(), std::string("fp-1"), std::string(103, 'f')}) {
    SCOPED_TRACE(fingerprint.size());
    tk::channel::file::Post post;
    post.mutable_clean()->set_sha1(a);
    post.mutable_clean()->set_fingerprint(fingerprint);
    std::string expected("\x2a", 1);
    // 24 is the sha1 field, 2 + 20 bytes, plus the key and length of the fingerprint. The outer
    // key and length add the 2 more that make 26 in the size check.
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
  // A body with only field 1 set. The same bytes complete a url but leave an assist pair, a clean
  // or a verify short of a required field.
  wire_t const sha = (wire_t().bytes(1, sha1_of('s')));
  wire_t const clean_pair = (wire_t().bytes(1, sha1_of('c')).message(2, wire_t().bytes(1, "fp")));
  // kind is the field number of the member the parsed post should hold, or 0 for none; rows that
  // must fail carry 0 too, but it is not compared for them. Required fields count at every depth:
  // in the detect row the missing name sits inside the second of three pairs, and the whole post
  // is rejected.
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
    // ParseFromString returns false for a missing required field as well as for malformed bytes. A
    // mismatch ends the test here, so later rows do not run.
    ASSERT_EQ(c.parses, post.ParseFromString(c.bytes));
    if (c.parses) {
      // The generated case enum takes the field numbers as its values, with 0 for unset, so the
      // table can hold plain ints.
      EXPECT_EQ(c.kind, static_cast<int>(post.kind_case()));
    }
  }
}

// Position on the wire decides, not the field number. The first input has field 2 before field 1
// and ends as an answer; the second reverses them and ends as an ask.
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
  // The verdict was sent as an empty message in field 4; its presence alone selects the member.
  EXPECT_EQ(tk::channel::file::Answer::Pair::kUnknown, post.answer().pair(0).verdict_case());

  // ParseFromString clears the message first, so the answer parsed above has no influence on this
  // case.
  ASSERT_TRUE(post.ParseFromString(wire_t().message(1, wire_t()).message(2, wire_t()).str()));
  EXPECT_EQ(tk::channel::file::Post::kAsk, post.kind_case());
}

TEST(MeshProtocol, ExtensionsDefaults) {
  tk::channel::file::Post post;
  // The extensions message is present but empty, so both flags below come from schema defaults,
  // and those differ: one is false, the other true.
  ASSERT_TRUE(post.ParseFromString(wire_t().message(6, wire_t()).str()));
  ASSERT_TRUE(post.has_extensions());
  EXPECT_FALSE(post.extensions().report_clean());
  EXPECT_TRUE(post.extensions().assist_scan());
}

TEST(MeshProtocol, ErrorOutsideItsEnumLeavesTheOneofUnset) {
  tk::channel::file::File file;
  // The value 2 is not in the enum, so the parser moves it to the unknown fields. The parse still
  // succeeds because sha1, the required field, is there, and the single unknown field is the
  // rejected varint.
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
  // Called only for its side effect: mutable access selects this oneof member although the message
  // has nothing to fill in.
  unknown->mutable_unknown();
  ASSERT_TRUE(post.IsInitialized());

  tk::channel::file::Post back;
  ASSERT_TRUE(back.ParseFromString(post.SerializeAsString()));
  // Equal bytes cover the whole message; the checks after it pin down pair order and the verdict
  // of each pair.
  EXPECT_EQ(post.SerializeAsString(), back.SerializeAsString());
  ASSERT_EQ(3, back.answer().pair_size());
  EXPECT_EQ(tk::channel::file::Answer::Pair::kClean, back.answer().pair(0).verdict_case());
  EXPECT_EQ(2, back.answer().pair(0).clean().fingerprint_size());
  EXPECT_EQ(tk::channel::file::Answer::Pair::kDetect, back.answer().pair(1).verdict_case());
  EXPECT_EQ("Bad.Thing", back.answer().pair(1).detect().name());
  EXPECT_EQ(tk::channel::file::Answer::Pair::kUnknown, back.answer().pair(2).verdict_case());
}

}  // namespace
