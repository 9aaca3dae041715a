// Root in a headless window with a manual clock, over a CoreHandle whose channels the test holds:
// it reads the queued commands and publishes snapshots itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "ui/probe.hpp"
#include "wj_desktop/root.hpp"

namespace wj_desktop::testing {

using namespace std::chrono_literals;
using wj_core::AppState;
using wj_core::Command;
using wj_core::state::ActionStatus;
using wj_core::state::SessionPhase;

// Puts `n` into the last two bytes, high byte first: id<GuildId>(300) sets data[14] to 1 and
// data[15] to 44. The bits of `n` above the low 16 are dropped, so 65536 gives the same id as 0;
// keep test numbers below that.
template <class Id>
Id id(unsigned n) {
  Id out;
  out.value.data[15] = static_cast<std::uint8_t>(n);
  out.value.data[14] = static_cast<std::uint8_t>(n >> 8);
  return out;
}

inline ActionStatus pending() {
  return {ActionStatus::Pending{}};
}
inline ActionStatus done(wj_core::state::Outcome o = {}) {
  return {ActionStatus::Done{std::move(o)}};
}
// With no field given, the error belongs to the action as a whole, and editing a form field does
// not clear it.
inline ActionStatus failed(std::optional<wj_core::state::Field> field = std::nullopt,
                           std::string message = "нет") {
  wj_core::state::ActionError e;
  e.field = field;
  e.message = std::move(message);
  return {ActionStatus::Failed{e}};
}

// The test's side of Root: edit `state`, call publish(), then look at `root` or at what take()
// returns. The restart callback holds `this`, so a Rig has to stay where it was built.
struct Rig {
  ui::Probe probe;
  wj_core::chan::Receiver<Command> commands;
  // Optional so that a test can reset() them, which closes the channels as a stopping core would.
  // They stay empty in Rig(false), and publish() dereferences `states`, so it needs a Rig with a
  // core.
  std::optional<wj_core::chan::CellSender<wj_core::StatePtr>> states;
  std::optional<wj_core::chan::CellSender<wj_core::SpeakingPtr>> speaking;
  std::shared_ptr<AppCtx> ctx = std::make_shared<AppCtx>();
  std::shared_ptr<Shared> shared = Shared::create(wj_updater::initial_status("0.1.5"));
  ui::Entity<Root> root;
  AppState state;  // what the test publishes next
  // `first` is the after_room argument of the call; `second` is a constant 1, so the size and
  // `first` are what tests look at.
  std::vector<std::pair<bool, int>> restarts;

  // The phase is set before the cell is made, because the cell's first value is a copy of `state`:
  // Root starts signed out without any publish().
  explicit Rig(bool with_core = true) {
    state.phase = SessionPhase::SignedOut;
    std::optional<wj_core::CoreHandle> handle;
    if (with_core) {
      auto [tx, rx] = wj_core::chan::channel<Command>();
      auto [stx, srx] = wj_core::chan::cell<wj_core::StatePtr>(std::make_shared<const AppState>(state));
      auto [ktx, krx] =
          wj_core::chan::cell<wj_core::SpeakingPtr>(std::make_shared<const wj_core::Speaking>());
      commands = std::move(rx);
      states.emplace(std::move(stx));
      speaking.emplace(std::move(ktx));
      handle = wj_core::CoreHandle{std::move(tx), std::move(srx), std::move(krx)};
    }
    root = Root::create(ctx, shared, std::move(handle), nullptr, probe.window());
    // Records the request in place of a real restart, which would end the test process.
    root->restart_into_update = [this](Root&, bool after_room) { restarts.emplace_back(after_room, 1); };
    probe.set_root(root);
  }

  Root& r() { return root.get(); }

  // Every command queued since the last call.
  std::vector<Command> take() {
    // Never waits: it stops at the first try_recv that gives no item. The reset() after each move
    // leaves `c` empty for the next receive.
    std::vector<Command> out;
    std::optional<Command> c;
    while (commands.try_recv(c) == wj_core::chan::Recv::Item) out.push_back(std::move(*c)), c.reset();
    return out;
  }
  // Drains the whole queue and drops the commands of other kinds. Two kinds sent together cannot
  // be read with two calls; use take() and sort them out yourself.
  template <class C>
  std::vector<C> take_of() {
    std::vector<C> out;
    for (auto& c : take())
      if (auto* x = std::get_if<C>(&c.v)) out.push_back(*x);
    return out;
  }
  // The kinds of the ClearAction commands among `cs`.
  static std::vector<wj_core::ActionKind> clears(const std::vector<Command>& cs) {
    // Keeps queue order and duplicates, so comparing with an exact vector also catches a clear
    // sent twice.
    std::vector<wj_core::ActionKind> out;
    for (auto& c : cs)
      if (auto* x = std::get_if<Command::ClearAction>(&c.v)) out.push_back(x->kind);
    return out;
  }

  // Publishes `state` and waits until the state task has applied it.
  void publish() {
    // A fresh copy each time: later edits of `state` do not reach the published snapshot, and the
    // new pointer tells it apart from the one before even when the contents are equal.
    auto ptr = std::make_shared<const AppState>(state);
    states->send(ptr);
    wait_until([&] { return root->snapshot == ptr; });
  }
  void wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      // ASSERT leaves only this function. After a timeout the failure is recorded, but publish()
      // and the test go on.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the task did not act in time";
      probe.settle();
      std::this_thread::sleep_for(1ms);
    }
    // One more round, for work that the awaited change itself set off.
    probe.settle();
  }
  void set(const ui::Entity<TextInput>& f, std::string_view s) { f->set_content(s); }
  // Settles first, so a repaint already asked for is counted here and not in a later comparison.
  std::uint64_t frames() {
    probe.settle();
    return probe.window().frame_count();
  }
};

// Rooms keep the order given. Guild and room ids are separate types, so the same number may serve
// for both.
inline wj_proto::Guild guild(unsigned g, std::vector<std::pair<unsigned, std::string>> rooms = {}) {
  wj_proto::Guild out;
  out.id = id<wj_core::GuildId>(g);
  out.name = "Сервер " + std::to_string(g);
  for (auto& [r, name] : rooms) out.rooms.push_back({id<wj_core::RoomId>(r), name, 0});
  return out;
}

}  // namespace wj_desktop::testing
