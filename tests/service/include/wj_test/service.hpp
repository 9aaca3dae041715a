// wj_test::Service: the local test service, in process.
//
// A real HTTPS API and WebSocket gateway over TLS on loopback, with a key and a self-signed
// certificate made at start, an in-memory account model and hooks for fault tests.
//
//   auto svc = wj_test::Service::start({}).value();   // own threads; returns once listening
//   svc->base_url();          // "https://127.0.0.1:PORT" (plus the path prefix, if any)
//   svc->pin_hex();           // SHA-256 of the served leaf's SubjectPublicKeyInfo, 64 hex digits
//   wj_test::SeedUser seed; seed.login = "alice"; seed.password = "correct-horse";
//   auto alice = svc->add_user(seed).value();
//   alice.token, alice.invite_codes ...                 // seeded account, ready to use
//   svc->script_http(wj_test::HttpRule::on("POST", "/v1/auth/login", 503));
//   wj_test::GatewayScript gs; gs.omit_ready = true;
//   svc->script_gateway(gs);                             // applies to the next gateway connection
//   svc->wait_for_gateway(alice.id, 5s);                 // an authenticated connection of alice
//   svc->push_frame(conn_id, R"({"seq":1,"op":1})");     // any text on a live connection
//   svc->close_gateway(conn_id, 4001);  svc->drop_gateway(conn_id);
//   svc->requests(); svc->frames(); svc->tcp_accepts();  // what the clients sent
//   svc->stop();                                          // also done by the destructor
//
// Paths given to the scripting calls and seen in the recorder are without the path prefix and
// without the query. Every call is thread-safe; none blocks on the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace wj_test {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Certificate and key material the listener serves. All of it is generated in memory.
enum class KeySet {
  primary,     // self-signed ECDSA P-256 leaf for 127.0.0.1, ::1 and localhost
  renewed,     // the primary key under a new certificate (other serial and dates)
  second_key,  // another P-256 key, self-signed
  expired,     // the primary key under a certificate that expired yesterday
  other_name,  // the primary key under a certificate for "other.invalid" only
  rsa,         // an RSA-2048 key, self-signed
  chain,       // leaf, intermediate and root: three keys, the leaf's differs from the root's
  tls12_only,  // the primary key and certificate, but TLS 1.2 and nothing newer
};

std::string_view key_set_name(KeySet set);
std::optional<KeySet> parse_key_set(std::string_view name);

struct SeedUser {
  std::string login;
  std::string password;
  std::optional<std::string> display_name;  // the login when absent
  std::vector<std::string> invite_codes;    // free codes handed to this user
  std::size_t extra_invites = 0;            // more free codes, generated
};

struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: ephemeral
  bool also_ipv6 = true;   // also listen on [::1] with the same port when possible
  KeySet key_set = KeySet::primary;
  std::string path_prefix;  // e.g. "/api": every route then lives below it
  std::size_t threads = 2;
  std::size_t max_body_bytes = 1 << 20;
  std::size_t max_connections = 2000;
  std::uint32_t heartbeat_interval_secs = 30;  // sent in ready
  std::chrono::milliseconds auth_timeout{30000};
  std::size_t invites_per_new_user = 3;
  std::size_t room_capacity = 10;
  std::size_t max_guilds_per_user = 20;
  std::size_t max_rooms_per_guild = 50;
  std::size_t max_members_per_guild = 100;
  std::size_t failed_logins_before_limit = 5;  // per login; then 429 with Retry-After
  std::uint32_t login_retry_after_secs = 60;
  std::optional<std::filesystem::path> files_dir;  // served below /files/ besides add_file()
  std::vector<SeedUser> seed;
};

// Answer for the next request that matches method and path (an empty method matches any).
struct HttpRule {
  std::string method;
  std::string path;
  int status = 200;
  Headers headers;   // e.g. {"Retry-After","30"}, {"Location","/x"}
  std::string body;  // sent as is: empty, blanks, HTML, any bytes
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before the answer (or the drop)
  bool drop = false;                   // close the TCP connection instead of answering
  int times = 1;                       // how many requests it answers; 0: every one

  // HttpRule::on("GET", "/v1/health", 429).header("Retry-After", "30").with_body("...")
  static HttpRule on(std::string method, std::string path, int status = 200) {
    HttpRule r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.status = status;
    return r;
  }
  HttpRule& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  HttpRule& with_body(std::string b, std::string type = "application/json") {
    body = std::move(b);
    content_type = std::move(type);
    return *this;
  }
  HttpRule& after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
  HttpRule& dropping() {
    drop = true;
    return *this;
  }
  HttpRule& repeat(int n) {
    times = n;
    return *this;
  }
};

struct ScriptedFrame {
  enum class Kind { text, binary, ping } kind = Kind::text;
  std::string data;
};

// Faults of the next gateway connection (the one that upgrades after the call).
struct GatewayScript {
  bool never_answer_upgrade = false;        // TLS done, the upgrade request is left hanging
  std::vector<ScriptedFrame> before_ready;  // sent right after a valid auth
  std::chrono::milliseconds ready_delay{0};
  bool omit_ready = false;
  std::optional<std::string> replace_ready;  // this text goes out in place of ready
  bool second_ready = false;                 // another ready right after the first
  bool ignore_heartbeats = false;
  std::optional<std::uint16_t> close_after_auth;  // close with this code instead of ready
  bool drop_after_auth = false;                   // cut TCP instead of ready
};

struct RecordedRequest {
  Clock::time_point at;
  std::string method;
  std::string target;  // as sent, prefix and query included
  std::string path;    // without prefix and query
  Headers headers;
  std::string body;
};

struct RecordedFrame {
  Clock::time_point at;
  std::string connection_id;  // the gateway connection (assigned at upgrade)
  bool text = true;
  std::string data;
};

struct GatewayInfo {
  std::string connection_id;
  std::optional<std::string> user_id;  // set once the auth was accepted
  Clock::time_point opened;
};

struct SeededUser {
  std::string id;
  std::string login;
  std::string password;
  std::string token;  // a session opened for the seed
  std::string session_id;
  std::string recovery_code;
  std::vector<std::string> invite_codes;
};

// Offers with an audio section, ICE credentials and a fingerprint are answered by real peer
// connections on loopback that relay each participant's voice to the others; other offers get a
// canned answer and a numbered map. A scripted answer or error applies to both.
struct MediaScript {
  int status = 200;                       // a status of 400 or more sends `body` as is
  std::string body;                       // used for error statuses
  std::optional<std::string> answer_sdp;  // the SDP returned on success
};

class Service {
 public:
  static tl::expected<std::unique_ptr<Service>, std::string> start(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void stop();

  std::uint16_t port() const;
  std::string address() const;
  bool listening_ipv6() const;
  std::string base_url() const;  // "https://127.0.0.1:PORT" + prefix
  std::string pin_hex() const;   // of the key set served now
  std::string pin_hex(KeySet set) const;
  std::string chain_root_pin_hex() const;
  std::string chain_intermediate_pin_hex() const;
  std::string certificate_pem() const;  // leaf of the key set served now
  std::string startup_line() const;     // the JSON line the program prints

  // Key material for connections accepted from now on.
  void use_key_set(KeySet set);
  // Accept TCP and never start TLS (the ClientHello stays unanswered).
  void set_tls_stall(bool on);

  // Accounts.
  tl::expected<SeededUser, std::string> add_user(const SeedUser& seed);
  std::optional<std::string> user_id(const std::string& login) const;
  // Opens a new session for the user and returns its token.
  std::optional<std::string> new_token(const std::string& login);
  std::vector<std::string> free_invites(const std::string& login) const;

  // Scripting.
  void script_http(HttpRule rule);
  void script_gateway(GatewayScript script);
  void script_media(MediaScript script);
  void clear_scripts();

  // Live gateway connections.
  std::vector<GatewayInfo> gateway_connections() const;
  std::optional<std::string> wait_for_gateway(const std::string& user_id,
                                              std::chrono::milliseconds timeout) const;
  bool push_frame(const std::string& connection_id, std::string text);
  bool push_binary(const std::string& connection_id, std::string data);
  bool push_ping(const std::string& connection_id);
  // A frame "{"seq":next,"op":op,...payload}" with the connection's own next seq.
  bool push_event(const std::string& connection_id, const std::string& op,
                  const std::string& payload_object_json = "{}");
  bool close_gateway(const std::string& connection_id, std::optional<std::uint16_t> code);
  bool drop_gateway(const std::string& connection_id);
  bool set_heartbeats_answered(const std::string& connection_id, bool answered);

  // Recorder.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedFrame> frames() const;
  std::uint64_t tcp_accepts() const;
  void clear_records();
  bool wait_for_frames(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Files below /files/.
  void add_file(const std::string& name, std::string bytes);

  // Diagnostic reports received on /v1/diag, as sent.
  std::vector<std::string> diag_reports() const;

  struct Impl;

 private:
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wj_test
