// Plain blocking HTTPS and WebSocket clients for checking the test service from outside.
// They share nothing with the product's own clients on purpose.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace wj_test::client {

using namespace std::chrono_literals;

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct TlsFacts {
  std::string leaf_pin_hex;             // SHA-256 of the leaf's SubjectPublicKeyInfo
  std::vector<std::string> chain_pins;  // every certificate the server sent, leaf first
  std::string version;                  // "TLSv1.3" and the like
  std::string common_name;              // of the leaf's subject
  bool leaf_expired = false;            // its notAfter lies in the past
};

struct Target {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
};

// One TLS connection per request: nothing is pooled between calls.
tl::expected<Response, std::string> request(const Target& t, const std::string& method,
                                            const std::string& path, const std::string& body = {},
                                            const std::string& token = {},
                                            std::vector<std::pair<std::string, std::string>> headers = {});

// TLS handshake only (any version from 1.2 up unless told), to look at what the server shows.
tl::expected<TlsFacts, std::string> handshake(const Target& t, bool tls13_only = false,
                                              std::chrono::milliseconds timeout = 5000ms);

// A raw request whose bytes are sent as given after the handshake; returns what came back.
tl::expected<std::string, std::string> raw_exchange(const Target& t, const std::string& bytes,
                                                    std::chrono::milliseconds wait = 2000ms);

class Gateway {
 public:
  static tl::expected<std::unique_ptr<Gateway>, std::string> connect(
      const Target& t, const std::string& path = "/v1/gateway", std::chrono::milliseconds timeout = 5000ms);
  ~Gateway();

  bool send(const std::string& text);
  // The next text message; nullopt on time-out (the read stays pending) or when the stream ended.
  std::optional<std::string> read(std::chrono::milliseconds timeout = 5000ms);
  std::optional<nlohmann::json> read_json(std::chrono::milliseconds timeout = 5000ms);
  // Reads until a frame with this op arrives; frames before it are kept in skipped().
  std::optional<nlohmann::json> read_op(const std::string& op, std::chrono::milliseconds timeout = 5000ms);
  bool ended() const;
  std::optional<std::uint16_t> close_code() const;  // set when the server closed with a frame
  bool closed_by_frame() const;
  std::string end_error() const;  // what ended the stream
  int pings_seen() const;
  int binaries_seen() const;
  const std::vector<nlohmann::json>& skipped() const;

  struct Impl;

 private:
  explicit Gateway(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Connects and authenticates; returns the client and the ready frame.
struct Authed {
  std::unique_ptr<Gateway> gw;
  nlohmann::json ready;
};
tl::expected<Authed, std::string> connect_authed(const Target& t, const std::string& token);

}  // namespace wj_test::client
