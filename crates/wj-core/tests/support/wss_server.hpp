// A scripted WebSocket-over-TLS server for the gateway tests: each connection runs the test's script on
// its own thread against a blocking peer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wj_updater/net.hpp"

namespace wj_wss_test {

class Peer {
 public:
  virtual ~Peer() = default;
  // The next text message of the client; nothing when the connection ended.
  virtual std::optional<std::string> read_text() = 0;
  virtual void send_text(const std::string& text) = 0;
  virtual void send_binary() = 0;
  virtual void ping() = 0;
  // A close message; without a code it carries no payload.
  virtual void close(std::optional<std::uint16_t> code) = 0;
  // Ends the TCP connection abruptly.
  virtual void drop() = 0;
  // Ends only the server's sending half (TCP, no TLS close); what the client writes is still taken in.
  virtual void end_sending() = 0;
  // Waits, but returns early when the server stops.
  virtual void pause(std::chrono::milliseconds ms) = 0;
};

class WssServer {
 public:
  enum class Mode {
    WebSocket,      // TLS, upgrade, then the script
    SilentTcp,      // accepts TCP and never answers
    SilentUpgrade,  // TLS, then never answers the upgrade request
    PlainHttp,      // TLS, then answers the upgrade with a plain 200
  };
  using Script = std::function<void(Peer&)>;

  explicit WssServer(Script script, Mode mode = Mode::WebSocket);
  ~WssServer();

  std::uint16_t port() const { return port_; }
  std::string base() const;  // "https://127.0.0.1:PORT"
  wj_updater::Pin pin() const { return pin_; }

  // Host header and target of each upgrade request, in arrival order.
  std::vector<std::pair<std::string, std::string>> upgrades() const;
  // Every text message the scripts read, in order.
  std::vector<std::string> received() const;
  int connections() const { return connections_.load(); }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  wj_updater::Pin pin_{};
  std::atomic<int> connections_{0};
};

// A complete ready frame with the given heartbeat period.
std::string ready_frame(std::uint32_t heartbeat_interval_secs, std::uint64_t seq = 1);
// A "status_updated" event for a fixed user.
std::string status_frame(std::uint64_t seq, bool online);
std::string ack_frame(std::uint64_t seq);

}  // namespace wj_wss_test
