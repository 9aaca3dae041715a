/*
 * Runs the API client against a TLS server inside the test process and checks both directions: the
 * method, target, headers and body the server recorded, and what the client made of the reply. A
 * test installs a handler, builds an Api whose jobs go to a thread pool, and drives one request
 * coroutine to its end with run_sync on the calling thread. outcome then reduces the result to a
 * string, so that tables of cases can compare it. The server's record grows for as long as the
 * fixture lives, so tests compare counts or look at the last entry.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <openssl/evp.h>

#include "tls_server.hpp"
#include "wj_core/api.hpp"
#include "wj_core/net.hpp"

using namespace wj_core;
using wj_net_test::Recorded;
using wj_net_test::Reply;
using wj_net_test::TlsServer;
namespace asio = boost::asio;

namespace {

// Spliced into the login, register and profile replies, so the display name read back in
// TypedAnswersRead comes from here.
const char* kUser =
    R"({"id":"00000000-0000-4000-8000-000000000001","login":"anna","display_name":"Анна","created_at":"2024-01-02T03:04:05Z"})";
// The ids differ only in their last group, so a request that put the wrong one into its path or
// body would fail the comparison.
const std::string kG = "00000000-0000-4000-8000-0000000000a1";
const std::string kR = "00000000-0000-4000-8000-0000000000b1";
const std::string kU = "00000000-0000-4000-8000-0000000000c1";
const std::string kF = "00000000-0000-4000-8000-0000000000d1";
const std::string kC = "00000000-0000-4000-8000-0000000000e1";
const std::string kS = "00000000-0000-4000-8000-0000000000f1";

// The context outlives the blocking pool (the fixture joins the pool first), as the runtime's does.
asio::io_context& test_io() {
  static asio::io_context io;
  return io;
}

// Runs one coroutine on the calling thread and hands back its value, so a test body can stay an
// ordinary function. All calls share the context of test_io and must not overlap.
template <class T>
T run_sync(asio::awaitable<T> task) {
  auto& io = test_io();
  // A context that has run out of work stays stopped, and run() would then return at once.
  // Clearing that state lets every call after the first do its work.
  io.restart();
  // An optional lets the coroutine construct the value in place, so T needs no default
  // constructor.
  std::optional<T> out;
  // task and out are captured by reference. They are locals of this function, which stays blocked
  // in run() while the coroutine works.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.run();
  return std::move(*out);
}

// Maps a result to one of three texts. A failure gives its debug form, a success with an empty
// optional gives "no answer" (a 204, for example), and a success that holds a value gives
// "answer".
template <class T>
std::string outcome(const ApiResult<T>& r) {
  if (!r) return r.error().debug();
  return *r ? "answer" : "no answer";
}

// The answers of a well-behaved service, by path.
Reply service(const Recorded& r) {
  // Comparing only the end of the target lets one handler serve a bare address and one below a
  // path prefix: /v1/me and /api/v1/me take the same branch. A request that no branch matches gets
  // the 204 at the bottom, which the client reports as "no answer".
  const std::string& t = r.target;
  auto json = [](std::string body) {
    return Reply{200, {{"Content-Type", "application/json"}}, std::move(body)};
  };
  // Doubled braces are fmt's escape for one literal brace. The single pair is replaced by kUser,
  // whose own braces are not parsed again.
  if (t.ends_with("/v1/auth/login"))
    return json(fmt::format(R"({{"user":{},"session_token":"tok-1"}})", kUser));
  if (t.ends_with("/v1/auth/register"))
    return json(fmt::format(
        R"({{"user":{},"session_token":"t","recovery_code":"rc","invite_codes":["a","b"]}})", kUser));
  if (t.ends_with("/v1/auth/reset")) return json(R"({"recovery_code":"NEW"})");
  if (t.ends_with("/v1/me") && r.method == "PATCH") return json(fmt::format(R"({{"user":{}}})", kUser));
  // Revoking a session is a DELETE whose path ends in the session id, so it misses this branch and
  // gets the 204.
  if (t.ends_with("/v1/me/sessions") && r.method == "GET")
    return json(fmt::format(
        R"({{"sessions":[{{"id":"{}","label":null,"created_at":"2024-01-01T00:00:00Z",)"
        R"("last_seen_at":"2024-01-01T00:00:00Z","expires_at":"2024-02-01T00:00:00Z","current":true}}]}})",
        kS));
  if (t.ends_with("/v1/me/invites")) return json(R"({"invites":[]})");
  if (t.ends_with("/v1/guilds") && r.method == "POST")
    return json(fmt::format(
        R"({{"id":"{}","name":"Дом","owner_id":"{}","rooms":[],"members":[],"presence":[]}})", kG, kU));
  // Only creation has a path ending in /rooms. Renaming and deleting end in the room id, joining
  // and leaving in their own word, and all of those fall through to the 204.
  if (t.ends_with("/rooms") && r.method == "POST")
    return json(fmt::format(R"({{"id":"{}","name":"Зал","position":0}})", kR));
  if (t.ends_with("/media"))
    return json(R"({"answer_sdp":"v=0","participant_map_version":3,"participant_map":[]})");
  if (t.ends_with("/v1/diag")) return json(R"({"id":"r1"})");
  return Reply{204, {}, ""};
}

// Each test gets its own server, pool and token, so a handler or a request record never carries
// over from one test to the next.
class ApiTest : public ::testing::Test {
 protected:
  // The well-behaved service is the default; tests of failures replace it with their own handler.
  void SetUp() override { server_.set_handler(service); }
  // Joining waits for the posted jobs while the server and the other members still exist. Members
  // are destroyed only after TearDown.
  void TearDown() override { pool_.join(); }

  // Builds a client that accepts the key of this fixture's server and runs its blocking jobs on
  // pool_, off the thread that spins the io_context.
  Api api(std::string suffix = "", wj_updater::AgentTimeouts timeouts = {}) {
    return Api(server_.base() + suffix, wj_updater::pinned_agent(std::vector{server_.pin()}, timeouts),
               [this](std::function<void()> job) { asio::post(pool_, std::move(job)); });
  }

  // As the engine builds it: base and pins from the validated endpoint.
  Api api_for(const std::string& address) {
    // Going through Endpoint means that the address parser is tested together with the requests:
    // whatever it makes of the text is what the client connects to.
    auto e = Endpoint::create({address, {server_.pin()}});
    EXPECT_TRUE(e) << e.error();
    return Api(e->api_base(), wj_updater::pinned_agent(e->pins()),
               [this](std::function<void()> job) { asio::post(pool_, std::move(job)); });
  }

  TlsServer server_;
  asio::thread_pool pool_{2};
  // Matches the "Bearer tok-1" that the catalogue test expects on the wire.
  wj_proto::Secret token_{"tok-1"};
};

// Every request of the catalogue: what goes on the wire, and that its answer reads.
TEST_F(ApiTest, CatalogueRequestsOnTheWire) {
  namespace rq = requests;
  // The constants are well-formed, so the parse results are dereferenced without a check.
  const auto g = *wj_proto::GuildId::parse(kG);
  const auto room = *wj_proto::RoomId::parse(kR);
  const auto u = *wj_proto::UserId::parse(kU);
  const auto f = *wj_proto::FriendRequestId::parse(kF);
  const auto c = *wj_proto::ConnectionId::parse(kC);
  const auto s = *wj_proto::parse_uuid(kS);
  // The quote in the password has to arrive escaped, as p\"w inside the JSON string.
  wj_proto::Secret pw("p\"w");
  // The keys go in as generated_at, then app, and the expected body has them in that order.
  // Sorting them by name would put app first and fail the row.
  Json report = Json::object();
  report["generated_at"] = "now";
  report["app"] = Json::object();
  const auto* tk = &token_;

  // One request and everything expected of it. The token flag says whether an Authorization header
  // must be present, and result is the text from outcome.
  struct Row {
    std::string name;
    std::function<std::string(const Api&)> call;
    std::string method;
    std::string path;
    std::string body;  // "" means no body at all
    bool token;
    std::string result;
  };
  // The requests answer with different types. Turning each result into a string here lets all rows
  // share one std::function signature.
  auto run = [](auto task) { return outcome(run_sync(std::move(task))); };
  // Bodies are compared as exact text, so key order and spacing count. The rows also fix some less
  // obvious rules: a missing label or display name is sent as null and not left out,
  // friend_request trims "  boris \n" to boris, and the password reset carries the token while
  // login and registration do not.
  const std::vector<Row> rows = {
      {"login", [&](const Api& a) { return run(rq::login(a, "anna", pw, "Ноутбук")); }, "POST",
       "/v1/auth/login", R"({"login":"anna","password":"p\"w","device_label":"Ноутбук"})", false, "answer"},
      {"login without label", [&](const Api& a) { return run(rq::login(a, "anna", pw, std::nullopt)); },
       "POST", "/v1/auth/login", R"({"login":"anna","password":"p\"w","device_label":null})", false,
       "answer"},
      {"register",
       [&](const Api& a) {
         return run(rq::register_account(a, wj_proto::Secret("INV"), "anna", pw, std::nullopt, "PC"));
       },
       "POST", "/v1/auth/register",
       R"({"invite_code":"INV","login":"anna","password":"p\"w","display_name":null,"device_label":"PC"})",
       false, "answer"},
      {"reset",
       [&](const Api& a) { return run(rq::reset_password(a, tk, "anna", wj_proto::Secret("RC"), pw)); },
       "POST", "/v1/auth/reset", R"({"login":"anna","recovery_code":"RC","new_password":"p\"w"})", true,
       "answer"},
      {"logout", [&](const Api& a) { return run(rq::logout(a, tk)); }, "POST", "/v1/auth/logout", "", true,
       "no answer"},
      {"password", [&](const Api& a) { return run(rq::change_password(a, tk, wj_proto::Secret("old"), pw)); },
       "POST", "/v1/me/password", R"({"current_password":"old","new_password":"p\"w"})", true, "no answer"},
      {"display name", [&](const Api& a) { return run(rq::set_display_name(a, tk, "Аня")); }, "PATCH",
       "/v1/me", R"({"display_name":"Аня"})", true, "answer"},
      {"sessions", [&](const Api& a) { return run(rq::sessions(a, tk)); }, "GET", "/v1/me/sessions", "", true,
       "answer"},
      {"revoke", [&](const Api& a) { return run(rq::revoke_session(a, tk, s)); }, "DELETE",
       "/v1/me/sessions/" + kS, "", true, "no answer"},
      {"invites", [&](const Api& a) { return run(rq::invites(a, tk)); }, "GET", "/v1/me/invites", "", true,
       "answer"},
      {"friend request", [&](const Api& a) { return run(rq::friend_request(a, tk, "  boris \n")); }, "POST",
       "/v1/friends/requests", R"({"login":"boris"})", true, "no answer"},
      {"accept", [&](const Api& a) { return run(rq::friend_accept(a, tk, f)); }, "POST",
       "/v1/friends/requests/" + kF + "/accept", "", true, "no answer"},
      {"decline", [&](const Api& a) { return run(rq::friend_decline(a, tk, f)); }, "POST",
       "/v1/friends/requests/" + kF + "/decline", "", true, "no answer"},
      {"cancel", [&](const Api& a) { return run(rq::friend_cancel(a, tk, f)); }, "DELETE",
       "/v1/friends/requests/" + kF, "", true, "no answer"},
      {"unfriend", [&](const Api& a) { return run(rq::friend_remove(a, tk, u)); }, "DELETE",
       "/v1/friends/" + kU, "", true, "no answer"},
      {"guild create", [&](const Api& a) { return run(rq::guild_create(a, tk, "Дом")); }, "POST",
       "/v1/guilds", R"({"name":"Дом"})", true, "answer"},
      {"guild delete", [&](const Api& a) { return run(rq::guild_delete(a, tk, g)); }, "DELETE",
       "/v1/guilds/" + kG, "", true, "no answer"},
      {"guild invite", [&](const Api& a) { return run(rq::guild_invite(a, tk, g, u)); }, "POST",
       "/v1/guilds/" + kG + "/members", fmt::format(R"({{"user_id":"{}"}})", kU), true, "no answer"},
      {"guild kick", [&](const Api& a) { return run(rq::guild_kick(a, tk, g, u)); }, "DELETE",
       "/v1/guilds/" + kG + "/members/" + kU, "", true, "no answer"},
      {"guild leave", [&](const Api& a) { return run(rq::guild_leave(a, tk, g)); }, "POST",
       "/v1/guilds/" + kG + "/leave", "", true, "no answer"},
      {"room create", [&](const Api& a) { return run(rq::room_create(a, tk, g, "Зал")); }, "POST",
       "/v1/guilds/" + kG + "/rooms", R"({"name":"Зал"})", true, "answer"},
      {"room rename", [&](const Api& a) { return run(rq::room_rename(a, tk, room, "Кухня")); }, "PATCH",
       "/v1/rooms/" + kR, R"({"name":"Кухня"})", true, "no answer"},
      {"room delete", [&](const Api& a) { return run(rq::room_delete(a, tk, room)); }, "DELETE",
       "/v1/rooms/" + kR, "", true, "no answer"},
      {"join", [&](const Api& a) { return run(rq::room_join(a, tk, room, c)); }, "POST",
       "/v1/rooms/" + kR + "/join", fmt::format(R"({{"connection_id":"{}"}})", kC), true, "no answer"},
      {"leave", [&](const Api& a) { return run(rq::room_leave(a, tk, room)); }, "POST",
       "/v1/rooms/" + kR + "/leave", "", true, "no answer"},
      {"voice state", [&](const Api& a) { return run(rq::voice_state(a, tk, room, true, false)); }, "POST",
       "/v1/rooms/" + kR + "/voice-state", R"({"mic_muted":true,"deafened":false})", true, "no answer"},
      {"media",
       [&](const Api& a) {
         // The line break in the offer is two real characters here. In the expected raw string it
         // is the escaped form, a backslash and r, then a backslash and n.
         return run(rq::media(a, tk, room, wj_proto::MediaRequest{c, "v=0\r\no=-", true}));
       },
       "POST", "/v1/rooms/" + kR + "/media",
       fmt::format(R"({{"connection_id":"{}","offer_sdp":"v=0\r\no=-","red":true}})", kC), true, "answer"},
      {"diag", [&](const Api& a) { return run(rq::send_diag(a, tk, report)); }, "POST", "/v1/diag",
       R"({"generated_at":"now","app":{}})", true, "answer"},
  };
  // The same table below a path prefix.
  for (const std::string prefix : {"", "/api"}) {
    // The added slash must not survive: "/api/" has to lead to /api/v1/me, not /api//v1/me.
    const Api a = api_for(server_.base() + prefix + "/");
    for (const auto& row : rows) {
      SCOPED_TRACE(prefix + " " + row.name);
      // The record keeps growing over both prefixes and all rows, so each row measures its own
      // increase. Exactly one more means that the call neither skipped the network nor repeated
      // itself.
      const auto before = server_.requests().size();
      EXPECT_EQ(row.call(a), row.result);
      const auto reqs = server_.requests();
      // This has to stop the test on failure, because back() would otherwise show the request of
      // an earlier row.
      ASSERT_EQ(reqs.size(), before + 1);
      const auto& got = reqs.back();
      EXPECT_EQ(got.method, row.method);
      EXPECT_EQ(got.target, prefix + row.path);
      EXPECT_EQ(got.body, row.body);
      EXPECT_EQ(got.header("Authorization"), row.token ? "Bearer tok-1" : "");
      // A request without a body must not announce a content type either.
      EXPECT_EQ(got.header("Content-Type"), row.body.empty() ? "" : "application/json");
    }
  }
}

TEST_F(ApiTest, TypedAnswersRead) {
  // The temporary Api lives until the end of the full expression, and run_sync completes the
  // coroutine within it, so a reference to the Api stays valid for the whole request.
  auto login = run_sync(requests::login(api(), "anna", wj_proto::Secret("x"), std::nullopt));
  // The first test asks whether the request succeeded, the second whether it brought an answer; a
  // 204 would pass the first and fail the second.
  ASSERT_TRUE(login && *login) << outcome(login);
  EXPECT_EQ((*login)->user.display_name, "Анна");
  EXPECT_EQ((*login)->session_token.expose(), "tok-1");

  auto sessions = run_sync(requests::sessions(api(), &token_));
  ASSERT_TRUE(sessions && *sessions) << outcome(sessions);
  ASSERT_EQ((*sessions)->sessions.size(), 1u);
  EXPECT_TRUE((*sessions)->sessions[0].current);
  // The service sends the label as null, which must read as an empty optional and not as an empty
  // string.
  EXPECT_FALSE((*sessions)->sessions[0].label);

  auto diag = run_sync(requests::send_diag(api(), &token_, Json::object()));
  ASSERT_TRUE(diag && *diag);
  // One star opens the result, the other the optional inside it.
  EXPECT_EQ((**diag)["id"], "r1");
}

// However the address is written, the request goes to the parsed host, port and path.
TEST_F(ApiTest, RequestsGoToTheParsedAddress) {
  const auto port = server_.port();
  const std::string host = fmt::format("127.0.0.1:{}", port);
  // Each spelling must come out as 127.0.0.1. The short form 127.1 fills the middle with zeros,
  // and 0x7f000001 is the bytes 7f, 00, 00, 01. Backslashes count as slashes, and \a\..\b resolves
  // to /b. Blanks around the address are dropped. In //x// the trailing slashes go, but the
  // doubled one in front stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {fmt::format("HTTPS://127.1:{}/api/", port), "/api"},
      {fmt::format("https:0x7f000001:{}", port), ""},
      {fmt::format("https:\\\\127.0.0.1:{}\\a\\..\\b", port), "/b"},
      {fmt::format("  https://127.0.0.1:{}//x//\n", port), "//x"},
  };
  for (const auto& [address, prefix] : cases) {
    SCOPED_TRACE(address);
    auto r = run_sync(requests::sessions(api_for(address), &token_));
    ASSERT_TRUE(r && *r) << outcome(r);
    const auto got = server_.requests().back();
    EXPECT_EQ(got.target, prefix + "/v1/me/sessions");
    // The Host header shows the normalised address with its port, not the spelling that was passed
    // in.
    EXPECT_EQ(got.header("Host"), host);
  }
}

// Failures by what the server answered.
TEST_F(ApiTest, ServerFailures) {
  struct Case {
    std::string name;
    Reply reply;
    std::string expected;
  };
  auto err = [](int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Reply{status, std::move(headers), std::move(body)};
  };
  // The shared tail of the failures from which neither an error code nor a waiting time could be
  // read.
  const std::string none_none = "code: None, retry_after_secs: None }";
  // The status is kept whatever the body holds. A code is reported only if the body has both code
  // and message and the code is a known one in exactly that spelling: NOT_FOUND gives None,
  // not_found gives NotFound. The order of the two members does not matter, as the 409 shows.
  // Redirect statuses count as server failures like the others.
  const std::vector<Case> cases = {
      {"401 with code", err(401, R"({"code":"unauthorized","message":"нет"})"),
       "Server { status: 401, code: Some(Unauthorized), retry_after_secs: None }"},
      {"401 without message", err(401, R"({"code":"unauthorized"})"), "Server { status: 401, " + none_none},
      {"unknown code", err(404, R"({"code":"teapot","message":"x"})"), "Server { status: 404, " + none_none},
      {"code in capitals", err(404, R"({"code":"NOT_FOUND","message":"x"})"),
       "Server { status: 404, " + none_none},
      {"404", err(404, R"({"code":"not_found","message":"x"})"),
       "Server { status: 404, code: Some(NotFound), retry_after_secs: None }"},
      {"409", err(409, R"({"message":"x","code":"conflict"})"),
       "Server { status: 409, code: Some(Conflict), retry_after_secs: None }"},
      {"html 500", err(500, "<html><body>Internal Server Error</body></html>"),
       "Server { status: 500, " + none_none},
      {"empty 503", err(503, ""), "Server { status: 503, " + none_none},
      {"301", err(301, "moved", {{"Location", "/elsewhere"}}), "Server { status: 301, " + none_none},
      {"302", err(302, "", {{"Location", "/elsewhere"}}), "Server { status: 302, " + none_none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler refers to the row instead of copying it. The row outlives the request, since
    // run_sync returns only when the answer is in.
    server_.set_handler([&c](const Recorded&) { return c.reply; });
    EXPECT_EQ(outcome(run_sync(requests::logout(api(), &token_))), c.expected);
  }
  // Ten cases must leave ten requests. Following the two Location headers, or repeating the call
  // after a 503, would add more.
  EXPECT_EQ(server_.requests().size(), cases.size()) << "redirects are not followed";
}

TEST_F(ApiTest, RetryAfterForms) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string retry;
  };
  // The value must be a whole number that fits 32 unsigned bits: 4294967295 is the largest
  // accepted, and one more gives None instead of wrapping to 0. Surrounding blanks and one leading
  // plus are allowed. A date, a minus sign, a fraction, a lone plus or an empty value gives None,
  // and of two headers the first counts.
  const std::vector<Case> cases = {
      {{{"Retry-After", "30"}}, "Some(30)"},
      {{{"Retry-After", "+30"}}, "Some(30)"},
      {{{"Retry-After", "  30  "}}, "Some(30)"},
      {{{"Retry-After", "0"}}, "Some(0)"},
      {{{"Retry-After", "4294967295"}}, "Some(4294967295)"},
      {{{"Retry-After", "4294967296"}}, "None"},
      {{{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "None"},
      {{{"Retry-After", "-5"}}, "None"},
      {{{"Retry-After", "1.5"}}, "None"},
      {{{"Retry-After", "+"}}, "None"},
      {{{"Retry-After", ""}}, "None"},
      {{}, "None"},
      {{{"Retry-After", "7"}, {"Retry-After", "9"}}, "Some(7)"},
  };
  for (const auto& c : cases) {
    server_.set_handler([&c](const Recorded&) {
      // Status and body stay the same in every case, so a difference in the outcome can only come
      // from the headers.
      return Reply{429, c.headers, R"({"code":"rate_limited","message":"позже"})"};
    });
    const auto got = outcome(run_sync(requests::logout(api(), &token_)));
    EXPECT_EQ(got, "Server { status: 429, code: Some(RateLimited), retry_after_secs: " + c.retry + " }")
        << (c.headers.empty() ? "(no header)" : c.headers[0].second);
  }
}

TEST_F(ApiTest, SuccessBodies) {
  struct Case {
    std::string name;
    Reply reply;
    std::string expected;  // exact, or a prefix ending in ": "
  };
  // An empty or blank body is a success without an answer, even with status 200. Anything else
  // must be valid JSON in valid UTF-8, or the call fails as Network although the server reported
  // success. logout sets no shape for its answer, so an array passes too.
  const std::vector<Case> cases = {
      {"200 empty", Reply{200, {}, ""}, "no answer"},
      {"204", Reply{204, {}, ""}, "no answer"},
      {"blanks", Reply{200, {}, " \r\n\t "}, "no answer"},
      {"not json", Reply{200, {}, "<html>ok</html>"}, "Network(\"ответ не разбирается: "},
      {"not utf-8", Reply{200, {}, "\"\xff\xfe\""}, "Network("},
      {"any json", Reply{200, {}, "[1,2]\n"}, "answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_handler([&c](const Recorded&) { return c.reply; });
    const auto got = outcome(run_sync(requests::logout(api(), &token_)));
    // The detail after the prefix comes from the parser, so only the start of the text is
    // compared.
    if (c.expected.starts_with("Network(")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
  // A typed answer of another shape fails the same way.
  server_.set_handler([](const Recorded&) { return Reply{200, {}, R"({"user":{},"session_token":"t"})"}; });
  // The body is valid JSON, but its user object lacks the fields that a login answer needs.
  const auto login = outcome(run_sync(requests::login(api(), "a", wj_proto::Secret("b"), std::nullopt)));
  EXPECT_TRUE(login.starts_with("Network(\"ответ не разбирается: ")) << login;
  EXPECT_EQ(login.find("\"t\""), std::string::npos) << "no token in the failure text";
}

TEST_F(ApiTest, TransportFailuresAreNetwork) {
  // A dropped connection.
  server_.set_handler([](const Recorded&) { return Reply{200, {}, "", {}, true}; });
  EXPECT_TRUE(outcome(run_sync(requests::logout(api(), &token_))).starts_with("Network(")) << "dropped";

  // A silent server, with a shortened time-out.
  server_.set_handler([](const Recorded&) { return Reply{200, {}, "{}", std::chrono::milliseconds(4000)}; });
  // The reply comes after 4000 ms and each limit is 1000 ms, so the client has to give up first.
  // Had it waited, the body {} would have counted as an answer.
  wj_updater::AgentTimeouts quick{std::chrono::milliseconds(1000), std::chrono::milliseconds(1000),
                                  std::chrono::milliseconds(1000)};
  EXPECT_TRUE(outcome(run_sync(requests::logout(api("", quick), &token_))).starts_with("Network("))
      << "time-out";

  // A key that matches no pin: never a server failure, and nothing was sent.
  EVP_PKEY* k = wj_net_test::make_ec_key();
  // This client expects a freshly made key, while the server keeps presenting its own.
  Api stranger(server_.base(), wj_updater::pinned_agent(std::vector{wj_net_test::key_pin(k)}),
               [this](std::function<void()> job) { asio::post(pool_, std::move(job)); });
  // The pin has already been computed from the key, so the key can go before the request is made.
  EVP_PKEY_free(k);
  const auto before = server_.requests().size();
  EXPECT_TRUE(outcome(run_sync(requests::logout(stranger, &token_))).starts_with("Network(")) << "pin";
  EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(ApiTest, NothingIsSentForBadInput) {
  // A body JSON cannot hold.
  Json body = Json::object();
  // The byte 0xff occurs nowhere in valid UTF-8, so the body cannot be serialised.
  body["name"] = std::string("\xff");
  auto bad = run_sync(api().call<Json>(Method::Post, "/v1/guilds", &token_, body));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(std::holds_alternative<ApiFailure::Network>(bad.error().v));
  // A token that would add header lines.
  wj_proto::Secret evil("abc\r\nX-Injected: 1");
  EXPECT_TRUE(outcome(run_sync(requests::logout(api(), &evil))).starts_with("Network("));
  // No other request was made in this test, so the empty record covers both inputs.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ApiTest, JobThatNeverRunsStillAnswers) {
  // This executor destroys the job without running it. The request must notice that and finish as
  // a Network failure; otherwise it would never give its caller an answer.
  Api lost(server_.base(), wj_updater::pinned_agent(std::vector{server_.pin()}),
           [](std::function<void()>) {});
  EXPECT_TRUE(outcome(run_sync(requests::logout(lost, &token_))).starts_with("Network("));
}

TEST(ApiFailureText, DebugForms) {
  // The debug form escapes the quotes and leaves the Cyrillic letters as they are. The extra
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((ApiFailure{ApiFailure::Network{"нет \"связи\""}}.debug()), R"(Network("нет \"связи\""))");
  EXPECT_EQ((ApiFailure{ApiFailure::Server{429, wj_proto::ErrorCode::RateLimited, 30}}.debug()),
            "Server { status: 429, code: Some(RateLimited), retry_after_secs: Some(30) }");
}

}  // namespace
