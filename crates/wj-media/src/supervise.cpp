// Connection supervision (wait, ICE restart, rebuild with back-off) and the device follow-up.
#include <array>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "session_impl.hpp"
#include "wj_media/log.hpp"
#include "wj_media/rtc_glue.hpp"
#include "wj_media/rtc_ops.hpp"
#include "wj_media/wake.hpp"

namespace wj_media {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::array<std::chrono::milliseconds, 6> kBackoff = {500ms,  1000ms, 2000ms,
                                                               4000ms, 8000ms, 10000ms};
constexpr std::string_view kTarget = "wj_media::session";

// The flag sits in the record that stats_loop replaces; that loop copies connected over under the
// same lock, so a change made here is not overwritten.
void set_connected(Inner& inner, bool on) {
  std::lock_guard l(inner.stats_m);
  inner.stats.connected = on;
}

constexpr auto kRestartLimit = 5s;

// Yields true when the connection is up again, false when the negotiation fails or the state wait
// gives up. A negotiation that succeeds without a map leaves the lines as they are.
asio::awaitable<bool> restart_steps(std::shared_ptr<Inner> inner, std::shared_ptr<PeerConn> pc) {
  auto map = co_await negotiate(inner, pc, true, nullptr);
  if (!map) co_return false;
  if (*map) inner->lines->apply_map(**map);
  co_return co_await wait_state(pc, PcState::Connected, kRestartLimit);
}

asio::awaitable<bool> restart_ice(std::shared_ptr<Inner> inner, std::shared_ptr<PeerConn> pc) {
  using namespace asio::experimental::awaitable_operators;
  pc->restart_ice();
  // The whole restart ends at the limit. The negotiation runs inside this task, so the limit and
  // the task's abort at shutdown both cancel it: it never sends an offer for a connection given up.
  asio::steady_timer limit(co_await asio::this_coro::executor, kRestartLimit);
  // Whichever side finishes first cancels the other. Index 0 means the steps came first, and their
  // own result still decides: a failed negotiation yields false at once instead of using up the 5
  // s.
  auto r = co_await (restart_steps(inner, pc) || limit.async_wait(asio::use_awaitable));
  co_return r.index() == 0 && std::get<0>(r);
}

}  // namespace

// Takes state reports one at a time and tries the cheapest repair first: wait, then ICE restart,
// then a full rebuild. Restored carries 0, 1 or 2 for the step that worked. Reports arriving
// during a repair stay queued until it ends.
asio::awaitable<void> supervise(std::shared_ptr<SessionShared> s, ChanReceiver<StateMsg> rx) {
  auto inner = s->inner;
  auto raise = [&](SessionEvent::Restored r) { s->bus.send(SessionEvent{r}); };
  // Woken by each state report: nothing runs while the connection stays as it is.
  auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor);
  // Registered before the first try_recv. A report that arrives between an empty try_recv and the
  // wait leaves its wake-up pending, so the wait returns at once.
  rx.on_send([wake] { wake->notify(); });
  for (;;) {
    auto item = rx.try_recv();
    if (!item) {
      // Checked only once the queue is empty, so reports sent before the channel closed are still
      // read.
      if (rx.closed() || inner->closed) co_return;
      co_await wake->wait();
      continue;
    }
    if (inner->closed) co_return;
    auto [gen, st] = *item;
    auto cur = current_pc(*inner);
    if (!cur) continue;
    // A report whose generation differs from the current connection's comes from one already
    // replaced, and acting on it would tear down its successor. The three states listed here need
    // no repair.
    if (gen != cur->second || st == PcState::New || st == PcState::Connecting || st == PcState::Connected)
      continue;
    set_connected(*inner, false);
    s->bus.send(SessionEvent{SessionEvent::Lost{}});
    log::write(log::Level::Warn, kTarget,
               fmt::format("wj-media: соединение {}, восстановление", to_string(st)));

    // Disconnected can heal by itself, so it gets 2 s before anything is restarted. Failed goes
    // straight to the ICE restart, and any other state that gets here straight to the rebuild.
    if (st == PcState::Disconnected) {
      if (co_await wait_state(cur->first, PcState::Connected, 2s)) {
        set_connected(*inner, true);
        raise({0});
        continue;
      }
    }
    if (st == PcState::Disconnected || st == PcState::Failed) {
      if (co_await restart_ice(inner, cur->first)) {
        inner->ice_restarts.fetch_add(1);
        set_connected(*inner, true);
        raise({1});
        continue;
      }
    }

    // Rebuild.
    {
      std::optional<Conn> old;
      {
        std::lock_guard l(inner->conn_m);
        old = std::move(inner->conn);
        // A moved-from optional still holds a value, so the reset is what makes the slot read as
        // empty during the rebuild. The old connection is closed after the lock is released.
        inner->conn.reset();
      }
      if (old) old->close();
    }
    std::size_t attempt = 0;
    for (;;) {
      if (inner->closed) co_return;
      // The wait comes before the build, so even the first attempt is delayed: 500 ms, then 1 s, 2
      // s and so on, staying at 10 s from the sixth. A wake-up cuts the wait short and restarts
      // the sequence; if that build fails, the next wait is 1 s.
      bool woken = co_await s->rebuild_wake->wait_for(kBackoff[std::min<std::size_t>(attempt, 5)]);
      if (woken) attempt = 0;
      auto built = co_await build_conn(inner);
      if (built) {
        if (s->hooks.conn_built) s->hooks.conn_built();
        // Checked and stored under one lock: shutdown sets the flag before it empties the slot
        // under this lock, so it either finds the new connection there or it is never stored.
        bool stored = false;
        {
          std::lock_guard l(inner->conn_m);
          if (!inner->closed) {
            if (inner->conn) inner->conn->close();
            inner->conn = std::move(*built);
            stored = true;
          }
        }
        if (!stored) {
          built->close();
          co_return;
        }
        inner->reconnects.fetch_add(1);
        set_connected(*inner, true);
        raise({2});
        break;
      }
      s->bus.send(SessionEvent{SessionEvent::ReconnectFailed{to_string(built.error())}});
      ++attempt;
    }
  }
}

// Keeps the session on the wanted devices: it falls back to the default when a stream is lost and
// switches back when the wanted device is added again. Device events and the 200 ms check of the
// lost flags run in this one task, so want_input and want_output need no lock of their own.
asio::awaitable<void> device_loop(std::shared_ptr<SessionShared> s,
                                  std::shared_ptr<ChanReceiver<DeviceEvent>> events) {
  auto inner = s->inner;
  InputSpec want_input;
  OutputSpec want_output;
  {
    std::lock_guard l(inner->io_m);
    want_input = inner->io.input_spec;
    want_output = inner->io.output_spec;
  }
  auto next_tick = std::chrono::steady_clock::now();
  std::minstd_rand rnd(std::random_device{}());
  // Woken by each device event; otherwise it sleeps until the next check of the lost flags.
  auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor);
  events->on_send([wake] { wake->notify(); });
  auto handle_event = [&](const DeviceEvent& e) {
    s->bus.send(SessionEvent{SessionEvent::Devices{e}});
    if (const auto* a = std::get_if<DeviceEvent::Added>(&e.v)) {
      if (!a->info.output) {
        const auto* d = std::get_if<InputSpec::Device>(&want_input.v);
        // Only a choice with an explicit id is matched; a default choice (no id) ignores added
        // devices. The switch result is dropped, so a failure here raises no event.
        if (d && d->id && *d->id == a->info.id) (void)s->switch_input(want_input);
      } else {
        const auto* d = std::get_if<OutputSpec::Device>(&want_output.v);
        if (d && d->id && *d->id == a->info.id) (void)s->switch_output(want_output);
      }
    }
  };
  auto tick = [&] {
    {
      // Picks up a device chosen since the last tick. While a lost flag is set the wanted device
      // is left alone, and the fallback below works from the last one known.
      std::lock_guard l(inner->io_m);
      if (std::holds_alternative<InputSpec::Device>(inner->io.input_spec.v) && !inner->io_stats->input_lost)
        want_input = inner->io.input_spec;
      if (std::holds_alternative<OutputSpec::Device>(inner->io.output_spec.v) &&
          !inner->io_stats->output_lost)
        want_output = inner->io.output_spec;
    }
    // The exchange clears the flag before the switch, so one loss is handled once and a loss
    // reported during the switch is seen on the next tick.
    if (inner->io_stats->input_lost.exchange(false)) {
      std::optional<DeviceInfo> lost;
      {
        std::lock_guard l(inner->io_m);
        // Read before the switch, while the slot still describes the lost stream.
        if (inner->io.input) lost = inner->io.input->info;
      }
      auto now = s->switch_input(InputSpec{InputSpec::Device{}});
      if (std::holds_alternative<InputSpec::Device>(want_input.v)) {
        std::lock_guard l(inner->io_m);
        // Puts the wanted device back as the spec although the default is now open. Otherwise the
        // next tick would copy the default into want_input, and the return of the chosen device
        // would go unnoticed.
        inner->io.input_spec = want_input;
      }
      // Sent even when the switch failed; the new device is then empty.
      s->bus.send(SessionEvent{SessionEvent::DeviceFallback{lost, now ? *now : std::nullopt, false}});
    }
    if (inner->io_stats->output_lost.exchange(false)) {
      std::optional<DeviceInfo> lost;
      {
        std::lock_guard l(inner->io_m);
        if (inner->io.output) lost = inner->io.output->info;
      }
      auto now = s->switch_output(OutputSpec{OutputSpec::Device{}});
      if (std::holds_alternative<OutputSpec::Device>(want_output.v)) {
        std::lock_guard l(inner->io_m);
        inner->io.output_spec = want_output;
      }
      s->bus.send(SessionEvent{SessionEvent::DeviceFallback{lost, now ? *now : std::nullopt, true}});
    }
  };
  for (;;) {
    if (inner->closed) co_return;
    auto ev = events->try_recv();
    if (!ev && events->closed()) co_return;
    const bool due = std::chrono::steady_clock::now() >= next_tick;
    if (ev && due) {
      // Both ready: the branch taken first is chosen at random.
      if (rnd() & 1) {
        handle_event(*ev);
        ev.reset();
      } else {
        tick();
        next_tick += 200ms;
      }
    }
    // When both were ready, the one not picked above runs here in the same pass, so neither a
    // stream of events nor the ticks can starve the other.
    if (ev) {
      handle_event(*ev);
    } else if (std::chrono::steady_clock::now() >= next_tick) {
      tick();
      next_tick += 200ms;
      // After a slow tick the schedule restarts from now. If a switch took 1 s, next_tick would be
      // 800 ms behind, and the missed ticks would run back to back.
      if (next_tick < std::chrono::steady_clock::now()) next_tick = std::chrono::steady_clock::now() + 200ms;
    } else {
      co_await wake->wait_for(next_tick - std::chrono::steady_clock::now());
    }
  }
}

}  // namespace wj_media
