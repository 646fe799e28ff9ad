// Every ending a followed stream can meet, written as raw HTTP/2 bytes and
// read both ways: through follow() and through gRPC's own reader. Both
// must report the same status, message and replies, and follow() must send
// the request once, whatever the server does with it.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "furnel_compute.grpc.pb.h"
#include "rpc/followed_call.h"
#include "tests/fakes/h2_raw_server.h"
#include "tests/fakes/raw_server.h"
#include "tests/support/pki.h"
#include "tests/support/scoped.h"

namespace rz::rpc::endings {
namespace {

using namespace std::chrono_literals;
using fakes::H2Reply;
using fakes::H2Request;
namespace h2 = fakes::h2;
namespace pb = ::tavri::furnel::v1;

// The path follow() sends; it has to name the same method the stub's WatchExecution calls, so that
// both readings of each ending make the same call.
const std::string kWatch = "/tavri.furnel.v1.ComputeService/WatchExecution";

// A serialised reply carrying `text` as its output chunk, so the replies each reader hands on can
// be compared as plain text.
std::string chunk(const std::string& text) {
  pb::WatchExecutionResponse r;
  r.set_output_chunk(text);
  return r.SerializeAsString();
}

// zlib's stream (gRPC's "deflate") or gzip's.
std::string compressed(const std::string& bytes, bool gzip) {
  z_stream z{};
  // In zlib, windowBits 31 (15 + 16) writes a gzip wrapper and 15 a zlib wrapper, matching gRPC's
  // "gzip" and "deflate" encodings.
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the largest size the output can reach, so the single deflate with Z_FINISH
  // below must reach Z_STREAM_END.
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Trims the buffer to what deflate actually wrote.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// What one reading of a stream saw. by_grpc leaves `declined` false, so a declined follow() always
// shows as a difference.
struct Seen {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  std::vector<std::string> chunks;
  bool declined = false;
};

// Puts a whole reading into one string, so a single EXPECT_EQ shows every difference at once. For
// example, code 13, message "x" and chunks a and b give `13 "x" [a,b,]`.
std::string show(const Seen& s) {
  std::string out = std::to_string(s.code) + " \"" + s.message + "\" [";
  for (const auto& c : s.chunks) out += c + ",";
  return out + "]" + (s.declined ? " declined" : "");
}

pb::WatchExecutionRequest request() {
  pb::WatchExecutionRequest req;
  req.set_execution_id("e-1");
  return req;
}

// Reads through follow(): plaintext, no FollowCancel, and gRPC's default 4 MiB receive limit. The
// deadline is the same timeout by_grpc gives its context.
Seen by_follow(const std::string& target, std::chrono::seconds timeout = 10s) {
  FollowedCall call;
  call.target = target;
  call.method = kWatch;
  call.deadline = std::chrono::system_clock::now() + timeout;
  Seen seen;
  const FollowedEnd end =
      follow_as<pb::WatchExecutionResponse>(call, request(), [&](const pb::WatchExecutionResponse& r) {
        // The sink always returns true, so the stream is read to its own end and `left` is never
        // set here.
        seen.chunks.push_back(r.output_chunk());
        return true;
      });
  seen.declined = end.declined;
  seen.code = end.status.error_code();
  seen.message = end.status.error_message();
  return seen;
}

// The reference reading: the same call through gRPC's own channel, stub and reader, with the same
// timeout.
Seen by_grpc(const std::string& target, std::chrono::seconds timeout = 10s) {
  auto channel = make_channel(target, {});
  EXPECT_TRUE(channel);
  auto stub = kept_stub<pb::ComputeService>(*channel);
  auto ctx = make_context({}, timeout);
  const pb::WatchExecutionRequest req = request();
  auto reader = stub->WatchExecution(ctx.get(), req);
  Seen seen;
  pb::WatchExecutionResponse r;
  while (reader->Read(&r)) seen.chunks.push_back(r.output_chunk());
  // Finish after the last Read yields the status gRPC gives the ending.
  const grpc::Status st = reader->Finish();
  seen.code = st.error_code();
  seen.message = st.error_message();
  return seen;
}

// One server behaviour: a label for failure messages, and the bytes to answer with on the
// request's stream id.
struct Ending {
  const char* what;
  std::function<H2Reply(uint32_t stream)> reply;
};

TEST(FollowedCallEndings, EachEndsAsGrpcEndsItAndIsSentOnce) {
  const std::string a = chunk("a"), b = chunk("b");
  // A non-gRPC HTTP reply: a head with the given :status, a content-type unless `type` is empty,
  // then an HTML body that ends the stream.
  auto head_with_body = [](uint32_t s, const std::string& status, const std::string& type) {
    h2::Headers fields{{":status", status}};
    if (!type.empty()) fields.emplace_back("content-type", type);
    return h2::headers(s, fields, false) + h2::data(s, "<p>no</p>", true);
  };
  // Resets the stream with the given HTTP/2 error code before any head is sent.
  auto rst_first = [](uint32_t code) {
    return [code](uint32_t s) { return H2Reply{h2::rst_stream(s, code)}; };
  };
  // One message, then the reset 200 ms later, so the message can be read before the stream ends.
  auto rst_after_one = [a](uint32_t code) {
    return [a, code](uint32_t s) {
      return H2Reply{.bytes = h2::grpc_head(s) + h2::data(s, h2::grpc_message(a), false),
                     .later = h2::rst_stream(s, code),
                     .later_ms = 200};
    };
  };
  const Ending endings[] = {
      {"200 text/html with gRPC's body",
       [&](uint32_t s) {
         // A gRPC-framed body and status 0 under a content-type that is not gRPC's. The test only
         // requires follow() to end this the way gRPC does.
         return H2Reply{h2::headers(s, {{":status", "200"}, {"content-type", "text/html"}}, false) +
                        h2::data(s, h2::grpc_message(a), false) + h2::grpc_trailers(s, 0)};
       }},
      {"a whole stream",
       [&](uint32_t s) {
         // Two messages in one DATA frame; the reader must split them at the gRPC length prefixes.
         return H2Reply{h2::grpc_head(s) + h2::data(s, h2::grpc_message(a) + h2::grpc_message(b), false) +
                        h2::grpc_trailers(s, 0)};
       }},
      {"a status after a message",
       [&](uint32_t s) {
         // A non-zero status with a percent-encoded message after one message. Both readers must
         // report the same code and text.
         return H2Reply{h2::grpc_head(s) + h2::data(s, h2::grpc_message(a), false) +
                        h2::grpc_trailers(s, 5, "gone%20away")};
       }},
      {"404 text/html", [&](uint32_t s) { return H2Reply{head_with_body(s, "404", "text/html")}; }},
      {"502 text/plain", [&](uint32_t s) { return H2Reply{head_with_body(s, "502", "text/plain")}; }},
      {"503 application/grpc, head alone",
       [&](uint32_t s) {
         // A head that ends the stream at once, with neither messages nor grpc-status, so the
         // ending comes from the HTTP status.
         return H2Reply{h2::headers(s, {{":status", "503"}, {"content-type", "application/grpc"}}, true)};
       }},
      {"200 text/html", [&](uint32_t s) { return H2Reply{head_with_body(s, "200", "text/html")}; }},
      {"a status alone without content-type",
       [&](uint32_t s) {
         // A trailers-only reply: status and message in the one head, with no content-type.
         return H2Reply{
             h2::headers(s, {{":status", "200"}, {"grpc-status", "7"}, {"grpc-message", "no"}}, true)};
       }},
      {"RST_STREAM NO_ERROR first", rst_first(0)},
      {"RST_STREAM INTERNAL_ERROR first", rst_first(2)},
      {"RST_STREAM REFUSED_STREAM first", rst_first(7)},
      {"RST_STREAM CANCEL first", rst_first(8)},
      {"RST_STREAM ENHANCE_YOUR_CALM first", rst_first(11)},
      {"RST_STREAM CANCEL after a message", rst_after_one(8)},
      {"RST_STREAM INTERNAL_ERROR after a message", rst_after_one(2)},
      {"RST_STREAM ENHANCE_YOUR_CALM after a message", rst_after_one(11)},
      {"GOAWAY before the reply",
       [&](uint32_t) {
         // GOAWAY in answer to the request, then the connection is closed. follow() must still not
         // send the request again.
         return H2Reply{h2::goaway(0, 0), true};
       }},
      {"the connection closed after the request",
       [&](uint32_t) {
         // The connection is closed without a byte of reply.
         return H2Reply{"", true};
       }},
      {"the connection closed after a message",
       [&](uint32_t s) {
         return H2Reply{.bytes = h2::grpc_head(s) + h2::data(s, h2::grpc_message(a), false),
                        .close = true,
                        .later_ms = 200};
       }},
      {"trailers without grpc-status",
       [&](uint32_t s) {
         // The stream ends on trailers that carry no grpc-status.
         return H2Reply{.bytes = h2::grpc_head(s) + h2::data(s, h2::grpc_message(a), false),
                        .later = h2::headers(s, {{"x-note", "1"}}, true),
                        .later_ms = 200};
       }},
      // gRPC drops what it has not handed on when the stream ends at once.
      {"no trailers",
       [&](uint32_t s) {
         return H2Reply{.bytes = h2::grpc_head(s) + h2::data(s, h2::grpc_message(a), false),
                        .later = h2::data(s, "", true),
                        .later_ms = 200};
       }},
      {"a grpc-status out of range",
       [&](uint32_t s) { return H2Reply{h2::grpc_head(s) + h2::grpc_trailers(s, 99, "odd")}; }},
      {"gzip messages",
       [&](uint32_t s) {
         // The first message is gzip-compressed and flagged as such, the second is sent plain;
         // each message carries its own flag.
         return H2Reply{
             h2::grpc_head(s, {{"grpc-encoding", "gzip"}}) +
             h2::data(s, h2::grpc_message(compressed(a, true), true) + h2::grpc_message(b), false) +
             h2::grpc_trailers(s, 0)};
       }},
      {"deflate messages",
       [&](uint32_t s) {
         return H2Reply{h2::grpc_head(s, {{"grpc-encoding", "deflate"}}) +
                        h2::data(s, h2::grpc_message(compressed(a, false), true), false) +
                        h2::grpc_trailers(s, 0)};
       }},
  };
  // A fresh pair of servers for each ending, so requests() counts only follow()'s connection.
  for (const Ending& e : endings) {
    auto answer = [&](const H2Request& r) { return e.reply(r.stream); };
    fakes::H2RawServer followed(answer), reference(answer);
    const Seen f = by_follow(followed.target());
    const Seen g = by_grpc(reference.target());
    // Every ending here comes after the request may be on the wire, so none may be handed back to
    // gRPC.
    EXPECT_FALSE(f.declined) << e.what;
    EXPECT_EQ(show(f), show(g)) << e.what;
    // Exactly one request, whatever the ending: never resent.
    EXPECT_EQ(followed.requests(), 1) << e.what;
  }
}

// A server that accepts and never speaks HTTP/2 (no SETTINGS) fails the call
// as gRPC fails it, in its time and words, with nothing of the request sent.
TEST(FollowedCallEndings, ASilentServerFailsAsGrpcDoes) {
  // Both servers accept and never send SETTINGS.
  fakes::H2RawServer followed(nullptr, {.silent = true}), reference(nullptr, {.silent = true});
  Seen g;
  // gRPC's reading runs alongside, so the two waits overlap instead of adding up.
  std::thread grpc_side([&] { g = by_grpc(reference.target(), 60s); });
  const auto start = std::chrono::steady_clock::now();
  Seen f = by_follow(followed.target(), 60s);
  const auto took = std::chrono::steady_clock::now() - start;
  grpc_side.join();
  // With a 60 s deadline, only the 20 s opening bound (plus margin) can end the call this soon.
  EXPECT_LT(took, 25s);
  EXPECT_EQ(f.code, grpc::StatusCode::UNAVAILABLE) << show(f);
  EXPECT_EQ(f.code, g.code);
  // received() counts bytes, so even the connection preface would fail this.
  EXPECT_EQ(followed.received(), 0u) << "no byte of the request is sent";
  // gRPC names the address it tried and why it gave up.
  EXPECT_EQ(f.message.substr(0, 30), g.message.substr(0, 30)) << show(f) << " / " << show(g);
}

// A TLS front that agrees HTTP/1.1 only: the call is left to gRPC with no
// byte of the request sent (libcurl would send it as HTTP/1.1).
TEST(FollowedCallEndings, ATlsFrontWithoutHttp2GetsNothing) {
  test::TestAuthority pki;
  ASSERT_TRUE(pki.ok()) << "openssl failed";
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // A read-only BIO over `text`, so cert_text and key_text must outlive cert_bio and key_bio.
  auto pem = [](const std::string& text) {
    return BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  };
  const std::string cert_text = pki.server_cert(), key_text = pki.server_key();
  BIO* cert_bio = pem(cert_text);
  BIO* key_bio = pem(key_text);
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  ASSERT_TRUE(cert && key);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // Selects "http/1.1" whatever the client offers (outlen 8 is its length), so HTTP/2 is never
  // agreed.
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char*, unsigned int, void*) {
        static const unsigned char http11[] = "http/1.1";
        *out = http11;
        *outlen = 8;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  int port = 0;
  // Fills `port` with the port the loopback listener was given.
  const int listener = fakes::listen_on_loopback(port);
  std::atomic<size_t> request_bytes{0};
  std::atomic<bool> stop{false};
  std::thread server([&] {
    // A write to a client that has gone fails here rather than signalling
    // the process (OpenSSL writes to the socket with write()).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stop) {
      // accept fails once the listener is shut down, which ends this thread.
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, c);
      // After a handshake, reads until the client closes, counting every decrypted byte as
      // request.
      if (SSL_accept(ssl) == 1) {
        char buf[4096];
        int n = 0;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) request_bytes += static_cast<size_t>(n);
      }
      SSL_free(ssl);
      ::close(c);
    }
  });

  FollowedCall call;
  call.target = "localhost:" + std::to_string(port);
  call.transport = Transport::Tls;
  call.method = kWatch;
  call.deadline = std::chrono::system_clock::now() + 10s;
  // Points gRPC's roots file at the test authority, so the certificate verifies and only the ALPN
  // choice can decline the call.
  test::ScopedEnv roots("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", pki.ca_file());
  // An empty request: declining must come before anything is written.
  const FollowedEnd end = follow(call, "", [](std::string_view) { return true; });
  EXPECT_TRUE(end.declined) << end.status.error_message();
  // `stop` is set before the shutdown, so the failed accept ends the loop.
  stop = true;
  ::shutdown(listener, SHUT_RDWR);
  server.join();
  ::close(listener);
  // No byte of any request, not even one sent as HTTP/1.1.
  EXPECT_EQ(request_bytes, 0u);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  SSL_CTX_free(ctx);
}

// gRPC takes a compressed message it cannot undo for the message itself (or
// for none, and reports success); it fails the call here.
TEST(FollowedCallEndings, AMessageItCannotInflateFailsTheCall) {
  const std::string a = chunk("a");
  const Ending endings[] = {
      {"a compressed message without grpc-encoding",
       [&](uint32_t s) {
         // The compressed flag is set but no grpc-encoding is named.
         return H2Reply{h2::grpc_head(s) + h2::data(s, h2::grpc_message(compressed(a, true), true), false) +
                        h2::grpc_trailers(s, 0)};
       }},
      {"an encoding not offered",
       [&](uint32_t s) {
         // An encoding the client did not offer.
         return H2Reply{h2::grpc_head(s, {{"grpc-encoding", "snappy"}}) +
                        h2::data(s, h2::grpc_message("xx", true), false) + h2::grpc_trailers(s, 0)};
       }},
      {"gzip that does not inflate",
       [&](uint32_t s) {
         // Flagged gzip whose bytes do not inflate.
         return H2Reply{h2::grpc_head(s, {{"grpc-encoding", "gzip"}}) +
                        h2::data(s, h2::grpc_message("not gzip", true), false) + h2::grpc_trailers(s, 0)};
       }},
  };
  for (const Ending& e : endings) {
    fakes::H2RawServer server([&](const H2Request& r) { return e.reply(r.stream); });
    const Seen f = by_follow(server.target());
    // The call fails with INTERNAL, and nothing of the bad message reaches the sink.
    EXPECT_EQ(f.code, grpc::StatusCode::INTERNAL) << e.what << ": " << show(f);
    EXPECT_TRUE(f.chunks.empty()) << e.what;
    EXPECT_EQ(server.requests(), 1) << e.what;
  }
}

// The receive limit holds for what a message inflates to.
TEST(FollowedCallEndings, TheLimitHoldsForTheInflatedMessage) {
  // 5000 repeated bytes compress far below the limit of 1000, so only the inflated size can exceed
  // it.
  const std::string big = chunk(std::string(5000, 'z'));
  fakes::H2RawServer server([&](const H2Request& r) {
    return H2Reply{h2::grpc_head(r.stream, {{"grpc-encoding", "gzip"}}) +
                   h2::data(r.stream, h2::grpc_message(compressed(big, true), true), false) +
                   h2::grpc_trailers(r.stream, 0)};
  });
  FollowedCall call;
  call.target = server.target();
  call.method = kWatch;
  call.max_message = 1000;
  size_t got = 0;
  // No deadline is set; the comma expression counts each message and keeps reading.
  const FollowedEnd end = follow(call, "", [&](std::string_view) { return ++got, true; });
  EXPECT_EQ(end.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << end.status.error_message();
  // The oversized message is rejected before the sink sees it.
  EXPECT_EQ(got, 0u);
}

}  // namespace
}  // namespace rz::rpc::endings
