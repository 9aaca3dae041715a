// Shared pieces of the tests that run the client's connections against the local test service:
// one runtime, one service, and helpers to await API calls and to collect what gateway tasks queue.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "wj_core/api.hpp"
#include "wj_core/gateway.hpp"
#include "wj_core/net.hpp"
#include "wj_core/runtime.hpp"
#include "wj_test/service.hpp"

namespace wj_svc_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Starts a runtime and a local service for a test, runs API calls and gateway tasks against them,
// and gathers what those tasks send. ServiceRig turns the service's URL and pins into an Endpoint,
// from which both api() and gateway() start. await() blocks the test thread on a future that a
// worker fulfils, while gateway() returns at once and its messages arrive in a Sink. The Sink's
// mutex guards the item list between the workers and the test, so a test starts a task first and
// then calls one of the time-limited waits.
inline wj_core::Pin pin_of(const std::string& hex) {
  auto p = wj_updater::parse_pin(hex);
  EXPECT_TRUE(p) << hex;
  return p.value_or(wj_core::Pin{});
}

// The result has two layers: the outer one may hold an error, whose debug text is returned, and
// the inner one may be empty even on success, which gives "no answer".
template <class T>
std::string outcome(const wj_core::ApiResult<T>& r) {
  if (!r) return r.error().debug();
  return *r ? "answer" : "no answer";
}

// Everything a gateway task queued, in order.
struct Sink {
  std::mutex m;
  std::condition_variable cv;
  // Guarded by `m`; the first half of each pair is the generation the task passed along with the
  // message.
  std::vector<std::pair<std::uint64_t, wj_core::GwMsg>> items;

  static wj_core::GwSender sender(const std::shared_ptr<Sink>& s) {
    // The lambda owns a reference to the sink, so a task that still sends after the test has
    // dropped its own pointer writes into a live object.
    return [s](std::uint64_t g, wj_core::GwMsg msg) {
      std::lock_guard lock(s->m);
      s->items.emplace_back(g, std::move(msg));
      s->cv.notify_all();
      return true;
    };
  }

  // The caller must already hold `m`: std::mutex is not recursive, so locking here would deadlock.
  // Only the last item counts, so anything queued after a Closed makes this false again.
  bool closed_locked() const {
    return !items.empty() && std::holds_alternative<wj_core::GwMsg::Closed>(items.back().second.v);
  }
  bool wait_closed(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return closed_locked(); });
  }
  bool wait_count(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return items.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return items.size();
  }
  // "reason|code" of the last item.
  std::string closed() {
    std::lock_guard lock(m);
    if (!closed_locked()) return "<not closed>";
    const auto& c = std::get<wj_core::GwMsg::Closed>(items.back().second.v);
    return c.reason + "|" + (c.code ? std::to_string(*c.code) : "none");
  }
  // One letter per item: R ready, E event, C closed.
  std::string kinds() {
    std::lock_guard lock(m);
    std::string out;
    // The variant's index picks the letter, so this string must follow the order of GwMsg's
    // alternatives. A ready, two events and a close read "REEC".
    for (const auto& [g, msg] : items) out += "REC"[msg.v.index()];
    return out;
  }
  std::vector<std::uint64_t> generations() {
    std::lock_guard lock(m);
    std::vector<std::uint64_t> out;
    for (const auto& [g, msg] : items) out.push_back(g);
    return out;
  }
  // The ready snapshot, once it has come.
  std::optional<wj_proto::Ready> wait_ready(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m);
    // Only the first item is looked at: if something else came first, the wait runs to its limit
    // and gives nullopt.
    if (!cv.wait_for(lock, limit, [&] {
          return !items.empty() && std::holds_alternative<wj_core::GwMsg::Ready>(items.front().second.v);
        }))
      return std::nullopt;
    return *std::get<wj_core::GwMsg::Ready>(items.front().second.v).ready;
  }
  // The first forwarded event of type E that `pred` accepts.
  template <class E>
  std::optional<E> wait_event(std::function<bool(const E&)> pred = {},
                              std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m);
    std::optional<E> found;
    // Every wake-up scans from the start, so an event that arrived before the call is found too,
    // and a second call with the same predicate returns the same event. `pred` runs with `m` held
    // and must not call the Sink's locking methods.
    cv.wait_for(lock, limit, [&] {
      for (const auto& [g, msg] : items) {
        const auto* ev = std::get_if<wj_core::GwMsg::Event>(&msg.v);
        if (!ev) continue;
        const auto* e = std::get_if<E>(&ev->event);
        if (e && (!pred || pred(*e))) {
          found = *e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

class ServiceRig {
 public:
  explicit ServiceRig(wj_test::Options options = {}) {
    rt_ = wj_core::Runtime::build({2, 4, "wj-core"}).value();
    auto svc = wj_test::Service::start(std::move(options));
    if (!svc) ADD_FAILURE() << svc.error();
    svc_ = std::move(*svc);
  }
  ~ServiceRig() {
    // Gateway tasks are aborted while the service still runs, then the service stops, and the
    // runtime they ran on goes last.
    for (const auto& t : tasks_) t.abort();
    svc_->stop();
    rt_->shutdown(5s);
  }

  wj_test::Service& svc() { return *svc_; }
  wj_core::Runtime& rt() { return *rt_; }
  wj_core::Pin pin(wj_test::KeySet set = wj_test::KeySet::primary) const {
    return pin_of(svc_->pin_hex(set));
  }

  wj_core::Endpoint endpoint(std::vector<wj_core::Pin> pins = {}) const {
    // No pins means the pin of the service's primary key; a test that wants other pins has to pass
    // them.
    if (pins.empty()) pins = {pin()};
    auto e = wj_core::Endpoint::create({svc_->base_url(), std::move(pins)});
    EXPECT_TRUE(e) << e.error();
    return std::move(*e);
  }

  // As the engine builds it: base and pins from the endpoint, blocking work on the runtime's pool.
  wj_core::Api api(std::vector<wj_core::Pin> pins = {}, wj_updater::AgentTimeouts timeouts = {}) const {
    const auto e = endpoint(std::move(pins));
    // The job lambda takes its own shared_ptr, so the runtime exists for as long as the Api can
    // hand it blocking work.
    auto rt = rt_;
    return wj_core::Api(e.api_base(), wj_updater::pinned_agent(e.pins(), timeouts),
                        [rt](std::function<void()> job) { rt->spawn_blocking(std::move(job)); });
  }

  // Runs `task` on the runtime's workers and waits for its result.
  template <class T>
  T await(asio::awaitable<T> task, std::chrono::milliseconds limit = 15s) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // Task and promise go in as parameters, not captures: parameters move into the coroutine
    // frame, while captures would die with the temporary lambda before the coroutine is done.
    rt_->spawn_detached(
        [](asio::awaitable<T> t, std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
          T value = co_await std::move(t);
          p->set_value(std::move(value));
        }(std::move(task), promise));
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not finish";
      // Without a result there is no T to return, so the whole test program ends here.
      std::abort();
    }
    return future.get();
  }

  // Starts a gateway task; the rig keeps its handle (the task's cancellation signal) until the end.
  wj_core::TaskHandle gateway(const std::shared_ptr<Sink>& sink, std::string token, std::uint64_t generation,
                              wj_core::GatewayTimings timings = fast(), std::vector<wj_core::Pin> pins = {}) {
    auto task =
        rt_->spawn(wj_core::gateway::run(endpoint(std::move(pins)), wj_proto::Secret(std::move(token)),
                                         generation, Sink::sender(sink), timings));
    tasks_.push_back(task);
    return task;
  }

  static wj_core::GatewayTimings fast() {
    // Even if all four 2 s limits ran out one after another, that makes 8 s, still within the 10 s
    // a Sink waits by default.
    wj_core::GatewayTimings t;
    t.connect = {2s, 2s, 2s};
    t.ready = 2s;
    t.heartbeat_unit = 100ms;
    return t;
  }

 private:
  std::shared_ptr<wj_core::Runtime> rt_;
  std::unique_ptr<wj_test::Service> svc_;
  std::vector<wj_core::TaskHandle> tasks_;
};

}  // namespace wj_svc_test
