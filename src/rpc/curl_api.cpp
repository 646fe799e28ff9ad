/*
 * Loads libcurl on first use with dlopen, fills a CurlApi table with its functions and runs its
 * global initialisation. curl_api caches that one outcome, success or the reason for failure, for
 * the whole process. When libssl.so.3 is already present, a few OpenSSL functions are bound as
 * well, and the trust-store group is bound all or none. The header-list helpers call through the
 * table, so curl_api must have succeeded before they run.
 */
#include "rpc/curl_api.h"

#include <dlfcn.h>

#include <mutex>

#include "core/env.h"

namespace rz::http {
namespace {

struct Loaded {
  CurlApi api{};
  bool ok = false;
  std::string error;
};

// Stores whatever dlsym returns, null included, and records only the first missing name, so the
// message names the earliest gap.
template <class Fn>
bool bind(void* lib, const char* name, Fn& out, std::string& error) {
  out = reinterpret_cast<Fn>(dlsym(lib, name));
  if (out == nullptr && error.empty()) error = std::string("libcurl has no ") + name;
  return out != nullptr;
}

// The trust store functions of the OpenSSL that `ssl` names, all or none:
// the X509_STORE ones are libcrypto's (found through libssl's
// dependencies), the two SSL_CTX ones libssl's own.
void bind_x509_store(void* ssl, CurlApi::X509Store& out) {
  CurlApi::X509Store s{};
  std::string missing;
  // Plain & rather than && makes every lookup run; s is copied out only when all seven were found,
  // so otherwise x509_store stays all null.
  const bool ok = bind(ssl, "X509_STORE_new", s.create, missing) &
                  bind(ssl, "X509_STORE_up_ref", s.up_ref, missing) &
                  bind(ssl, "X509_STORE_load_locations", s.load_locations, missing) &
                  bind(ssl, "X509_STORE_set_flags", s.set_flags, missing) &
                  bind(ssl, "SSL_CTX_set_cert_store", s.set_in_ctx, missing) &
                  bind(ssl, "SSL_CTX_set_cert_verify_callback", s.set_verify_in_ctx, missing) &
                  bind(ssl, "X509_verify_cert", s.verify, missing);
  if (ok) out = s;
}

Loaded load() {
  Loaded l;
  // RTLD_NOW resolves every symbol when the library opens, so a missing dependency fails here
  // rather than on a later call; RTLD_LOCAL keeps libcurl's symbols out of the global namespace.
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    l.error = std::string("cannot load the HTTP library: ") + (why ? why : "libcurl.so.4");
    return l;
  }
  CurlApi& a = l.api;
  // Bitwise & makes every bind run even after one fails; l.error keeps the first missing name.
  bool ok =
      bind(lib, "curl_global_init", a.global_init, l.error) &
      bind(lib, "curl_easy_init", a.easy_init, l.error) &
      bind(lib, "curl_easy_cleanup", a.easy_cleanup, l.error) &
      bind(lib, "curl_easy_setopt", a.easy_setopt, l.error) &
      bind(lib, "curl_easy_perform", a.easy_perform, l.error) &
      bind(lib, "curl_easy_getinfo", a.easy_getinfo, l.error) &
      bind(lib, "curl_easy_strerror", a.easy_strerror, l.error) & bind(lib, "curl_free", a.free, l.error) &
      bind(lib, "curl_slist_append", a.slist_append, l.error) &
      bind(lib, "curl_slist_free_all", a.slist_free_all, l.error) & bind(lib, "curl_url", a.url, l.error) &
      bind(lib, "curl_url_cleanup", a.url_cleanup, l.error) & bind(lib, "curl_url_get", a.url_get, l.error) &
      bind(lib, "curl_url_set", a.url_set, l.error) & bind(lib, "curl_easy_reset", a.easy_reset, l.error) &
      bind(lib, "curl_easy_duphandle", a.easy_duphandle, l.error) &
      bind(lib, "curl_share_init", a.share_init, l.error) &
      bind(lib, "curl_share_setopt", a.share_setopt, l.error);
  ok = ok & bind(lib, "curl_url_strerror", a.url_strerror, l.error) &
       bind(lib, "curl_easy_send", a.easy_send, l.error) & bind(lib, "curl_easy_recv", a.easy_recv, l.error) &
       bind(lib, "curl_version_info", a.version_info, l.error);
  ok = ok & bind(lib, "curl_multi_init", a.multi_init, l.error) &
       bind(lib, "curl_multi_cleanup", a.multi_cleanup, l.error) &
       bind(lib, "curl_multi_setopt", a.multi_setopt, l.error) &
       bind(lib, "curl_multi_add_handle", a.multi_add_handle, l.error) &
       bind(lib, "curl_multi_remove_handle", a.multi_remove_handle, l.error) &
       bind(lib, "curl_multi_perform", a.multi_perform, l.error) &
       bind(lib, "curl_multi_poll", a.multi_poll, l.error) &
       bind(lib, "curl_multi_wakeup", a.multi_wakeup, l.error) &
       bind(lib, "curl_multi_info_read", a.multi_info_read, l.error) &
       bind(lib, "curl_multi_socket_action", a.multi_socket_action, l.error);
  if (!ok) return l;
  // A failure here is cached like any other, so initialisation is never tried a second time.
  if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    l.error = "cannot initialise the HTTP library";
    return l;
  }
  // Loaded with libcurl when it was built on OpenSSL; never loaded here.
  if (void* ssl = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD); ssl != nullptr) {
    a.ssl_has_pending = reinterpret_cast<int (*)(const void*)>(dlsym(ssl, "SSL_has_pending"));
    a.ssl_alpn_selected = reinterpret_cast<void (*)(const void*, const unsigned char**, unsigned int*)>(
        dlsym(ssl, "SSL_get0_alpn_selected"));
    bind_x509_store(ssl, a.x509_store);
  }
  l.ok = true;
  return l;  // the library stays loaded for the life of the process
}

}  // namespace

const CurlApi* curl_api(std::string* error) {
  // A function-local static is initialised once, even under concurrent first calls, and a failed
  // load is cached with its message, so later calls never retry.
  static const Loaded loaded = load();
  if (!loaded.ok) {
    if (error) *error = loaded.error;
    return nullptr;
  }
  return &loaded.api;
}

void SlistDeleter::operator()(curl_slist* list) const {
  if (list != nullptr) curl_api()->slist_free_all(list);
}

bool slist_add(Slist& list, const std::string& line) {
  // On success libcurl returns the list's head: the old head, or a new node when the list was
  // empty. Null means nothing was appended and the old list is intact.
  curl_slist* grown = curl_api()->slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();  // the same list, grown (or a new one, when it was empty)
  list.reset(grown);
  return true;
}

bool proxy_in_environment(ProxyReader reader) {
  // grpc_proxy counts only for the gRPC reader; the six names below count for both readers.
  if (reader == ProxyReader::Grpc && env::get("grpc_proxy")) return true;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (env::get(name)) return true;
  }
  return false;
}

}  // namespace rz::http
