// Our generated secret-service stubs against an independent gRPC server:
// each of the four methods under its full name, with the oneof value and
// the empty messages that encode to zero bytes.
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "furnel_secrets.grpc.pb.h"
#include "tests/peers/grpc/grpc_peer.h"

namespace {

namespace v1 = tavri::furnel::v1;
using google::protobuf::util::MessageDifferencer;
using rz::test::FromPeerJson;
using rz::test::GrpcPeer;
using rz::test::PeerContext;
using ::testing::IsEmpty;

// Drives the generated SecretService stub against a scripted GrpcPeer. The script maps each full
// method path to a canned JSON reply, and the stub calls each of the four methods once over the
// peer's channel. The peer logs every call it receives, and next_call reads that log back in call
// order. CreateSecret's entry is checked right after its call; the other three are drained
// afterwards, and finish must then report nothing.
TEST(SecretServicePeer, EveryMethodRoundTripsUnderItsFullName) {
  // created_at_ms is written as a JSON string, the protobuf JSON form of 64-bit integers, and must
  // still read back as the integer. The metadata type set to "" and DeleteSecret's empty object
  // are values that encode to zero bytes.
  nlohmann::json script = {
      {"files", {"furnel_secrets.proto"}},
      {"methods",
       {{"/tavri.furnel.v1.SecretService/CreateSecret",
         {{"reply", {{"metadata", {{"name", "registry"}, {"created_at_ms", "1700000000000"}}}}}}},
        {"/tavri.furnel.v1.SecretService/GetSecret",
         {{"reply",
           {{"name", "gh"},
            {"value", {{"git_secret", {{"username", "bot"}, {"token", "ghp_x"}}}}},
            {"metadata", {{"name", "gh"}, {"type", ""}}}}}}},
        {"/tavri.furnel.v1.SecretService/ListSecrets",
         {{"reply", {{"secrets", {{{"name", "a"}, {"type", "git_secret"}}, {{"name", "b"}}}}}}}},
        {"/tavri.furnel.v1.SecretService/DeleteSecret", {{"reply", nlohmann::json::object()}}}}}};
  std::string error;
  auto peer = GrpcPeer::start(script, &error);
  ASSERT_TRUE(peer) << error;
  auto stub = v1::SecretService::NewStub(peer->channel());

  v1::CreateSecretRequest create;
  create.set_name("registry");
  auto* reg = create.mutable_value()->mutable_registry_secret();
  reg->set_username("u");
  reg->set_password("p@ss");
  v1::CreateSecretResponse created;
  ASSERT_TRUE(stub->CreateSecret(PeerContext().get(), create, &created).ok());
  EXPECT_EQ(created.metadata().name(), "registry");
  EXPECT_EQ(created.metadata().created_at_ms(), 1700000000000);
  {
    auto call = peer->next_call();
    ASSERT_TRUE(call);
    EXPECT_EQ((*call)["method"], "/tavri.furnel.v1.SecretService/CreateSecret");
    // The peer also records which oneof member was set, under the oneof's own name. So the
    // request's "value" object carries "value": "registry_secret" beside the member itself, yet
    // FromPeerJson must still rebuild a request equal to the one sent.
    EXPECT_EQ((*call)["requests"][0]["value"]["value"], "registry_secret");
    v1::CreateSecretRequest received;
    ASSERT_TRUE(FromPeerJson((*call)["requests"][0], &received));
    EXPECT_TRUE(MessageDifferencer::Equals(received, create));
  }

  v1::GetSecretRequest get;
  get.set_name("gh");
  v1::GetSecretResponse got;
  ASSERT_TRUE(stub->GetSecret(PeerContext().get(), get, &got).ok());
  EXPECT_EQ(got.value().value_case(), v1::SecretValue::kGitSecret);
  EXPECT_EQ(got.value().git_secret().token(), "ghp_x");
  EXPECT_FALSE(got.value().has_registry_secret());
  EXPECT_EQ(got.metadata().type(), "");

  v1::ListSecretsResponse listed;
  ASSERT_TRUE(stub->ListSecrets(PeerContext().get(), v1::ListSecretsRequest(), &listed).ok());
  ASSERT_EQ(listed.secrets_size(), 2);
  EXPECT_EQ(listed.secrets(1).name(), "b");

  v1::DeleteSecretRequest del;
  del.set_name("gh");
  v1::DeleteSecretResponse deleted;
  ASSERT_TRUE(stub->DeleteSecret(PeerContext().get(), del, &deleted).ok());
  // The empty reply object arrives as zero bytes, so deleted reads as its default, false.
  EXPECT_FALSE(deleted.deleted());

  // CreateSecret's log entry was consumed above, so these three are the next entries, in the order
  // the stub called them.
  const char* expected[] = {"GetSecret", "ListSecrets", "DeleteSecret"};
  for (const char* method : expected) {
    auto call = peer->next_call();
    ASSERT_TRUE(call);
    EXPECT_EQ((*call)["method"], std::string("/tavri.furnel.v1.SecretService/") + method);
    if (std::string(method) == "ListSecrets") {
      // The ListSecretsRequest was sent with no field set and must be logged as an empty object.
      EXPECT_EQ((*call)["requests"][0], nlohmann::json::object());
    }
  }
  EXPECT_THAT(peer->finish(&error), IsEmpty());
  EXPECT_EQ(error, "");
}

}  // namespace
