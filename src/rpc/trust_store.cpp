#include "rpc/trust_store.h"

#include <openssl/x509_vfy.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/thread.h"

namespace rz::http::detail {
namespace {

// One trust store for every TLS connection of the process: what libcurl
// trusts by default here (the system's bundle file and its hashed folder),
// read once. Left to itself, libcurl reads the whole bundle again for every
// new connection while a folder is set beside it, and at best once per
// handle. The folder's certificates are looked up by their hash as a
// connection needs them, as libcurl's own store does, so one added there
// later is trusted all the same. The bundle is read on a thread of its own
// from the first https request on, while the connection opens (libcurl
// reads it between its first handshake message and the server's answer);
// a chain is verified once it is read. A bundle that cannot be read
// (missing, empty, not a file, nothing but garbage) fails every TLS
// connection of the process, as libcurl fails each connection it cannot
// read it for, in its words. Thread-safe: an OpenSSL store may verify many
// connections at once.
class TrustStore {
 public:
  TrustStore() {
    const auto& x = api().x509_store;
    const curl_version_info_data* v = api().version_info(CURLVERSION_NOW);
    // The store is handed to libcurl's OpenSSL, whose functions are those
    // found: OpenSSL 3, the one libssl.so.3 is.
    if (x.create == nullptr || v == nullptr || v->ssl_version == nullptr ||
        std::string_view(v->ssl_version).rfind("OpenSSL/3", 0) != 0) {
      return;
    }
    CURL* probe = api().easy_init();
    if (probe == nullptr) return;
    char* file = nullptr;
    char* dir = nullptr;
    if (api().easy_getinfo(probe, CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr) file_ = file;
    if (api().easy_getinfo(probe, CURLINFO_CAPATH, &dir) == CURLE_OK && dir != nullptr) dir_ = dir;
    api().easy_cleanup(probe);
    usable_ = !file_.empty() || !dir_.empty();
  }

  // Whether connections may be verified with this store. Cheap: nothing is
  // read.
  bool usable() const { return usable_; }

  // The store, its reading started at the first call (on a thread of its
  // own where one can be had, else here); null where there is none. Its
  // certificates may still be coming: see wait_until_read().
  void* start() {
    std::call_once(started_, [this] {
      const auto& x = api().x509_store;
      store_ = x.create();
      if (store_ == nullptr) return finish({});
      // libcurl's flags for a store it verifies a peer with: issuers in the
      // store are tried first, and an intermediate in it is trusted as a
      // root is.
      x.set_flags(store_, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
      const bool started = core::start_detached(&TrustStore::read_on_thread, this);
      if (!started) read_now();
    });
    return store_;
  }

  // Waits until the store's certificates are read; false where they could
  // not be (failure() then says why).
  bool wait_until_read() {
    if (!done_.load(std::memory_order_acquire)) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return done_.load(); });
    }
    return failure_.empty();
  }

  // Why the store could not be read, once its reading has ended; nullopt
  // while it runs, or where it has not started, or once it has read all.
  // Never waits.
  std::optional<std::string> failure() const {
    if (!done_.load(std::memory_order_acquire) || failure_.empty()) return std::nullopt;
    return failure_;
  }

 private:
  static void* read_on_thread(void* self) {
    static_cast<TrustStore*>(self)->read_now();
    return nullptr;
  }
  // The bundle, then the folder, each on its own, so that a failure names
  // the one that failed as libcurl does. A bundle fails where OpenSSL takes
  // no certificate of it, libcurl's own test; a folder is only recorded
  // here, its files read as connections need them.
  void read_now() {
    const auto& x = api().x509_store;
    std::string failure;
    if (!file_.empty() && x.load_locations(store_, file_.c_str(), nullptr) != 1) {
      failure = "error setting certificate file: " + file_;
    } else if (!dir_.empty() && x.load_locations(store_, nullptr, dir_.c_str()) != 1) {
      failure = "error setting certificate path: " + dir_;
    }
    finish(std::move(failure));
  }
  void finish(std::string failure) {
    {
      std::lock_guard lock(mu_);
      failure_ = std::move(failure);
      done_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
  }

  bool usable_ = false;
  std::string file_;
  std::string dir_;
  std::once_flag started_;
  void* store_ = nullptr;  // never freed: connections may use it until the end
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> done_{false};
  std::string failure_;  // set once, before done_
};

TrustStore& trust_store() { return process_wide<TrustStore>(); }

// OpenSSL's verification of a server's chain, once the store is read. A
// store that could not be read trusts nothing: the handshake fails, and
// trust_failure() words why.
int verify_when_read(void* store_ctx, void*) {
  if (!trust_store().wait_until_read()) return 0;
  return api().x509_store.verify(store_ctx);
}

// libcurl's CURLOPT_SSL_CTX_FUNCTION: the connection is verified with the
// process's trust store. One known not to be readable fails the connection
// before its handshake starts, as libcurl's own reading does.
CURLcode verify_with_trust_store(CURL*, void* ssl_ctx, void*) {
  TrustStore& trust = trust_store();
  if (trust.failure()) return CURLE_SSL_CACERT_BADFILE;
  const auto& x = api().x509_store;
  void* store = trust.start();
  if (store == nullptr || x.up_ref(store) != 1) return CURLE_SSL_CACERT_BADFILE;
  x.set_in_ctx(ssl_ctx, store);  // takes the reference
  x.set_verify_in_ctx(ssl_ctx, verify_when_read, nullptr);
  return CURLE_OK;
}

}  // namespace

void set_trust(CURL* c, bool https) {
  TrustStore& store = trust_store();
  if (!store.usable()) return;
  if (https) store.start();
  if (api().easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, verify_with_trust_store) != CURLE_OK) return;
  // Nothing for libcurl to read: the store handed over holds it all. A
  // proxy's connection is verified with it too.
  for (const CURLoption where :
       {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH}) {
    api().easy_setopt(c, where, static_cast<const char*>(nullptr));
  }
}

std::optional<std::string> trust_failure(CURLcode rc) {
  // A handshake our verification refused, or a connection refused before
  // it (verify_with_trust_store); the store is the cause only once it is
  // known not to be readable, and then it is the cause of every one.
  if (rc != CURLE_PEER_FAILED_VERIFICATION && rc != CURLE_SSL_CACERT_BADFILE) return std::nullopt;
  return trust_store().failure();
}

}  // namespace rz::http::detail
