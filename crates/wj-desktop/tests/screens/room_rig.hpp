// A signed-in user in a voice room of their own server, with up to eight other people, drawn by
// the room frame over a CoreHandle whose channels the test holds.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "room_frame.hpp"
#include "screen_rig.hpp"

namespace wj_desktop::testing {

using wj_core::state::ConnectionStatus;
using wj_core::state::MediaStatus;

inline const std::vector<std::string>& room_names() {
  static const std::vector<std::string> names = {"Анна Петрова", "Борис Орлов",   "Вера",
                                                 "Глеб Титов",   "Дина Соколова", "Егор",
                                                 "Жанна Ким",    "Захар Белов",   "Ирина Лебедева-Кравченко"};
  return names;
}

struct RoomRig : ScreenRig {
  RoomFrame frame{probe, root};
  static UserId me() { return id<UserId>(1); }
  static UserId other(unsigned i) { return id<UserId>(10 + i); }
  static GuildId guild() { return id<GuildId>(3); }
  static RoomId room() { return id<RoomId>(4); }

  explicit RoomRig(ui::Size size = {1280, 800}) : ScreenRig(size) {}

  // The user and `others` more people in "Болталка" of "сквер"; the user owns it unless told.
  void in_room(std::size_t others, bool owner = true) {
    wj_proto::User u;
    u.id = me(), u.login = "anna", u.display_name = room_names()[0];
    state.user = u;
    state.connection.v = ConnectionStatus::Connected{};
    wj_proto::Guild g;
    g.id = guild(), g.name = "сквер";
    g.owner_id = owner ? me() : other(0);
    wj_proto::Room r;
    r.id = room(), r.name = "Болталка";
    g.rooms = {r};
    for (std::size_t i = 0; i <= others; ++i) {
      wj_proto::Contact c;
      c.user.id = i == 0 ? me() : other(unsigned(i - 1));
      c.user.login = i == 0 ? "anna" : "user" + std::to_string(i);
      c.user.display_name = room_names()[i];
      c.online = true;
      g.members.push_back(c);
      g.presence.push_back({room(), c.user.id, false, false});
    }
    server = g;
    state.guilds = std::vector{g};
    wj_core::state::VoiceState v;
    v.guild = guild(), v.room = room(), v.media = MediaStatus::Connected, v.rtt_ms = 42.0;
    state.voice = v;
    signed_in();
    frame.install();
  }
  // The server as the test changes it; publish_server() sends it.
  wj_proto::Guild server;
  void publish_server() {
    state.guilds = std::vector{server};
    publish();
  }
  wj_proto::RoomPresence& presence(const UserId& u) {
    for (auto& p : server.presence)
      if (p.user_id == u) return p;
    throw std::logic_error("not in the room");
  }
  void levels(const wj_core::Speaking& s) {
    auto ptr = std::make_shared<const wj_core::Speaking>(s);
    speaking->send(ptr);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (root->speaking != ptr) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the speaking task did not act in time";
      probe.settle();
      std::this_thread::sleep_for(1ms);
    }
    probe.settle();
  }
  static std::string tile(const UserId& u) { return "tile-" + u.to_string(); }
};

}  // namespace wj_desktop::testing
