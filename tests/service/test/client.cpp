/*
 * Drives asynchronous Asio and Beast operations to completion one at a time, so callers see plain
 * blocking calls with a time limit. Each client owns a private io_context that makes progress only
 * inside run_until, on the caller's thread: an operation is started, its handler stores an error
 * and raises a flag, and the loop stops on that flag. The one-shot functions open a TLS connection
 * through a stack-held Conn and drop it on return. Gateway keeps its connection and read state on
 * the heap between calls, so a read that timed out can be picked up by a later call.
 */
#include "client.hpp"

#include <array>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace wj_test::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Stream = beast::ssl_stream<beast::tcp_stream>;

namespace {

// Gives the SHA-256 digest as lower-case hex, two digits a byte: 32 bytes make 64 characters, and
// a byte of 10 becomes "0a". The result is empty if the key structure can't be encoded.
std::string cert_pin(X509* cert) {
  // From the certificate's own SubjectPublicKeyInfo structure, not from a key object.
  unsigned char* der = nullptr;
  // With a null `der`, OpenSSL allocates the output buffer itself and the caller owns it, hence
  // the OPENSSL_free once the digest is taken.
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0) return {};
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_Digest(der, static_cast<std::size_t>(len), md.data(), &n, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Only the lowest version is set here. With `tls13_only` false the handshake may settle on 1.2 or
// 1.3; with it true a server limited to 1.2 fails in the handshake.
std::shared_ptr<asio::ssl::context> client_context(bool tls13_only) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_verify_mode(asio::ssl::verify_none);  // the tests compare pins themselves
  SSL_CTX_set_min_proto_version(ctx->native_handle(), tls13_only ? TLS1_3_VERSION : TLS1_2_VERSION);
  return ctx;
}

// Runs the io_context until `done` or the deadline; false on time-out.
bool run_until(asio::io_context& ioc, const bool& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  ioc.restart();
  // The flag is tested before the clock, so an operation that has already finished counts as
  // success even with no time left.
  while (!done) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // An io_context that runs out of work goes into the stopped state, and later run calls would
    // return at once without doing anything. The restart lets the loop carry on until the flag or
    // the deadline.
    if (ioc.run_one_for(left) == 0 && ioc.stopped()) ioc.restart();
  }
  return true;
}

// Member order matters: destruction runs in reverse, so the stream goes before the TLS context and
// the io_context it was built on.
struct Conn {
  asio::io_context ioc;
  std::shared_ptr<asio::ssl::context> ctx;
  std::optional<Stream> stream;
};

// On failure the caller must drop `c` without running its io_context again, because an unfinished
// handler may still refer to this function's locals.
tl::expected<void, std::string> open(Conn& c, const Target& t, bool tls13_only,
                                     std::chrono::milliseconds timeout = 5000ms) {
  c.ctx = client_context(tls13_only);
  c.stream.emplace(c.ioc, *c.ctx);
  beast::error_code ec;
  auto addr = asio::ip::make_address(t.host, ec);
  if (ec) return tl::unexpected("address: " + ec.message());
  bool done = false;
  // This single expiry covers both the connect and the TLS handshake. The loops below wait one
  // second longer, 6 s for the default 5 s, so that the stream's own timer normally fires first
  // and the handler reports the time-out as an error.
  beast::get_lowest_layer(*c.stream).expires_after(timeout);
  beast::get_lowest_layer(*c.stream).async_connect(tcp::endpoint(addr, t.port), [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  if (!run_until(c.ioc, done, timeout + 1s) || ec) return tl::unexpected("connect: " + ec.message());
  done = false;
  c.stream->async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  if (!run_until(c.ioc, done, timeout + 1s) || ec) return tl::unexpected("TLS: " + ec.message());
  // Without this the connect deadline would stay armed and could cut off reads and writes the
  // caller starts later.
  beast::get_lowest_layer(*c.stream).expires_never();
  return {};
}

}  // namespace

// An error means the exchange itself failed; an HTTP status such as 404 is still a Response. TLS
// 1.3 is required here.
tl::expected<Response, std::string> request(const Target& t, const std::string& method,
                                            const std::string& path, const std::string& body,
                                            const std::string& token,
                                            std::vector<std::pair<std::string, std::string>> headers) {
  Conn c;
  if (auto o = open(c, t, true); !o) return tl::unexpected(o.error());
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(path);
  req.version(11);
  req.set(http::field::host, fmt::format("{}:{}", t.host, t.port));
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  // Caller headers come last and set() replaces, so they override the host, authorization and
  // content type chosen above. A name given twice keeps its last value.
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.keep_alive(false);
  // Derives Content-Length from the body, so it has to follow the body assignment.
  req.prepare_payload();

  beast::error_code ec;
  bool done = false;
  beast::get_lowest_layer(*c.stream).expires_after(10s);
  http::async_write(*c.stream, req, [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  if (!run_until(c.ioc, done, 11s) || ec) return tl::unexpected("write: " + ec.message());
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // Raises the parser's limit to 64 MiB (64 · 1,048,576 bytes); a larger response body ends in a
  // "read:" error.
  parser.body_limit(64 << 20);
  done = false;
  beast::get_lowest_layer(*c.stream).expires_after(10s);
  http::async_read(*c.stream, buf, parser, [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  if (!run_until(c.ioc, done, 11s) || ec) return tl::unexpected("read: " + ec.message());
  Response r;
  auto& res = parser.get();
  r.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // When a header is repeated in the response, the last value wins.
    r.headers[name] = std::string(f.value());
  }
  r.body = res.body();
  return r;
}

tl::expected<TlsFacts, std::string> handshake(const Target& t, bool tls13_only,
                                              std::chrono::milliseconds timeout) {
  Conn c;
  if (auto o = open(c, t, tls13_only, timeout); !o) return tl::unexpected(o.error());
  SSL* ssl = c.stream->native_handle();
  TlsFacts f;
  // The "get1" form hands over a reference of its own, released by X509_free below once all leaf
  // fields are read.
  X509* leaf = SSL_get1_peer_certificate(ssl);
  if (!leaf) return tl::unexpected(std::string("no certificate"));
  f.leaf_pin_hex = cert_pin(leaf);
  // The comparison yields a negative number for a time in the past and 0 on error, so an
  // unreadable date is not reported as expired.
  f.leaf_expired = X509_cmp_current_time(X509_get0_notAfter(leaf)) < 0;
  // Zero-filled, so a subject without a common name gives an empty string. Names longer than 255
  // characters are cut to leave room for the terminator.
  std::array<char, 256> cn{};
  X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, cn.data(), cn.size());
  f.common_name = cn.data();
  X509_free(leaf);
  // This chain is borrowed from the connection and must not be freed. On the client side it
  // includes the leaf, so the first entry repeats `leaf_pin_hex`.
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl))
    for (int i = 0; i < sk_X509_num(chain); ++i) f.chain_pins.push_back(cert_pin(sk_X509_value(chain, i)));
  f.version = SSL_get_version(ssl);
  return f;
}

// Fails only if the connection or the write fails. A read error, including the server closing,
// just ends the collection, and whatever arrived by then is returned, possibly an empty string.
tl::expected<std::string, std::string> raw_exchange(const Target& t, const std::string& bytes,
                                                    std::chrono::milliseconds wait) {
  Conn c;
  if (auto o = open(c, t, true); !o) return tl::unexpected(o.error());
  beast::error_code ec;
  bool done = false;
  asio::async_write(*c.stream, asio::buffer(bytes), [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  if (!run_until(c.ioc, done, 10s) || ec) return tl::unexpected("write: " + ec.message());
  std::string got;
  std::array<char, 4096> chunk{};
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    done = false;
    std::size_t n = 0;
    c.stream->async_read_some(asio::buffer(chunk), [&](beast::error_code e, std::size_t k) {
      ec = e;
      n = k;
      done = true;
    });
    // Rounding down to whole milliseconds turns a remainder of 0.4 ms into zero, which run_until
    // treats as expired, so the loop ends there.
    if (!run_until(c.ioc, done,
                   std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                         std::chrono::steady_clock::now()))) {
      break;
    }
    // Appended before the error check, so bytes delivered together with an error are kept.
    got.append(chunk.data(), n);
    if (ec) break;
  }
  return got;
}

// ---------- gateway ----------

struct Gateway::Impl {
  asio::io_context ioc;
  std::shared_ptr<asio::ssl::context> ctx;
  std::optional<websocket::stream<Stream>> ws;
  beast::flat_buffer buf;
  // `reading` means a read has been started and its result not yet taken; `read_done` means that
  // result is waiting. `ended` is set by the first read error and never cleared.
  bool reading = false, read_done = false, ended = false;
  beast::error_code read_ec;
  std::vector<nlohmann::json> skipped;
  int pings = 0, binaries = 0;
  bool got_close = false;
};

Gateway::Gateway(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Closes the socket directly, with no WebSocket close frame, so the server sees the connection
// drop rather than an orderly goodbye.
Gateway::~Gateway() {
  if (impl_ && impl_->ws) {
    beast::error_code ignored;
    beast::get_lowest_layer(*impl_->ws).socket().close(ignored);
  }
}

tl::expected<std::unique_ptr<Gateway>, std::string> Gateway::connect(const Target& t, const std::string& path,
                                                                     std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  // Build the TLS stream directly inside the websocket stream.
  impl->ctx = client_context(true);
  impl->ws.emplace(impl->ioc, *impl->ctx);
  auto& ws = *impl->ws;
  beast::error_code ec;
  auto addr = asio::ip::make_address(t.host, ec);
  if (ec) return tl::unexpected("address: " + ec.message());
  bool done = false;
  beast::get_lowest_layer(ws).expires_after(timeout);
  beast::get_lowest_layer(ws).async_connect(tcp::endpoint(addr, t.port), [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  if (!run_until(impl->ioc, done, timeout + 1s) || ec) return tl::unexpected("connect: " + ec.message());
  done = false;
  ws.next_layer().async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  if (!run_until(impl->ioc, done, timeout + 1s) || ec) return tl::unexpected("TLS: " + ec.message());
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout to{};
  to.handshake_timeout = timeout;
  // With no idle limit and no pings of its own, this side leaves a quiet connection open, and a
  // test can wait as long as it likes for the server to act.
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  ws.set_option(to);
  // Beast calls this from within a read, so pings and close frames are noticed only while a read
  // is in progress.
  ws.control_callback([raw = impl.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++raw->pings;
    if (kind == websocket::frame_type::close) raw->got_close = true;
  });
  done = false;
  ws.async_handshake(fmt::format("{}:{}", t.host, t.port), path, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  if (!run_until(impl->ioc, done, timeout + 1s)) return tl::unexpected(std::string("WebSocket: timeout"));
  if (ec) return tl::unexpected("WebSocket: " + ec.message());
  return std::unique_ptr<Gateway>(new Gateway(std::move(impl)));
}

// Running the io_context here can also complete a read left pending by an earlier time-out. Its
// message then stays in `buf` until the next read() takes it.
bool Gateway::send(const std::string& text) {
  if (impl_->ended) return false;
  beast::error_code ec;
  bool done = false;
  impl_->ws->text(true);
  impl_->ws->async_write(asio::buffer(text), [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  return run_until(impl_->ioc, done, 5s) && !ec;
}

std::optional<std::string> Gateway::read(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!impl_->ended) {
    // A WebSocket stream allows one outstanding read at a time, so a call following a time-out
    // rejoins the pending read instead of starting another.
    if (!impl_->reading) {
      impl_->reading = true;
      impl_->read_done = false;
      impl_->ws->async_read(impl_->buf, [this](beast::error_code e, std::size_t) {
        impl_->read_ec = e;
        impl_->read_done = true;
      });
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !run_until(impl_->ioc, impl_->read_done, left)) return std::nullopt;
    impl_->reading = false;
    if (impl_->read_ec) {
      impl_->ended = true;
      return std::nullopt;
    }
    std::string data = beast::buffers_to_string(impl_->buf.data());
    // async_read appends to the buffer, so without this the next message would come back with the
    // old one in front.
    impl_->buf.consume(impl_->buf.size());
    if (!impl_->ws->got_text()) {
      ++impl_->binaries;
      // A binary message is counted and dropped, and the wait goes on against the same deadline.
      continue;
    }
    return data;
  }
  return std::nullopt;
}

std::optional<nlohmann::json> Gateway::read_json(std::chrono::milliseconds timeout) {
  auto text = read(timeout);
  if (!text) return std::nullopt;
  // Text that isn't valid JSON gives a discarded value rather than nullopt or an exception;
  // nullopt comes only from read().
  return nlohmann::json::parse(*text, nullptr, false);
}

std::optional<nlohmann::json> Gateway::read_op(const std::string& op, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Each pass gets just the time remaining: if the first frame takes 1200 ms of 5000, the next
    // may take 3800.
    auto j = read_json(left);
    if (!j) return std::nullopt;
    if (j->is_object() && j->value("op", "") == op) return j;
    // Invalid JSON and non-object frames land here too. The list grows across calls and is never
    // emptied.
    impl_->skipped.push_back(*j);
  }
}

bool Gateway::ended() const {
  return impl_->ended;
}
bool Gateway::closed_by_frame() const {
  return impl_->got_close;
}
std::optional<std::uint16_t> Gateway::close_code() const {
  // nullopt covers two cases: no close frame seen, or a close frame that carried no code.
  // closed_by_frame() tells them apart.
  if (!closed_by_frame()) return std::nullopt;
  auto code = impl_->ws->reason().code;
  if (code == websocket::close_code::none) return std::nullopt;
  return static_cast<std::uint16_t>(code);
}
std::string Gateway::end_error() const {
  // Describes the last completed read; a time-out in read() leaves it unchanged.
  return impl_->read_ec.message();
}
int Gateway::pings_seen() const {
  return impl_->pings;
}
int Gateway::binaries_seen() const {
  return impl_->binaries;
}
const std::vector<nlohmann::json>& Gateway::skipped() const {
  return impl_->skipped;
}

tl::expected<Authed, std::string> connect_authed(const Target& t, const std::string& token) {
  auto gw = Gateway::connect(t);
  if (!gw) return tl::unexpected(gw.error());
  nlohmann::json auth;
  auth["op"] = "auth";
  auth["token"] = token;
  if (!(*gw)->send(auth.dump())) return tl::unexpected(std::string("auth send failed"));
  // Frames that arrive ahead of "ready" remain available through skipped() on the returned client.
  // On any failure the Gateway is destroyed here, which closes its socket.
  auto ready = (*gw)->read_op("ready");
  if (!ready) return tl::unexpected("no ready: " + (*gw)->end_error());
  return Authed{std::move(*gw), *ready};
}

}  // namespace wj_test::client
