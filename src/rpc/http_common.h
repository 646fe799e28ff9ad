#pragma once
// What the two ways of sending a request (perform() in http.cpp, the direct
// GET in http_direct.cpp) share: the loaded library, the process-wide DNS and
// TLS session cache, and the checks and wordings both apply. Only for
// src/rpc.
#include <string>
#include <string_view>

#include "rpc/curl_api.h"
#include "rpc/http.h"

namespace rz::http::detail {

// Only called once curl_api() has loaded the library.
inline const CurlApi& api() { return *curl_api(); }

std::string lower(std::string_view s);

// "POST" -> "Post", the way errors name the request.
std::string method_word(std::string_view method);

// False for a value holding CR, LF or NUL, which would split the header.
bool valid_header_value(std::string_view v);

// A CURLOPT_XFERINFOFUNCTION whose data is the Request: cuts the transfer
// once Request::cancelled says so.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

// Why libcurl failed `rc`, in the words callers and users read; with
// `deadline_bound` its time limit was the caller's deadline.
std::string transport_reason(CURLcode rc, const char* errbuf, const Request& req, bool deadline_bound);

// The DNS and TLS session cache every handle of the process shares; null
// when libcurl could not make one.
CURLSH* shared_caches();

}  // namespace rz::http::detail
