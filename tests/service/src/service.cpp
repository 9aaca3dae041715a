// Listener, HTTP sessions, scripting and the recorder; the gateway connection is in gateway.cpp
// and the key sets in key_sets.cpp.
#include "wj_test/service.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "gateway.hpp"
#include "service_impl.hpp"

namespace wj_test {

// ---------- HTTP ----------

namespace {

// Runs an HTTPS server on Asio coroutines: accept_loop starts one http_session for a connection,
// which shakes hands and then answers requests in a loop. A parsed request is recorded first, then
// answered by a scripted rule, a gateway upgrade, a file or the model, in that order of
// precedence. Scripts, records, files, keys and gateways each have their own mutex, because
// sessions run on several threads while the Service methods are called from outside.
// Service::start prepares keys, users and listeners before any network thread runs, and
// Service::stop joins the threads before it releases what they use.
struct OpenCount {
  std::atomic<std::size_t>& n;
  explicit OpenCount(std::atomic<std::size_t>& c) : n(c) { ++n; }
  ~OpenCount() { --n; }
};

std::string api_error(std::string_view code, std::string_view message) {
  ojson j;
  j["code"] = code;
  j["message"] = message;
  return j.dump();
}

// Returns whether the session may read another request: the write must have succeeded and
// keep_alive must be set. Write errors are not reported in any other way.
awaitable<bool> write_reply(Stream& stream, const Reply& r, unsigned version, bool keep_alive) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(r.status));
  res.set(http::field::server, "wj-test-service");
  if (!r.body.empty()) res.set(http::field::content_type, r.content_type);
  // insert adds a field even when the name is already there, so an answer can carry the same
  // header twice.
  for (const auto& [k, v] : r.headers) res.insert(k, v);
  res.body() = r.body;
  res.keep_alive(keep_alive);
  // Sets Content-Length from the body, so it has to come after the body is in place.
  res.prepare_payload();
  beast::error_code ec;
  co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
  co_return !ec && keep_alive;
}

// The name must stay a single component below files_dir: separators and the dot names could lead
// out of it, and a NUL would cut the name short in the system call.
bool safe_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

// Files added in memory win over those in files_dir. A null range means that the request had no
// Range header; a range that can't be used gives the whole file with 200.
Reply Service::Impl::file_reply(const std::string& name, const std::string* range) {
  std::optional<std::string> content;
  {
    std::lock_guard lock(files_m);
    if (auto it = files.find(name); it != files.end()) content = it->second;
  }
  if (!content && opts.files_dir && safe_file_name(name)) {
    std::ifstream in(*opts.files_dir / name, std::ios::binary);
    if (in && std::filesystem::is_regular_file(*opts.files_dir / name)) {
      std::ostringstream ss;
      ss << in.rdbuf();
      content = ss.str();
    }
  }
  if (!content) return Reply{404, api_error("not_found", "no such file"), {}};
  Reply r{200, *content, {{"Accept-Ranges", "bytes"}}, "application/octet-stream"};
  if (!range) return r;
  // "bytes=N-" or "bytes=N-M"; anything else is ignored and the whole file goes out.
  std::string v = *range;
  // The start position 0 makes rfind a plain prefix test.
  if (v.rfind("bytes=", 0) != 0) return r;
  auto spec = v.substr(6);
  auto dash = spec.find('-');
  // A dash at position 0 is the suffix form, such as "bytes=-500", and a comma means several
  // ranges; both get the whole file.
  if (dash == std::string::npos || dash == 0 || spec.find(',') != std::string::npos) return r;
  std::uint64_t first = 0, last = 0;
  try {
    std::size_t used = 0;
    first = std::stoull(spec.substr(0, dash), &used);
    // stoull stops at the first character that is no digit, so "12x-" gives 12 with used at 2
    // while the dash is at 3.
    if (used != dash) return r;
    auto tail = spec.substr(dash + 1);
    std::uint64_t size = content->size();
    if (tail.empty()) {
      last = size ? size - 1 : 0;
    } else {
      last = std::stoull(tail, &used);
      if (used != tail.size() || last < first) return r;
      // An end past the file is cut to its last byte. For 10 bytes, "bytes=4-99" gives last 9, so
      // 6 bytes go out as "bytes 4-9/10".
      if (size) last = std::min<std::uint64_t>(last, size - 1);
    }
  } catch (...) {
    // stoull throws when there are no digits or the number overflows; the range is then ignored
    // like any other malformed one.
    return r;
  }
  std::uint64_t size = content->size();
  // This also catches the empty file, where even first 0 is out of range, and it keeps substr from
  // throwing below.
  if (first >= size) {
    return Reply{416, {}, {{"Content-Range", fmt::format("bytes */{}", size)}}, {}};
  }
  return Reply{
      206,
      content->substr(first, last - first + 1),
      {{"Accept-Ranges", "bytes"}, {"Content-Range", fmt::format("bytes {}-{}/{}", first, last, size)}},
      "application/octet-stream"};
}

// Takes the first rule that fits, in the order they were added; an empty method fits any. The path
// is compared without query and prefix. A rule with times 3 answers three requests and is then
// gone, while one with times 0 is never used up.
std::optional<HttpRule> Service::Impl::take_rule(const std::string& method, const std::string& path) {
  std::lock_guard lock(script_m);
  for (auto it = http_rules.begin(); it != http_rules.end(); ++it) {
    if ((it->method.empty() || it->method == method) && it->path == path) {
      // Copied before the erase, which would leave the iterator dangling.
      HttpRule rule = *it;
      if (it->times == 1)
        http_rules.erase(it);
      else if (it->times > 1)
        --it->times;
      return rule;
    }
  }
  return std::nullopt;
}

// Scripts are used up one per gateway upgrade, oldest first; with none queued the connection gets
// a default one.
GatewayScript Service::Impl::take_gateway_script() {
  std::lock_guard lock(script_m);
  if (gateway_scripts.empty()) return {};
  GatewayScript s = std::move(gateway_scripts.front());
  gateway_scripts.pop_front();
  return s;
}

// The waiters in wait_for_frames are woken after the lock is released, so they don't wake only to
// block on it.
void Service::Impl::record_frame(const std::string& id, bool text, std::string data) {
  {
    std::lock_guard lock(rec_m);
    frames.push_back(RecordedFrame{Clock::now(), id, text, std::move(data)});
  }
  rec_cv.notify_all();
}

// Gives null both for an unknown id and for a connection that has already gone. A caller that gets
// a pointer keeps the connection alive while using it.
std::shared_ptr<GwConn> Service::Impl::gateway(const std::string& id) const {
  std::lock_guard lock(gw_m);
  auto it = gateways.find(id);
  return it == gateways.end() ? nullptr : it->second.lock();
}

awaitable<void> Service::Impl::http_session(tcp::socket sock) {
  ++accepts;
  // A refused connection still counts in accepts but never in open, because the counter below
  // starts only after this check.
  if (open.load() >= opts.max_connections) {
    beast::error_code ignored;
    sock.close(ignored);
    co_return;
  }
  // Lives in the coroutine frame, so each way out of the session, including destruction of a
  // suspended coroutine, gives the slot back.
  OpenCount counting(open);
  beast::error_code ec;
  if (tls_stall) {
    // Hold the connection and never read the ClientHello.
    asio::steady_timer forever(sock.get_executor(), asio::steady_timer::time_point::max());
    // The timer never expires; the wait ends only when the coroutine is destroyed or the wait
    // cancelled. The connection holds its slot in open meanwhile.
    co_await forever.async_wait(asio::redirect_error(use_awaitable, ec));
    co_return;
  }
  std::shared_ptr<asio::ssl::context> ctx;
  {
    std::lock_guard lock(keys_m);
    // The session takes its own reference, so a later use_key_set affects only new connections.
    // The lock must be gone before the first co_await that follows.
    ctx = contexts.at(current);
  }
  Stream stream(std::move(sock), *ctx);
  beast::get_lowest_layer(stream).socket().set_option(tcp::no_delay(true), ec);
  // A client that stalls in the handshake is given up after 10 seconds.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;

  // Kept across requests, since a read may already have taken in the start of the next one.
  beast::flat_buffer buf;
  while (true) {
    // A parser handles one message only, so each round needs a new one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(opts.max_body_bytes);
    // Covers the idle time between requests as well as the read itself.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
    co_await http::async_read(stream, buf, parser, asio::redirect_error(use_awaitable, ec));
    if (ec == http::error::body_limit) {
      Reply r{413, api_error("invalid_request", "body too large"), {}};
      // The answer goes out as HTTP/1.1 and ends the connection, because the rest of the body is
      // still unread.
      co_await write_reply(stream, r, 11, false);
      // Read and drop what the client still sends, so that it sees the answer and not a reset.
      std::vector<char> sink(64 * 1024);
      std::size_t drained = 0;
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
      // Bounded twice: by the amount read and by the 5 seconds set above.
      while (drained < 64 * opts.max_body_bytes) {
        std::size_t n =
            co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        drained += n;
      }
      co_return;
    }
    // The peer has left or stayed idle too long, so there is nobody to answer; other errors mean
    // that bytes came which don't parse.
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::ssl::error::stream_truncated || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
      co_return;
    if (ec) {
      Reply r{400, api_error("invalid_request", "malformed HTTP request"), {}};
      co_await write_reply(stream, r, 11, false);
      co_return;
    }
    auto& req = parser.get();
    std::string method(req.method_string());
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    // The slash is part of the comparison: with the prefix "/api", "/api/v1/x" matches and "/apix"
    // doesn't.
    bool under_prefix = opts.path_prefix.empty() || path.rfind(opts.path_prefix + "/", 0) == 0;
    // Only the prefix goes and its following slash stays, so "/api/v1/x" becomes "/v1/x".
    if (under_prefix) path = path.substr(opts.path_prefix.size());
    {
      // Recorded before any routing, so requests that end in a 404 or a scripted drop show up too.
      // Outside the prefix, path stays as it was sent.
      RecordedRequest rec{Clock::now(), method, target, path, {}, req.body()};
      for (const auto& f : req)
        rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      std::lock_guard lock(rec_m);
      requests.push_back(std::move(rec));
    }
    rec_cv.notify_all();
    bool keep = req.keep_alive();
    unsigned version = req.version();

    if (!under_prefix) {
      // Named, not a temporary: g++ 12 mishandles temporaries inside co_await expressions.
      Reply r{404, api_error("not_found", "no such route"), {}};
      if (!co_await write_reply(stream, r, version, keep)) co_return;
      continue;
    }

    // Rules come before the gateway, the files and the model, so a script can replace the answer
    // of any route under the prefix.
    if (auto rule = take_rule(method, path)) {
      if (rule->delay.count() > 0) {
        asio::steady_timer t(stream.get_executor(), rule->delay);
        co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
      }
      if (rule->drop) {
        beast::error_code ignored;
        // Closes the TCP socket below TLS, without a close_notify or an HTTP answer, so the client
        // sees a broken connection.
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream).socket().close(ignored);
        co_return;
      }
      // Beast throws on a status above 999, hence the clamp.
      Reply r{std::clamp(rule->status, 100, 999), rule->body, rule->headers, rule->content_type};
      if (!co_await write_reply(stream, r, version, keep)) co_return;
      continue;
    }

    if (websocket::is_upgrade(req) && path == "/v1/gateway") {
      GatewayScript script = take_gateway_script();
      if (script.never_answer_upgrade) {
        // Without the deadline the upgrade stays open and unanswered until the client gives up by
        // its own timeout.
        beast::get_lowest_layer(stream).expires_never();
        asio::steady_timer forever(stream.get_executor(), asio::steady_timer::time_point::max());
        co_await forever.async_wait(asio::redirect_error(use_awaitable, ec));
        co_return;
      }
      // The connection takes over stream and script; neither may be used in this session
      // afterwards.
      auto conn = std::make_shared<GwConn>(*this, std::move(stream), std::move(script));
      // Awaited rather than spawned, so conn stays owned by this frame and the connection counts
      // in open until run ends.
      co_await conn->run(parser.release());
      co_return;
    }

    Reply reply;
    if (path.rfind("/files/", 0) == 0) {
      if (method != "GET") {
        reply = Reply{405, api_error("invalid_request", "GET only"), {}};
      } else {
        auto range = req.find(http::field::range);
        std::string range_text = range != req.end() ? std::string(range->value()) : std::string();
        // "/files/" has 7 characters, so "/files/a.bin" asks for "a.bin". The null pointer tells
        // an absent header from an empty one.
        reply = file_reply(path.substr(7), range != req.end() ? &range_text : nullptr);
      }
    } else {
      std::optional<std::string> bearer;
      if (auto a = req.find(http::field::authorization); a != req.end()) {
        std::string v(a->value());
        // The scheme is matched with exact case; with any other one bearer stays empty, as if no
        // header had come.
        if (v.rfind("Bearer ", 0) == 0) bearer = v.substr(7);
      }
      if (method == "POST" && path.ends_with("/media")) {
        auto work = handle_blocking(method, path, bearer, req.body());
        // The model call may block, so it runs on the pool; this session resumes on its own strand
        // afterwards, and the network threads stay free for others.
        auto pending = asio::co_spawn(media_pool->get_executor(), std::move(work), use_awaitable);
        reply = co_await std::move(pending);
      } else {
        reply = model.handle(method, path, bearer, req.body());
      }
    }
    if (!co_await write_reply(stream, reply, version, keep)) co_return;
  }
}

// The parameters are taken by value so that the coroutine frame owns them while it runs on a pool
// thread. It never suspends: the model call takes up that thread until it returns.
awaitable<Reply> Service::Impl::handle_blocking(std::string method, std::string path,
                                                std::optional<std::string> bearer, std::string body) {
  co_return model.handle(method, path, bearer, body);
}

awaitable<void> Service::Impl::accept_loop(tcp::acceptor& acc) {
  while (!stopped) {
    beast::error_code ec;
    tcp::socket sock =
        co_await acc.async_accept(asio::make_strand(*ioc), asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted || stopped) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      asio::steady_timer t(acc.get_executor(), std::chrono::milliseconds(20));
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    auto ex = sock.get_executor();
    asio::co_spawn(ex, http_session(std::move(sock)), asio::detached);
  }
}

// Opens the IPv4 or IPv6 address from the options, and on request the IPv6 loopback beside an IPv4
// one. Each step runs only if ec is still clear, so the first failure is the one reported.
tl::expected<void, std::string> Service::Impl::listen() {
  beast::error_code ec;
  auto addr = asio::ip::make_address(opts.address, ec);
  if (ec) return tl::unexpected("address " + opts.address + ": " + ec.message());
  acc4.emplace(*ioc);
  tcp::endpoint ep(addr, opts.port);
  acc4->open(ep.protocol(), ec);
  if (!ec) acc4->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc4->bind(ep, ec);
  if (!ec) acc4->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return tl::unexpected(fmt::format("listen on {}:{}: {}", opts.address, opts.port, ec.message()));
  // Read back from the socket, because with port 0 in the options the system picks one.
  port = acc4->local_endpoint().port();
  if (opts.also_ipv6 && addr.is_v4() && addr.to_v4().is_loopback()) {
    acc6.emplace(*ioc);
    // Uses the port just bound, so that one number serves both loopback addresses.
    tcp::endpoint ep6(asio::ip::address_v6::loopback(), port);
    acc6->open(ep6.protocol(), ec);
    if (!ec) acc6->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acc6->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc6->bind(ep6, ec);
    if (!ec) acc6->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) acc6.reset();  // no IPv6 loopback here: IPv4 alone
  }
  return {};
}

// ---------- Service ----------

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Does nothing more if stop was already called.
Service::~Service() {
  stop();
}

// Any failure returns before the first thread is started, so there is nothing to join on those
// paths.
tl::expected<std::unique_ptr<Service>, std::string> Service::start(Options options) {
  // "/api" passes; "api", "/api/" and a lone "/" don't. http_session relies on this when it adds
  // the slash and cuts the prefix off.
  if (!options.path_prefix.empty() &&
      (options.path_prefix.front() != '/' || options.path_prefix.back() == '/'))
    return tl::unexpected(std::string("path prefix must start with / and not end with /"));
  auto impl = std::make_unique<Impl>(std::move(options));
  {
    std::lock_guard lock(impl->keys_m);
    auto m = impl->ensure(impl->opts.key_set);
    if (!m) return tl::unexpected(m.error());
    // Set only after ensure succeeded; http_session and pin_hex look the current set up with at,
    // which throws if it is absent.
    impl->current = impl->opts.key_set;
  }
  for (const auto& seed : impl->opts.seed)
    if (auto u = impl->model.add_user(seed); !u) return tl::unexpected(u.error());
  if (auto l = impl->listen(); !l) return tl::unexpected(l.error());
  // This only queues the loops; nothing runs until the threads below call run.
  asio::co_spawn(*impl->ioc, impl->accept_loop(*impl->acc4), asio::detached);
  if (impl->acc6) asio::co_spawn(*impl->ioc, impl->accept_loop(*impl->acc6), asio::detached);
  // Zero threads in the options still gives one, or no connection would ever be served.
  std::size_t n = std::max<std::size_t>(1, impl->opts.threads);
  for (std::size_t i = 0; i < n; ++i) impl->threads.emplace_back([io = impl->ioc.get()] { io->run(); });
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

void Service::stop() {
  // The exchange lets only the first call through, so an explicit stop followed by the destructor
  // is fine.
  if (!impl_ || impl_->stopped.exchange(true)) return;
  asio::post(*impl_->ioc, [this] {
    beast::error_code ignored;
    if (impl_->acc4) impl_->acc4->close(ignored);
    if (impl_->acc6) impl_->acc6->close(ignored);
  });
  impl_->ioc->stop();
  // After the joins no session code runs on a network thread any more, and the state below can be
  // taken apart.
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  impl_->media_pool->join();  // an answer being made finishes; nobody waits for it any more
  // Connections hold sockets of the io_context: let them go before it does.
  impl_->model.clear();
  {
    std::lock_guard lock(impl_->gw_m);
    impl_->gateways.clear();
  }
  // The acceptors belong to the io_context and have to go before it.
  impl_->acc4.reset();
  impl_->acc6.reset();
  // Destroying the context destroys the sessions still suspended. Their frames refer to members of
  // Impl, such as the open counter, so this happens while Impl is still whole.
  impl_->ioc.reset();
}

// The port really bound, which differs from the option when that was 0.
std::uint16_t Service::port() const {
  return impl_->port;
}
std::string Service::address() const {
  return impl_->opts.address;
}
bool Service::listening_ipv6() const {
  return impl_->acc6.has_value();
}

std::string Service::base_url() const {
  auto addr = impl_->opts.address;
  // An IPv6 literal needs brackets in a URL: "::1" becomes "[::1]", or its colons would run into
  // the port.
  if (addr.find(':') != std::string::npos) addr = "[" + addr + "]";
  return fmt::format("https://{}:{}{}", addr, impl_->port, impl_->opts.path_prefix);
}

std::string Service::pin_hex() const {
  std::lock_guard lock(impl_->keys_m);
  return keys::spki_pin_hex(impl_->material.at(impl_->current).key.get());
}

// Makes the set's keys if they don't exist yet, without switching to it; an empty string means
// that this failed.
std::string Service::pin_hex(KeySet set) const {
  std::lock_guard lock(impl_->keys_m);
  auto m = impl_->ensure(set);
  return m ? keys::spki_pin_hex((*m)->key.get()) : std::string();
}

// Works whichever set is current, as the chain set is ensured first; empty if that fails.
std::string Service::chain_root_pin_hex() const {
  std::lock_guard lock(impl_->keys_m);
  if (!impl_->ensure(KeySet::chain)) return {};
  return keys::spki_pin_hex(impl_->chain_root_key.get());
}

std::string Service::chain_intermediate_pin_hex() const {
  std::lock_guard lock(impl_->keys_m);
  if (!impl_->ensure(KeySet::chain)) return {};
  return keys::spki_pin_hex(impl_->chain_mid_key.get());
}

std::string Service::certificate_pem() const {
  std::lock_guard lock(impl_->keys_m);
  return keys::pem(impl_->material.at(impl_->current).leaf.get());
}

std::string Service::startup_line() const {
  ojson j;
  j["address"] = address();
  j["port"] = port();
  j["pin"] = pin_hex();
  j["base_url"] = base_url();
  KeySet set;
  {
    // Held only for this read: the pin methods lock keys_m themselves, and a std::mutex must not
    // be locked twice by one thread.
    std::lock_guard lock(impl_->keys_m);
    set = impl_->current;
  }
  j["key_set"] = key_set_name(set);
  j["ipv6"] = listening_ipv6();
  if (set == KeySet::chain) {
    j["chain_intermediate_pin"] = chain_intermediate_pin_hex();
    j["chain_root_pin"] = chain_root_pin_hex();
  }
  return j.dump();
}

// If the set can't be made, the current one stays and the caller isn't told. Open connections keep
// the context they started with.
void Service::use_key_set(KeySet set) {
  std::lock_guard lock(impl_->keys_m);
  if (impl_->ensure(set)) impl_->current = set;
}

// Read once per connection, before the handshake, so connections past that point carry on as
// before.
void Service::set_tls_stall(bool on) {
  impl_->tls_stall = on;
}

tl::expected<SeededUser, std::string> Service::add_user(const SeedUser& seed) {
  return impl_->model.add_user(seed);
}
std::optional<std::string> Service::user_id(const std::string& login) const {
  return impl_->model.user_id(login);
}
std::optional<std::string> Service::new_token(const std::string& login) {
  return impl_->model.new_token(login);
}
std::vector<std::string> Service::free_invites(const std::string& login) const {
  return impl_->model.free_invites(login);
}

// Rules are tried in the order of these calls, so an earlier rule that fits hides a later one.
void Service::script_http(HttpRule rule) {
  std::lock_guard lock(impl_->script_m);
  impl_->http_rules.push_back(std::move(rule));
}
void Service::script_gateway(GatewayScript script) {
  std::lock_guard lock(impl_->script_m);
  impl_->gateway_scripts.push_back(std::move(script));
}
void Service::script_media(MediaScript script) {
  impl_->model.script_media(std::move(script));
}
// Resets the media script and the TLS stall as well. A gateway connection that has already taken
// its script keeps it.
void Service::clear_scripts() {
  {
    std::lock_guard lock(impl_->script_m);
    impl_->http_rules.clear();
    impl_->gateway_scripts.clear();
  }
  impl_->model.script_media({});
  impl_->tls_stall = false;
}

std::vector<GatewayInfo> Service::gateway_connections() const {
  std::vector<std::shared_ptr<GwConn>> live;
  {
    std::lock_guard lock(impl_->gw_m);
    // Connections that are gone but still listed are skipped. The strong references let gw_m be
    // released before the model is asked for the users.
    for (auto& [id, w] : impl_->gateways)
      if (auto c = w.lock()) live.push_back(c);
  }
  // Oldest first, which also makes wait_for_gateway return a user's oldest live connection.
  std::sort(live.begin(), live.end(), [](auto& a, auto& b) { return a->opened() < b->opened(); });
  std::vector<GatewayInfo> out;
  for (auto& c : live) out.push_back({c->id(), impl_->model.connection_user(c->id()), c->opened()});
  return out;
}

std::optional<std::string> Service::wait_for_gateway(const std::string& user_id,
                                                     std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  // Polls every 5 ms. The check comes before the deadline test, so even a zero timeout looks once.
  while (true) {
    for (auto& g : gateway_connections())
      if (g.user_id == user_id) return g.connection_id;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// True means that the connection was found and given the frame, not that the client received it.
// The other calls that take a connection id report in the same way.
bool Service::push_frame(const std::string& connection_id, std::string text) {
  auto c = impl_->gateway(connection_id);
  if (c) c->push_text(std::move(text));
  return c != nullptr;
}
bool Service::push_binary(const std::string& connection_id, std::string data) {
  auto c = impl_->gateway(connection_id);
  if (c) c->push_binary(std::move(data));
  return c != nullptr;
}
bool Service::push_ping(const std::string& connection_id) {
  auto c = impl_->gateway(connection_id);
  if (c) c->push_ping();
  return c != nullptr;
}
bool Service::push_event(const std::string& connection_id, const std::string& op,
                         const std::string& payload_object_json) {
  // With exceptions off, bad JSON comes back as a discarded value; that and anything but an object
  // gives false, just like an unknown connection.
  auto payload = ojson::parse(payload_object_json, nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) return false;
  auto c = impl_->gateway(connection_id);
  if (c) c->push_event(op, std::move(payload));
  return c != nullptr;
}
bool Service::close_gateway(const std::string& connection_id, std::optional<std::uint16_t> code) {
  auto c = impl_->gateway(connection_id);
  if (c) c->close(code);
  return c != nullptr;
}
bool Service::drop_gateway(const std::string& connection_id) {
  auto c = impl_->gateway(connection_id);
  if (c) c->drop();
  return c != nullptr;
}
bool Service::set_heartbeats_answered(const std::string& connection_id, bool answered) {
  auto c = impl_->gateway(connection_id);
  if (c) c->answer_heartbeats(answered);
  return c != nullptr;
}

// Returns a copy made under the lock, so the caller can walk it while sessions go on recording.
std::vector<RecordedRequest> Service::requests() const {
  std::lock_guard lock(impl_->rec_m);
  return impl_->requests;
}
std::vector<RecordedFrame> Service::frames() const {
  std::lock_guard lock(impl_->rec_m);
  return impl_->frames;
}
std::uint64_t Service::tcp_accepts() const {
  return impl_->accepts;
}
// Resets the accept count too, but not the number of open connections.
void Service::clear_records() {
  std::lock_guard lock(impl_->rec_m);
  impl_->requests.clear();
  impl_->frames.clear();
  impl_->accepts = 0;
}
// The count is the total since the last clear_records, not the number of new frames: with 3
// recorded, waiting for the next one takes 4. False means that the timeout passed first.
bool Service::wait_for_frames(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->rec_m);
  return impl_->rec_cv.wait_for(lock, timeout, [&] { return impl_->frames.size() >= count; });
}
bool Service::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->rec_m);
  return impl_->rec_cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

// Replaces an earlier file of the same name. The name is compared as it stands with the path after
// "/files/", so it may contain slashes, unlike names looked up on disk.
void Service::add_file(const std::string& name, std::string bytes) {
  std::lock_guard lock(impl_->files_m);
  impl_->files[name] = std::move(bytes);
}

std::vector<std::string> Service::diag_reports() const {
  return impl_->model.diag_reports();
}

}  // namespace wj_test
