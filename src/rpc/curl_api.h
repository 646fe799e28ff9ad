#pragma once
// libcurl, loaded on first use. It pulls in two dozen shared objects (TLS,
// Kerberos, LDAP, IDN...), which would otherwise cost every start-up about
// 13 ms, --help included, though most commands never speak HTTP.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <memory>
#include <string>

namespace rz::http {

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_free) free;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_duphandle) easy_duphandle;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_easy_send) easy_send;
  decltype(&::curl_easy_recv) easy_recv;
  decltype(&::curl_version_info) version_info;
  // The multi interface, in which perform() drives its transfers.
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  // OpenSSL's SSL_has_pending, when libcurl speaks TLS through the OpenSSL
  // it loaded (else null): whether a TLS connection holds bytes it has
  // received but not handed on.
  int (*ssl_has_pending)(const void* ssl) = nullptr;
  // SSL_get0_alpn_selected, from that same OpenSSL (else null): the
  // protocol a TLS connection agreed.
  void (*ssl_alpn_selected)(const void* ssl, const unsigned char** data, unsigned int* len) = nullptr;
  // What a trust store of the process's own takes of that OpenSSL, all set
  // or all null (see src/rpc/trust_store.cpp). Opaque pointers: the
  // headers are OpenSSL's, the library libcurl's.
  struct X509Store {
    void* (*create)();
    int (*up_ref)(void* store);
    int (*load_locations)(void* store, const char* file, const char* dir);
    int (*set_flags)(void* store, unsigned long flags);
    void (*set_in_ctx)(void* ssl_ctx, void* store);  // SSL_CTX_set_cert_store
    // SSL_CTX_set_cert_verify_callback and X509_verify_cert: a chain is
    // verified by a function of ours, which hands it on.
    void (*set_verify_in_ctx)(void* ssl_ctx, int (*verify)(void* store_ctx, void* arg), void* arg);
    int (*verify)(void* store_ctx);
  } x509_store{};
};

// Loads libcurl and runs its global initialisation, once, thread-safely.
// Null when the library cannot be loaded; `error` (if given) then says why.
const CurlApi* curl_api(std::string* error = nullptr);

// A header list for libcurl, freed through the loaded library.
struct SlistDeleter {
  void operator()(curl_slist* list) const;
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
// Appends `line` to `list`; false, the list kept as it was, where libcurl
// could not (no memory).
bool slist_add(Slist& list, const std::string& line);

// Who reads the environment's proxy variables.
enum class ProxyReader : uint8_t { Curl, Grpc };
// Whether the environment names a proxy (set and not empty) that `reader`
// would use: libcurl's http_proxy, https_proxy and all_proxy (either
// case), and for gRPC grpc_proxy too.
bool proxy_in_environment(ProxyReader reader);

namespace detail {

// Only called once curl_api() has loaded the library.
inline const CurlApi& api() { return *curl_api(); }

// The one T of the process, made on first use and never destroyed: handles
// may still be in use while static objects are destroyed at exit.
template <class T>
T& process_wide() {
  static T* p = new T();
  return *p;
}

}  // namespace detail
}  // namespace rz::http
