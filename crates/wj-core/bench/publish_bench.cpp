// Publishing a snapshot after one presence event, for a small and a very large account. Publishing must
// not grow with the size of the lists: unchanged lists are shared, not copied.
#include <benchmark/benchmark.h>

#include <chrono>

#include <fmt/format.h>

#include "wj_core/engine.hpp"

namespace {

using namespace wj_core;

// The kind in the first byte keeps users, guilds and rooms apart. The number goes into the last
// four bytes, highest first: n = 258 puts 1 in byte 14 and 2 in byte 15.
template <class Id>
Id make_id(std::uint32_t kind, std::uint32_t n) {
  Id id;
  id.value.data[0] = static_cast<std::uint8_t>(kind);
  for (int i = 0; i < 4; ++i) id.value.data[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

// An engine filled with made-up lists. The benchmarks change its app_state and call publish
// themselves instead of sending commands.
struct Account {
  std::shared_ptr<Runtime> runtime;
  chan::Sender<Command> commands;
  // Optional so that a benchmark can drop the reader and leave the engine without one.
  std::optional<chan::CellReceiver<StatePtr>> reader;
  std::unique_ptr<engine::Engine> engine;

  // The member count is per guild, so 200 guilds of 200 members make 40,000 entries.
  Account(std::uint32_t friends, std::uint32_t guilds, std::uint32_t members) {
    runtime = *Runtime::build({1, 1, "wj-core"});
    auto [cmd_tx, cmd_rx] = chan::channel<Command>();
    auto [state_tx, state_rx] = chan::cell<StatePtr>(std::make_shared<const AppState>());
    auto [speaking_tx, speaking_rx] = chan::cell<SpeakingPtr>(std::make_shared<const Speaking>());
    commands = std::move(cmd_tx);
    reader.emplace(std::move(state_rx));
    CoreConfig config;
    config.server = ServerConfig{"https://127.0.0.1:9", {wj_updater::Pin{}}};
    config.data_dir = "/nonexistent/wj-bench";
    config.token_store = std::make_shared<MemoryStore>();
    auto endpoint = *Endpoint::create(config.server);
    engine = engine::Engine::spawn(engine::Engine::Parts{std::move(config),
                                                         std::move(endpoint),
                                                         std::move(state_tx),
                                                         std::move(speaking_tx),
                                                         std::move(cmd_rx),
                                                         runtime,
                                                         nullptr,
                                                         {}});
    auto& s = engine->app_state;
    std::vector<wj_proto::Contact> fs;
    for (std::uint32_t i = 0; i < friends; ++i) {
      // Friends 0, 3, 6 and so on are online. Friend i and guild member i share an id, since both
      // use kind 1.
      fs.push_back({{make_id<wj_proto::UserId>(1, i), fmt::format("friend{}", i), fmt::format("Друг {}", i)},
                    i % 3 == 0});
    }
    s.friends = std::move(fs);
    std::vector<wj_proto::Guild> gs;
    for (std::uint32_t g = 0; g < guilds; ++g) {
      wj_proto::Guild guild{make_id<wj_proto::GuildId>(2, g),
                            fmt::format("guild{}", g),
                            make_id<wj_proto::UserId>(1, 0),
                            {},
                            {},
                            {}};
      // Numbering by g * 5 + r keeps room ids distinct across guilds: guild 2 gets 10 to 14. The
      // factor must match the loop bound.
      for (std::uint32_t r = 0; r < 5; ++r)
        guild.rooms.push_back(
            {make_id<wj_proto::RoomId>(3, g * 5 + r), "room", static_cast<std::int32_t>(r)});
      for (std::uint32_t m = 0; m < members; ++m) {
        guild.members.push_back(
            {{make_id<wj_proto::UserId>(1, m), fmt::format("member{}", m), "Участник"}, true});
      }
      gs.push_back(std::move(guild));
    }
    s.guilds = std::move(gs);
    // Publishes the filled lists once, so that the measured publications follow a single small
    // change.
    engine->publish();
  }
  // The engine was given this runtime, so it has to go before the runtime is shut down.
  ~Account() {
    engine.reset();
    runtime->shutdown(std::chrono::seconds(2));
  }

  // "presence_updated": one member of one guild moves into a room.
  void presence_event(std::uint64_t i) {
    auto& guilds = engine->app_state.guilds;
    // Needs at least one guild, and below at least one member, or the remainder would divide by
    // zero. With 200 guilds of 200 members, i = 201 picks guild 1, room 1 and member 1.
    const std::size_t g = i % guilds.size();
    guilds.modify(g, [&](wj_proto::Guild& guild) {
      // Clearing first keeps the list at one entry, so later iterations cost no more than early
      // ones.
      guild.presence.clear();
      guild.presence.push_back(
          {guild.rooms[i % guild.rooms.size()].id, guild.members[i % guild.members.size()].user.id});
    });
  }
};

// Publishing alone. Like the UI, a reader holds the snapshot it last picked up, so the previous
// snapshot is released by the reader when it moves on, not by the engine.
void publish_only(benchmark::State& state, std::uint32_t friends, std::uint32_t guilds,
                  std::uint32_t members) {
  Account account(friends, guilds, members);
  std::uint64_t i = 0;
  StatePtr held = account.reader->borrow_and_mark();
  // Only publish lies between the two clock readings. The event comes before them, and replacing
  // the held snapshot comes after.
  for (auto _ : state) {
    account.presence_event(++i);
    const auto t0 = std::chrono::steady_clock::now();
    account.engine->publish();
    const auto t1 = std::chrono::steady_clock::now();
    held = account.reader->borrow_and_mark();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

// The event and the publication together, with no reader: the engine also frees the replaced guild.
void event_and_publish(benchmark::State& state, std::uint32_t friends, std::uint32_t guilds,
                       std::uint32_t members) {
  Account account(friends, guilds, members);
  // Dropped before the loop, so no reader takes over the release of old snapshots.
  account.reader.reset();
  std::uint64_t i = 0;
  for (auto _ : state) {
    // The clock starts before the event here, unlike in publish_only.
    const auto t0 = std::chrono::steady_clock::now();
    account.presence_event(++i);
    account.engine->publish();
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

void BM_PublishAfterPresence_Small(benchmark::State& s) {
  publish_only(s, 10, 1, 10);
}
void BM_PublishAfterPresence_Large(benchmark::State& s) {
  // Compare with the small run of 10 friends and one guild of 10: if the time climbs with these
  // sizes, publishing has begun to copy lists.
  publish_only(s, 10000, 200, 200);
}
void BM_PresenceAndPublish_Small(benchmark::State& s) {
  event_and_publish(s, 10, 1, 10);
}
void BM_PresenceAndPublish_Large(benchmark::State& s) {
  event_and_publish(s, 10000, 200, 200);
}

// Manual time makes the library report the values given to SetIterationTime; otherwise it would
// time the whole loop body.
BENCHMARK(BM_PublishAfterPresence_Small)->UseManualTime();
BENCHMARK(BM_PublishAfterPresence_Large)->UseManualTime();
BENCHMARK(BM_PresenceAndPublish_Small)->UseManualTime();
BENCHMARK(BM_PresenceAndPublish_Large)->UseManualTime();

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
