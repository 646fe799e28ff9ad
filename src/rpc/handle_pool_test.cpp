#include "rpc/handle_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rz::http::detail {
namespace {

const std::string A = "http://a:80";
const std::string B = "http://b:80";
const std::string C = "http://c:80";

// An idle handle as the choices see it, with its last connection's fitness.
struct Slot {
  std::vector<std::string> origins;
  bool replaces = false;
  Fitness fit = Fitness::Ready;
};

Choice choose_among(const std::vector<Slot>& slots, const std::string& origin) {
  std::vector<IdleFacts> facts;
  for (const Slot& s : slots) facts.push_back({s.origins, s.replaces});
  return choose(facts, origin, [&](size_t i) { return slots[i].fit; });
}

TEST(HandlePoolChoice, TakesAHandleHoldingTheOriginWhateverItsLastHop) {
  using F = Fitness;
  struct Case {
    const char* what;
    std::vector<Slot> idle;  // the one idle the longest first
    std::optional<size_t> take;
    std::vector<size_t> close;
  };
  const std::vector<Case> cases = {
      {"none idle", {}, std::nullopt, {}},
      {"the newest ready to the origin", {{{A}}, {{A}}, {{B}}}, 1, {}},
      {"ready before waiting", {{{A}}, {{A}, false, F::Waiting}}, 0, {}},
      {"waiting before none", {{{A}, false, F::Waiting}, {{B}}}, 0, {}},
      {"gone ones are closed on the way", {{{A}}, {{A}, false, F::Gone}}, 0, {1}},
      // A handle whose last hop went to B after a redirect from A holds A's
      // connection too: it is taken for A rather than another origin's.
      {"a redirect's handle serves its first origin", {{{C}}, {{A, B}}}, 1, {}},
      {"its last connection is not what A takes", {{{A, B}, false, F::Gone}}, 0, {}},
      // One that holds other origins too goes first: a request's redirects
      // often lead where an earlier one's did.
      {"one that holds other origins too first", {{{A}}, {{A, B}}}, 1, {}},
      {"of a kind, a polled connection before an earlier hop's", {{{B, A}}, {{A, B}}}, 0, {}},
      {"else the newest of any origin not gone", {{{B}}, {{C}, false, F::Gone}}, 0, {1}},
      // The connection a POST opened replaces the others to its origin
      // alone; a handle that also holds another origin's stays.
      {"taken, it replaces the others", {{{A}}, {{C}}, {{A}, true}}, 2, {0}},
      {"one holding more taken, it goes", {{{A}}, {{B, A}}, {{A}, true}}, 1, {2}},
      {"another taken, it goes", {{{A}, true, F::Waiting}, {{A}}}, 1, {0}},
      {"unrelated replacing ones stay", {{{B}, true}, {{A}}}, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Choice got = choose_among(c.idle, A);
    EXPECT_EQ(got.take, c.take);
    EXPECT_EQ(got.close, c.close);
  }
}

TEST(HandlePoolChoice, AHandleComingBackCrowdsOutTheOldestBeyondTheCap) {
  struct Case {
    const char* what;
    std::vector<IdleFacts> idle;  // the one just back last
    size_t cap;
    std::vector<size_t> close;
  };
  const std::vector<Case> cases = {
      {"within the cap", {{{A}}, {{A}}}, 2, {}},
      {"the oldest to the origin goes", {{{A}}, {{B}}, {{A}}, {{A}}}, 2, {0}},
      {"every origin it holds counts", {{{B}}, {{A, B}}, {{B, A}}}, 2, {0}},
      {"a higher cap keeps more", {{{A}}, {{A}}, {{A}}}, 3, {}},
      // Renewals (POSTs) to one origin: each one's connection takes the
      // place of the one before.
      {"a replacing one replaces the older alike", {{{A}, true}, {{A}, true}}, 2, {0}},
      {"not one holding more", {{{A, B}, true}, {{A}, true}}, 2, {}},
      {"not one kept by a GET", {{{A}}, {{A}, true}}, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(crowded_out(c.idle, [&](const std::string&) { return c.cap; }), c.close);
  }
}

TEST(HandlePoolChoice, HopsMoveTheirOriginLastAndTheOldestGoBeyondTheBound) {
  EXPECT_EQ(with_hops({}, {A, B}), (std::vector<std::string>{A, B}));
  EXPECT_EQ(with_hops({A, B}, {A}), (std::vector<std::string>{B, A}));
  EXPECT_EQ(with_hops({A}, {""}), (std::vector<std::string>{A}));
  std::vector<std::string> many;
  for (int i = 0; i < 8; ++i) many = with_hops(many, {"http://h" + std::to_string(i) + ":80"});
  ASSERT_EQ(many.size(), kMaxOriginsPerHandle);
  EXPECT_EQ(many.back(), "http://h7:80");
}

}  // namespace
}  // namespace rz::http::detail
