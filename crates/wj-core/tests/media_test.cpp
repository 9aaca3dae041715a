#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <openssl/evp.h>

#include "tls_server.hpp"
#include "wj_core/media.hpp"

using namespace wj_core;
using wj_net_test::Recorded;
using wj_net_test::Reply;
using wj_net_test::TlsServer;
namespace asio = boost::asio;

namespace {

const std::string kRoom = "00000000-0000-4000-8000-0000000000b1";
const std::string kConn1 = "00000000-0000-4000-8000-0000000000e1";
const std::string kConn2 = "00000000-0000-4000-8000-0000000000e2";
const std::string kUser1 = "00000000-0000-4000-8000-000000000001";
const std::string kUser2 = "00000000-0000-4000-8000-000000000002";

using Answer = tl::expected<wj_media::SignalingAnswer, wj_media::SignalingError>;

class ApiSignalingTest : public ::testing::Test {
 protected:
  void TearDown() override { pool_.join(); }

  std::shared_ptr<media::ApiSignaling> signaling(std::vector<wj_updater::Pin> pins = {}) {
    if (pins.empty()) pins = {server_.pin()};
    Api api(server_.base(), wj_updater::pinned_agent(pins),
            [this](std::function<void()> job) { asio::post(pool_, std::move(job)); });
    return std::make_shared<media::ApiSignaling>(api, wj_proto::Secret("tok"),
                                                 *wj_proto::RoomId::parse(kRoom),
                                                 *wj_proto::ConnectionId::parse(kConn1), false);
  }

  // Runs one exchange through the media engine's interface.
  Answer exchange(const std::shared_ptr<wj_media::Signaling>& s, std::string offer) {
    io_.restart();
    auto& io = io_;
    std::optional<Answer> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await s->exchange(std::move(offer))); },
        asio::detached);
    io.run();
    return std::move(*out);
  }

  TlsServer server_;
  asio::io_context io_;  // outlives the pool, whose jobs answer through it
  asio::thread_pool pool_{2};
};

TEST_F(ApiSignalingTest, AnswerAndMapFromTheService) {
  server_.set_handler([](const Recorded&) {
    return Reply{
        200,
        {},
        fmt::format(R"({{"answer_sdp":"v=0\r\na=x","participant_map_version":18446744073709551615,)"
                    R"("participant_map":[{{"mid":"2","user_id":"{}"}},{{"user_id":"{}","mid":"1"}}]}})",
                    kUser2, kUser1)};
  });
  auto s = signaling();
  auto answer = exchange(s, "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n");
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->sdp, "v=0\r\na=x");
  ASSERT_TRUE(answer->map);
  EXPECT_EQ(answer->map->version, 18446744073709551615ull);
  EXPECT_EQ(answer->map->entries, (std::vector<wj_media::MapEntry>{{kUser2, "2"}, {kUser1, "1"}}));

  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/rooms/" + kRoom + "/media");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(
      reqs[0].body,
      fmt::format(R"({{"connection_id":"{}","offer_sdp":"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n","red":false}})",
                  kConn1));
}

TEST_F(ApiSignalingTest, EmptyMapKeepsItsVersion) {
  server_.set_handler([](const Recorded&) {
    return Reply{200, {}, R"({"answer_sdp":"v=0","participant_map_version":4,"participant_map":[]})"};
  });
  auto answer = exchange(signaling(), "offer");
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->map);
  EXPECT_TRUE(answer->map->entries.empty());
  EXPECT_EQ(answer->map->version, 4u);
}

TEST_F(ApiSignalingTest, FailureTexts) {
  struct Case {
    Reply reply;
    std::string text;  // exact, or a prefix ending in ": "
  };
  const std::vector<Case> cases = {
      {Reply{200, {}, ""}, "пустой ответ media"},
      {Reply{204, {}, ""}, "пустой ответ media"},
      {Reply{200, {}, "  \n"}, "пустой ответ media"},
      {Reply{409, {}, R"({"code":"conflict","message":"x"})"}, "сервер ответил 409 (Some(Conflict))"},
      {Reply{404, {}, R"({"code":"not_found","message":"x"})"}, "сервер ответил 404 (Some(NotFound))"},
      {Reply{401, {{"Retry-After", "5"}}, R"({"code":"unauthorized","message":"x"})"},
       "сервер ответил 401 (Some(Unauthorized))"},
      {Reply{502, {}, "Bad Gateway"}, "сервер ответил 502 (None)"},
      {Reply{200, {}, "not json"}, "сеть: ответ не разбирается: "},
      {Reply{200, {}, "", {}, true}, "сеть: "},
  };
  auto s = signaling();
  for (const auto& c : cases) {
    server_.set_handler([&c](const Recorded&) { return c.reply; });
    auto answer = exchange(s, "offer");
    ASSERT_FALSE(answer) << c.text;
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(answer.error().text.starts_with(c.text)) << answer.error().text;
    } else {
      EXPECT_EQ(answer.error().text, c.text);
    }
  }
}

TEST_F(ApiSignalingTest, PinMismatchIsNetwork) {
  EVP_PKEY* k = wj_net_test::make_ec_key();
  auto s = signaling({wj_net_test::key_pin(k)});
  EVP_PKEY_free(k);
  auto answer = exchange(s, "offer");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().text.starts_with("сеть: ")) << answer.error().text;
}

TEST_F(ApiSignalingTest, NewConnectionIdReachesLaterExchanges) {
  server_.set_handler([](const Recorded&) {
    return Reply{200, {}, R"({"answer_sdp":"v=0","participant_map_version":1,"participant_map":[]})"};
  });
  auto s = signaling();
  ASSERT_TRUE(exchange(s, "a"));
  s->set_connection(*wj_proto::ConnectionId::parse(kConn2));
  ASSERT_TRUE(exchange(s, "b"));
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].body.find(kConn1), std::string::npos);
  EXPECT_NE(reqs[1].body.find(kConn2), std::string::npos);
}

TEST(ToMap, KeepsOrderAndWritesLowerCaseIds) {
  std::vector<wj_proto::MediaMapEntry> entries = {
      {"0", *wj_proto::UserId::parse("{00000000-0000-4000-8000-0000000000AA}")},
      {"audio-7", *wj_proto::UserId::parse(kUser1)},
  };
  EXPECT_EQ(media::to_map(entries), (std::vector<wj_media::MapEntry>{
                                        {"00000000-0000-4000-8000-0000000000aa", "0"}, {kUser1, "audio-7"}}));
  EXPECT_TRUE(media::to_map({}).empty());
}

}  // namespace
