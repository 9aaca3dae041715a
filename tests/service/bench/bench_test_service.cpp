// Load check of the test service: 200 gateway connections held with heartbeats while 2,000 API
// requests run. Reports requests per second and how many gateway connections dropped.
#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "client.hpp"
#include "wj_test/service.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Accounts and gateway connections match one to one, so request index i runs as user i % 200:
// request 205 uses user 5.
constexpr int kConnections = 200;
constexpr int kRequests = 2000;
constexpr int kRequestThreads = 8;

// Shared by the coroutines on both I/O threads and the benchmark thread, hence atomics. A
// connection lost after it was ready counts in both ready and dropped.
struct GatewayLoad {
  std::atomic<int> ready{0};
  std::atomic<int> dropped{0};
  std::atomic<long> acks{0};
  std::atomic<bool> stopping{false};
};

// One held gateway connection: auth, ready, then a heartbeat every 200 ms until told to stop.
asio::awaitable<void> hold(asio::ssl::context& ctx, std::uint16_t port, std::string token,
                           GatewayLoad& load) {
  auto ex = co_await asio::this_coro::executor;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ex, ctx);
  beast::error_code ec;
  // Failures land in ec instead of being thrown, so each later step tests ec first and a failed
  // setup falls through to one exit.
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  co_await beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                     tok);
  if (!ec) co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, tok);
  beast::get_lowest_layer(ws).expires_never();
  if (!ec) co_await ws.async_handshake("127.0.0.1", "/v1/gateway", tok);
  nlohmann::json auth{{"op", "auth"}, {"token", token}};
  // Kept as a named local because asio::buffer only points at the text, which must live until the
  // write completes.
  std::string auth_text = auth.dump();
  if (!ec) co_await ws.async_write(asio::buffer(auth_text), tok);
  beast::flat_buffer buf;
  if (!ec) co_await ws.async_read(buf, tok);
  if (ec) {
    ++load.dropped;
    co_return;
  }
  ++load.ready;
  // async_read appends to the buffer, so it is emptied before the next message.
  buf.consume(buf.size());
  asio::steady_timer tick(ex);
  const std::string beat = R"({"op":"heartbeat"})";
  while (!load.stopping) {
    tick.expires_after(200ms);
    co_await tick.async_wait(tok);
    co_await ws.async_write(asio::buffer(beat), tok);
    if (ec) break;
    // Read until the ack; other events (user_updated) may come first.
    while (!ec) {
      co_await ws.async_read(buf, tok);
      if (ec) break;
      bool ack = beast::buffers_to_string(buf.data()).find("heartbeat_ack") != std::string::npos;
      // Emptied before ack is tested, otherwise an old ack would still be found after the next
      // heartbeat.
      buf.consume(buf.size());
      if (ack) {
        ++load.acks;
        break;
      }
    }
  }
  // Must come before close(ec), which overwrites ec.
  if (ec && !load.stopping) ++load.dropped;
  beast::get_lowest_layer(ws).socket().close(ec);
}

void BM_GatewayHeldWhileApiRuns(benchmark::State& state) {
  wj_test::Options opts;
  opts.threads = 4;
  // Sent to clients in ready; hold() beats every 200 ms regardless, about five times per
  // advertised interval.
  opts.heartbeat_interval_secs = 1;
  auto svc = wj_test::Service::start(opts);
  if (!svc) {
    state.SkipWithError(svc.error().c_str());
    return;
  }
  auto& s = **svc;
  std::vector<wj_test::SeededUser> users;
  for (int i = 0; i < kConnections; ++i) {
    wj_test::SeedUser seed;
    seed.login = "load" + std::to_string(i);
    seed.password = "password-load";
    users.push_back(*s.add_user(seed));
  }

  for (auto _ : state) {
    // load and ctx are declared before ioc so they are destroyed after it: coroutines still
    // suspended at the end are freed with ioc and hold references to both.
    GatewayLoad load;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    asio::io_context ioc;
    // The service's certificate is self-signed, so normal chain verification would refuse it.
    ctx.set_verify_mode(asio::ssl::verify_none);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_3_VERSION);
    for (const auto& u : users) asio::co_spawn(ioc, hold(ctx, s.port(), u.token, load), asio::detached);
    std::vector<std::thread> io;
    // Started after the co_spawn calls, since run() returns at once when there is no work.
    for (int i = 0; i < 2; ++i) io.emplace_back([&] { ioc.run(); });
    while (load.ready + load.dropped < kConnections) std::this_thread::sleep_for(5ms);

    // next hands out each index once. Every worker stops at its first index past the end, so next
    // finishes at 2008.
    std::atomic<int> next{0}, failed{0};
    wj_test::client::Target target{"127.0.0.1", s.port()};
    auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < kRequestThreads; ++w) {
      workers.emplace_back([&] {
        for (int i = next++; i < kRequests; i = next++) {
          const auto& u = users[static_cast<std::size_t>(i) % users.size()];
          tl::expected<wj_test::client::Response, std::string> r;
          // Over 2,000 requests this gives 667 health checks, 667 session lists and 666 renames.
          switch (i % 3) {
            case 0:
              r = wj_test::client::request(target, "GET", "/v1/health");
              break;
            case 1:
              r = wj_test::client::request(target, "GET", "/v1/me/sessions", "", u.token);
              break;
            default:
              r = wj_test::client::request(target, "PATCH", "/v1/me",
                                           R"({"display_name":"n)" + std::to_string(i) + "\"}", u.token);
          }
          // A request without a response has no status, so r is tested first; both cases count as
          // failed.
          if (!r || r->status >= 400) ++failed;
        }
      });
    }
    for (auto& w : workers) w.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Only the request burst is reported; accounts, handshakes and teardown stay outside it.
    state.SetIterationTime(secs);

    // Connections must still be alive after the burst.
    int dropped_during = load.dropped;
    // Set after the drop count is taken and before the loop stops, so teardown is not counted as
    // lost connections.
    load.stopping = true;
    // Makes run() return without waiting for the held connections, which would otherwise keep both
    // threads busy.
    ioc.stop();
    for (auto& t : io) t.join();

    state.counters["requests_per_s"] = kRequests / secs;
    state.counters["failed_requests"] = failed.load();
    state.counters["gateways_ready"] = load.ready.load();
    state.counters["gateways_dropped"] = dropped_during;
    state.counters["heartbeat_acks"] = static_cast<double>(load.acks.load());
  }
  s.stop();
}

// A single iteration, as the library would otherwise choose how often to repeat the whole load;
// manual time makes it use the value from SetIterationTime.
BENCHMARK(BM_GatewayHeldWhileApiRuns)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
