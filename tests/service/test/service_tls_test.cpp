// The service seen through TLS: key sets, pins, stalls, IPv6, and the program's startup line.
#include <filesystem>
#include <fstream>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "service_fixture.hpp"

namespace wj_test::service_tests {
namespace {

TEST_F(ServiceTest, PrintedPinIsTheServedCertificatesSpkiHash) {
  auto line = json::parse(svc->startup_line());
  EXPECT_EQ(line["address"], "127.0.0.1");
  EXPECT_EQ(line["port"], svc->port());
  EXPECT_EQ(line["base_url"], "https://127.0.0.1:" + std::to_string(svc->port()));
  std::string pin = line["pin"];
  EXPECT_TRUE(std::regex_match(pin, kHex64)) << pin;

  // Passing true makes the client insist on TLS 1.3; with false it also accepts 1.2, as the
  // tls12_only test below shows.
  auto facts = wj_test::client::handshake(t, true);
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ(facts->leaf_pin_hex, pin);
  EXPECT_EQ(facts->version, "TLSv1.3");
}

TEST_F(ServiceTest, EachKeySetServesWhatItPromises) {
  // Taken before the loop changes sets, because pin_hex() with no argument follows whichever set
  // is active.
  const std::string primary = svc->pin_hex();
  struct Case {
    wj_test::KeySet set;
    // The pin covers only the public key, so a renewed, expired or renamed certificate on the same
    // key keeps the primary pin, while second_key, rsa and chain must change it.
    bool same_key_as_primary;
    bool expired;
    std::string common_name;
    // Counts the leaf too: 1 is a lone leaf, 3 is leaf, intermediate and root.
    std::size_t chain_length;
  };
  const Case cases[] = {
      {wj_test::KeySet::primary, true, false, "127.0.0.1", 1},
      {wj_test::KeySet::renewed, true, false, "127.0.0.1", 1},
      {wj_test::KeySet::expired, true, true, "127.0.0.1", 1},
      {wj_test::KeySet::other_name, true, false, "other.invalid", 1},
      {wj_test::KeySet::second_key, false, false, "127.0.0.1", 1},
      {wj_test::KeySet::rsa, false, false, "127.0.0.1", 1},
      {wj_test::KeySet::chain, false, false, "127.0.0.1", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(wj_test::key_set_name(c.set)));
    svc->use_key_set(c.set);
    auto facts = wj_test::client::handshake(t, true);
    ASSERT_TRUE(facts) << facts.error();
    // The pin seen on the wire must match both the active set's pin and the pin looked up by name,
    // so a switch that changed only one of them fails here.
    EXPECT_EQ(facts->leaf_pin_hex, svc->pin_hex());
    EXPECT_EQ(facts->leaf_pin_hex, svc->pin_hex(c.set));
    EXPECT_EQ(facts->leaf_pin_hex == primary, c.same_key_as_primary);
    EXPECT_EQ(facts->leaf_expired, c.expired);
    EXPECT_EQ(facts->common_name, c.common_name);
    EXPECT_EQ(facts->chain_pins.size(), c.chain_length);
  }
  // The chain's root and intermediate keys are not the leaf's.
  svc->use_key_set(wj_test::KeySet::chain);
  auto facts = wj_test::client::handshake(t, true);
  ASSERT_TRUE(facts);
  // Must stop the test on a mismatch, since the next lines index entries 1 and 2.
  ASSERT_EQ(facts->chain_pins.size(), 3u);
  EXPECT_EQ(facts->chain_pins[1], svc->chain_intermediate_pin_hex());
  EXPECT_EQ(facts->chain_pins[2], svc->chain_root_pin_hex());
  EXPECT_NE(svc->chain_root_pin_hex(), facts->leaf_pin_hex);
}

TEST_F(ServiceTest, Tls12OnlyRefusesTls13Clients) {
  svc->use_key_set(wj_test::KeySet::tls12_only);
  EXPECT_FALSE(wj_test::client::handshake(t, true));
  auto old = wj_test::client::handshake(t, false);
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ(old->version, "TLSv1.2");
  // This set changes the protocol version but keeps the primary key.
  EXPECT_EQ(old->leaf_pin_hex, svc->pin_hex(wj_test::KeySet::primary));
  // The default set never offers 1.2.
  svc->use_key_set(wj_test::KeySet::primary);
  // The same client settings that got 1.2 above now get 1.3, so the version is decided by the
  // server's set.
  auto now = wj_test::client::handshake(t, false);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->version, "TLSv1.3");
}

TEST_F(ServiceTest, StalledTlsAcceptsTcpButNeverAnswers) {
  svc->set_tls_stall(true);
  // Read before the handshake so the later comparison can tell a stalled connection from a refused
  // one: both fail the handshake, but only the stalled one raises the count.
  auto before = svc->tcp_accepts();
  auto facts = wj_test::client::handshake(t, true, 500ms);
  EXPECT_FALSE(facts);
  EXPECT_GT(svc->tcp_accepts(), before);
  svc->set_tls_stall(false);
  // Clearing the stall must let new connections finish without restarting the service.
  EXPECT_TRUE(wj_test::client::handshake(t, true));
}

TEST_F(ServiceTest, ListensOnIpv6LoopbackWhenAvailable) {
  if (!svc->listening_ipv6()) GTEST_SKIP() << "no IPv6 loopback here";
  auto facts = wj_test::client::handshake(Target{"::1", svc->port()}, true);
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ(facts->leaf_pin_hex, svc->pin_hex());
}

// ---------- the program ----------

TEST(ServiceProgram, PrintsOneLineWithAWorkingPin) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdout becomes the pipe's write end, so its startup line can be read here.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  // The process id in the name keeps test processes running at the same time from sharing a seed
  // file.
  auto seed = std::filesystem::temp_directory_path() / ("wj-seed-" + std::to_string(getpid()) + ".json");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the child starts.
  std::ofstream(seed)
      << R"({"users":[{"login":"carol","password":"password-carol","invite_codes":["FILE-1"]}]})";
  std::vector<std::string> args = {WJ_TEST_SERVICE_BIN,
                                   "--seed-user",
                                   "alice:password-alice:CODE-1,CODE-2",
                                   "--seed",
                                   seed.string(),
                                   "--key-set",
                                   "chain",
                                   "--heartbeat",
                                   "5"};
  // These pointers refer into the strings in args, so args must stay unchanged until the spawn;
  // the list must end in a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop its write end, or the read loop would never see end of file if the
  // child exits without printing a newline.
  close(out[1]);
  std::string line;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  close(out[0]);

  // With exceptions off, bad JSON gives a discarded value that fails is_object(), and the
  // assertion then prints the raw line.
  auto j = json::parse(line, nullptr, false);
  ASSERT_TRUE(j.is_object()) << line;
  Target target{"127.0.0.1", j["port"].get<std::uint16_t>()};
  auto facts = wj_test::client::handshake(target, true);
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ(facts->leaf_pin_hex, j["pin"]);
  // The chain is ordered leaf first, so the root is the last entry.
  EXPECT_EQ(facts->chain_pins.back(), j["chain_root_pin"]);
  EXPECT_EQ(j["key_set"], "chain");

  // The seeded invite code registers a user; the ready carries the chosen heartbeat.
  auto reg = wj_test::client::request(
      target, "POST", "/v1/auth/register",
      json({{"invite_code", "CODE-2"}, {"login", "newbie"}, {"password", "0123456789"}}).dump());
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->status, 200) << reg->body;
  auto g = wj_test::client::connect_authed(target, reg->json()["session_token"]);
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->ready["heartbeat_interval_secs"], 5);
  // The seed file's user and code exist too.
  auto carol = wj_test::client::request(
      target, "POST", "/v1/auth/login",
      json({{"login", "carol"}, {"password", "password-carol"}, {"device_label", nullptr}}).dump());
  ASSERT_TRUE(carol);
  EXPECT_EQ(carol->status, 200);
  auto from_file = wj_test::client::request(
      target, "POST", "/v1/auth/register",
      json({{"invite_code", "FILE-1"}, {"login", "dave"}, {"password", "0123456789"}}).dump());
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->status, 200);
  std::filesystem::remove(seed);

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // False if the signal itself killed the child, so the program has to handle SIGTERM and exit
  // with 0.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace wj_test::service_tests
