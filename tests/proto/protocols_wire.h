// Raw protocol-buffer bytes for the protocol tests: a field-by-field writer
// for what a well-behaved generated sender never would send, and the field
// numbers of serialized bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

namespace protocols_test {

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
inline std::vector<int> field_numbers(std::string const& bytes) {
  UnknownFieldSet set;
  EXPECT_TRUE(set.ParseFromString(bytes));
  std::vector<int> numbers;
  for (int i = 0; i < set.field_count(); ++i) numbers.push_back(set.field(i).number());
  return numbers;
}

}  // namespace protocols_test
