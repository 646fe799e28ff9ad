#include "rpc/handle_pool.h"

#include <poll.h>

#include <algorithm>
#include <ranges>
#include <utility>

#include "rpc/http_common.h"

namespace rz::http::detail {

Pooled with_multi(CURL* curl) {
  if (curl == nullptr) return {};
  CURLM* multi = api().multi_init();
  if (multi == nullptr) {
    api().easy_cleanup(curl);
    return {};
  }
  // As many connections as curl_easy_perform() keeps for a handle.
  api().multi_setopt(multi, CURLMOPT_MAXCONNECTS, 5L);
  return {curl, multi};
}

void close_pooled(Pooled p) {
  if (p.curl != nullptr) {
    if (p.multi != nullptr) api().multi_remove_handle(p.multi, p.curl);
    api().easy_cleanup(p.curl);
  }
  if (p.multi != nullptr) api().multi_cleanup(p.multi);
}

LastConnection last_connection(CURL* c) {
  long version = 0;
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (api().easy_getinfo(c, CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
      (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1 &&
       version != CURL_HTTP_VERSION_2_0) ||
      api().easy_getinfo(c, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK) {
    return {};
  }
  return {fd, version == CURL_HTTP_VERSION_2_0};
}

Fitness fitness(const LastConnection& last) {
  if (last.fd == CURL_SOCKET_BAD) return Fitness::Gone;
  pollfd p{last.fd, POLLIN | POLLRDHUP, 0};
  const int n = ::poll(&p, 1, 0);
  if (n == 0) return Fitness::Ready;
  if (n < 0 || !last.http2 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0)
    return Fitness::Gone;
  return Fitness::Waiting;
}

bool IdleFacts::holds(const std::string& origin) const {
  return !origin.empty() && std::find(origins.begin(), origins.end(), origin) != origins.end();
}

const std::string& IdleFacts::last() const {
  static const std::string none;
  return origins.empty() ? none : origins.back();
}

std::vector<std::string> with_hops(std::vector<std::string> held, const std::vector<std::string>& hops) {
  for (const std::string& hop : hops) {
    if (hop.empty()) continue;
    std::erase(held, hop);
    held.push_back(hop);
  }
  if (held.size() > kMaxOriginsPerHandle) held.erase(held.begin(), held.end() - kMaxOriginsPerHandle);
  return held;
}

Choice choose(const std::vector<IdleFacts>& idle, const std::string& origin,
              const std::function<Fitness(size_t)>& fit) {
  std::vector<bool> close(idle.size(), false);
  // The newest handle of each kind that holds `origin`, as
  // best[holds other origins too][kind]: its last hop went to `origin` and
  // its connection is ready (one found gone is closed), or has frames
  // waiting; or it holds `origin` from an earlier hop, not looked at.
  enum Kind { kReady, kWaiting, kEarlier, kKinds };
  std::optional<size_t> best[2][kKinds];
  for (size_t i = idle.size(); i-- > 0;) {
    if (!idle[i].holds(origin)) continue;
    const bool more = idle[i].origins.size() > 1;
    Kind kind = kEarlier;
    if (idle[i].last() == origin) {
      const Fitness f = fit(i);
      if (f == Fitness::Gone) {
        close[i] = true;
        continue;
      }
      kind = f == Fitness::Ready ? kReady : kWaiting;
    }
    if (!best[more][kind]) best[more][kind] = i;
  }
  // A handle that also holds connections to other origins serves a request
  // wherever its redirects lead (to the same other origin, as they often
  // do); one that holds only this origin's serves one that stays.
  std::optional<size_t> found;
  for (const bool more : {true, false}) {
    for (const Kind kind : {kReady, kWaiting, kEarlier}) {
      if (!found) found = best[more][kind];
    }
  }
  Choice choice;
  choice.take = found;
  if (choice.take) {
    // Only a handle that holds nothing but its connection to `origin` is
    // replaced: closing another would close its other origins' too.
    const IdleFacts& taken = idle[*choice.take];
    const bool taken_replaces = taken.replaces && taken.last() == origin;
    for (size_t i = 0; i < idle.size(); ++i) {
      const bool alone = idle[i].origins.size() == 1 && idle[i].last() == origin;
      if (i != *choice.take && alone && (taken_replaces || idle[i].replaces)) close[i] = true;
    }
  } else {
    for (size_t i = idle.size(); i-- > 0 && !choice.take;) {
      if (close[i] || idle[i].holds(origin)) continue;
      if (fit(i) == Fitness::Gone) {
        close[i] = true;
      } else {
        choice.take = i;
      }
    }
  }
  for (size_t i = 0; i < idle.size(); ++i) {
    if (close[i]) choice.close.push_back(i);
  }
  return choice;
}

std::vector<size_t> crowded_out(const std::vector<IdleFacts>& idle,
                                const std::function<size_t(const std::string&)>& cap) {
  if (idle.empty()) return {};
  const size_t back = idle.size() - 1;
  const IdleFacts& now = idle[back];
  std::vector<bool> close(idle.size(), false);
  if (now.replaces) {
    // An older connection opened alike to the same origin, in a handle
    // that holds none this one does not: this one takes its place.
    for (size_t i = 0; i < back; ++i) {
      const IdleFacts& older = idle[i];
      close[i] = older.replaces && older.last() == now.last() &&
                 std::all_of(older.origins.begin(), older.origins.end(),
                             [&](const std::string& o) { return now.holds(o); });
    }
  }
  for (const std::string& origin : now.origins) {
    size_t holding = 0;
    for (size_t i = 0; i <= back; ++i) holding += !close[i] && idle[i].holds(origin);
    const size_t most = cap(origin);
    for (size_t i = 0; i < back && holding > most; ++i) {
      if (!close[i] && idle[i].holds(origin)) {
        close[i] = true;
        --holding;
      }
    }
  }
  std::vector<size_t> out;
  for (size_t i = 0; i < back; ++i) {
    if (close[i]) out.push_back(i);
  }
  return out;
}

Pooled HandlePool::take(const std::string& origin, Connection connection, std::vector<std::string>& held) {
  held.clear();
  std::optional<Idle> taken;
  std::vector<Pooled> gone;
  {
    std::lock_guard lock(mu_);
    if (connection == Connection::Kept && !idle_.empty()) {
      // Each look is a poll that does not wait.
      const Choice choice = choose(facts(), origin, [&](size_t i) { return fitness(idle_[i].last); });
      std::vector<size_t> out = choice.close;
      if (choice.take) out.insert(std::lower_bound(out.begin(), out.end(), *choice.take), *choice.take);
      std::vector<Idle> removed = remove(out);
      for (size_t k = 0; k < out.size(); ++k) {
        if (out[k] == choice.take) {
          taken = std::move(removed[k]);
        } else {
          gone.push_back(removed[k].handle);
        }
      }
    }
  }
  for (const Pooled& g : gone) close_pooled(g);
  if (taken) {
    held = std::move(taken->facts.origins);
    return taken->handle;
  }
  return with_multi(api().easy_init());
}

void HandlePool::close(Pooled p) { close_pooled(p); }

void HandlePool::give_back(Pooled p, Connection connection, std::vector<std::string> held) {
  const LastConnection last = last_connection(p.curl);
  const bool live = fitness(last) != Fitness::Gone;
  // The connections of a handle whose last one is gone are not looked for
  // again: it may still hold some to the origins of earlier hops, but a
  // handle is judged by its last, the only one that can be looked at.
  if (live) {
    // Its connections stay in the multi handle's cache for its next one.
    api().multi_remove_handle(p.multi, p.curl);
    api().easy_reset(p.curl);
  }
  std::vector<Pooled> gone;
  {
    std::lock_guard lock(mu_);
    if (live) {
      idle_.push_back(Idle{p, last, IdleFacts{std::move(held), connection == Connection::New}});
      std::vector<size_t> out = crowded_out(facts(), [](const std::string&) { return kMaxIdlePerOrigin; });
      if (idle_.size() - out.size() > kMaxIdle) {
        // Full: the one idle the longest goes too.
        for (size_t i = 0; i < idle_.size(); ++i) {
          if (!std::binary_search(out.begin(), out.end(), i)) {
            out.insert(std::lower_bound(out.begin(), out.end(), i), i);
            break;
          }
        }
      }
      for (const Idle& i : remove(out)) gone.push_back(i.handle);
    }
  }
  if (!live) close_pooled(p);
  // The newest first.
  for (const Pooled& g : gone | std::views::reverse) close_pooled(g);
}

std::vector<IdleFacts> HandlePool::facts() const {
  std::vector<IdleFacts> out;
  out.reserve(idle_.size());
  for (const Idle& i : idle_) out.push_back(i.facts);
  return out;
}

std::vector<HandlePool::Idle> HandlePool::remove(const std::vector<size_t>& at) {
  std::vector<Idle> removed;
  std::vector<Idle> left;
  for (size_t i = 0, k = 0; i < idle_.size(); ++i) {
    if (k < at.size() && at[k] == i) {
      removed.push_back(std::move(idle_[i]));
      ++k;
    } else {
      left.push_back(std::move(idle_[i]));
    }
  }
  idle_ = std::move(left);
  return removed;
}

}  // namespace rz::http::detail
