// The gateway connection: auth, heartbeats, scripted first frames and the writer.
#include "gateway.hpp"

namespace wj_test {

// The signal timer runs on the stream's executor, where the queue is also handled, so the queue
// and its flags need no mutex.
GwConn::GwConn(Service::Impl& impl, Stream stream, GatewayScript script)
    : impl_(impl),
      ws_(std::move(stream)),
      signal_(ws_.get_executor()),
      script_(std::move(script)),
      id_(random_uuid()),
      opened_(Clock::now()) {}

awaitable<void> GwConn::run(http::request<http::string_body> req) {
  auto self = shared_from_this();
  // The WebSocket layer applies its own timeouts set below, so the TCP stream's timer must not cut
  // in.
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(10);
  // With no idle limit and no automatic pings, a silent client is not disconnected by the stream
  // itself.
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws_.set_option(t);
  ws_.read_message_max(impl_.opts.max_body_bytes);
  beast::error_code ec;
  co_await ws_.async_accept(req, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  {
    std::lock_guard lock(impl_.gw_m);
    impl_.gateways[id_] = self;
  }
  // Started only after the handshake, since frames cannot be written before it. Both coroutines
  // hold self, which keeps the object alive until they have ended.
  asio::co_spawn(ws_.get_executor(), writer(self), asio::detached);
  asio::co_spawn(ws_.get_executor(), auth_watchdog(self), asio::detached);

  beast::flat_buffer buf;
  while (true) {
    co_await ws_.async_read(buf, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    std::string data = beast::buffers_to_string(buf.data());
    // Without this the next message would be appended to the one just read.
    buf.consume(buf.size());
    bool text = ws_.got_text();
    // Recorded before any check, so binary, malformed and unauthenticated frames are kept as well.
    impl_.record_frame(id_, text, data);
    if (!text) continue;
    // Parsing is told not to throw: bad JSON gives a discarded value, is_object() is false and op
    // stays empty.
    auto msg = ojson::parse(data, nullptr, false);
    auto op = msg.is_object() && msg.contains("op") && msg["op"].is_string() ? msg["op"].get<std::string>()
                                                                             : std::string();
    if (!authed_) {
      if (op == "auth" && msg.contains("token") && msg["token"].is_string() &&
          impl_.model.gateway_auth(msg["token"].get<std::string>(), id_, self)) {
        authed_ = true;
      } else if (!closing_) {
        // Anything but a valid auth first: the token is not accepted.
        enqueue(item(Item::close, {}, 4001));
      }
      // Reading goes on after a refusal, so the close handshake can finish and end the loop with
      // an error code.
      continue;
    }
    if (op == "heartbeat" && answer_heartbeats_ && !script_.ignore_heartbeats)
      enqueue(event_item("heartbeat_ack", ojson::object()));
  }
  // Set before the cancel, so the writer wakes, sees it and leaves its loop.
  done_ = true;
  signal_.cancel();
  if (watchdog_) watchdog_->cancel();
  if (ec != websocket::error::closed) {
    // The close handshake tears TLS down by itself; anything else cuts the socket so a
    // pending write cannot keep the connection alive.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }
  impl_.model.gateway_closed(id_);
  std::lock_guard lock(impl_.gw_m);
  impl_.gateways.erase(id_);
}

void GwConn::send_ready(ojson payload) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), p = std::move(payload)]() mutable {
    self->queue_ready(std::move(p));
  });
}

void GwConn::send_event(std::string op, ojson payload) {
  // Model and tests may call from other threads; posting moves the work to the executor, where
  // sequence numbers are given out.
  asio::post(ws_.get_executor(),
             [self = shared_from_this(), op = std::move(op), p = std::move(payload)]() mutable {
               self->enqueue(self->event_item(op, std::move(p)));
             });
}

GwConn::Item GwConn::item(Item::Kind kind, std::string data, std::optional<std::uint16_t> code) {
  Item it;
  it.kind = kind;
  it.data = std::move(data);
  it.code = code;
  return it;
}

GwConn::Item GwConn::event_item(std::string op, ojson payload) {
  Item it;
  it.is_event = true;
  it.op = std::move(op);
  it.payload = std::move(payload);
  return it;
}

void GwConn::post_item(Item it) {
  asio::post(ws_.get_executor(),
             [self = shared_from_this(), it = std::move(it)]() mutable { self->enqueue(std::move(it)); });
}

void GwConn::enqueue(Item it) {
  // Nothing may be queued behind a close or a drop.
  if (done_ || closing_) return;
  if (it.is_event) {
    ojson frame;
    // Numbers are given at queueing, and only to events: a ready followed by a heartbeat_ack gets
    // 1 and 2, while raw scripted frames use none.
    frame["seq"] = ++seq_;
    frame["op"] = it.op;
    for (auto& [k, v] : it.payload.items()) frame[k] = v;
    it.kind = Item::text;
    it.data = frame.dump();
    it.is_event = false;
  }
  // Items queued earlier are still sent first; only later ones are refused.
  if (it.kind == Item::close || it.kind == Item::drop) closing_ = true;
  queue_.push_back(std::move(it));
  // Wakes the writer if it is waiting. If it is busy, it checks the queue again before it next
  // waits.
  signal_.cancel();
}

void GwConn::queue_ready(ojson payload) {
  for (auto& f : script_.before_ready) {
    Item it;
    it.kind = f.kind == ScriptedFrame::Kind::text     ? Item::text
              : f.kind == ScriptedFrame::Kind::binary ? Item::binary
                                                      : Item::ping;
    it.data = f.data;
    enqueue(std::move(it));
  }
  // The checks run in a fixed order: close wins over drop, and both win over any form of ready.
  if (script_.close_after_auth) return enqueue(item(Item::close, {}, script_.close_after_auth));
  if (script_.drop_after_auth) return enqueue(item(Item::drop));
  if (script_.ready_delay.count() > 0) {
    // The delay is a queue entry, so it also holds back whatever is queued after it, heartbeat
    // answers included.
    Item d;
    d.kind = Item::delay;
    d.wait = script_.ready_delay;
    enqueue(std::move(d));
  }
  if (script_.replace_ready) return enqueue(item(Item::text, *script_.replace_ready));
  if (script_.omit_ready) return;
  if (script_.second_ready) {
    // The payload is copied here because the second event below still needs it. The two get
    // consecutive sequence numbers.
    enqueue(event_item("ready", payload));
  }
  enqueue(event_item("ready", std::move(payload)));
}

awaitable<void> GwConn::writer([[maybe_unused]] std::shared_ptr<GwConn> self) {
  beast::error_code ec;
  while (!done_) {
    if (queue_.empty()) {
      // Never expires by itself; the wait ends when enqueue() or run() cancels it, and the
      // resulting error code is ignored.
      signal_.expires_at(asio::steady_timer::time_point::max());
      co_await signal_.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    // Moved out into a local because the write refers to its data across the suspension, while
    // enqueue() may change the queue.
    Item it = std::move(queue_.front());
    queue_.pop_front();
    switch (it.kind) {
      case Item::text:
        ws_.text(true);
        co_await ws_.async_write(asio::buffer(it.data), asio::redirect_error(use_awaitable, ec));
        break;
      case Item::binary:
        ws_.binary(true);
        co_await ws_.async_write(asio::buffer(it.data), asio::redirect_error(use_awaitable, ec));
        break;
      case Item::ping:
        co_await ws_.async_ping({}, asio::redirect_error(use_awaitable, ec));
        break;
      case Item::close: {
        websocket::close_reason reason;
        if (it.code) reason.code = *it.code;
        co_await ws_.async_close(reason, asio::redirect_error(use_awaitable, ec));
        // A failed close handshake goes on to the error branch below, which cuts the socket.
        if (!ec) co_return;
        break;
      }
      case Item::drop: {
        beast::error_code ignored;
        auto& sock = beast::get_lowest_layer(ws_).socket();
        // Ends the TCP connection without a close frame, so the client sees an abrupt loss.
        sock.shutdown(tcp::socket::shutdown_both, ignored);
        sock.close(ignored);
        co_return;
      }
      case Item::delay: {
        asio::steady_timer t(ws_.get_executor(), it.wait);
        co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
        ec = {};
        break;
      }
    }
    if (ec) {
      beast::error_code ignored;
      // Closing the socket also makes the pending read in run() fail, and run() then does the
      // cleanup.
      beast::get_lowest_layer(ws_).socket().close(ignored);
      co_return;
    }
  }
}

awaitable<void> GwConn::auth_watchdog([[maybe_unused]] std::shared_ptr<GwConn> self) {
  watchdog_.emplace(ws_.get_executor(), impl_.opts.auth_timeout);
  beast::error_code ec;
  co_await watchdog_->async_wait(asio::redirect_error(use_awaitable, ec));
  // A cancelled wait sets ec, so only a timer that really ran out closes an unauthenticated
  // connection.
  if (!ec && !authed_ && !done_) enqueue(item(Item::close, {}, 4001));
}

}  // namespace wj_test
