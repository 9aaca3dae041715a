// Real voice between two clients through the local test service: the core with the real session
// starter, the service's media route answering with its media hub. Alice's microphone is a WAV
// file; Bob plays into a WAV file.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "account_rig.hpp"
#include "wj_core/media_session.hpp"

namespace wj_core::testing {
namespace {

namespace fs = std::filesystem;
using state::MediaStatus;
using state::Outcome;

const Outcome& outcome(const ActionStatus* a) {
  return std::get<ActionStatus::Done>(a->v).outcome;
}

bool pump_both(Client& a, Client& b, const std::function<bool()>& pred,
               std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    a.pump_for(20ms);
    b.pump_for(20ms);
    if (pred()) return true;
  }
  return false;
}

void write_tone(const fs::path& p, double seconds) {
  SF_INFO si{};
  si.samplerate = 48000;
  si.channels = 1;
  si.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &si);
  ASSERT_TRUE(f);
  std::vector<std::int16_t> s(static_cast<std::size_t>(48000 * seconds));
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * 440 * double(i) / 48000));
  sf_write_short(f, s.data(), static_cast<sf_count_t>(s.size()));
  sf_close(f);
}

TEST(RealVoice, TwoClientsInOneRoomHearEachOtherAndTheStateShowsIt) {
  auto svc = start_service();
  ASSERT_TRUE(svc);
  auto alice_seed = seed(*svc, "alice", 0);
  auto bob_seed = seed(*svc, "bob", 0);
  TempDir files;
  write_tone(files.path / "alice.wav", 60);

  Client alice;
  alice.build(*svc);
  Client bob;
  bob.build(*svc);
  for (auto* c : {&alice, &bob}) c->engine->links.sessions = media_session::starter();
  alice.engine->core_config.io_override = std::make_pair(
      wj_media::InputSpec{wj_media::InputSpec::File{files.path / "alice.wav", 0}}, wj_media::OutputSpec{});
  bob.engine->core_config.io_override =
      std::make_pair(wj_media::InputSpec{},
                     wj_media::OutputSpec{wj_media::OutputSpec::File{files.path / "bob.wav", 48000, 1, 0}});
  // Bob's speaking indicators, as the UI would read them.
  auto [speaking_tx, speaking_rx] = chan::cell<SpeakingPtr>(std::make_shared<const Speaking>());
  bob.engine->speaking_gate = std::make_shared<voice::SpeakingGate>(
      std::make_shared<chan::CellSender<SpeakingPtr>>(std::move(speaking_tx)));

  ASSERT_TRUE(alice.sign_in("alice", alice_seed.password));
  ASSERT_TRUE(bob.sign_in("bob", bob_seed.password));
  ASSERT_TRUE(alice.run(Command{Command::GuildCreate{"Штаб"}}, ActionKind::GuildCreate));
  const auto g = std::get<Outcome::Guild>(outcome(alice.action(ActionKind::GuildCreate)).v).id;
  ASSERT_TRUE(alice.run(Command{Command::RoomCreate{g, "Голос"}}, ActionKind::RoomCreate));
  const auto r = std::get<Outcome::Room>(outcome(alice.action(ActionKind::RoomCreate)).v).id;
  ASSERT_TRUE(alice.run(Command{Command::FriendRequest{"bob"}}, ActionKind::FriendRequest));
  ASSERT_TRUE(bob.pump_until([](const AppState& s) { return s.incoming.size() == 1; }));
  ASSERT_TRUE(bob.run(Command{Command::FriendAccept{bob.state().incoming[0].id}}, ActionKind::FriendAccept));
  ASSERT_TRUE(alice.pump_until([](const AppState& s) { return s.friends.size() == 1; }));
  ASSERT_TRUE(alice.run(Command{Command::GuildInvite{g, bob.state().user->id}}, ActionKind::GuildInvite));
  ASSERT_TRUE(bob.pump_until([&](const AppState& s) { return s.guild(g) != nullptr; }));

  // A steady tone is what a noise suppressor learns as noise: left on, it takes the tone down by
  // 15 dB within seconds, before or after Bob gets there depending on how busy the machine is.
  alice.send(Command::SetNoise{state::Noise::Off});
  ASSERT_TRUE(alice.pump_until([](const AppState& s) { return s.settings.noise == state::Noise::Off; }));
  auto media = [](Client& c) -> std::optional<MediaStatus> {
    if (!c.state().voice) return std::nullopt;
    return c.state().voice->media;
  };
  alice.send(Command::RoomJoin{r});
  ASSERT_TRUE(pump_both(alice, bob, [&] { return media(alice) == MediaStatus::Connected; }))
      << (alice.state().voice ? int(alice.state().voice->media) : -1);
  bob.send(Command::RoomJoin{r});
  ASSERT_TRUE(pump_both(alice, bob, [&] { return media(bob) == MediaStatus::Connected; }));

  // Bob's speaking indicators show Alice, found through the room's media map.
  const auto alice_id = alice.state().user->id;
  EXPECT_TRUE(pump_both(alice, bob,
                        [&] {
                          auto s = speaking_rx.borrow();
                          auto it = s->remote.find(alice_id);
                          return it != s->remote.end() && it->second.speaking && it->second.db > -20;
                        }))
      << [&] {
           auto s = speaking_rx.borrow();
           auto it = s->remote.find(alice_id);
           if (it == s->remote.end()) return fmt::format("{} entries, none for Alice", s->remote.size());
           return fmt::format("Alice at {:.1f} dB, speaking {}", it->second.db, it->second.speaking);
         }();
  // Statistics reach the state once a second, and the first report of a connection may come before
  // any packet: wait for one that shows Bob receiving Alice's voice. Over loopback the round trip
  // may measure 0, which counts as none: a round trip, when there is one, is above 0.
  auto bob_stats = [&] {
    std::optional<std::pair<double, std::uint64_t>> out;  // kbit/s, packets
    if (bob.engine->voice && bob.engine->voice->session)
      out.emplace(bob.engine->voice->session->diag().recv_kbps,
                  bob.engine->voice->session->stats().packets_received);
    return out;
  };
  EXPECT_TRUE(pump_both(alice, bob,
                        [&] {
                          const auto& v = bob.state().voice;
                          auto st = bob_stats();
                          return v && v->loss_pct && st && st->first > 10.0 && st->second > 0;
                        }))
      << "rtt " << bool(bob.state().voice && bob.state().voice->rtt_ms) << ", loss "
      << bool(bob.state().voice && bob.state().voice->loss_pct) << ", kbit/s "
      << (bob_stats() ? bob_stats()->first : -1.0) << ", packets "
      << (bob_stats() ? bob_stats()->second : 0u);
  if (const auto& v = bob.state().voice; v && v->rtt_ms) {
    EXPECT_GT(*v->rtt_ms, 0.0);
  }

  bob.send(Command::RoomLeave{});
  alice.send(Command::RoomLeave{});
  EXPECT_TRUE(pump_both(alice, bob, [&] { return !alice.state().voice && !bob.state().voice; }));
}

}  // namespace
}  // namespace wj_core::testing
