#pragma once
// The session of calls to two origins that the HTTP client's tests hold
// its connection counts against, whatever the servers speak.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "rpc/http.h"
#include "tests/fakes/connections.h"

namespace rz::test {

// The hops of a session that went on connections of their own (those of a
// POST or PATCH), per origin: the most connections the session may open to
// each, give or take the 2 it keeps.
struct OnceHops {
  size_t a = 0;
  size_t b = 0;
};

// 75 calls to origin A, the five methods in turn, every third redirected
// by A to origin B: `url_of(redirected)` is a call's URL. Each reply's body
// is "ok", and after each call the process holds at most 2 connections to
// either port.
inline OnceHops two_origin_session(const std::function<std::string(bool redirected)>& url_of, int a_port,
                                   int b_port) {
  const std::vector<std::string> methods = {"GET", "POST", "PATCH", "PUT", "DELETE"};
  OnceHops once_hops;
  for (size_t i = 0; i < 75; ++i) {
    const std::string& method = methods[i % methods.size()];
    const bool redirected = i % 3 == 2;
    const bool once = method == "POST" || method == "PATCH";
    once_hops.a += once;
    once_hops.b += once && redirected;
    SCOPED_TRACE(method + " call " + std::to_string(i));
    auto r = http::perform({.method = method,
                            .url = url_of(redirected),
                            .body = method == "GET" || method == "DELETE" ? "" : "a=1",
                            .timeouts = {.total = std::chrono::seconds(10)}});
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (!r.ok()) break;
    EXPECT_EQ(r->body, "ok");
    EXPECT_LE(fakes::connections_to(a_port), 2);
    EXPECT_LE(fakes::connections_to(b_port), 2);
  }
  return once_hops;
}

}  // namespace rz::test
