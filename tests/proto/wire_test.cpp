// Exact wire bytes of the shared schema, the compute types and the build and
// secret messages: what the platform's servers and other clients decode.
// Each case is built, encoded and compared byte for byte, then decoded from
// those bytes and checked field by field (presence and oneof cases included).
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>

#include "furnel_build.pb.h"
#include "furnel_common.pb.h"
#include "furnel_secrets.pb.h"
#include "proto-core/annotations.pb.h"
#include "proto-core/common.pb.h"
#include "tests/support/wire_bytes.h"

namespace {

namespace common = tavri::common;
namespace v1 = tavri::furnel::v1;
using google::protobuf::Message;

// Short local names for the shared helpers; the golden strings are compared against hex() output
// as they are written, spaced uppercase pairs.
std::string hex(const std::string& bytes) { return rz::test::Hex(bytes); }
std::string unhex(const std::string& text) { return rz::test::Bytes(text); }

// message is a shared_ptr because golden_cases returns a braced list, and elements of a
// std::initializer_list can only be copied out, which a unique_ptr forbids.
struct Golden {
  std::string name;
  std::shared_ptr<Message> message;
  std::string hex;
  std::function<void(const Message&)> check;  // on the decoded copy
};

// Builds and fills a concrete M at once, then hides its type behind Message. The checker is
// wrapped to cast the decoded Message back to M; the cast matches because the test only hands it
// the copy made by New() on this message.
template <class M>
Golden G(std::string name, std::function<void(M&)> fill, std::string hex,
         std::function<void(const M&)> check = nullptr) {
  auto m = std::make_shared<M>();
  fill(*m);
  std::function<void(const Message&)> c;
  // With no checker, c stays empty and the test skips the call.
  if (check) c = [check](const Message& msg) { check(static_cast<const M&>(msg)); };
  return {std::move(name), m, std::move(hex), c};
}

std::vector<Golden> golden_cases() {
  return {
      // General reply: presence decides what is encoded, not the value.
      G<common::MsgResp>(
          "MsgResp nothing set", [](auto&) {}, "",
          [](const auto& m) {
            // Nothing set writes nothing, and decoding no bytes leaves both fields absent.
            EXPECT_FALSE(m.has_message());
            EXPECT_FALSE(m.has_code());
          }),
      G<common::MsgResp>(
          "MsgResp success", [](auto& m) { m.set_success(true); }, "08 01"),
      G<common::MsgResp>(
          "MsgResp empty message present", [](auto& m) { m.set_message(""); }, "12 00",
          [](const auto& m) { EXPECT_TRUE(m.has_message()); }),
      G<common::MsgResp>(
          "MsgResp code 0 present", [](auto& m) { m.set_code(0); }, "18 00",
          [](const auto& m) {
            // Code 0 goes out as 18 00 and reads back present; code() is unsigned, hence 0u. For
            // 404 in the next case, 404 is 20 + 3 × 128, so the low group 0x14 gets the
            // continuation bit as 94, then 03.
            EXPECT_TRUE(m.has_code());
            EXPECT_EQ(m.code(), 0u);
          }),
      G<common::MsgResp>(
          "MsgResp code 404", [](auto& m) { m.set_code(common::CODE_NOT_FOUND); }, "18 94 03",
          [](const auto& m) { EXPECT_EQ(m.code(), 404u); }),
      G<common::PathSegment>(
          "PathSegment empty literal", [](auto& m) { m.set_literal(""); }, "0A 00",
          [](const auto& m) { EXPECT_EQ(m.kind_case(), common::PathSegment::kLiteral); }),
      G<common::AuthAnnot>(
          "AuthAnnot allow_suspended false present", [](auto& m) { m.set_allow_suspended(false); }, "48 00",
          [](const auto& m) { EXPECT_TRUE(m.has_allow_suspended()); }),

      // Compute types.
      G<v1::Runtime>(
          "Runtime go",
          [](auto& m) {
            // Go is field 3 of the runtime oneof: 1A 08 wraps target 1 (08 01) and the four-byte
            // version string (12 04 ...).
            m.mutable_go()->set_target(v1::COMPILATION_TARGET_NATIVE);
            m.mutable_go()->set_toolchain_version("1.26");
          },
          "1A 08 08 01 12 04 31 2E 32 36",
          [](const auto& m) { EXPECT_EQ(m.go().toolchain_version(), "1.26"); }),
      G<v1::Runtime>(
          "Runtime deno",
          [](auto& m) {
            // Deno is field 4 (22 0A) with the same inner layout and a six-byte version.
            m.mutable_deno()->set_target(v1::COMPILATION_TARGET_NATIVE);
            m.mutable_deno()->set_version("2.7.11");
          },
          "22 0A 08 01 12 06 32 2E 37 2E 31 31",
          [](const auto& m) { EXPECT_EQ(m.deno().version(), "2.7.11"); }),
      G<v1::Runtime>(
          "Runtime rust wasm",
          [](auto& m) { m.mutable_rust()->set_target(v1::RUST_COMPILATION_TARGET_WASM); }, "12 02 08 02",
          [](const auto& m) { EXPECT_EQ(m.rust().target(), v1::RUST_COMPILATION_TARGET_WASM); }),
      G<v1::Runtime>(
          "Runtime empty python still selects the case", [](auto& m) { m.mutable_python(); }, "0A 00",
          [](const auto& m) { EXPECT_TRUE(m.has_python()); }),
      G<v1::Runtime>(
          "Runtime none", [](auto&) {}, "",
          [](const auto& m) { EXPECT_EQ(m.runtime_case(), v1::Runtime::RUNTIME_NOT_SET); }),
      G<v1::ResourceLimits>(
          "ResourceLimits memory 0 present", [](auto& m) { m.set_memory_mb(0); }, "08 00",
          [](const auto& m) {
            // Memory 0 goes out as 08 00 and reads back present while cpu_millicores stays absent;
            // 512 in the next case is 0 + 4 × 128, hence 80 04.
            EXPECT_TRUE(m.has_memory_mb());
            EXPECT_FALSE(m.has_cpu_millicores());
          }),
      G<v1::ResourceLimits>(
          "ResourceLimits memory 512", [](auto& m) { m.set_memory_mb(512); }, "08 80 04"),
      G<v1::ResourceLimits>(
          "ResourceLimits nothing present", [](auto&) {}, "",
          [](const auto& m) {
            // With nothing set, all three limits are absent and memory_mb() still reads as 0.
            EXPECT_FALSE(m.has_memory_mb() || m.has_cpu_millicores() || m.has_timeout_secs());
            EXPECT_EQ(m.memory_mb(), 0u);
          }),
      G<v1::AppMeta>(
          "AppMeta env entry", [](auto& m) { (*m.mutable_env())["A"] = "1"; }, "2A 06 0A 01 41 12 01 31",
          [](const auto& m) { EXPECT_EQ(m.env().at("A"), "1"); }),
      // Undeclared enum numbers are kept through decode and encode.
      G<v1::AppMeta>(
          "AppMeta undeclared tier and state",
          [](auto& m) {
            // The casts store numbers as they are; tags 48 and 78 are fields 9 and 15, holding 7
            // and 9.
            m.set_resource_tier(static_cast<v1::ResourceTier>(7));
            m.set_deployment_state(static_cast<v1::DeploymentState>(9));
          },
          "48 07 78 09",
          [](const auto& m) {
            EXPECT_EQ(m.resource_tier(), 7);
            EXPECT_EQ(m.deployment_state(), 9);
          }),
      // A plain int32: a negative value takes ten bytes, not zig-zag.
      G<v1::AppVersionInfo>(
          "AppVersionInfo file count -1", [](auto& m) { m.set_source_archive_file_count(-1); },
          "A8 01 FF FF FF FF FF FF FF FF FF 01",
          [](const auto& m) { EXPECT_EQ(m.source_archive_file_count(), -1); }),
      G<v1::ModelInputSpec>(
          "ModelInputSpec also_accepts packed",
          [](auto& m) {
            // also_accepts is packed: one field 2 of two bytes, the enum numbers 1 and 6 of
            // OPENAI_CHAT and CUSTOM.
            m.add_also_accepts(v1::INPUT_FORMAT_OPENAI_CHAT);
            m.add_also_accepts(v1::INPUT_FORMAT_CUSTOM);
          },
          "12 02 01 06", [](const auto& m) { EXPECT_EQ(m.also_accepts_size(), 2); }),
      G<v1::ExecutionMetrics>(
          "ExecutionMetrics tier is text", [](auto& m) { m.set_resource_tier("medium"); },
          "5A 06 6D 65 64 69 75 6D"),

      // Build service.
      G<v1::CreateBuildRequest>(
          "CreateBuildRequest default tier is still sent",
          [](auto& m) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
            // set_build_tier is deprecated, so the warning is silenced around this one call; the
            // value 2 goes out as field 7 (38 02).
            m.set_build_tier(v1::RESOURCE_TIER_MEDIUM);
#pragma GCC diagnostic pop
          },
          "38 02"),
      G<v1::CreateBuildRequest>(
          "CreateBuildRequest source between fields and platform",
          [](auto& m) {
            // 1800 is 8 + 14 × 128, giving 88 0E after tag 48 (field 9); context_id, a member of
            // the source oneof, is field 10 (52), and platform, field 13 (6A), follows it.
            m.set_timeout_secs(1800);
            m.set_context_id("c");
            m.set_platform("linux/amd64");
          },
          "48 88 0E 52 01 63 6A 0B 6C 69 6E 75 78 2F 61 6D 64 36 34",
          [](const auto& m) {
            EXPECT_EQ(m.source_case(), v1::CreateBuildRequest::kContextId);
            EXPECT_EQ(m.platform(), "linux/amd64");
          }),
      G<v1::UploadBuildContextRequest>(
          "UploadBuildContextRequest metadata",
          [](auto& m) {
            // Three fields inside field 1, 27 bytes in all (0A 1B): 18 for the content type, 4 for
            // the size and 5 for the name. 1049576 is 0x1003E8, which splits into the groups 0x68,
            // 0x07 and 0x40, written E8 87 40.
            m.mutable_metadata()->set_content_type("application/gzip");
            m.mutable_metadata()->set_expected_size_bytes(1049576);
            m.mutable_metadata()->set_name("ctx");
          },
          "0A 1B 0A 10 61 70 70 6C 69 63 61 74 69 6F 6E 2F 67 7A 69 70 10 E8 87 40 1A 03 63 74 78",
          [](const auto& m) { EXPECT_EQ(m.metadata().expected_size_bytes(), 1049576u); }),
      G<v1::UploadBuildContextRequest>(
          "UploadBuildContextRequest empty chunk is still a chunk", [](auto& m) { m.set_chunk(""); }, "12 00",
          [](const auto& m) { EXPECT_EQ(m.payload_case(), v1::UploadBuildContextRequest::kChunk); }),
      G<v1::GetBuildResponse>(
          "GetBuildResponse without build", [](auto&) {}, "",
          [](const auto& m) { EXPECT_FALSE(m.has_build()); }),

      // Secret service.
      G<v1::SecretValue>(
          "SecretValue with neither case", [](auto&) {}, "",
          [](const auto& m) {
            // With no member set, both accessors return the default instances themselves rather
            // than new empty objects.
            EXPECT_EQ(m.value_case(), v1::SecretValue::VALUE_NOT_SET);
            EXPECT_EQ(&m.git_secret(), &v1::GitSecret::default_instance());
            EXPECT_EQ(&m.registry_secret(), &v1::RegistrySecret::default_instance());
          }),
      G<v1::SecretValue>(
          "SecretValue registry",
          [](auto& m) {
            // The registry secret is field 2 (12 06), holding username and password as its fields
            // 1 and 2.
            m.mutable_registry_secret()->set_username("u");
            m.mutable_registry_secret()->set_password("p");
          },
          "12 06 0A 01 75 12 01 70", [](const auto& m) { EXPECT_TRUE(m.has_registry_secret()); }),
      G<v1::ListSecretsRequest>(
          "ListSecretsRequest", [](auto&) {}, ""),
      G<v1::DeleteSecretResponse>(
          "DeleteSecretResponse not deleted", [](auto& m) { m.set_deleted(false); }, "",
          [](const auto& m) { EXPECT_FALSE(m.deleted()); }),
  };
}

// Per case: encode and compare, decode the golden bytes into a fresh instance, compare with the
// differencer, run the checks, then encode again. The DeleteSecretResponse case expects no bytes
// for false, so deleted has no presence.
TEST(WireGolden, EncodesToExactBytesAndDecodesBack) {
  for (const auto& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    // An ASSERT failure returns from the whole test, so the cases after it go unchecked.
    ASSERT_TRUE(c.message->SerializeToString(&bytes));
    EXPECT_EQ(hex(bytes), c.hex);

    std::unique_ptr<Message> back(c.message->New());
    ASSERT_TRUE(back->ParseFromString(unhex(c.hex)));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*back, *c.message));
    if (c.check) c.check(*back);
    std::string again;
    ASSERT_TRUE(back->SerializeToString(&again));
    EXPECT_EQ(hex(again), c.hex);
  }
}

TEST(WireGolden, OneofMemberReplacesTheOneSetBefore) {
  common::PathSegment seg;
  seg.set_literal("");
  // set_field_ref replaces the literal set just before, though that empty literal was present;
  // only field 2 is encoded.
  seg.set_field_ref("name");
  EXPECT_EQ(seg.kind_case(), common::PathSegment::kFieldRef);
  EXPECT_EQ(seg.literal(), "");
  EXPECT_EQ(hex(seg.SerializeAsString()), "12 04 6E 61 6D 65");

  v1::CreateBuildRequest req;
  req.set_context_id("ctx-1");
  req.set_zipped_code(std::string("\x1f\x8b", 2));
  // mutable_git_source() takes over the source oneof, clearing both earlier members; 62 is field
  // 12, length-delimited.
  req.mutable_git_source()->set_url("u");
  EXPECT_EQ(req.source_case(), v1::CreateBuildRequest::kGitSource);
  EXPECT_EQ(req.context_id(), "");
  EXPECT_EQ(req.zipped_code(), "");
  EXPECT_EQ(hex(req.SerializeAsString()), "62 03 0A 01 75");
}

// Fields a newer peer adds must pass through an older record unchanged.
TEST(WireGolden, UndeclaredFieldsSurviveDecodeAndEncode) {
  const std::string bytes = unhex("08 01 F8 06 2A 82 07 02 68 69");  // fields 111 (varint) and 112 (text)
  common::MsgResp m;
  // Unknown fields are kept by the parse and written back after the known field 1, so the
  // re-encoding matches the input; F8 06 is 0x78 + 6 × 128 = 888, field 111 with wire type 0.
  ASSERT_TRUE(m.ParseFromString(bytes));
  EXPECT_TRUE(m.success());
  EXPECT_EQ(hex(m.SerializeAsString()), hex(bytes));
}

// Option keys as they appear inside the descriptor option messages, which
// the gateway and the MCP tooling read from our descriptors.
TEST(WireGolden, OptionExtensionsUseTheirKeys) {
  struct Case {
    const char* name;
    std::function<std::string()> encode;
    const char* hex;
  };
  // Each key is a varint tag: C2 F3 18 is 0x42 + 0x73 × 128 + 0x18 × 16384 = 408002, field 51000
  // with wire type 2, and the next keys rise by 8, one field number each. 82 D3 E4 93 02 is field
  // 72295728, the number google.api.http uses.
  const Case cases[] = {
      {"message_auth_info, present and empty",
       [] {
         google::protobuf::MessageOptions o;
         // MutableExtension alone makes the option present, so an empty message is written with
         // length 0.
         o.MutableExtension(common::message_auth_info);
         return o.SerializeAsString();
       },
       "C2 F3 18 00"},
      {"method_auth_info, present and empty",
       [] {
         google::protobuf::MethodOptions o;
         o.MutableExtension(common::method_auth_info);
         return o.SerializeAsString();
       },
       "CA F3 18 00"},
      {"mcp_tool",
       [] {
         google::protobuf::MethodOptions o;
         // The outer length is 8; inside, category is field 4 (22) with six bytes.
         o.MutableExtension(common::mcp_tool)->set_category("builds");
         return o.SerializeAsString();
       },
       "D2 F3 18 08 22 06 62 75 69 6C 64 73"},
      {"mcp_service",
       [] {
         google::protobuf::ServiceOptions o;
         o.MutableExtension(common::mcp_service)->set_expose_all(true);
         return o.SerializeAsString();
       },
       "DA F3 18 02 08 01"},
      {"mcp_field with an empty example",
       [] {
         google::protobuf::FieldOptions o;
         // An empty example is still written (12 00), so that field has presence.
         o.MutableExtension(common::mcp_field)->set_example("");
         return o.SerializeAsString();
       },
       "E2 F3 18 02 12 00"},
      {"google.api.http",
       [] {
         google::protobuf::MethodOptions o;
         o.MutableExtension(google::api::http)->set_get("/x");
         return o.SerializeAsString();
       },
       "82 D3 E4 93 02 04 12 02 2F 78"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.encode()), c.hex);
  }

  // Present but empty reads back as present; no option reads back as absent.
  google::protobuf::MethodOptions present;
  ASSERT_TRUE(present.ParseFromString(unhex("CA F3 18 00")));
  EXPECT_TRUE(present.HasExtension(common::method_auth_info));
  // The extension is present but empty, so every field reads as its default: no resource_type, no
  // scopes, allow_suspended false.
  const auto& annot = present.GetExtension(common::method_auth_info);
  EXPECT_FALSE(annot.has_resource_type());
  EXPECT_EQ(annot.scopes_size(), 0);
  EXPECT_FALSE(annot.allow_suspended());
  google::protobuf::MethodOptions absent;
  // Zero bytes parse without error and leave the extension absent.
  ASSERT_TRUE(absent.ParseFromString(""));
  EXPECT_FALSE(absent.HasExtension(common::method_auth_info));
}

}  // namespace
