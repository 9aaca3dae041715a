// Pinned TLS: the server is recognised by the SHA-256 of its public key, never by authorities, names or
// dates. One verifier serves every connection of the client: the HTTP agents, the gateway's WebSocket,
// the update downloads and the server probe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <openssl/types.h>
#include <tl/expected.hpp>

namespace wj_updater {

// SHA-256 of the DER SubjectPublicKeyInfo of a server's end-entity certificate.
using Pin = std::array<std::uint8_t, 32>;

// 64 hexadecimal digits (either case), blanks and line ends around them allowed; anything else is no pin.
std::optional<Pin> parse_pin(std::string_view text);

// The pin of a DER SubjectPublicKeyInfo.
Pin spki_pin(std::span<const std::uint8_t> spki_der);

// The certificate check: the end-entity certificate's key must match one of the pins, in order.
class PinnedSpki {
 public:
  enum class Verdict : std::uint8_t { Accept, BadEncoding, NoMatch };

  explicit PinnedSpki(std::vector<Pin> pins);

  const std::vector<Pin>& pins() const { return pins_; }
  // Handshake signature schemes the TLS library verifies for this configuration (its defaults).
  const std::vector<std::string>& algorithms() const { return algorithms_; }

  // `der` is the end-entity certificate as the server sent it.
  Verdict check(std::span<const std::uint8_t> der) const;
  Verdict check(X509* cert) const;

  // "PinnedSpki { pins: [...], algorithms: [...] }"
  std::string debug() const;

 private:
  std::vector<Pin> pins_;
  std::vector<std::string> algorithms_;
};

// TLS 1.3 only, no client certificate, no trust roots, the pin check in place of chain verification.
// Immutable and shared between every connection that uses it.
class TlsConfig {
 public:
  explicit TlsConfig(std::vector<Pin> pins);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  // A context for new connections (SSL_new); it holds its own reference to the verifier.
  SSL_CTX* native() const { return ctx_; }
  const std::shared_ptr<const PinnedSpki>& verifier() const { return spki_; }

  // Puts the same protocol limits and verifier onto a context someone else made (the HTTP client's).
  // The verifier must outlive that context; holders of the context keep this configuration alive.
  void install(SSL_CTX* ctx) const;

 private:
  std::shared_ptr<const PinnedSpki> spki_;
  SSL_CTX* ctx_ = nullptr;
};

using SharedTlsConfig = std::shared_ptr<const TlsConfig>;

// Every call builds a new configuration. An empty list refuses every server.
SharedTlsConfig pinned_tls_config(std::span<const Pin> pins);

// ---- blocking HTTP ----

// A byte source that may be moved to another thread and read there. read() gives 0 at the end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual tl::expected<std::size_t, std::string> read(std::span<std::byte> buf) = 0;
};

// Reads everything left; fails past `limit` bytes.
tl::expected<std::string, std::string> read_all(ByteReader& reader, std::size_t limit);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // none: no request body at all
  // The whole exchange, head and body, fails once this instant has passed.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::unique_ptr<ByteReader> body;

  // The first header of that name (case-insensitive), value as received.
  std::optional<std::string> header(std::string_view name) const;
};

// Transport: no usable answer (URL, name lookup, connect, TLS, time-out, malformed answer).
// Status: an answer with status 400 or more; the answer comes along, body unread.
struct HttpError {
  enum class Kind : std::uint8_t { Transport, Status };
  Kind kind = Kind::Transport;
  std::string text;
  std::shared_ptr<HttpResponse> response;  // set for Status

  std::uint16_t status() const { return response ? response->status : 0; }
};

struct AgentTimeouts {
  std::chrono::milliseconds connect{10'000};
  // A socket that moves no byte for this long fails the exchange.
  std::chrono::milliseconds read{30'000};
  std::chrono::milliseconds write{30'000};
};

// Blocking HTTPS client on the pinned configuration. Copies share the connection pool and settings;
// safe to use from several threads at once. Redirects are handed to the caller, never followed.
class Agent {
 public:
  struct State;
  explicit Agent(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Returns once the answer's head has arrived; the body is read through the answer's reader.
  tl::expected<HttpResponse, HttpError> call(HttpRequest request) const;

  const SharedTlsConfig& tls() const;
  const AgentTimeouts& timeouts() const;

 private:
  std::shared_ptr<State> state_;
};

Agent pinned_agent(std::span<const Pin> pins, AgentTimeouts timeouts = {});

// ---- the updater's fetcher ----

struct FetchError {
  struct NotHttps {
    std::string url;
  };
  struct Status {
    std::uint16_t status;
  };
  struct Network {
    std::string text;
  };
  std::variant<NotHttps, Status, Network> v;
};

struct Fetched {
  std::unique_ptr<ByteReader> body;
  std::uint16_t status = 0;  // 200 or 206
};

class Fetch {
 public:
  virtual ~Fetch() = default;
  // One GET; with offset above 0 it asks for "bytes={offset}-". Never retries.
  virtual tl::expected<Fetched, FetchError> get(std::string_view url, std::uint64_t offset) = 0;
  // The same, and neither the answer's head nor its body may arrive after `deadline`. A fetcher
  // that cannot bound a request leaves that to its caller, who checks between reads.
  virtual tl::expected<Fetched, FetchError> get_until(std::string_view url, std::uint64_t offset,
                                                      std::chrono::steady_clock::time_point deadline) {
    (void)deadline;
    return get(url, offset);
  }
};

class PinnedHttps : public Fetch {
 public:
  explicit PinnedHttps(std::span<const Pin> pins, AgentTimeouts timeouts = {});
  tl::expected<Fetched, FetchError> get(std::string_view url, std::uint64_t offset) override;
  tl::expected<Fetched, FetchError> get_until(std::string_view url, std::uint64_t offset,
                                              std::chrono::steady_clock::time_point deadline) override;
  const Agent& agent() const { return agent_; }

 private:
  tl::expected<Fetched, FetchError> fetch(std::string_view url, std::uint64_t offset,
                                          std::optional<std::chrono::steady_clock::time_point> deadline);
  Agent agent_;
};

}  // namespace wj_updater
