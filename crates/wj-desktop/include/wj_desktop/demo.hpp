// Demo scenes: complete made-up client states that screenshot mode draws without a server.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/window.hpp"
#include "wj_core/core.hpp"
#include "wj_desktop/root.hpp"
#include "wj_updater/status.hpp"

namespace wj_desktop::demo {

using wj_core::AppState;
using wj_core::Speaking;
using wj_core::state::ActionStatus;
using wj_core::state::ErrorKind;
using wj_proto::RoomPresence;
using wj_proto::UserSummary;

// The text fields a scene can fill, numbered as the scenes name them.
enum class SceneField : std::uint8_t {
  Login = 0,
  Password = 1,
  InviteCode = 2,
  RegLogin = 3,
  RegName = 4,
  RegPassword = 5,
  ResetLogin = 6,
  RecoveryCode = 7,
  ResetPassword = 8,
  AddFriend = 9,
  DialogName = 10,
  AccountName = 11,
};

struct SceneRestart {
  bool after_room = false;
  float progress = 0;
};

struct Scene {
  AppState state;
  std::optional<Menu> menu;
  bool submenu_open = false;
  std::optional<Dialog> dialog;  // its `top` set means a fixed top offset, else centred
  std::optional<wj_desktop::View> view;
  std::optional<AuthPage> page;
  std::optional<FriendsTab> tab;
  std::vector<std::pair<SceneField, std::string>> fields;
  std::optional<SceneField> focus;
  std::vector<std::pair<FormField, std::string>> form_errors;
  std::vector<std::pair<GuildId, UserId>> invited;
  std::optional<std::string> copied;
  std::string last_request;
  std::optional<Ui::FixedTooltip> tooltip;
  Ui::RowMarks hover;
  bool member_column = false;
  bool autostart_prompt = false;
  bool recovery_saved = false;
  std::optional<SceneRestart> restart;
  std::optional<std::uint32_t> volume;
  wj_updater::UpdaterStatus updater;
  Speaking speaking;
  ui::Size size{1280, 800};

  // Installs the scene into a root without a core, before its first frame.
  void apply(Root& root, ui::Window& window, const AppCtx& ctx) const;
};

// The 64 names in catalogue order.
const std::vector<std::string>& names();
// The scene of exactly that name; none for any other text.
std::optional<Scene> scene(std::string_view name);

// The instant the scenes' clock stands at.
std::chrono::system_clock::time_point frozen_instant();

// ---- The shared world (each call builds a fresh value) ----
// A small-number UUID id.
template <class Id>
Id id(unsigned n) {
  Id out;
  out.value.data[15] = static_cast<std::uint8_t>(n);
  out.value.data[14] = static_cast<std::uint8_t>(n >> 8);
  return out;
}
UserSummary summary(unsigned user);
AppState base();
AppState fresh();
wj_proto::Guild garage(std::vector<RoomPresence> presence, bool all_online);
AppState in_room(std::vector<RoomPresence> presence, bool all_online);
std::vector<RoomPresence> room3_presence();
std::vector<RoomPresence> room10_presence();
ActionStatus failed(ErrorKind kind, std::string message, bool retry);
Speaking speaking(const std::vector<unsigned>& users, float db);
// The five invites; `used` puts the two used ones in.
std::vector<wj_proto::InviteInfo> invites(bool used);

}  // namespace wj_desktop::demo
