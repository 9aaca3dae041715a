// A small HTTPS server for the pinned-TLS tests: keys and certificates made at start, one thread per
// connection, scripted answers and a record of every request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/types.h>

#include "wj_updater/net.hpp"

namespace wj_net_test {

// A key with a certificate; `issuer` empty means self-signed.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::vector<X509*> chain;  // sent after the leaf
  ~Identity();
  Identity() = default;
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
};

EVP_PKEY* make_ec_key();
EVP_PKEY* make_rsa_key();
// A certificate for `key`, signed by `signer` (itself when null). Days are relative to now.
X509* make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* signer_cert, const std::string& cn, int from_days,
                int to_days, bool ca);
wj_updater::Pin key_pin(EVP_PKEY* key);

struct Recorded {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  bool has_header(const std::string& name) const;
  std::string header(const std::string& name) const;  // "" when absent
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};             // before the head
  bool drop = false;                              // close the connection instead of answering
  std::chrono::milliseconds stall_after_head{0};  // head and part of the body, then silence
  std::chrono::milliseconds drip{0};              // the body one byte at a time, this far apart
  bool drip_head = false;                         // the head too
};

class TlsServer {
 public:
  enum class Versions { Tls13, Tls12Only };
  using Handler = std::function<Reply(const Recorded&)>;

  // Starts on 127.0.0.1 (or ::1) at an ephemeral port with a fresh self-signed EC identity.
  explicit TlsServer(Versions versions = Versions::Tls13, bool ipv6 = false);
  ~TlsServer();

  std::uint16_t port() const { return port_; }
  std::string base() const;     // "https://127.0.0.1:PORT"
  wj_updater::Pin pin() const;  // of the identity in use

  // Swaps the identity for later connections; the server takes ownership.
  void use_identity(std::unique_ptr<Identity> id);
  void set_handler(Handler h);

  std::vector<Recorded> requests() const;
  int connections() const { return connections_.load(); }
  int handshakes() const { return handshakes_.load(); }

  static std::unique_ptr<Identity> self_signed(EVP_PKEY* key, int from_days = -1, int to_days = 365,
                                               const std::string& cn = "localhost");

 private:
  void accept_loop();
  void serve(int fd);
  void pause(std::chrono::milliseconds ms) const;  // ends early when the server stops

  Versions versions_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  bool ipv6_ = false;
  mutable std::mutex m_;
  std::shared_ptr<Identity> id_;
  Handler handler_;
  std::vector<Recorded> requests_;
  std::atomic<int> connections_{0};
  std::atomic<int> handshakes_{0};
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex threads_m_;
  std::vector<std::thread> threads_;
  std::vector<int> open_fds_;
};

}  // namespace wj_net_test
