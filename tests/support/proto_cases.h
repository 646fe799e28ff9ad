#pragma once
// Schema tests: golden-vector case tables, message builders and descriptor
// walks, shared by the tests of every protocol.
//
//   const rz::test::WireCase kCases[] = {
//       {"EmptyMember", Make<v1::ThreadEvent>([](auto& m) { m.mutable_failed(); }), "7A 00",
//        Check<v1::ThreadEvent>([](const auto& m) { EXPECT_TRUE(m.has_failed()); })},
//   };
//   TEST_P(Wire, Golden) { rz::test::ExpectWireCase(GetParam()); }
//
// Header-only; the test links the generated schemas (rz_proto).
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "proto-core/annotations.pb.h"
#include "tests/support/proto_walk.h"
#include "tests/support/wire_bytes.h"

namespace rz::test {

using MessageBuilder = std::function<std::unique_ptr<google::protobuf::Message>()>;
using ReadBackCheck = std::function<void(const google::protobuf::Message&)>;

// One golden vector: a message built in code and its exact bytes. The
// optional check states what the decoded message must show beyond equality
// (presence, the oneof case), which is what readers branch on.
struct WireCase {
  const char* name;
  MessageBuilder build;
  const char* hex;
  ReadBackCheck read_back = nullptr;
};

inline void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

// A builder of a T filled by `fill`.
template <typename T>
MessageBuilder Make(std::function<void(T&)> fill) {
  return [fill] {
    auto m = std::make_unique<T>();
    fill(*m);
    return m;
  };
}

// A read-back check on the decoded T.
template <typename T>
ReadBackCheck Check(std::function<void(const T&)> check) {
  return [check](const google::protobuf::Message& m) { check(dynamic_cast<const T&>(m)); };
}

// The T that `hex` decodes to; a parse failure fails the test.
template <typename T>
T Decode(std::string_view hex) {
  T m;
  EXPECT_TRUE(m.ParseFromString(Bytes(hex))) << hex;
  return m;
}

// Both directions of a golden vector: the built message encodes to exactly
// the bytes, and the bytes decode to an equal message that encodes back to
// the same bytes and passes the case's check.
inline void ExpectWireCase(const WireCase& c) {
  std::unique_ptr<google::protobuf::Message> want = c.build();
  EXPECT_EQ(Hex(Encode(*want)), c.hex);
  std::unique_ptr<google::protobuf::Message> got(want->New());
  ASSERT_TRUE(got->ParseFromString(Bytes(c.hex))) << c.hex;
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got, *want)) << got->ShortDebugString();
  EXPECT_EQ(Hex(Encode(*got)), c.hex);
  if (c.read_back) c.read_back(*got);
}

// Every field of every message of `file`.
inline void ForEachField(const google::protobuf::FileDescriptor* file,
                         const std::function<void(const google::protobuf::FieldDescriptor*)>& fn) {
  ForEachMessage(file, [&](const google::protobuf::Descriptor* d) {
    for (int i = 0; i < d->field_count(); ++i) fn(d->field(i));
  });
}

// A parameterised test's name for a case: its name with every character
// other than a letter or digit shown as '_'.
inline std::string WireCaseName(const ::testing::TestParamInfo<WireCase>& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) {
    name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
  }
  return name;
}

}  // namespace rz::test
