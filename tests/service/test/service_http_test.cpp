// Plain HTTP behaviour: static files with ranges, bad input, and a flood of connections.
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio.hpp>

#include "service_fixture.hpp"

namespace wj_test::service_tests {
namespace {

// Checks the service at the HTTP level: which bytes of a file are served, which paths are refused,
// how bad input is answered and whether it still works after many connections. Most checks go
// through tables of cases run in a loop. Where the default options won't do, a test calls start()
// again before it does anything else with the service. Raw client calls are used where headers,
// broken bodies or failed requests matter.
TEST_F(ServiceTest, FilesWithRanges) {
  const std::string content = "0123456789abcdef";
  svc->add_file("wj-desktop", content);
  struct Case {
    const char* range;
    int status;
    std::string body;
    std::string content_range;
  };
  const Case cases[] = {
      {nullptr, 200, content, ""},
      {"bytes=0-", 206, content, "bytes 0-15/16"},
      {"bytes=10-", 206, "abcdef", "bytes 10-15/16"},
      {"bytes=15-", 206, "f", "bytes 15-15/16"},
      {"bytes=2-4", 206, "234", "bytes 2-4/16"},
      {"bytes=16-", 416, "", "bytes */16"},
      {"bytes=999-", 416, "", "bytes */16"},
      {"bytes=x-", 200, content, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "no range");
    std::vector<std::pair<std::string, std::string>> h;
    // A null range means sending no Range header at all.
    if (c.range) h.emplace_back("Range", c.range);
    auto r = wj_test::client::request(t, "GET", "/files/wj-desktop", "", "", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header("content-range"), c.content_range);
  }
  EXPECT_EQ(call("GET", "/files/missing").status, 404);
}

// Only files lying directly in the directory are served: names in subdirectories, the directories
// themselves and paths with ".." must all answer 404.
TEST_F(ServiceTest, FilesDirectoryStaysInside) {
  // The process id keeps test processes running side by side out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("wj-files-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "inner");
  { std::ofstream(dir / "update.bin") << "payload"; }
  { std::ofstream(dir / "inner" / "secret") << "no"; }
  wj_test::Options o;
  o.files_dir = dir;
  start(o);
  EXPECT_EQ(call("GET", "/files/update.bin").body, "payload");
  for (const char* p :
       {"/files/inner/secret", "/files/..", "/files/../update.bin", "/files/inner", "/files/"})
    EXPECT_EQ(call("GET", p).status, 404) << p;
  std::filesystem::remove_all(dir);
}

// ---------- bad input ----------

TEST_F(ServiceTest, BadInputGetsErrorAnswers) {
  auto alice = user("alice");
  struct Case {
    const char* what;
    std::string method, path, body;
    bool auth;
    int status;
    const char* code;
  };
  // The big body is 2 << 20 = 2097152 letters plus 8 characters of JSON around them, so it is
  // refused for its size and not for its form.
  const Case cases[] = {
      {"malformed JSON", "POST", "/v1/guilds", "{\"name\":", true, 400, "invalid_request"},
      {"JSON not an object", "POST", "/v1/guilds", "[\"name\"]", true, 400, "invalid_request"},
      {"wrong type", "POST", "/v1/guilds", "{\"name\":7}", true, 400, "invalid_request"},
      {"empty body", "POST", "/v1/auth/login", "", false, 400, "invalid_request"},
      {"unknown route", "GET", "/v1/nowhere", "", true, 404, "not_found"},
      {"outside /v1", "GET", "/", "", false, 404, "not_found"},
      {"wrong method", "GET", "/v1/auth/login", "", false, 400, "invalid_request"},
      {"unknown guild", "DELETE", "/v1/guilds/00000000-0000-0000-0000-000000000000", "", true, 404,
       "not_found"},
      {"oversized body", "POST", "/v1/diag", "{\"x\":\"" + std::string(2 << 20, 'a') + "\"}", false, 413,
       "invalid_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The bodies go out as raw text, since some of them are deliberately not JSON.
    auto r = wj_test::client::request(t, c.method, c.path, c.body, c.auth ? alice.token : "");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(r->json()["code"], c.code);
  }
  // Garbage in place of HTTP gets a 400 and the service goes on.
  auto raw = wj_test::client::raw_exchange(t, "HELLO THERE\r\n\r\n");
  ASSERT_TRUE(raw);
  EXPECT_THAT(*raw, ::testing::StartsWith("HTTP/1.1 400"));
  EXPECT_EQ(call("GET", "/v1/health").status, 200);
}

// Opens 300 connections against a limit of 64, lets them go and checks that the service answers
// again.
TEST_F(ServiceTest, SurvivesAFloodOfConnections) {
  wj_test::Options o;
  o.max_connections = 64;
  start(o);
  boost::asio::io_context ioc;
  std::vector<boost::asio::ip::tcp::socket> socks;
  for (int i = 0; i < 300; ++i) {
    socks.emplace_back(ioc);
    boost::system::error_code ec;
    socks.back().connect({boost::asio::ip::make_address("127.0.0.1"), svc->port()}, ec);
    // Every third socket, 100 in all, also sends bytes that start like a TLS record and go on as
    // garbage; the rest stay silent. Errors land in ec and are ignored, as refused connections are
    // expected here.
    if (i % 3 == 0) boost::asio::write(socks.back(), boost::asio::buffer("\x16\x03\x01garbage"), ec);
  }
  // While the flood is held open, the limit refuses newcomers without harm.
  for (int i = 0; i < 200 && svc->tcp_accepts() < 300; ++i) std::this_thread::sleep_for(10ms);
  // Closes all sockets at once. The wait before it lasts at most 200 × 10 ms = 2 s.
  socks.clear();
  Response r;
  // The service may need a moment to notice the closed sockets, so a failed request is tried
  // again, up to 50 times with 20 ms between.
  for (int i = 0; i < 50; ++i) {
    auto got = wj_test::client::request(t, "GET", "/v1/health");
    if (got && got->status == 200) {
      r = *got;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(r.status, 200);
}

}  // namespace
}  // namespace wj_test::service_tests
