// One gateway connection: the WebSocket after the upgrade, its auth, its scripted frames and a
// single writer that sends what the model and the tests queue.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "service_impl.hpp"

namespace wj_test {

class GwConn : public Sink, public std::enable_shared_from_this<GwConn> {
 public:
  GwConn(Service::Impl& impl, Stream stream, GatewayScript script);

  const std::string& id() const { return id_; }
  Clock::time_point opened() const { return opened_; }

  // Accepts the upgrade and reads client frames until the connection ends.
  awaitable<void> run(http::request<http::string_body> req);

  // Sink: called under the model's lock from any thread; only posts.
  void send_ready(ojson payload) override;
  void send_event(std::string op, ojson payload) override;
  void close(std::optional<std::uint16_t> code) override { post_item(item(Item::close, {}, code)); }

  void push_text(std::string text) { post_item(item(Item::text, std::move(text))); }
  void push_binary(std::string data) { post_item(item(Item::binary, std::move(data))); }
  void push_ping() { post_item(item(Item::ping)); }
  void push_event(std::string op, ojson payload) { send_event(std::move(op), std::move(payload)); }
  void drop() { post_item(item(Item::drop)); }
  void answer_heartbeats(bool on) { answer_heartbeats_ = on; }

 private:
  struct Item {
    enum Kind { text, binary, ping, close, drop, delay } kind = text;
    std::string data;
    std::optional<std::uint16_t> code;
    std::chrono::milliseconds wait{0};
    bool is_event = false;
    std::string op;
    ojson payload;
  };
  static Item item(Item::Kind kind, std::string data = {}, std::optional<std::uint16_t> code = {});
  static Item event_item(std::string op, ojson payload);

  void post_item(Item it);
  void enqueue(Item it);  // on the strand
  void queue_ready(ojson payload);
  awaitable<void> writer(std::shared_ptr<GwConn> self);
  awaitable<void> auth_watchdog(std::shared_ptr<GwConn> self);

  Service::Impl& impl_;
  Ws ws_;
  asio::steady_timer signal_;
  std::optional<asio::steady_timer> watchdog_;
  GatewayScript script_;
  std::string id_;
  Clock::time_point opened_;
  std::deque<Item> queue_;
  std::uint64_t seq_ = 0;
  bool authed_ = false;
  bool done_ = false;
  bool closing_ = false;
  std::atomic<bool> answer_heartbeats_{true};
};

}  // namespace wj_test
