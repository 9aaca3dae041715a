#include "wj_core/gateway.hpp"

#include <deque>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "wj_core/log.hpp"

namespace wj_core::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// Everything the connection's helpers report to the task, in the order it happened.
namespace ev {
struct Connected {};
struct ConnectFailed {
  std::string reason;
};
struct Text {
  std::string text;
};
struct Binary {};
struct Close {
  std::optional<std::uint16_t> code;
};
struct ReadFailed {
  std::string reason;
};
struct Eos {};
struct Written {
  std::string error;  // empty when the message went out
};
struct Tick {};
struct Deadline {};
}  // namespace ev
using Event = std::variant<ev::Connected, ev::ConnectFailed, ev::Text, ev::Binary, ev::Close, ev::ReadFailed,
                           ev::Eos, ev::Written, ev::Tick, ev::Deadline>;

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;
using Strand = asio::strand<asio::any_io_executor>;

// The stream and its helpers live on one strand; the helpers (connect and read, write, ticks, the ready
// deadline) never decide anything, they only report through the channel.
struct Conn {
  Strand strand;
  GatewayStream ws;
  asio::ip::tcp::resolver resolver;
  asio::steady_timer ticker;
  asio::steady_timer deadline;
  Channel ch;

  Conn(Strand s, SSL* ssl) : strand(s), ws(s, ssl), resolver(s), ticker(s), deadline(s), ch(s, 64) {}

  // Drops the connection without a close handshake and stops every helper.
  void shut() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    resolver.cancel();
    ticker.cancel();
    deadline.cancel();
    ch.close();
  }
};

asio::awaitable<bool> report(Conn& c, Event e) {
  auto [ec] = co_await c.ch.async_send(boost::system::error_code{}, std::move(e), as_tuple(use_awaitable));
  co_return !ec;
}

bool is_end_of_stream(const beast::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == beast::http::error::end_of_stream;
}

asio::awaitable<void> connect_and_read(std::shared_ptr<Conn> c, Endpoint endpoint, GatewayLimits limits) {
  auto connected = co_await endpoint.gateway(c->ws, c->resolver, limits);
  if (!connected) {
    Event failed = ev::ConnectFailed{std::move(connected.error())};
    co_await report(*c, std::move(failed));
    co_return;
  }
  Event ok = ev::Connected{};
  if (!co_await report(*c, std::move(ok))) co_return;
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await c->ws.async_read(buf, as_tuple(use_awaitable));
    if (ec == beast::websocket::error::closed) {
      const auto code = static_cast<std::uint16_t>(c->ws.reason().code);
      // A close message without a payload carries no status.
      Event closed = ev::Close{};
      if (code != 0) std::get<ev::Close>(closed).code = code;
      co_await report(*c, std::move(closed));
      co_return;
    }
    if (ec) {
      Event ended = ev::Eos{};
      if (!is_end_of_stream(ec)) ended = ev::ReadFailed{ec.message()};
      co_await report(*c, std::move(ended));
      co_return;
    }
    Event e = c->ws.got_text() ? Event(ev::Text{beast::buffers_to_string(buf.data())}) : Event(ev::Binary{});
    buf.consume(buf.size());
    if (!co_await report(*c, std::move(e))) co_return;
  }
}

asio::awaitable<void> write_text(std::shared_ptr<Conn> c, std::string text) {
  c->ws.text(true);
  auto [ec, n] = co_await c->ws.async_write(asio::buffer(text), as_tuple(use_awaitable));
  Event written = ev::Written{};
  // An abort means the stream already ended under the reader, whose own report says how; the connection
  // is only shut after the task, so no abort comes from us.
  if (ec && ec != asio::error::operation_aborted) std::get<ev::Written>(written).error = ec.message();
  co_await report(*c, std::move(written));
}

// Periodic from its start; ticks that fell due while the task was busy follow one another at once.
asio::awaitable<void> tick(std::shared_ptr<Conn> c, std::chrono::steady_clock::duration period) {
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    c->ticker.expires_at(next);
    auto [ec] = co_await c->ticker.async_wait(as_tuple(use_awaitable));
    if (ec) co_return;
    Event t = ev::Tick{};
    if (!co_await report(*c, std::move(t))) co_return;
    next += period;
  }
}

asio::awaitable<void> ready_deadline(std::shared_ptr<Conn> c, std::chrono::milliseconds limit) {
  c->deadline.expires_after(limit);
  auto [ec] = co_await c->deadline.async_wait(as_tuple(use_awaitable));
  if (ec) co_return;
  Event d = ev::Deadline{};
  co_await report(*c, std::move(d));
}

struct Ending {
  std::string reason;
  std::optional<std::uint16_t> code;
};

class Session {
 public:
  Session(std::shared_ptr<Conn> c, std::uint64_t generation, GwSender& sender)
      : c_(std::move(c)), generation_(generation), sender_(sender) {}

  // Nothing when the task was aborted.
  asio::awaitable<std::optional<Ending>> run(Endpoint endpoint, const wj_proto::Secret& token,
                                             const GatewayTimings& timings) {
    asio::co_spawn(c_->strand, connect_and_read(c_, std::move(endpoint), timings.connect), asio::detached);
    auto first = co_await next();
    if (!first) co_return std::nullopt;
    if (auto* f = std::get_if<ev::ConnectFailed>(&*first)) co_return Ending{f->reason, {}};

    // Auth; the ready deadline starts once it is out.
    auto auth = wj_proto::write_client_message({wj_proto::ClientMessage::Auth{token}});
    auto sent = co_await send(std::move(auth));
    if (!sent) co_return std::nullopt;
    if (!sent->empty()) co_return Ending{*sent, {}};
    asio::co_spawn(c_->strand, ready_deadline(c_, timings.ready), asio::detached);

    std::uint32_t interval = 0;
    for (bool ready = false; !ready;) {
      auto e = co_await next();
      if (!e) co_return std::nullopt;
      if (auto end = common_ending(*e)) co_return end;
      if (std::holds_alternative<ev::Deadline>(*e)) co_return Ending{"нет ready", {}};
      auto* text = std::get_if<ev::Text>(&*e);
      if (!text) continue;  // binary frames do not count
      auto msg = wj_proto::read_server_message(text->text);
      if (!msg) co_return Ending{std::move(msg.error()), {}};
      if (msg->event.index() != 0) {
        co_return Ending{fmt::format("до ready пришло {}", wj_proto::debug_text(msg->event)), {}};
      }
      auto snapshot = std::move(std::get<0>(msg->event));
      interval = snapshot->heartbeat_interval_secs;
      if (!sender_(generation_, GwMsg{GwMsg::Ready{std::move(snapshot)}}))
        co_return Ending{"ядро остановлено", {}};
      ready = true;
    }
    asio::post(c_->strand, [c = c_] { c->deadline.cancel(); });

    const auto period = timings.heartbeat_unit * std::max<std::uint32_t>(interval, 1);
    asio::co_spawn(c_->strand, tick(c_, period), asio::detached);
    std::uint32_t unanswered = 0;
    for (;;) {
      auto e = co_await next();
      if (!e) co_return std::nullopt;
      if (auto end = common_ending(*e)) co_return end;
      if (std::holds_alternative<ev::Tick>(*e)) {
        if (unanswered >= 2) co_return Ending{"нет ответа на heartbeat", {}};
        ++unanswered;
        std::string beat = wj_proto::write_client_message({wj_proto::ClientMessage::Heartbeat{}});
        auto hb = co_await send(std::move(beat));
        if (!hb) co_return std::nullopt;
        if (!hb->empty()) co_return Ending{*hb, {}};
        continue;
      }
      auto* text = std::get_if<ev::Text>(&*e);
      if (!text) continue;
      auto msg = wj_proto::read_server_message(text->text);
      if (!msg) {
        log::warn("wj_core::gateway", "wj-core: gateway: сообщение не разбирается");
        continue;
      }
      if (std::holds_alternative<wj_proto::HeartbeatAck>(msg->event)) {
        unanswered = 0;
        continue;
      }
      if (!sender_(generation_, GwMsg{GwMsg::Event{std::move(msg->event)}}))
        co_return Ending{"ядро остановлено", {}};
    }
  }

 private:
  // The next report, earlier ones first; nothing when the task is aborted.
  asio::awaitable<std::optional<Event>> next() {
    if (!held_.empty()) {
      Event e = std::move(held_.front());
      held_.pop_front();
      co_return e;
    }
    auto [ec, e] = co_await c_->ch.async_receive(as_tuple(use_awaitable));
    if (ec) co_return std::nullopt;  // only an abort cancels the wait; the channel closes after the task
    co_return std::move(e);
  }

  // Sends one text message and waits until it is written; what arrives meanwhile is kept for later.
  // The result is the send's error text (empty on success), or nothing when the task is aborted.
  asio::awaitable<std::optional<std::string>> send(std::string text) {
    asio::co_spawn(c_->strand, write_text(c_, std::move(text)), asio::detached);
    for (;;) {
      auto [ec, e] = co_await c_->ch.async_receive(as_tuple(use_awaitable));
      if (ec) co_return std::nullopt;
      if (auto* w = std::get_if<ev::Written>(&e)) co_return std::move(w->error);
      held_.push_back(std::move(e));
    }
  }

  static std::optional<Ending> common_ending(Event& e) {
    if (auto* cl = std::get_if<ev::Close>(&e)) return Ending{"сервер закрыл соединение", cl->code};
    if (auto* rf = std::get_if<ev::ReadFailed>(&e)) return Ending{std::move(rf->reason), {}};
    if (std::holds_alternative<ev::Eos>(e)) return Ending{"соединение закрыто", {}};
    return std::nullopt;
  }

  std::shared_ptr<Conn> c_;
  std::uint64_t generation_;
  GwSender& sender_;
  std::deque<Event> held_;
};

}  // namespace

asio::awaitable<void> run(Endpoint endpoint, wj_proto::Secret token, std::uint64_t generation,
                          GwSender sender, GatewayTimings timings) {
  SSL* ssl = SSL_new(endpoint.tls()->native());
  if (!ssl) {
    sender(generation, GwMsg{GwMsg::Closed{"TLS: не удалось создать соединение", {}}});
    co_return;
  }
  // g++ 12 mishandles temporaries inside co_await expressions: every operand below is a named local.
  auto executor = co_await asio::this_coro::executor;
  auto c = std::make_shared<Conn>(asio::make_strand(executor), ssl);
  Session session(c, generation, sender);
  std::optional<Ending> end;
  try {
    end = co_await session.run(std::move(endpoint), token, timings);
  } catch (const boost::system::system_error&) {
    end.reset();  // cancelled at a suspension point: the task was aborted
  }
  asio::post(c->strand, [c] { c->shut(); });
  if (end) sender(generation, GwMsg{GwMsg::Closed{std::move(end->reason), end->code}});
}

}  // namespace wj_core::gateway
