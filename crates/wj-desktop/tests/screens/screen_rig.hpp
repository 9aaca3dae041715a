// Root drawn in a headless window with the embedded icons and the program's key bindings, over a
// CoreHandle whose channels the test holds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "drawn_text.hpp"
#include "ui/probe.hpp"
#include "wj_desktop/actions.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/root.hpp"

namespace wj_desktop::testing {

using namespace std::chrono_literals;
using wj_core::AppState;
using wj_core::Command;
using wj_core::state::ActionStatus;
using wj_core::state::SessionPhase;

// Drives Root without a running core: the test holds the far ends of the handle's channels, so it
// plays the core's part. Data flows in when the test edits `state` and publishes it, and flows out
// as commands that clicks queue and the test drains. Calls that change the interface directly need
// a redraw before the probe's bounds, texts or clicks can be relied on. Ids are built from a small
// number whose low 16 bits fill the last two bytes, high byte first, so 258 ends in 1, 2 and 65536
// gives the same id as 0.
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
inline ActionStatus failed(std::optional<wj_core::state::Field> field, std::string message,
                           wj_core::state::ErrorKind kind = wj_core::state::ErrorKind::Server) {
  wj_core::state::ActionError e;
  e.kind = kind;
  e.field = field;
  e.message = std::move(message);
  return {ActionStatus::Failed{e}};
}

struct ScreenRig {
  ui::Probe probe;
  wj_core::chan::Receiver<Command> commands;
  std::optional<wj_core::chan::CellSender<wj_core::StatePtr>> states;
  std::optional<wj_core::chan::CellSender<wj_core::SpeakingPtr>> speaking;
  std::shared_ptr<AppCtx> ctx = std::make_shared<AppCtx>();
  std::shared_ptr<Shared> shared = Shared::create(wj_updater::initial_status("0.1.5"));
  ui::Entity<Root> root;
  AppState state;  // what the test publishes next

  // The phase is set before the state cell is made, so the first snapshot already says SignedOut.
  // With `with_core` false, `states` and `speaking` stay empty and `publish` must not be called.
  explicit ScreenRig(ui::Size size = {1280, 800}, bool with_core = true)
      : probe(size, 1, std::make_shared<Assets>()) {
    bind_keys(probe.app());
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
    probe.set_root(root);
  }

  Root& r() { return root.get(); }

  std::vector<Command> take() {
    std::vector<Command> out;
    std::optional<Command> c;
    while (commands.try_recv(c) == wj_core::chan::Recv::Item) out.push_back(std::move(*c)), c.reset();
    return out;
  }
  // Drains the whole queue and drops commands of other types, so one click's commands cannot be
  // picked out by two calls.
  template <class C>
  std::vector<C> take_of() {
    std::vector<C> out;
    for (auto& c : take())
      if (auto* x = std::get_if<C>(&c.v)) out.push_back(*x);
    return out;
  }

  // Publishes `state` and waits until the state task has applied it.
  void publish() {
    auto ptr = std::make_shared<const AppState>(state);
    states->send(ptr);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Compares pointers, not contents, so publishing an unchanged state still waits for its own
    // delivery. A timeout leaves this function but does not by itself stop the calling test.
    while (root->snapshot != ptr) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the state task did not act in time";
      probe.settle();
      std::this_thread::sleep_for(1ms);
    }
    probe.settle();
  }
  void signed_in() {
    state.phase = SessionPhase::SignedIn;
    publish();
  }
  bool shown(const ui::ElementId& id) { return probe.find(id).has_value(); }
  void redraw() {
    root->repaint();
    probe.settle();
  }
};

}  // namespace wj_desktop::testing
