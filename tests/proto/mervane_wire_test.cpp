// Wire bytes of the workflow service messages: presence of optional fields
// set to zero values, oneof members with empty payloads, field-number gaps,
// maps against repeated label entries, and undeclared enumeration numbers.
#include <fcntl.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/process.h"
#include "mervane.pb.h"
#include "rzproto/enum_text.h"
#include "tests/support/proto_cases.h"
#include "tests/support/scoped.h"

namespace {

using rz::test::Check;
using rz::test::Decode;
using rz::test::Encode;
using rz::test::Hex;
using rz::test::Make;
using rz::test::WireCase;

namespace pb = google::protobuf;
namespace v1 = tavri::mervane::v1;

// Each case gives a name, a builder that fills a fresh message, the expected serialization as
// spaced hex and, in most cases, a check on a message of the same type. The name is reused as the
// test name by the instantiation below, so every name must be unique and contain only letters,
// digits and underscores.
const WireCase kWireCases[] = {
    // 0 means "the previous active version" and stays off the wire.
    {"RollbackToPrevious", Make<v1::RollbackScriptRequest>([](auto& m) {
       m.set_name("a");
       // The golden bytes hold only the name. If target_version had explicit presence, a key and a
       // zero byte would follow.
       m.set_target_version(0);
     }),
     "0A 01 61"},
    {"ThreadResultStepPathPresentEmpty", Make<v1::GetThreadResultRequest>([](auto& m) {
       m.set_thread_id("t");
       // step_path has explicit presence, so an empty string is still written: its key followed by
       // a zero length.
       m.set_step_path("");
     }),
     "0A 01 74 12 00", Check<v1::GetThreadResultRequest>([](const auto& m) {
       // Presence has to survive decoding, so a server can tell an empty step_path from one that
       // was never sent. The two scope flags stay unset because they were never touched.
       EXPECT_TRUE(m.has_step_path());
       EXPECT_FALSE(m.has_output_only());
       EXPECT_FALSE(m.has_metadata_only());
     })},
    {"ThreadResultWithoutStepPath", Make<v1::GetThreadResultRequest>([](auto& m) { m.set_thread_id("t"); }),
     "0A 01 74", Check<v1::GetThreadResultRequest>([](const auto& m) { EXPECT_FALSE(m.has_step_path()); })},
    {"ThreadResultScopeFlagsPresentFalse", Make<v1::GetThreadResultRequest>([](auto& m) {
       // Both flags have explicit presence, so false is written for each of them. The four
       // expected bytes are a key and a zero for each flag.
       m.set_output_only(false);
       m.set_metadata_only(false);
     }),
     "18 00 20 00", Check<v1::GetThreadResultRequest>([](const auto& m) {
       // Both flags read as present after decoding even though their values equal the default.
       EXPECT_TRUE(m.has_output_only());
       EXPECT_TRUE(m.has_metadata_only());
     })},
    {"StreamThreadResultMaxChunkPresentZero", Make<v1::StreamThreadResultRequest>([](auto& m) {
       m.set_thread_id("t");
       // Setting the limit to zero still records presence, so its key and a zero byte follow the
       // thread id.
       m.set_max_chunk_bytes(0);
     }),
     "0A 01 74 10 00",
     Check<v1::StreamThreadResultRequest>([](const auto& m) { EXPECT_TRUE(m.has_max_chunk_bytes()); })},
    {"StreamStepResultStepPathPresentEmpty",
     Make<v1::StreamStepResultRequest>([](auto& m) { m.set_step_path(""); }), "12 00",
     Check<v1::StreamStepResultRequest>([](const auto& m) {
       // Only step_path was set, so max_chunk_bytes must come back absent, not present with a zero
       // value.
       EXPECT_TRUE(m.has_step_path());
       EXPECT_FALSE(m.has_max_chunk_bytes());
     })},
    {"MinimumPresentZeroMaximumAbsent", Make<v1::NumericConstraints>([](auto& m) { m.set_minimum(0); }),
     "09 00 00 00 00 00 00 00 00", Check<v1::NumericConstraints>([](const auto& m) {
       // An explicit zero here is written as a key plus eight zero bytes, since this value uses a
       // fixed-width 64-bit encoding that has no short form for zero.
       EXPECT_TRUE(m.has_minimum());
       EXPECT_FALSE(m.has_maximum());
       EXPECT_FALSE(m.has_multiple_of());
     })},
    {"StringConstraintsPresentZeroAndEmpty", Make<v1::StringConstraints>([](auto& m) {
       // Both fields have explicit presence. The zero length and the empty pattern each produce a
       // key followed by a zero byte.
       m.set_min_length(0);
       m.set_pattern("");
     }),
     "08 00 1A 00", Check<v1::StringConstraints>([](const auto& m) {
       // max_length was never set, so it must read as absent even though its neighbours with zero
       // values are present.
       EXPECT_TRUE(m.has_min_length());
       EXPECT_FALSE(m.has_max_length());
       EXPECT_TRUE(m.has_pattern());
     })},
    {"ListConstraintsMaxItemsPresentZero", Make<v1::ListConstraints>([](auto& m) { m.set_max_items(0); }),
     "10 00", Check<v1::ListConstraints>([](const auto& m) {
       // Only max_items was set; min_items must stay absent, so the two bounds stay independent on
       // the wire.
       EXPECT_FALSE(m.has_min_items());
       EXPECT_TRUE(m.has_max_items());
     })},
    {"ThreadFailedEvent", Make<v1::ThreadEvent>([](auto& m) {
       // All three setters write into the same failed member. The expected bytes hold that
       // member's key and length, then its inner fields in field-number order.
       m.mutable_failed()->set_error("bad");
       m.mutable_failed()->set_failed_step_path("2");
       m.mutable_failed()->set_failed_step_name("parse");
     }),
     "7A 0F 0A 03 62 61 64 12 01 32 1A 05 70 61 72 73 65",
     Check<v1::ThreadEvent>([](const auto& m) { EXPECT_EQ(m.event_case(), v1::ThreadEvent::kFailed); })},
    // An empty payload still selects its member.
    {"ThreadFailedEventEmpty", Make<v1::ThreadEvent>([](auto& m) { m.mutable_failed(); }), "7A 00",
     Check<v1::ThreadEvent>([](const auto& m) { EXPECT_EQ(m.event_case(), v1::ThreadEvent::kFailed); })},
    {"ThreadYieldedEventField17", Make<v1::ThreadEvent>([](auto& m) { m.mutable_yielded(); }), "8A 01 00",
     Check<v1::ThreadEvent>([](const auto& m) { EXPECT_EQ(m.event_case(), v1::ThreadEvent::kYielded); })},
    {"ThreadEventWithoutMember", Make<v1::ThreadEvent>([](auto& m) {
       // Neither field belongs to the event oneof, so setting both leaves the oneof unselected.
       m.set_thread_id("t");
       m.set_timestamp_ms(1);
     }),
     "0A 01 74 10 01", Check<v1::ThreadEvent>([](const auto& m) {
       // With no member bytes on the wire, decoding must report EVENT_NOT_SET, not the first
       // member or a default one.
       EXPECT_EQ(m.event_case(), v1::ThreadEvent::EVENT_NOT_SET);
     })},
    {"StepFailedEvent", Make<v1::StepEvent>([](auto& m) {
       // A step-failed payload inside StepEvent, built the same way as the thread-level failure
       // above.
       m.mutable_step_failed()->set_step_path("1");
       m.mutable_step_failed()->set_error("x");
     }),
     "6A 06 0A 01 31 1A 01 78",
     Check<v1::StepEvent>([](const auto& m) { EXPECT_EQ(m.event_case(), v1::StepEvent::kStepFailed); })},
    {"StepResultStepRecord", Make<v1::StepResultChunk>([](auto& m) { m.mutable_step()->set_step_path("1"); }),
     "1A 03 0A 01 31", Check<v1::StepResultChunk>([](const auto& m) {
       // A step record with only step_path set must select the step member of the chunk oneof.
       EXPECT_EQ(m.chunk_case(), v1::StepResultChunk::kStep);
       // The nested diagnostics message was never created, so it must read as absent inside the
       // decoded step record.
       EXPECT_FALSE(m.step().has_diagnostics());
     })},
    {"StepResultDataPiece", Make<v1::StepResultChunk>([](auto& m) { m.mutable_data()->set_is_final(true); }),
     "22 02 30 01", Check<v1::StepResultChunk>([](const auto& m) {
       // Setting is_final creates the data piece, and that alone is enough to select the data
       // member.
       EXPECT_EQ(m.chunk_case(), v1::StepResultChunk::kData);
     })},
    {"StepDetailEmptyDiagnostics", Make<v1::StepDetail>([](auto& m) { m.mutable_diagnostics(); }), "62 00",
     Check<v1::StepDetail>([](const auto& m) { EXPECT_TRUE(m.has_diagnostics()); })},
    {"ThreadOutputPiece", Make<v1::ThreadOutputChunk>([](auto& m) {
       // The output piece carries both its data and its final flag in one nested message.
       m.mutable_output()->set_data("ab");
       m.mutable_output()->set_is_final(true);
     }),
     "1A 06 0A 02 61 62 20 01", Check<v1::ThreadOutputChunk>([](const auto& m) {
       // Decoding must select the output member of the chunk oneof, as opposed to meta.
       EXPECT_EQ(m.chunk_case(), v1::ThreadOutputChunk::kOutput);
     })},
    {"ThreadOutputMeta", Make<v1::ThreadOutputChunk>([](auto& m) { m.mutable_meta()->set_total_chunks(2); }),
     "12 02 18 02", Check<v1::ThreadOutputChunk>([](const auto& m) {
       // A meta piece holding only total_chunks must select meta.
       EXPECT_EQ(m.chunk_case(), v1::ThreadOutputChunk::kMeta);
     })},
    {"ImportEnvVarsOneEntry", Make<v1::ImportEnvVarsRequest>([](auto& m) { (*m.mutable_vars())["A"] = "1"; }),
     "0A 06 0A 01 41 12 01 31"},
    // An empty overlay value is an entry like any other.
    {"UpdateScriptEnvEmptyValueAndDelete", Make<v1::UpdateScriptEnvRequest>([](auto& m) {
       (*m.mutable_set())["K"] = "";
       // The expected bytes show the map entry with its value key and a zero length, followed by
       // one repeated delete element.
       m.add_delete_("D");
     }),
     "12 05 0A 01 4B 12 00 1A 01 44", Check<v1::UpdateScriptEnvRequest>([](const auto& m) {
       // A count of one shows the entry with an empty value was decoded, not dropped or merged
       // into a missing key.
       ASSERT_EQ(m.set().count("K"), 1u);
       EXPECT_EQ(m.set().at("K"), "");
     })},
    {"CreateScriptEnvAndTags", Make<v1::CreateScriptRequest>([](auto& m) {
       // B is inserted before A, yet the golden lists the A entry first. The case therefore
       // depends on Encode writing map entries in key order; insertion order does not count.
       m.add_tags("etl");
       (*m.mutable_env())["B"] = "2";
       (*m.mutable_env())["A"] = "1";
     }),
     "1A 03 65 74 6C 32 06 0A 01 41 12 01 31 32 06 0A 01 42 12 01 32"},
    // Labels are a list, not a map: a repeated key and the order survive.
    {"LabelsKeepRepeatedKeysInOrder", Make<v1::ListScriptsRequest>([](auto& m) {
       // The first label entry gets a key and one value; the second reuses the same key with no
       // values.
       auto* first = m.add_labels();
       first->set_key("k");
       first->add_values("b");
       m.add_labels()->set_key("k");
     }),
     "22 06 0A 01 6B 12 01 62 22 03 0A 01 6B", Check<v1::ListScriptsRequest>([](const auto& m) {
       // Two entries must come back. A map would have merged the repeated key "k" into one entry.
       ASSERT_EQ(m.labels_size(), 2);
       EXPECT_EQ(m.labels(0).values_size(), 1);
       // The second entry keeps its empty value list, which shows the order of the entries is
       // preserved.
       EXPECT_EQ(m.labels(1).values_size(), 0);
     })},
    // Both contents travel; they are not alternatives on the wire.
    {"SaveDraftBothContents", Make<v1::SaveScriptDraftRequest>([](auto& m) {
       // All three fields are plain strings. Setting both contents keeps both, since neither
       // clears the other.
       m.set_name("n");
       m.set_dsl_content("d");
       m.set_yaml_content("y");
     }),
     "0A 01 6E 12 01 64 1A 01 79"},
    {"EnumVariantIntegerZero", Make<v1::EnumVariant>([](auto& m) { m.set_value_integer(0); }), "10 00",
     Check<v1::EnumVariant>(
         [](const auto& m) { EXPECT_EQ(m.value_case(), v1::EnumVariant::kValueInteger); })},
    {"EnumVariantTextEmpty", Make<v1::EnumVariant>([](auto& m) { m.set_value_text(""); }), "0A 00",
     Check<v1::EnumVariant>([](const auto& m) { EXPECT_EQ(m.value_case(), v1::EnumVariant::kValueText); })},
    {"TypeRefPrimitiveUnspecified",
     Make<v1::TypeRef>([](auto& m) { m.set_primitive(v1::TYPE_REF_PRIMITIVE_UNSPECIFIED); }), "08 00",
     Check<v1::TypeRef>([](const auto& m) { EXPECT_EQ(m.kind_case(), v1::TypeRef::kPrimitive); })},
    {"TypeRefConstraintsAfterTheGap",
     Make<v1::TypeRef>([](auto& m) { m.mutable_list_constraints()->set_unique_items(true); }), "62 02 18 01",
     Check<v1::TypeRef>([](const auto& m) { EXPECT_EQ(m.kind_case(), v1::TypeRef::KIND_NOT_SET); })},
    {"ListThreadsRunning",
     Make<v1::ListThreadsRequest>([](auto& m) { m.set_status_filter(v1::THREAD_STATUS_RUNNING); }), "18 02"},
    // Zero values of plain fields leave no trace: no filter, active version.
    {"ListThreadsNoFilter", Make<v1::ListThreadsRequest>([](auto& m) {
       // Every field here is a plain scalar at its zero value, so the expected serialization is
       // empty.
       m.set_page_size(0);
       m.set_status_filter(v1::THREAD_STATUS_UNSPECIFIED);
       m.set_script_name_filter("");
     }),
     ""},
    {"CreateThreadActiveVersion", Make<v1::CreateThreadRequest>([](auto& m) {
       // version 0 is absent from the expected bytes, while the script name, the timeout and
       // load_env true each appear.
       m.set_script_name("s");
       m.set_version(0);
       m.set_timeout("5m");
       m.set_load_env(true);
     }),
     "0A 01 73 22 02 35 6D 38 01"},
    {"HealthCheckRequestEmpty", Make<v1::HealthCheckRequest>([](auto&) {}), ""},
    {"ListEnvVarsRequestEmpty", Make<v1::ListEnvVarsRequest>([](auto&) {}), ""},
    {"DeleteEnvVarResponseEmpty", Make<v1::DeleteEnvVarResponse>([](auto&) {}), ""},
    {"DeleteScriptResponseEmpty", Make<v1::DeleteScriptResponse>([](auto&) {}), ""},
    {"ListScriptsAtZeroValues", Make<v1::ListScriptsRequest>([](auto& m) {
       // Zero page size and empty token leave nothing on the wire; the repeated labels are
       // untouched.
       m.set_page_size(0);
       m.set_page_token("");
     }),
     ""},
    {"ImportEnvVarsEmptyMap", Make<v1::ImportEnvVarsRequest>([](auto& m) { m.mutable_vars(); }), ""},
    {"HealthCheckUptimeIs64Bit",
     Make<v1::HealthCheckResponse>([](auto& m) { m.set_uptime_seconds(int64_t{1} << 32); }),
     "18 80 80 80 80 10"},
};

// The fixture adds nothing; each instance takes its case from kWireCases through GetParam.
class MervaneWire : public testing::TestWithParam<WireCase> {};

// All encoding, comparison and checking is left to ExpectWireCase, so this body is the same for
// every case.
TEST_P(MervaneWire, EncodesAndReadsBack) { rz::test::ExpectWireCase(GetParam()); }

// The lambda turns each case's name into the generated test's suffix, so a failing case is
// reported by name.
INSTANTIATE_TEST_SUITE_P(Golden, MervaneWire, testing::ValuesIn(kWireCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Member 13 of both event oneofs carries the same payload type, so the same
// bytes read as a failed step in either stream.
TEST(MervaneOneofs, StepFailedReadsTheSameInBothEventStreams) {
  // Built as a ThreadEvent, the step-failed member carries a path with dots, a name and an error.
  v1::ThreadEvent thread_event;
  thread_event.mutable_step_failed()->set_step_path("1.0.2");
  thread_event.mutable_step_failed()->set_name("parse");
  thread_event.mutable_step_failed()->set_error("boom");
  // These bytes are the only link between the two event types in this test.
  const std::string bytes = Encode(thread_event);

  v1::StepEvent step_event;
  // The ThreadEvent bytes are parsed as a StepEvent. This works only if both oneofs use the same
  // field number and payload type for step_failed.
  ASSERT_TRUE(step_event.ParseFromString(bytes));
  ASSERT_EQ(step_event.event_case(), v1::StepEvent::kStepFailed);
  // The payloads are compared field by field, so any field lost or misread in the second schema
  // fails here.
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(step_event.step_failed(), thread_event.step_failed()));
  // Re-encoding from the StepEvent side must give back identical bytes, which rules out any field
  // being written in a different order or form.
  EXPECT_EQ(Encode(step_event), bytes);
}

TEST(MervaneOneofs, SettingAnotherMemberReplacesTheFirst) {
  // These are the same bytes as the empty failed case in the table above, so the event starts with
  // failed selected.
  auto event = Decode<v1::ThreadEvent>("7A 00");
  // Creating the completed member switches the oneof and discards the failed payload.
  event.mutable_completed()->set_steps_executed(3);
  EXPECT_EQ(event.event_case(), v1::ThreadEvent::kCompleted);
  EXPECT_FALSE(event.has_failed());
  // Only the completed member is written; no trace of the earlier failed selection remains.
  EXPECT_EQ(Hex(Encode(event)), "72 02 10 03");

  auto type = Decode<v1::TypeRef>("12 01 65");  // enum_name "e"
  EXPECT_EQ(type.kind_case(), v1::TypeRef::kEnumName);
  // While enum_name is selected, reading primitive returns the enum's zero value instead of
  // failing.
  EXPECT_EQ(type.primitive(), v1::TYPE_REF_PRIMITIVE_UNSPECIFIED);
  // Selecting object clears enum_name, so its getter falls back to the empty default.
  type.mutable_object();
  EXPECT_EQ(type.enum_name(), "");
  // The encoding now holds only an empty object member.
  EXPECT_EQ(Hex(Encode(type)), "22 00");
}

// A list of objects nests four levels deep; every level must come back.
TEST(MervaneContract, ListOfObjectsKeepsItsNesting) {
  v1::TypeRef list;
  // Each mutable_ call creates the missing level on demand: list, then item, then item's object
  // kind.
  auto* shape = list.mutable_list()->mutable_item()->mutable_object();
  // Field "a" gets a name but no type, so it must decode with no type present.
  shape->add_fields()->set_name("a");
  auto* b = shape->add_fields();
  b->set_name("b");
  // Field "b" gets the integer primitive as its type, one level deeper than its name.
  b->mutable_type()->set_primitive(v1::TYPE_REF_PRIMITIVE_INTEGER);
  // The golden pins the nesting byte for byte. The outer lengths must count every inner level, so
  // a size change anywhere below alters every prefix.
  EXPECT_EQ(Hex(Encode(list)), "1A 12 0A 10 22 0E 0A 03 0A 01 61 0A 07 0A 01 62 12 02 08 03");

  // Decoding from the hex form of the encoding checks Hex and Decode against each other as well as
  // the round trip.
  auto back = Decode<v1::TypeRef>(Hex(Encode(list)));
  EXPECT_EQ(back.kind_case(), v1::TypeRef::kList);
  // The outer type is a list, so its primitive getter reports the default and not a value leaked
  // from below.
  EXPECT_EQ(back.primitive(), v1::TYPE_REF_PRIMITIVE_UNSPECIFIED);
  ASSERT_EQ(back.list().item().kind_case(), v1::TypeRef::kObject);
  ASSERT_EQ(back.list().item().object().fields_size(), 2);
  // Field "a" had its type left untouched, so presence must still be false after the round trip.
  EXPECT_FALSE(back.list().item().object().fields(0).has_type());
  EXPECT_EQ(back.list().item().object().fields(1).type().primitive(), v1::TYPE_REF_PRIMITIVE_INTEGER);

  // Getter chains through absent parts end in defaults.
  v1::TemplateInfo info;
  // A default-constructed message has no contract yet.
  EXPECT_FALSE(info.has_contract());
  // Reading through the absent contract yields the default instance with zero inputs, and
  // has_contract stays false afterwards.
  EXPECT_EQ(info.contract().inputs_size(), 0);
}

// Open enumerations: a number this schema does not declare is kept, written
// back, and shown as digits.
TEST(MervaneUnknownValues, SurviveDecodeAndEncode) {
  // Seven is not a declared status, yet the decoded message keeps the number as its status.
  auto version = Decode<v1::ScriptVersion>("10 07");
  EXPECT_EQ(static_cast<int>(version.status()), 7);
  // The undeclared number is written back exactly as it was read.
  EXPECT_EQ(Hex(Encode(version)), "10 07");
  // The generated name lookup has no name for an undeclared number and returns an empty string.
  EXPECT_EQ(v1::ScriptVersionStatus_Name(version.status()), "");
  // EnumText falls back to the decimal digits when there is no declared name, and gives the
  // declared name otherwise.
  EXPECT_EQ(rzproto::EnumText(version.status()), "7");
  EXPECT_EQ(rzproto::EnumText(v1::SCRIPT_VERSION_STATUS_SUPERSEDED), "SCRIPT_VERSION_STATUS_SUPERSEDED");
  // The descriptor overload formats raw numbers the same way, including negative ones.
  EXPECT_EQ(rzproto::EnumText(v1::ThreadStatus_descriptor(), 42), "42");
  EXPECT_EQ(rzproto::EnumText(v1::ThreadStatus_descriptor(), -1), "-1");

  // A negative number travels as a ten-byte varint and comes back intact.
  v1::ListThreadsRequest negative;
  // The cast stores -1 in an open enum field, which the field accepts without complaint.
  negative.set_status_filter(static_cast<v1::ThreadStatus>(-1));
  // The negative value is sign-extended to 64 bits before encoding. Nine bytes of FF carry 63
  // one-bits at seven bits each, and the final 01 carries the top bit.
  EXPECT_EQ(Hex(Encode(negative)), "18 FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(static_cast<int>(Decode<v1::ListThreadsRequest>(Hex(Encode(negative))).status_filter()), -1);

  // Fields this schema does not declare pass through unchanged.
  auto thread = Decode<v1::Thread>("0A 01 74 A0 06 01");
  EXPECT_EQ(thread.thread_id(), "t");
  // The unknown field is written back after the known one, so the bytes match the input exactly.
  EXPECT_EQ(Hex(Encode(thread)), "0A 01 74 A0 06 01");
}

// Output bytes are not text: they survive whatever they hold.
TEST(MervaneBytes, OutputDataIsNotRequiredToBeUtf8) {
  // The length 4 is passed explicitly so the embedded zero byte does not end the string. 0xFF can
  // never occur in valid UTF-8.
  const std::string raw("\xff\x00\xc3(", 4);
  v1::ThreadResult result;
  result.set_output_data(raw);
  v1::ThreadResult back;
  // The test stops if parsing fails, so a text check on this field would show up here.
  ASSERT_TRUE(back.ParseFromString(Encode(result)));
  EXPECT_EQ(back.output_data(), raw);
}

// protoc, reading the schema source on its own, agrees with our encoding.
TEST(MervaneIndependentDecoder, ProtocReadsTheFailedEvent) {
  // The same failed event as the golden table case, so protoc is checked against bytes already
  // pinned above.
  v1::ThreadEvent event;
  event.mutable_failed()->set_error("bad");
  event.mutable_failed()->set_failed_step_path("2");
  event.mutable_failed()->set_failed_step_name("parse");

  // The temporary directory holds the binary input for protoc and the file that receives its
  // output.
  rz::test::TempDir tmp("rz-mervane-wire-");
  const std::string in_path = tmp.write("event.bin", Encode(event));
  const std::string out_path = tmp.file("decoded.txt");
  // The proto source directory comes from RZ_SOURCE_DIR when it is set, and from the current
  // directory otherwise.
  const char* source = std::getenv("RZ_SOURCE_DIR");
  const std::string proto_dir = std::string(source != nullptr ? source : ".") + "/proto";

  // The encoded event becomes protoc's standard input.
  int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  // The output file is created or truncated with owner-only permissions and becomes protoc's
  // standard output.
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Both opens are checked before either descriptor is handed to spawn.
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  rz::proc::SpawnOptions options;
  options.in_fd = in;
  options.out_fd = out;
  // protoc reads the schema from source instead of using the generated code, decodes standard
  // input as a ThreadEvent and prints text format. /usr/include is on the path so imported
  // well-known types resolve.
  auto pid = rz::proc::spawn({"protoc", "-I", proto_dir, "-I", "/usr/include",
                              "--decode=tavri.mervane.v1.ThreadEvent", "mervane.proto"},
                             options);
  ::close(in);
  ::close(out);
  // If spawning fails, the error text is reported with the failure.
  ASSERT_TRUE(pid.ok()) << pid.error().text();
  // wait returns the child's exit status, and a zero status means protoc decoded the input without
  // error.
  auto status = rz::proc::wait(*pid);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 0);
  // protoc prints fields in declaration order with two-space indentation. The text must match
  // exactly, including the trailing newline.
  EXPECT_EQ(rz::test::read_file(out_path).value_or(""),
            "failed {\n  error: \"bad\"\n  failed_step_path: \"2\"\n  failed_step_name: \"parse\"\n}\n");
}

}  // namespace
