// The voice room in a real window on an X server, over the real core and media engine against the
// local test service, with PulseAudio's null devices for the window's sound. A second person is a
// headless core whose microphone is a WAV file with a steady tone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "room_frame.hpp"
#include "window_rig.hpp"
#include "wj_desktop/room.hpp"

namespace wj_desktop {
namespace {

using namespace std::chrono_literals;
using testing::RoomFrame;
using wj_core::state::ActionStatus;
using wj_core::state::MediaStatus;
using wj_core::state::Outcome;
using wj_core::state::SessionPhase;

// 16-bit mono 48 kHz: a 440 Hz tone at about -9 dBFS.
void write_tone(const std::filesystem::path& p, int seconds) {
  const std::uint32_t rate = 48000, n = rate * std::uint32_t(seconds), bytes = n * 2;
  std::ofstream f(p, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4), u32(36 + bytes), f.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(rate),
      u32(rate * 2), u16(2), u16(16), f.write("data", 4), u32(bytes);
  std::vector<std::int16_t> s(n);
  for (std::uint32_t i = 0; i < n; ++i)
    s[i] = std::int16_t(16000 * std::sin(2 * M_PI * 440 * double(i) / rate));
  f.write(reinterpret_cast<const char*>(s.data()), std::streamsize(bytes));
}

// The loudness of what reaches the sound server's default output, read from its monitor by
// parec, over the last half second.
class MonitorLevel {
 public:
  MonitorLevel() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execlp("parec", "parec", "-d", "speakers.monitor", "--raw", "--format=s16le", "--rate=48000",
               "--channels=1", "--latency-msec=20", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] {
      std::vector<std::int16_t> frame(480);
      std::size_t have = 0;
      for (;;) {
        const auto got = ::read(fd_, reinterpret_cast<char*>(frame.data()) + have, frame.size() * 2 - have);
        if (got <= 0) return;
        have += std::size_t(got);
        if (have < frame.size() * 2) continue;
        have = 0;
        double sum = 0;
        for (auto v : frame) sum += double(v) * v;
        const double ms = sum / double(frame.size());
        const float db = ms <= 0 ? -100.f : float(10 * std::log10(ms / (32768.0 * 32768.0)));
        std::lock_guard g(m_);
        recent_.push_back(db);
        if (recent_.size() > 50) recent_.pop_front();
      }
    });
  }
  ~MonitorLevel() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // The loudest 10 ms of the last half second; -100 until half a second was read.
  float loudest() const {
    std::lock_guard g(m_);
    float top = -100;
    for (float d : recent_) top = std::max(top, d);
    return recent_.size() < 50 ? -100 : top;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  mutable std::mutex m_;
  std::deque<float> recent_;
};

class RoomOnService : public testing::WindowRig {
 protected:
  void SetUp() override {
    wait_limit = 20s;
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_FALSE(seed_user("alice", "Алиса Ветрова").id.empty());
    ASSERT_FALSE(seed_user("bob", "Борис Орлов").id.empty());
    write_tone(dir.path / "tone.wav", 150);
    ASSERT_NO_FATAL_FAILURE(load_config());

    core = start_core(core_config(dir.path / "alice"), testing::real_media());
    auto bobs_config = core_config(dir.path / "bob");
    bobs_config.io_override = std::pair{
        wj_media::InputSpec{wj_media::InputSpec::File{dir.path / "tone.wav", 0}}, wj_media::OutputSpec{}};
    bob_core = start_core(std::move(bobs_config), testing::real_media());
    ASSERT_TRUE(core && bob_core);
    bob.emplace(bob_core->handle());

    ASSERT_NO_FATAL_FAILURE(open_window());
    create_root(dir.path / "alice", core->handle());
    frame = std::make_unique<RoomFrame>(*probe, root);
    frame->invite = false;
    frame->install();
  }
  void TearDown() override {
    frame.reset();
    root = {};
    probe.reset();
    bob.reset();
    if (bob_core) bob_core->stop();
    WindowRig::TearDown();
  }

  const wj_core::AppState& mine() { return *root->snapshot; }
  wj_core::StatePtr bobs() { return bob->app_state.borrow(); }
  template <class O>
  std::optional<O> done(const wj_core::AppState& s, wj_core::ActionKind kind) {
    const auto* a = s.action(kind);
    if (!a || !a->is<ActionStatus::Done>()) return std::nullopt;
    const auto* o = std::get_if<O>(&std::get<ActionStatus::Done>(a->v).outcome.v);
    return o ? std::optional<O>(*o) : std::nullopt;
  }

  // Alice owns "Штаб" with the room "Голос", Bob is her friend and a member; both are in the
  // room with their voice connected.
  void both_in_room() {
    root->core->login("alice", wj_core::Secret("alice-password-1"));
    bob->login("bob", wj_core::Secret("bob-password-1"));
    ASSERT_TRUE(wait(
        [&] { return mine().phase == SessionPhase::SignedIn && bobs()->phase == SessionPhase::SignedIn; }));
    // A steady tone is learnt as noise by the suppressor.
    bob->set_noise(wj_core::Noise::Off);
    root->core->guild_create("Штаб");
    ASSERT_TRUE(
        wait([&] { return done<Outcome::Guild>(mine(), wj_core::ActionKind::GuildCreate).has_value(); }));
    guild = done<Outcome::Guild>(mine(), wj_core::ActionKind::GuildCreate)->id;
    root->core->room_create(guild, "Голос");
    // The window clears a finished room creation at once; the room shows in the server.
    ASSERT_TRUE(wait([&] { return mine().guild(guild) && !mine().guild(guild)->rooms.empty(); }));
    room = mine().guild(guild)->rooms.front().id;
    root->core->friends_request("bob");
    ASSERT_TRUE(wait([&] { return bobs()->incoming.size() == 1; }));
    bob->friends_accept(bobs()->incoming[0].id);
    ASSERT_TRUE(wait([&] { return mine().friends.size() == 1; }));
    bob_id = bobs()->user->id;
    me = mine().user->id;
    root->core->guild_invite(guild, bob_id);
    ASSERT_TRUE(wait(
        [&] { return bobs()->guild(guild) != nullptr && bobs()->settings.noise == wj_core::Noise::Off; }));

    root->join_room(room);
    ASSERT_TRUE(wait([&] { return mine().voice && mine().voice->media == MediaStatus::Connected; }, 30s));
    bob->room_join(room);
    ASSERT_TRUE(wait([&] { return bobs()->voice && bobs()->voice->media == MediaStatus::Connected; }, 30s));
    ASSERT_TRUE(wait([&] { return mine().voice_participants().size() == 2; }));
  }

  const ui::detail::Node* tile(const UserId& u) {
    return frame->view ? RoomFrame::find(*frame->view, "tile-" + u.to_string()) : nullptr;
  }
  bool ringed(const UserId& u) {
    const auto* t = tile(u);
    return t && t->children.at(0)->children.size() == 3;
  }
  bool marked(const UserId& u, const std::string& svg) {
    const auto* t = tile(u);
    if (!t) return false;
    for (const auto& c : t->children.back()->children)
      if (c->svg_path == svg) return true;
    return false;
  }
  std::uint32_t stored_volume(const UserId& u) {
    auto it = mine().settings.volumes.find(u);
    return it == mine().settings.volumes.end() ? 100 : it->second;
  }

  std::unique_ptr<MonitorLevel> played = std::make_unique<MonitorLevel>();
  std::optional<wj_core::Core> bob_core;
  std::optional<wj_core::CoreHandle> bob;
  std::unique_ptr<RoomFrame> frame;
  GuildId guild;
  RoomId room;
  UserId me, bob_id;
};

TEST_F(RoomOnService, TilesRingsAndMutesBetweenTwoClients) {
  both_in_room();
  if (HasFatalFailure()) return;
  const std::string mine_tile = "tile-" + me.to_string(), bobs_tile = "tile-" + bob_id.to_string();

  // 1280 x 800 without the member column: w = 952, two tiles of 288 x 216 side by side.
  EXPECT_EQ(probe->bounds(mine_tile).size, (ui::Size{288, 216}));
  EXPECT_EQ(probe->bounds(bobs_tile).size, (ui::Size{288, 216}));
  EXPECT_EQ(probe->bounds(bobs_tile).left() - probe->bounds(mine_tile).right(), 12);

  // Bob's tone lights his ring; Alice's silent null microphone leaves hers dark.
  EXPECT_TRUE(wait([&] { return ringed(bob_id); }, 30s)) << "no ring for the second client's tone";
  EXPECT_FALSE(ringed(me));
  EXPECT_TRUE(wait([&] { return played->loudest() > -30; }))
      << "the tone is not played: " << played->loudest();

  // Bob mutes himself: the window shows his mark and his ring goes out.
  bob->set_mic_muted(true);
  EXPECT_TRUE(wait([&] { return marked(bob_id, "icons/mic-off.svg") && !ringed(bob_id); }));
  bob->set_mic_muted(false);
  EXPECT_TRUE(wait([&] { return !marked(bob_id, "icons/mic-off.svg") && ringed(bob_id); }, 30s));

  // Alice mutes in the voice bar: Bob's core sees it in his room's presence.
  auto alice_muted_for_bob = [&] {
    const auto* g = bobs()->guild(guild);
    if (!g) return false;
    for (const auto& p : g->presence)
      if (p.user_id == me) return p.mic_muted;
    return false;
  };
  ASSERT_TRUE(probe->click("bar-mic"));
  EXPECT_TRUE(wait([&] { return alice_muted_for_bob(); }))
      << "the window's mute did not reach the other client";
  EXPECT_TRUE(wait([&] { return mine().settings.mic_muted && marked(me, "icons/mic-off.svg"); }));
  ASSERT_TRUE(probe->click("bar-mic"));
  EXPECT_TRUE(wait([&] { return !alice_muted_for_bob(); }));

  // 960 x 600: w = 632 keeps two 288 x 216 tiles; with the member column w = 392 gives 178 x 133.5.
  probe->resize({960, 600});
  ASSERT_TRUE(wait([&] { return probe->window().viewport_size() == ui::Size{960, 600}; }, 30s));
  EXPECT_EQ(probe->bounds(bobs_tile).size, (ui::Size{288, 216}));
  ASSERT_TRUE(probe->click("toggle-members"));
  EXPECT_EQ(probe->bounds(mine_tile).size, (ui::Size{178, 133.5f}));
  EXPECT_EQ(probe->bounds(bobs_tile).size, (ui::Size{178, 133.5f}));
  EXPECT_EQ(probe->text("leave-room"), "Выйти");

  // Leaving from the bar: the room view goes with the voice part.
  ASSERT_TRUE(probe->click("leave-room"));
  EXPECT_TRUE(wait([&] { return !mine().voice && !frame->view; }));
}

TEST_F(RoomOnService, ParticipantVolumeAndLocalMute) {
  both_in_room();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait([&] { return played->loudest() > -30; }))
      << "the tone is not played: " << played->loudest();
  std::this_thread::sleep_for(600ms);
  const float full = played->loudest();
  const std::string bobs_tile = "tile-" + bob_id.to_string();

  // Opened with a right press near the window's right edge: the frame moves the panel left so it
  // stays inside, and the slider is where it was drawn, not where the anchor says.
  const auto t = probe->bounds(bobs_tile);
  const ui::Point at{t.right() - 4, t.top() + 20};
  probe->mouse_down(at, ui::MouseButton::right);
  probe->mouse_up(at, ui::MouseButton::right);
  ASSERT_TRUE(probe->find("menu"));
  ASSERT_GT(at.x + 256, 1280 - 8);
  const auto slider = probe->bounds("volume-slider");
  ASSERT_EQ(slider.left(), 1280 - 8 - 256 + 17) << "the panel was not moved inside the window";
  const float y = slider.top() + 8, zero = slider.left() + 8;
  auto press = [&](float dx) {
    probe->mouse_down({zero + dx, y});
    probe->mouse_up({zero + dx, y});
  };

  // 150 % first, then the drawn 100 % point stores 100 (the core keeps no entry at 100).
  press(156);
  ASSERT_TRUE(wait([&] { return stored_volume(bob_id) == 150; }));
  EXPECT_NE(probe->text("menu").find("150 %"), std::string::npos);
  press(104);
  ASSERT_TRUE(wait([&] { return mine().settings.volumes.count(bob_id) == 0; }));
  EXPECT_NE(probe->text("menu").find("100 %"), std::string::npos);

  // Dragging from 100 % moves in 5 % steps and stops off the slider.
  // Each move that crosses into the next step stores it; the ones between store nothing new.
  std::vector<std::uint32_t> stored;
  probe->mouse_down({zero + 104, y});
  for (float dx = 103; dx >= 52; dx -= 1) {  // 52 px: 50 %
    probe->window().dispatch_mouse_move({{zero + dx, y}, {}, ui::MouseButton::left});
    const std::uint32_t want = screens::room::volume_at(zero + dx, slider.left());
    ASSERT_TRUE(wait([&] { return stored_volume(bob_id) == want; }, 30s)) << dx;
    if (stored.empty() || stored.back() != want) stored.push_back(want);
  }
  EXPECT_EQ(stored, (std::vector<std::uint32_t>{95, 90, 85, 80, 75, 70, 65, 60, 55, 50}));
  // Off the slider with the button still held: nothing more.
  probe->window().dispatch_mouse_move({{zero + 20, slider.bottom() + 8}, {}, ui::MouseButton::left});
  probe->settle();
  probe->mouse_up({zero + 20, slider.bottom() + 8});
  std::this_thread::sleep_for(300ms);
  probe->settle();
  EXPECT_EQ(stored_volume(bob_id), 50u);
  EXPECT_NE(probe->text("menu").find("50 %"), std::string::npos);
  // Half the volume is about 6 dB less of the tone.
  EXPECT_TRUE(wait([&] { return played->loudest() < full - 4 && played->loudest() > full - 9; }))
      << "at 100 %: " << full << " dB, at 50 %: " << played->loudest() << " dB";

  // Local mute silences Bob's line in what the window plays, and marks his tile.
  ASSERT_TRUE(probe->click("pm-mute"));
  EXPECT_FALSE(probe->find("menu"));
  ASSERT_TRUE(wait([&] { return mine().settings.local_mutes.count(bob_id) == 1; }));
  EXPECT_TRUE(wait([&] { return played->loudest() < -60; })) << "still playing at " << played->loudest();
  EXPECT_NE(probe->text(bobs_tile).find("Заглушён для себя"), std::string::npos);
  EXPECT_FALSE(ringed(bob_id));

  root->ui.menu = Menu{menu_kind::Participant{bob_id}, {600, 200}, std::nullopt};
  root->repaint();
  probe->settle();
  ASSERT_TRUE(probe->click("pm-unmute"));
  EXPECT_TRUE(wait([&] { return played->loudest() > -40; })) << "not back: " << played->loudest();
}

}  // namespace
}  // namespace wj_desktop
