#pragma once
// The trust store every TLS connection of the process is verified with:
// what libcurl trusts by default (the system's bundle file and its hashed
// folder), read once per process where libcurl speaks TLS through OpenSSL 3;
// libcurl reads its defaults itself elsewhere. Only for src/rpc.
#include <optional>
#include <string>

#include "rpc/curl_api.h"

namespace rz::http::detail {

// Verifies `c`'s TLS connections, and a proxy's, with the process's trust
// store where it can be had. A handle for an https request (`https`) starts
// reading the store, so that it is read while the connection opens.
void set_trust(CURL* c, bool https);

// Why a transfer that failed with `rc` failed, where it failed because the
// trust store's bundle could not be read: libcurl's own words for that
// ("error setting certificate file: <bundle>"). Nullopt for any other
// failure. Thread-safe.
std::optional<std::string> trust_failure(CURLcode rc);

}  // namespace rz::http::detail
