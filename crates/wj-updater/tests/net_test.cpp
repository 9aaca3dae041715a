/*
 * Exercises the pinned HTTPS client from the bottom up: pin text, the check of a certificate's
 * key, whole exchanges through pinned_agent, then ranged downloads through PinnedHttps. A typical
 * network test starts a local TlsServer, takes a pin from its key, makes a call and compares the
 * answer with what the server recorded. Those records of requests, handshakes and connections show
 * what an answer cannot, such as that a refused server was sent no HTTP. Failures come in two
 * shapes: the agent's HttpError, with kind Transport or Status, and PinnedHttps's FetchError, a
 * variant of NotHttps, Status and Network.
 */
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>
#include <openssl/x509.h>

#include "tls_server.hpp"
#include "wj_updater/net.hpp"

using namespace wj_updater;
using wj_net_test::Recorded;
using wj_net_test::Reply;
using wj_net_test::TlsServer;

namespace {

// Exactly 64 hex digits, two for each of the 32 pin bytes, with both letter cases present so that
// parsing is tested on each. The refusal cases below are cut from this text, so its length
// matters.
const std::string kPinText = "0123456789abcdefABCDEF0123456789abcdef0123456789ABCDEF0123456789";

// Reads to the end with a cap of 64 << 20 = 67108864 bytes. A failed read is recorded as a
// non-fatal test failure and yields an empty string, so the caller's own comparison still runs.
std::string body_of(ByteReader& r) {
  auto all = read_all(r, 64 << 20);
  EXPECT_TRUE(all.has_value()) << (all ? "" : all.error());
  return all.value_or("");
}

// Flattens the error variant into one string, so a table can hold the expected alternative and its
// payload together, as in "Status(404)". Network is what remains after the first two tests, hence
// the unchecked std::get.
std::string fetch_error_name(const FetchError& e) {
  if (auto* n = std::get_if<FetchError::NotHttps>(&e.v)) return "NotHttps(" + n->url + ")";
  if (auto* s = std::get_if<FetchError::Status>(&e.v)) return fmt::format("Status({})", s->status);
  return "Network(" + std::get<FetchError::Network>(e.v).text + ")";
}

}  // namespace

TEST(ParsePin, AcceptsAndRefuses) {
  const auto pin = parse_pin(kPinText);
  ASSERT_TRUE(pin);
  EXPECT_EQ((*pin)[0], 0x01);
  EXPECT_EQ((*pin)[1], 0x23);
  // Byte 8 comes from digits 16 and 17, "AB", the first upper-case pair; byte 31 comes from the
  // closing "89".
  EXPECT_EQ((*pin)[8], 0xab);
  EXPECT_EQ((*pin)[31], 0x89);

  struct Case {
    std::string text;
    bool ok;
  };
  // White space around the digits is trimmed, but inside them it is refused. The sign, inner
  // space, "g" and "0x" rows all keep the length at 64, so a length check alone would let them
  // through; each digit has to be tested.
  const std::vector<Case> cases = {
      {"  " + kPinText + "\n", true},
      {"\t" + kPinText + "\r\n", true},
      {kPinText.substr(1), false},        // 63 digits
      {kPinText + "0", false},            // 65 digits
      {"+" + kPinText.substr(1), false},  // a sign
      {kPinText.substr(0, 30) + " " + kPinText.substr(31), false},
      {kPinText.substr(0, 63) + "g", false},
      {"", false},
      {"0x" + kPinText.substr(2), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pin(c.text).has_value(), c.ok) << "[" << c.text << "]";
  EXPECT_EQ(parse_pin("  " + kPinText + "\n"), pin);
}

TEST(PinnedSpki, ChecksTheLeafKeyOnly) {
  EVP_PKEY* key = wj_net_test::make_ec_key();
  EVP_PKEY* other = wj_net_test::make_rsa_key();
  X509* cert = wj_net_test::make_cert(key, nullptr, nullptr, "x", -1, 1, false);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free. The span only borrows that buffer, so the release has to wait until the last
  // check.
  const int len = i2d_X509(cert, &der);
  std::span<const std::uint8_t> bytes(der, static_cast<std::size_t>(len));

  const Pin right = wj_net_test::key_pin(key);
  const Pin wrong = wj_net_test::key_pin(other);
  // The matching pin stands second, which shows that the search goes on past a pin that does not
  // match. With an empty list nothing can match, so the verdict is NoMatch and not Accept.
  EXPECT_EQ(PinnedSpki({wrong, right}).check(bytes), PinnedSpki::Verdict::Accept);
  EXPECT_EQ(PinnedSpki({wrong}).check(bytes), PinnedSpki::Verdict::NoMatch);
  EXPECT_EQ(PinnedSpki({}).check(bytes), PinnedSpki::Verdict::NoMatch);
  // Half of the DER is still announced by its header as the full length, so it cannot be parsed.
  // The pin is the right one here, which leaves the encoding as the sole reason for the verdict.
  const std::vector<std::uint8_t> cut(der, der + len / 2);
  EXPECT_EQ(PinnedSpki({right}).check(cut), PinnedSpki::Verdict::BadEncoding);

  const auto text = PinnedSpki({right}).debug();
  EXPECT_TRUE(text.starts_with("PinnedSpki { pins: [")) << text;
  EXPECT_NE(text.find("algorithms: ["), std::string::npos) << text;

  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  EVP_PKEY_free(other);
}

// Which servers the pinned agent accepts: only the leaf key counts, nothing else about the certificate.
TEST(PinnedAgent, AcceptsExactlyThePinnedLeafKey) {
  struct Case {
    std::string name;
    std::function<std::unique_ptr<wj_net_test::Identity>()> identity;
    enum { Leaf, Root, Other } pin;
    bool accepted;
  };
  // Keys are made inside each identity; the pin is taken from the identity in use.
  EVP_PKEY* root_key = nullptr;
  // Builds a leaf signed by a separate root. The root's key is not kept in the identity, so it is
  // passed out through the captured root_key; the "root pinned" row needs it to compute its pin.
  auto chain = [&root_key] {
    auto id = std::make_unique<wj_net_test::Identity>();
    root_key = wj_net_test::make_ec_key();
    X509* root = wj_net_test::make_cert(root_key, nullptr, nullptr, "Test Root", -1, 365, true);
    id->key = wj_net_test::make_ec_key();
    id->cert = wj_net_test::make_cert(id->key, root_key, root, "localhost", -1, 365, false);
    id->chain.push_back(root);
    return id;
  };
  // The accepted rows break rules that ordinary certificate validation enforces: no known issuer,
  // a validity period already over, a foreign host name. The two refused rows use otherwise usable
  // servers whose leaf key is not the pinned one, even when the pin belongs to the root that
  // signed the leaf.
  const std::vector<Case> cases = {
      {"self-signed", [] { return TlsServer::self_signed(wj_net_test::make_ec_key()); }, Case::Leaf, true},
      {"expired", [] { return TlsServer::self_signed(wj_net_test::make_ec_key(), -30, -1); }, Case::Leaf,
       true},
      {"other name", [] { return TlsServer::self_signed(wj_net_test::make_ec_key(), -1, 30, "example.org"); },
       Case::Leaf, true},
      {"rsa key", [] { return TlsServer::self_signed(wj_net_test::make_rsa_key()); }, Case::Leaf, true},
      {"chain, leaf pinned", chain, Case::Leaf, true},
      {"chain, root pinned", chain, Case::Root, false},
      {"another key", [] { return TlsServer::self_signed(wj_net_test::make_ec_key()); }, Case::Other, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server;
    // Only the chain rows set this. Without the reset, a later row would see the previous row's
    // pointer and free that key a second time.
    root_key = nullptr;
    auto id = c.identity();
    // The pins have to be computed before the identity is moved into the server below, because id
    // is null afterwards.
    Pin pin = wj_net_test::key_pin(id->key);
    if (c.pin == Case::Root) pin = wj_net_test::key_pin(root_key);
    if (c.pin == Case::Other) {
      EVP_PKEY* k = wj_net_test::make_ec_key();
      pin = wj_net_test::key_pin(k);
      EVP_PKEY_free(k);
    }
    if (root_key) EVP_PKEY_free(root_key);
    server.use_identity(std::move(id));

    auto answer = pinned_agent(std::vector{pin}).call({"GET", server.base() + "/v1/health", {}, {}});
    EXPECT_EQ(answer.has_value(), c.accepted) << (answer ? "" : answer.error().text);
    if (!c.accepted) {
      EXPECT_EQ(answer.error().kind, HttpError::Kind::Transport);
      EXPECT_TRUE(server.requests().empty()) << "no HTTP may be sent to a refused server";
    }
  }
}

TEST(PinnedAgent, RefusesServerWithoutTls13) {
  TlsServer server(TlsServer::Versions::Tls12Only);
  // The pin is the server's own, so the refusal can come only from the protocol version. Zero
  // handshakes on the server side show that it failed before a TLS session existed.
  auto answer = pinned_agent(std::vector{server.pin()}).call({"GET", server.base() + "/", {}, {}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, HttpError::Kind::Transport);
  EXPECT_EQ(server.handshakes(), 0);
  EXPECT_TRUE(server.requests().empty());
}

TEST(PinnedAgent, EmptyPinListRefusesEveryServer) {
  TlsServer server;
  // No pins means that nobody is accepted, not that pinning is switched off.
  auto answer = pinned_agent({}).call({"GET", server.base() + "/", {}, {}});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(server.requests().empty());
}

TEST(PinnedAgent, RenewedCertificateWithSameKeyStillConnects) {
  TlsServer server;
  EVP_PKEY* key = wj_net_test::make_ec_key();
  // The same key goes into two certificates, one after the other, so a second reference is taken
  // before the first identity receives it. The first certificate is already out of date and the
  // second is current, yet one pin fits both.
  EVP_PKEY_up_ref(key);
  server.use_identity(TlsServer::self_signed(key, -400, -10));
  const Pin pin = wj_net_test::key_pin(key);
  ASSERT_TRUE(pinned_agent(std::vector{pin}).call({"GET", server.base() + "/a", {}, {}}));
  server.use_identity(TlsServer::self_signed(key, -1, 400));
  ASSERT_TRUE(pinned_agent(std::vector{pin}).call({"GET", server.base() + "/b", {}, {}}));
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(PinnedAgent, WorksOverIpv6Loopback) {
  std::unique_ptr<TlsServer> server;
  try {
    // Construction throws where the IPv6 loopback cannot be used, and that skips the test instead
    // of failing it. The unique_ptr lets the server be made inside the try block and used after
    // it.
    server = std::make_unique<TlsServer>(TlsServer::Versions::Tls13, true);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  auto answer = pinned_agent(std::vector{server->pin()}).call({"GET", server->base() + "/x", {}, {}});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
}

TEST(PinnedAgent, SendsRequestAsGivenAndReturnsTheAnswer) {
  TlsServer server;
  server.set_handler([](const Recorded&) {
    return Reply{201, {{"Retry-After", "7"}, {"X-Two", "a"}, {"X-Two", "b"}}, "hello"};
  });
  auto agent = pinned_agent(std::vector{server.pin()});
  auto answer =
      agent.call({"PATCH", server.base() + "/v1/me", {{"Content-Type", "application/json"}}, "{\"a\":1}"});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 201);
  // Header lookup ignores letter case, and for a repeated name it returns the first value: X-Two
  // was sent as "a" and then "b", so "a" is expected.
  EXPECT_EQ(answer->header("retry-after"), "7");
  EXPECT_EQ(answer->header("X-TWO"), "a");
  EXPECT_EQ(body_of(*answer->body), "hello");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PATCH");
  EXPECT_EQ(reqs[0].target, "/v1/me");
  EXPECT_EQ(reqs[0].body, "{\"a\":1}");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // An Expect header would ask the server for an interim 100 answer before the body is sent; the
  // request has to go out without that extra step.
  EXPECT_FALSE(reqs[0].has_header("Expect"));

  // A POST without a body carries none, and no form content type either.
  ASSERT_TRUE(agent.call({"POST", server.base() + "/v1/auth/logout", {}, {}}));
  reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_FALSE(reqs[1].has_header("Content-Type"));
  EXPECT_EQ(server.connections(), 1) << "the second exchange reuses the pooled connection";
}

TEST(PinnedAgent, ErrorStatusComesWithTheAnswer) {
  TlsServer server;
  server.set_handler([](const Recorded&) { return Reply{404, {}, "{\"code\":\"not_found\"}"}; });
  auto answer = pinned_agent(std::vector{server.pin()}).call({"GET", server.base() + "/nope", {}, {}});
  ASSERT_FALSE(answer);
  ASSERT_EQ(answer.error().kind, HttpError::Kind::Status);
  EXPECT_EQ(answer.error().status(), 404);
  // The agent was a temporary and is gone by now, so the response held in the error has to keep
  // its body readable on its own.
  EXPECT_EQ(body_of(*answer.error().response->body), "{\"code\":\"not_found\"}");
}

TEST(PinnedAgent, RedirectIsHandedBackNotFollowed) {
  TlsServer server;
  server.set_handler([&server](const Recorded& r) {
    if (r.target == "/old") return Reply{301, {{"Location", server.base() + "/new"}}, "moved"};
    return Reply{200, {}, "new"};
  });
  auto answer = pinned_agent(std::vector{server.pin()}).call({"GET", server.base() + "/old", {}, {}});
  // A 301 counts as a successful answer at this level, unlike the 404 above; PinnedHttps is the
  // layer that turns it into an error.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 301);
  EXPECT_EQ(body_of(*answer->body), "moved");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(PinnedAgent, PlainHttpIsNotSpoken) {
  auto answer = pinned_agent({}).call({"GET", "http://127.0.0.1:9/", {}, {}});
  ASSERT_FALSE(answer);
  // The kind is the same as for a refused connection, so a caller of the agent cannot tell the two
  // apart by kind alone.
  EXPECT_EQ(answer.error().kind, HttpError::Kind::Transport);
}

TEST(PinnedAgent, LargeBodyStreamsWhole) {
  TlsServer server;
  std::string big(3 << 20, '\0');
  // The letters run a, h, o, v, c and repeat after 26 bytes. A read of 1000 bytes is not a
  // multiple of 26, so a lost piece shifts the pattern and shows in the comparison as well as in
  // the size.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7 % 26);
  server.set_handler([&big](const Recorded&) { return Reply{200, {}, big}; });
  auto answer = pinned_agent(std::vector{server.pin()}).call({"GET", server.base() + "/big", {}, {}});
  ASSERT_TRUE(answer);
  // Read slowly in small pieces so that the transfer pauses and resumes.
  std::string got;
  std::array<std::byte, 1000> chunk{};
  for (;;) {
    auto n = answer->body->read(chunk);
    ASSERT_TRUE(n) << n.error();
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  EXPECT_EQ(got.size(), big.size());
  // A plain boolean comparison, so that a mismatch does not print two strings of three megabytes.
  EXPECT_TRUE(got == big);
}

TEST(PinnedAgent, ConcurrentCallsFromManyThreads) {
  TlsServer server;
  // Echoing the path makes each answer unique, so a body delivered to the wrong thread is noticed.
  // One agent is shared by six threads with five calls each, which gives the 30 expected below.
  server.set_handler([](const Recorded& r) { return Reply{200, {}, r.target}; });
  auto agent = pinned_agent(std::vector{server.pin()});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t) {
    // The thread number is captured by value because the loop goes on changing t. The rest is
    // captured by reference, which holds because the threads are joined before the function
    // returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const auto path = fmt::format("/t{}/{}", t, i);
        auto a = agent.call({"GET", server.base() + path, {}, {}});
        if (a && read_all(*a->body, 1000).value_or("") == path) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 30);
}

// The server answers only after a minute, far past the client's time-out however busy the machine:
// a failure can only be that time-out; an answer means the time-out did nothing.
TEST(PinnedAgent, SilentServerTimesOut) {
  TlsServer server;
  server.set_handler([](const Recorded&) { return Reply{200, {}, "late", std::chrono::minutes(1)}; });
  AgentTimeouts quick{std::chrono::milliseconds(1000), std::chrono::milliseconds(1000),
                      std::chrono::milliseconds(1000)};
  auto answer = pinned_agent(std::vector{server.pin()}, quick).call({"GET", server.base() + "/slow", {}, {}});
  ASSERT_FALSE(answer) << "the time-out did not end the request";
  EXPECT_EQ(answer.error().kind, HttpError::Kind::Transport);
}

TEST(PinnedAgent, ConnectionRefusedIsTransport) {
  std::uint16_t port;
  {
    // The server lives only in this block. Once it is destroyed its port no longer listens, so the
    // connection attempt fails before pins matter and an empty list will do.
    TlsServer gone;
    port = gone.port();
  }
  auto answer = pinned_agent({}).call({"GET", fmt::format("https://127.0.0.1:{}/", port), {}, {}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, HttpError::Kind::Transport);
  EXPECT_FALSE(answer.error().text.empty());
}

// ---- Fetch ----

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = "0123456789abcdefghij";
    server_.set_handler([this](const Recorded& r) {
      if (r.target == "/files/app") {
        const auto range = r.header("Range");
        if (range.empty()) return Reply{200, {}, file_};
        // Skips the six characters of "bytes=", and stoul stops at the dash. "bytes=12-" gives 12,
        // answered with "bytes 12-19/20" and the last 8 bytes of the 20-byte file.
        const auto from = std::stoul(range.substr(6));
        if (from >= file_.size()) return Reply{416, {}, ""};
        return Reply{206,
                     {{"Content-Range", fmt::format("bytes {}-{}/{}", from, file_.size() - 1, file_.size())}},
                     file_.substr(from)};
      }
      if (r.target == "/empty") return Reply{204, {}, ""};
      if (r.target == "/moved") return Reply{301, {{"Location", "/files/app"}}, "moved"};
      // Half the body, then a minute of silence (or until the test ends) before the connection closes.
      if (r.target == "/stall") return Reply{200, {}, file_, {}, false, std::chrono::minutes(1)};
      return Reply{404, {}, ""};
    });
  }
  TlsServer server_;
  std::string file_;
};

TEST_F(FetchTest, WholeAndRangedDownloads) {
  PinnedHttps https(std::vector{server_.pin()});
  auto whole = https.get(server_.base() + "/files/app", 0);
  ASSERT_TRUE(whole) << fetch_error_name(whole.error());
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(body_of(*whole->body), file_);

  auto rest = https.get(server_.base() + "/files/app", 12);
  ASSERT_TRUE(rest) << fetch_error_name(rest.error());
  EXPECT_EQ(rest->status, 206);
  EXPECT_EQ(body_of(*rest->body), file_.substr(12));

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Offset 0 is sent as a plain request with no Range header at all, so a 200 is the fitting
  // answer; from offset 12 the fitting answer is 206.
  EXPECT_FALSE(reqs[0].has_header("Range"));
  EXPECT_EQ(reqs[1].header("Range"), "bytes=12-");
}

TEST_F(FetchTest, OtherStatusesAndSchemes) {
  PinnedHttps https(std::vector{server_.pin()});
  struct Case {
    std::string url;
    std::uint64_t offset;
    std::string expected;
  };
  const std::string b = server_.base();
  // Statuses such as 204 and 301, which are not errors to the agent, are errors here. b.substr(5)
  // drops "https", so the last two rows change only the scheme; "HTTPS" is refused too because the
  // comparison respects letter case.
  const std::vector<Case> cases = {
      {b + "/empty", 0, "Status(204)"},
      {b + "/moved", 0, "Status(301)"},
      {b + "/files/app", 20, "Status(416)"},
      {b + "/missing", 0, "Status(404)"},
      {"http" + b.substr(5) + "/files/app", 0, "NotHttps(http" + b.substr(5) + "/files/app)"},
      {"HTTPS" + b.substr(5) + "/files/app", 0, "NotHttps(HTTPS" + b.substr(5) + "/files/app)"},
  };
  for (const auto& c : cases) {
    auto got = https.get(c.url, c.offset);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(fetch_error_name(got.error()), c.expected);
  }
  EXPECT_EQ(server_.requests().size(), 4u) << "the two insecure URLs make no request";
  EXPECT_EQ(server_.connections(), 1);
}

TEST_F(FetchTest, WrongPinIsNetwork) {
  EVP_PKEY* k = wj_net_test::make_ec_key();
  PinnedHttps https(std::vector{wj_net_test::key_pin(k)});
  EVP_PKEY_free(k);
  auto got = https.get(server_.base() + "/files/app", 0);
  ASSERT_FALSE(got);
  ASSERT_TRUE(std::holds_alternative<FetchError::Network>(got.error().v)) << fetch_error_name(got.error());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FetchTest, StalledBodyFailsTheRead) {
  AgentTimeouts quick{std::chrono::milliseconds(1000), std::chrono::milliseconds(1000),
                      std::chrono::milliseconds(1000)};
  PinnedHttps https(std::vector{server_.pin()}, quick);
  auto got = https.get(server_.base() + "/stall", 0);
  // The status and headers arrive in time, so get succeeds. The silence is met only while the body
  // is read, and there it has to surface as an error, not as an early end of data.
  ASSERT_TRUE(got) << fetch_error_name(got.error());
  auto all = read_all(*got->body, 1 << 20);
  ASSERT_FALSE(all) << "a body that stops arriving must not read as complete";
  // The read's own time-out ended it, not the server closing the connection.
  EXPECT_NE(all.error().find("too slow"), std::string::npos) << all.error();
}
