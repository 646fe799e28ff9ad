#pragma once
// A fake OpenID Connect identity provider on 127.0.0.1 (a port the kernel
// picks), serving the realm's "auth/device", "token" and "revoke" endpoints
// from scripted replies.
//
//   rz::fakes::FakeIdp idp;
//   idp.queue("token", FakeIdp::json(200, {{"access_token", FakeIdp::jwt({{"sub", "x"}})}}));
//   ... point TAVRI_AUTH_URL at idp.base_url() and run the code ...
//   EXPECT_THAT(idp.problems(), testing::IsEmpty());
//
// Every request is recorded. A request to an endpoint with no reply queued
// gets status 500 and is reported by problems(), as are replies nobody
// used and a device-grant token request whose code_verifier does not match
// the S256 code_challenge of the preceding device request.
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace rz::fakes {

class FakeIdp {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Held this long before answering (cut short when the fake stops).
    std::chrono::milliseconds delay{0};
    // Held, after the delay, until the next release() (or until the fake
    // stops).
    bool held = false;
  };
  struct Request {
    std::string endpoint;  // "auth/device", "token", "revoke", or the raw path
    std::string content_type;
    std::string body;
    std::map<std::string, std::string> form;  // the decoded form fields
  };

  FakeIdp();
  ~FakeIdp();
  FakeIdp(const FakeIdp&) = delete;
  FakeIdp& operator=(const FakeIdp&) = delete;

  // "http://127.0.0.1:<port>", the base URL without the realm path.
  std::string base_url() const;
  int port() const { return port_; }

  // Appends a reply for `endpoint` ("auth/device", "token" or "revoke");
  // each request consumes the oldest.
  void queue(const std::string& endpoint, Reply reply);

  // Lets the replies held now go.
  void release();
  // Waits until `count` requests to `endpoint` have arrived; false when
  // `limit` passed first.
  bool await_requests(const std::string& endpoint, size_t count, std::chrono::milliseconds limit) const;

  std::vector<Request> requests() const;
  std::vector<Request> requests(const std::string& endpoint) const;
  // Everything that went wrong, one line each; empty when all is well.
  std::vector<std::string> problems() const;

  static Reply json(int status, const nlohmann::json& body);
  // An unsigned JWT ("alg": "none") carrying `claims`.
  static std::string jwt(const nlohmann::json& claims);

 private:
  struct State;
  std::shared_ptr<State> state_;
  int port_ = 0;
};

}  // namespace rz::fakes
