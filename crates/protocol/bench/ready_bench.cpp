// Reading a large "ready" frame: our typed strict read against nlohmann's plain DOM parse of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "wj_proto/gateway.hpp"

namespace {

// The kind fills the first group and n the last twelve hex digits, so ids of different kinds
// cannot collide: uuid(3, 205) gives 00000003-0000-4000-8000-0000000000cd. That is 36 characters
// and a terminator, within the 40 of buf.
std::string uuid(unsigned kind, unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", kind, n);
  return buf;
}

std::string user_summary(unsigned n) {
  return R"({"id":")" + uuid(1, n) + R"(","login":"user_)" + std::to_string(n) +
         R"(","display_name":"Пользователь )" + std::to_string(n) + "\"}";
}

// 1,000 friends; 50 guilds with 20 rooms and 200 members each.
std::string big_ready() {
  std::string s = R"({"seq":1,"op":"ready","heartbeat_interval_secs":30,"connection_id":")" + uuid(9, 1) +
                  R"(","user":{"id":")" + uuid(1, 0) +
                  R"(","login":"me","display_name":"Я","created_at":"2024-01-01T00:00:00Z"},"friends":[)";
  for (unsigned i = 0; i < 1000; ++i) {
    if (i) s += ',';
    s += R"({"user":)" + user_summary(i) + R"(,"online":)" + (i % 3 ? "true" : "false") + "}";
  }
  s += R"(],"friend_requests":{"incoming":[],"outgoing":[]},"guilds":[)";
  for (unsigned g = 0; g < 50; ++g) {
    if (g) s += ',';
    s += R"({"id":")" + uuid(2, g) + R"(","name":"Сервер )" + std::to_string(g) + R"(","owner_id":")" +
         uuid(1, g) + R"(","rooms":[)";
    for (unsigned r = 0; r < 20; ++r) {
      if (r) s += ',';
      // The factor 100 exceeds the 20 rooms of a guild, which keeps room ids distinct across
      // guilds: room 5 of guild 2 is number 205.
      s += R"({"id":")" + uuid(3, g * 100 + r) + R"(","name":"Комната )" + std::to_string(r) +
           R"(","position":)" + std::to_string(r) + "}";
    }
    s += R"(],"members":[)";
    for (unsigned m = 0; m < 200; ++m) {
      if (m) s += ',';
      // With a factor of 1000, guild 0 reuses the ids of friends 0 to 199, while guild 1 starts at
      // 1000, just past the last friend.
      s += R"({"user":)" + user_summary(g * 1000 + m) + R"(,"online":true})";
    }
    s += R"(],"presence":[{"room_id":")" + uuid(3, g * 100) + R"(","user_id":")" + uuid(1, g * 1000) +
         R"(","mic_muted":true}]})";
  }
  s += "]}";
  return s;
}

// Built on the first call and kept for the whole process, so both benchmarks get the same bytes
// and later calls cost no construction.
const std::string& frame() {
  static const std::string f = big_ready();
  return f;
}

void BM_TypedStrictRead(benchmark::State& state) {
  for (auto _ : state) {
    auto m = wj_proto::read_server_message(frame());
    // A refused frame marks the run as failed, so an early return from the strict reader is not
    // reported as a fast read.
    if (!m) state.SkipWithError(m.error().c_str());
    benchmark::DoNotOptimize(m);
  }
  // Iterations times frame size gives a bytes-per-second figure, comparable between the two
  // benchmarks.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame().size()));
}

void BM_NlohmannDomParse(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(frame());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame().size()));
}

BENCHMARK(BM_TypedStrictRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDomParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
