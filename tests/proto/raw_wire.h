// Builds protocol-buffer wire bytes field by field, independently of any
// generated schema, so that tests can state exactly what crosses the wire
// (including values a schema would refuse to produce).
#pragma once

#include <cstdint>
#include <string>

#include <google/protobuf/unknown_field_set.h>

namespace px_test {

class raw_wire_t {
public:
  raw_wire_t& varint(int number, uint64_t value) {
    google::protobuf::UnknownFieldSet f;
    f.AddVarint(number, value);
    return append(f);
  }
  raw_wire_t& bytes(int number, const std::string& value) {
    google::protobuf::UnknownFieldSet f;
    f.AddLengthDelimited(number, value);
    return append(f);
  }
  raw_wire_t& bytes(int number, const raw_wire_t& nested) { return bytes(number, nested.str()); }
  raw_wire_t& fixed64(int number, uint64_t value) {
    google::protobuf::UnknownFieldSet f;
    f.AddFixed64(number, value);
    return append(f);
  }
  const std::string& str() const { return bytes_; }

private:
  raw_wire_t& append(const google::protobuf::UnknownFieldSet& f) {
    std::string one;
    f.SerializeToString(&one);
    bytes_ += one;
    return *this;
  }

  std::string bytes_;
};

inline raw_wire_t wire() { return raw_wire_t(); }

}  // namespace px_test
