/*
 * Runs a blocking TLS and WebSocket server on a loopback port. An accept thread hands each
 * connection to a thread of its own, where serve() goes through the TLS handshake, the upgrade
 * request and the script as far as the mode allows. The script acts through a Peer wrapped around
 * that connection's stream. Upgrade requests and the texts that scripts read are gathered in the
 * shared Impl under its mutex, so a test can read them while connections run. The destructor sets
 * the stop flag, shuts the sockets down to wake blocked calls, then joins the threads.
 */
#include "wss_server.hpp"

#include <sys/socket.h>

#include <csignal>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "tls_server.hpp"

namespace wj_wss_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct WssServer::Impl {
  // Never run: the sockets need a context to be built on, but all calls here are synchronous.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  Script script;
  Mode mode;
  std::atomic<bool> stop{false};
  std::thread accept_thread;
  // Guards fds, threads, upgrades and received; mutable because the const getters lock it too.
  mutable std::mutex m;
  std::vector<std::thread> threads;
  std::vector<int> fds;
  std::vector<std::pair<std::string, std::string>> upgrades;
  std::vector<std::string> received;

  void wait_for_stop() {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void serve(tcp::socket sock);
};

namespace {

using Ws = beast::websocket::stream<asio::ssl::stream<tcp::socket>>;

class PeerImpl final : public Peer {
 public:
  PeerImpl(Ws& ws, WssServer::Impl& impl) : ws_(ws), impl_(impl) {}

  std::optional<std::string> read_text() override {
    for (;;) {
      // A new buffer for each message, since read() appends to what the buffer already holds.
      beast::flat_buffer buf;
      beast::error_code ec;
      ws_.read(buf, ec);
      if (ec) return std::nullopt;
      // Binary messages are skipped and not recorded.
      if (!ws_.got_text()) continue;
      auto text = beast::buffers_to_string(buf.data());
      std::lock_guard lock(impl_.m);
      impl_.received.push_back(text);
      return text;
    }
  }
  void send_text(const std::string& text) override {
    beast::error_code ec;
    // The message type is a setting of the stream that stays for later writes, so both send
    // methods set it each time.
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
  }
  void send_binary() override {
    beast::error_code ec;
    ws_.binary(true);
    const char bytes[] = {1, 2, 3};
    ws_.write(asio::buffer(bytes), ec);
  }
  void ping() override {
    beast::error_code ec;
    ws_.ping({}, ec);
  }
  void close(std::optional<std::uint16_t> code) override {
    beast::error_code ec;
    ws_.close(code ? beast::websocket::close_reason(*code) : beast::websocket::close_reason(), ec);
  }
  void drop() override {
    beast::error_code ec;
    // Goes below WebSocket and TLS, so the client gets neither a close frame nor a TLS close
    // alert.
    auto& s = beast::get_lowest_layer(ws_);
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
  }
  void end_sending() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_send, ec);
  }
  void pause(std::chrono::milliseconds ms) override {
    const auto until = std::chrono::steady_clock::now() + ms;
    // Sleeps in slices of 5 ms so that a long pause cannot hold up the destructor's join.
    while (!impl_.stop && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  Ws& ws_;
  WssServer::Impl& impl_;
};

}  // namespace

void WssServer::Impl::serve(tcp::socket sock) {
  // The socket is owned by this call, so it stays open until the stop flag is set and closes on
  // return.
  if (mode == Mode::SilentTcp) {
    wait_for_stop();
    return;
  }
  Ws ws(std::move(sock), ssl);
  beast::error_code ec;
  ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
  if (ec) return;
  if (mode == Mode::SilentUpgrade) {
    wait_for_stop();
    return;
  }
  beast::flat_buffer buf;
  beast::http::request<beast::http::string_body> req;
  // The request is read here rather than by accept(), so that its host and target can be recorded
  // and PlainHttp can answer it as ordinary HTTP.
  beast::http::read(ws.next_layer(), buf, req, ec);
  if (ec) return;
  {
    std::lock_guard lock(m);
    upgrades.emplace_back(std::string(req[beast::http::field::host]), std::string(req.target()));
  }
  if (mode == Mode::PlainHttp) {
    beast::http::response<beast::http::string_body> res{beast::http::status::ok, 11};
    res.body() = "hello";
    // Sets Content-Length, without which the client could not tell where the body ends while the
    // connection stays open.
    res.prepare_payload();
    beast::http::write(ws.next_layer(), res, ec);
    wait_for_stop();
    return;
  }
  ws.accept(req, ec);
  if (ec) return;
  PeerImpl peer(ws, *this);
  // When the script returns, the stream is destroyed and the socket closes, with no close frame
  // unless the script sent one.
  script(peer);
}

WssServer::WssServer(Script script, Mode mode) : impl_(std::make_unique<Impl>()) {
  // Makes a write to a closed socket report an error instead of ending the process; it holds for
  // the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  impl_->script = std::move(script);
  impl_->mode = mode;
  EVP_PKEY* key = wj_net_test::make_ec_key();
  X509* cert = wj_net_test::make_cert(key, nullptr, nullptr, "localhost", -1, 30, false);
  SSL_CTX_use_certificate(impl_->ssl.native_handle(), cert);
  SSL_CTX_use_PrivateKey(impl_->ssl.native_handle(), key);
  // The pin has to be taken before the key is released below. The SSL context keeps its own
  // references to the key and certificate.
  pin_ = wj_net_test::key_pin(key);
  X509_free(cert);
  EVP_PKEY_free(key);

  // Port 0 lets the system choose a free port, which is read back after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock(impl_->io);
      impl_->acceptor.accept(sock, ec);
      // Checked before the error, because the destructor's shutdown makes accept() fail and a
      // plain retry would then loop forever.
      if (impl_->stop) return;
      if (ec) continue;
      ++connections_;
      std::lock_guard lock(impl_->m);
      impl_->fds.push_back(sock.native_handle());
      impl_->threads.emplace_back([this, s = std::move(sock)]() mutable { impl_->serve(std::move(s)); });
    }
  });
}

WssServer::~WssServer() {
  // The flag must be set before the shutdown wakes accept(), or the accept thread would take the
  // failure for a passing error. Joining that thread first means no connection is added while the
  // lists are walked.
  impl_->stop = true;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->m);
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the lock, since a script still inside read_text() may need it to finish.
  for (auto& t : impl_->threads) t.join();
}

std::string WssServer::base() const {
  return fmt::format("https://127.0.0.1:{}", port_);
}

std::vector<std::pair<std::string, std::string>> WssServer::upgrades() const {
  std::lock_guard lock(impl_->m);
  return impl_->upgrades;
}

std::vector<std::string> WssServer::received() const {
  std::lock_guard lock(impl_->m);
  return impl_->received;
}

std::string ready_frame(std::uint32_t heartbeat_interval_secs, std::uint64_t seq) {
  // Doubled braces are literal braces to fmt. The arguments go in as seq, then heartbeat, the
  // reverse of the parameter order.
  return fmt::format(
      R"({{"seq":{},"op":"ready","heartbeat_interval_secs":{},"connection_id":"7d444840-9dc0-11d1-b245-5ffdce74fad2",)"
      R"("user":{{"id":"00000000-0000-4000-8000-000000000001","login":"anna","display_name":"Анна",)"
      R"("created_at":"2024-01-02T03:04:05Z"}},"friends":[],"friend_requests":{{"incoming":[],"outgoing":[]}},)"
      R"("guilds":[],"invited_by":null}})",
      seq, heartbeat_interval_secs);
}

std::string status_frame(std::uint64_t seq, bool online) {
  return fmt::format(
      R"({{"seq":{},"op":"status_updated","user_id":"00000000-0000-4000-8000-000000000002","online":{}}})",
      seq, online ? "true" : "false");
}

std::string ack_frame(std::uint64_t seq) {
  return fmt::format(R"({{"seq":{},"op":"heartbeat_ack"}})", seq);
}

}  // namespace wj_wss_test
