/*
 * Runs a cpp-httplib server on loopback that routes every GET and POST to one handler. The handler
 * records the request, checks it against the device-flow rules, and answers from a reply queue per
 * endpoint that tests fill with queue(). All mutable state lives in State behind one mutex. A
 * single condition variable is notified when a request is recorded, on release() and on stop, and
 * await_requests, delays and holds all wait on it. The destructor sets stopping before stopping
 * the server, so handlers parked on a delay or hold return.
 */
#include "tests/fakes/idp.h"

#include <httplib.h>
#include <openssl/sha.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/encoding.h"
#include "tests/fakes/connections.h"

namespace rz::fakes {
namespace {

// A request under this prefix is recorded by the rest of its path, so ".../openid-connect/token"
// becomes "token"; any other path is kept whole.
constexpr std::string_view kRealmPath = "/realms/tavri/protocol/openid-connect/";

std::string b64url(std::string_view data) { return encoding::base64url(data); }

// The PKCE S256 transform: the verifier's SHA-256 digest, base64url-encoded, compared with the
// challenge the device request sent.
std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return b64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

}  // namespace

struct FakeIdp::State {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mu;
  std::condition_variable stopping_cv;  // also signalled by release() and by each request
  bool stopping = false;
  int releases = 0;
  std::map<std::string, std::deque<Reply>> replies;
  std::vector<Request> requests;
  std::vector<std::string> problems;
  std::string last_challenge;

  void handle(const httplib::Request& req, httplib::Response& res) {
    Request rec;
    std::string_view path = req.path;
    rec.endpoint = path.substr(0, kRealmPath.size()) == kRealmPath
                       ? std::string(path.substr(kRealmPath.size()))
                       : std::string(path);
    rec.content_type = req.get_header_value("Content-Type");
    rec.body = req.body;
    httplib::Params params;
    // The body is parsed as form fields whatever its content type; for a repeated key, the later
    // value overwrites the earlier one.
    httplib::detail::parse_query_text(req.body, params);
    for (const auto& [k, v] : params) rec.form[k] = v;

    Reply reply;
    {
      std::unique_lock lock(mu);
      requests.push_back(rec);
      // Notifies so that await_requests recounts with this request included.
      stopping_cv.notify_all();
      if (req.method != "POST") problems.push_back(req.method + " " + req.path + ": not a POST");
      if (rec.content_type != "application/x-www-form-urlencoded") {
        problems.push_back(rec.endpoint + ": Content-Type " + rec.content_type);
      }
      if (rec.endpoint == "auth/device") {
        // Only the latest device request's challenge is kept, and each device-grant token request
        // is checked against it.
        last_challenge = rec.form["code_challenge"];
        if (rec.form["code_challenge_method"] != "S256")
          problems.push_back("auth/device: method is not S256");
      }
      if (rec.endpoint == "token" &&
          rec.form["grant_type"] == "urn:ietf:params:oauth:grant-type:device_code" &&
          s256(rec.form["code_verifier"]) != last_challenge) {
        problems.push_back("token: code_verifier does not match the code_challenge");
      }
      // An endpoint with nothing queued gets an empty queue here; problems() skips empty queues.
      auto& q = replies[rec.endpoint];
      if (q.empty()) {
        problems.push_back("unscripted request to " + req.path);
        res.status = 500;
        res.set_content("{\"error\":\"unscripted\"}", "application/json");
        return;
      }
      reply = q.front();
      q.pop_front();
      // The wait releases mu, so other requests and queue() can proceed; a stop ends it early.
      if (reply.delay.count() > 0) stopping_cv.wait_for(lock, reply.delay, [&] { return stopping; });
      if (reply.held) {
        // Only a release() after this snapshot frees this reply; earlier releases do not count.
        const int seen = releases;
        stopping_cv.wait(lock, [&] { return stopping || releases > seen; });
      }
    }
    // The response is filled outside the lock.
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type.c_str());
  }
};

FakeIdp::FakeIdp() : state_(std::make_shared<State>()) {
  auto* st = state_.get();
  // The ".*" patterns send every path to handle, which records GETs as problems.
  st->server.Post(".*", [st](const httplib::Request& req, httplib::Response& res) { st->handle(req, res); });
  st->server.Get(".*", [st](const httplib::Request& req, httplib::Response& res) { st->handle(req, res); });
  // Binds first, then listens on a thread. The constructor returns only once the server is
  // running, so a test's first request does not race the listen.
  port_ = st->server.bind_to_any_port("127.0.0.1");
  st->thread = std::thread([st] { st->server.listen_after_bind(); });
  while (!st->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeIdp::~FakeIdp() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->stopping_cv.notify_all();
  state_->server.stop();
  shutdown_accepted(port_);
  if (state_->thread.joinable()) state_->thread.join();
}

std::string FakeIdp::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeIdp::queue(const std::string& endpoint, Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->replies[endpoint].push_back(std::move(reply));
}

void FakeIdp::release() {
  {
    std::lock_guard lock(state_->mu);
    ++state_->releases;
  }
  state_->stopping_cv.notify_all();
}

bool FakeIdp::await_requests(const std::string& endpoint, size_t count,
                             std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  // The predicate recounts on every wake and returns true at once if enough requests have already
  // arrived.
  return state_->stopping_cv.wait_for(lock, limit, [&] {
    return static_cast<size_t>(std::count_if(state_->requests.begin(), state_->requests.end(),
                                             [&](const Request& r) { return r.endpoint == endpoint; })) >=
           count;
  });
}

std::vector<FakeIdp::Request> FakeIdp::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<FakeIdp::Request> FakeIdp::requests(const std::string& endpoint) const {
  std::lock_guard lock(state_->mu);
  std::vector<Request> out;
  for (const auto& r : state_->requests) {
    if (r.endpoint == endpoint) out.push_back(r);
  }
  return out;
}

std::vector<std::string> FakeIdp::problems() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out = state_->problems;
  // Unused replies are counted at call time, so the result depends on when problems() is called.
  for (const auto& [endpoint, q] : state_->replies) {
    if (!q.empty()) out.push_back(std::to_string(q.size()) + " unused reply(ies) for " + endpoint);
  }
  return out;
}

FakeIdp::Reply FakeIdp::json(int status, const nlohmann::json& body) { return Reply{status, body.dump()}; }

std::string FakeIdp::jwt(const nlohmann::json& claims) {
  // The JWT is unsigned: the header and claims are base64url-encoded, and nothing follows the
  // final dot.
  return b64url(R"({"alg":"none","typ":"JWT"})") + "." + b64url(claims.dump()) + ".";
}

}  // namespace rz::fakes
