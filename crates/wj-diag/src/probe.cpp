/*
 * Measures how a server answers, stage by stage: address parsing, name resolution, TCP connect,
 * pinned TLS handshake, then a health request over HTTP. The stages run in order, and the first
 * failure ends the probe with an error text, while timings already taken stay in the result. The
 * TCP and TLS stages share one socket opened here, whereas the health request goes through the
 * pinned HTTP client. The resolver is passed in, and system_resolve is the default.
 */
#include "wj_diag/probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <wj_proto/records.hpp>
#include <wj_updater/os_error.hpp>

namespace wj_diag {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t health_body_limit = 1 << 20;

std::string os_text(int e) {
  return wj_updater::os_error_text(std::error_code(e, std::system_category()));
}

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "ftp") return 21;
  return 443;  // "https", "wss" and every other scheme
}

// Works on ASCII only, so the locale has no influence and bytes outside A to Z pass unchanged.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Checks a name the way a TLS server name must look: dot-separated labels of letters, digits,
// "-" and "_", 1 to 63 bytes each, no label starting or ending with "-", 253 bytes at most.
std::optional<std::string> dns_name_error(std::string_view name) {
  // One trailing dot, the root of a fully qualified name, is allowed and does not count towards
  // the length.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return "invalid DNS name";
  std::size_t start = 0;
  // The comparison includes the end so that an empty last label is seen. "a.." loses one dot
  // above, "a" passes, and then start equals the size and the empty label is refused.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return "invalid DNS name";
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return "invalid DNS name";
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Owns a descriptor and closes it once; copying is disabled because two owners would close the
// same number twice. -1 means there is nothing to close.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Connects within the time-out; gives the connected socket or the system error number.
tl::expected<int, int> connect_within(const SocketAddress& address, std::chrono::milliseconds timeout) {
  // Non-blocking, so that connect returns at once and the wait can be bounded by poll.
  const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return tl::unexpected(errno);
  // The error number arrives as an argument, read before close runs, because close may change
  // errno.
  auto fail = [fd](int e) {
    ::close(fd);
    return tl::unexpected(e);
  };
  // A connect that succeeds immediately skips the whole wait.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS) return fail(errno);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // Recomputed on each pass, so a signal that interrupts poll does not restart the time-out.
      // The cast drops fractions, so less than a millisecond left counts as timed out.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return fail(ETIMEDOUT);
      pollfd p{fd, POLLOUT, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return fail(errno);
      if (rc == 0) return fail(ETIMEDOUT);
      break;
    }
    // poll reports only that the attempt has ended, not that it succeeded. A refused connection
    // also wakes it, and SO_ERROR holds the real outcome.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return fail(errno);
    if (so_error != 0) return fail(so_error);
  }
  // Back to blocking mode, which the socket time-outs and the single SSL_connect call rely on. The
  // caller takes over the descriptor.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Bounds each blocking read or write, not the handshake as a whole. 1500 ms is split into 1 second
// and 500000 microseconds; a zero timeval would mean no limit.
void set_io_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  // Failures leave the system's defaults; the handshake still ends on its own.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The TLS library's account of a failure, with the certificate check's verdict when it refused.
std::string tls_error_text(SSL* ssl, int rc, int saved_errno) {
  // Asked before the error queue is cleared below, because SSL_get_error looks at that queue. A
  // null ssl means that setup failed before any handshake, so only the queue can explain it.
  const int kind = ssl ? SSL_get_error(ssl, rc) : SSL_ERROR_SSL;
  std::string text;
  if (const unsigned long e = ERR_peek_last_error(); e != 0) {
    const char* reason = ERR_reason_error_string(e);
    text = reason ? reason : fmt::format("error {:#x}", e);
  }
  if (ssl) {
    const long verify = SSL_get_verify_result(ssl);
    // The verdict is appended to the library's reason, for example "certificate verify failed:
    // server key matches no pin". It can also stand alone when the queue is empty.
    if (verify != X509_V_OK) {
      text += text.empty() ? "" : ": ";
      text += verify == X509_V_ERR_APPLICATION_VERIFICATION ? "server key matches no pin"
                                                            : X509_verify_cert_error_string(verify);
    }
  }
  // Emptied so that a later TLS call on this thread does not report this failure. Text gathered so
  // far takes precedence over the guesses by kind below.
  ERR_clear_error();
  if (!text.empty()) return text;
  if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
    // The socket's read or write time-out ran out.
    return saved_errno != 0 ? os_text(saved_errno) : "timed out";
  }
  if (kind == SSL_ERROR_SYSCALL) {
    if (saved_errno != 0) return os_text(saved_errno);
    return "connection closed during the handshake";
  }
  if (kind == SSL_ERROR_ZERO_RETURN) return "connection closed during the handshake";
  return fmt::format("handshake failed (SSL error {})", kind);
}

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

}  // namespace

// Tries IPv4, then IPv6, and gives nothing for text that is neither. No name lookup happens, and
// inet_pton refuses a zone suffix such as in "fe80::1%eth0".
std::optional<SocketAddress> SocketAddress::from_ip(std::string_view ip, std::uint16_t port) {
  // inet_pton needs a terminating zero, which a string_view does not promise.
  const std::string text(ip);
  SocketAddress out;
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&out.storage, &v4, sizeof v4);
    out.length = sizeof v4;
    return out;
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&out.storage, &v6, sizeof v6);
    out.length = sizeof v6;
    return out;
  }
  return std::nullopt;
}

// IPv6 addresses are bracketed so that the port's colon stands apart, as in [::1]:443. Any family
// other than AF_INET is read as IPv6.
std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
  ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
}

tl::expected<std::vector<SocketAddress>, std::string> system_resolve(const std::string& host,
                                                                     std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means that the real reason is in errno; the other codes have their own texts.
    if (rc == EAI_SYSTEM) return tl::unexpected(os_text(errno));
    return tl::unexpected(std::string(::gai_strerror(rc)));
  }
  std::vector<SocketAddress> out;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    // Skips an address that would not fit the storage it is copied into. The rest keep the
    // system's order, which matters because the probe uses the first.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress s;
    std::memcpy(&s.storage, a->ai_addr, a->ai_addrlen);
    s.length = a->ai_addrlen;
    out.push_back(s);
  }
  ::freeaddrinfo(found);
  return out;
}

// Gives milliseconds rounded to two decimals. 12.3456 ms is 0.0123456 s, scaled to 1234.56,
// rounded to 1235 and returned as 12.35.
double probe_ms(std::chrono::nanoseconds elapsed) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const double seconds =
      static_cast<double>(secs.count()) + static_cast<double>((elapsed - secs).count()) / 1e9;
  return std::round(seconds * 100000.0) / 100.0;
}

ServerProbe probe_server(std::string_view url, std::span<const Pin> pins) {
  return probe_server(url, pins, system_resolve);
}

ServerProbe probe_server(std::string_view url, std::span<const Pin> pins, const Resolver& resolver,
                         ProbeTimeouts timeouts) {
  ServerProbe probe;
  // Returns the probe as filled so far, so a TLS failure still carries the TCP time.
  const auto fail = [&](std::string text) {
    probe.error = std::move(text);
    return probe;
  };

  // 1-3: address, host and port.
  auto parsed = boost::urls::parse_uri(boost::core::string_view(url.data(), url.size()));
  if (!parsed) return fail(fmt::format("адрес сервера: {}", parsed.error().message()));
  // The view points into the bytes of url, so url must stay alive while it is used.
  const boost::urls::url_view& u = *parsed;
  std::string host;
  bool ip_literal = false;
  if (u.has_authority()) {
    switch (u.host_type()) {
      case boost::urls::host_type::ipv4:
      case boost::urls::host_type::ipv6:
        // Without the brackets of an IPv6 literal: neither the socket layer nor TLS takes them.
        host = u.host_address();
        ip_literal = true;
        break;
      default:
        host = u.host();
        for (char& c : host) c = ascii_lower(c);
    }
  }
  if (host.empty()) return fail("в адресе сервера нет узла");
  std::uint16_t port = default_port(u.scheme());
  // The limit is tested after each digit, so a long run of digits cannot overflow value. For 65536
  // the last step goes from 6553 to 65536 and is refused.
  if (u.has_port() && !u.port().empty()) {
    std::uint32_t value = 0;
    for (char c : u.port()) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return fail("адрес сервера: invalid port number");
    }
    port = static_cast<std::uint16_t>(value);
  }

  // 4: resolution.
  SocketAddress address;
  // A literal address never reaches the resolver, so a custom one is not consulted for it.
  if (ip_literal) {
    auto literal = SocketAddress::from_ip(host, port);
    if (!literal) return fail("DNS: нет адресов");
    address = *literal;
  } else {
    auto found = resolver(host, port);
    if (!found) return fail(fmt::format("DNS: {}", found.error()));
    if (found->empty()) return fail("DNS: нет адресов");
    // Only the first address is tried; there is no fallback to the others if it does not answer.
    address = found->front();
  }

  // 5: TCP.
  auto started = Clock::now();
  auto fd = connect_within(address, timeouts.connect);
  if (!fd) return fail(fmt::format("TCP: {}", os_text(fd.error())));
  // Declared before ssl, so it is destroyed after it. The SSL object does not own the descriptor,
  // and this order keeps it open until SSL_free has run.
  const Socket socket(*fd);
  probe.tcp_connect_ms = probe_ms(Clock::now() - started);
  set_io_timeouts(socket.fd(), timeouts.io);

  // 6-8: the pinned handshake on that socket.
  if (!ip_literal) {
    // Checked only after the connect, so a name unfit for TLS still yields a TCP time. IP literals
    // skip this and send no server name, since that TLS extension carries host names only.
    if (auto bad = dns_name_error(host)) return fail(fmt::format("имя узла: {}", *bad));
  }
  const auto tls = wj_updater::pinned_tls_config(pins);
  // Drops errors left on this thread by earlier calls, which tls_error_text would otherwise report
  // as the cause.
  ERR_clear_error();
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(tls->native()));
  if (!ssl || SSL_set_fd(ssl.get(), socket.fd()) != 1 ||
      (!ip_literal && SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1))
    return fail(fmt::format("TLS: {}", tls_error_text(nullptr, 0, 0)));
  started = Clock::now();
  // A stale errno would be taken for the reason when the peer simply closes the connection.
  errno = 0;
  const int rc = SSL_connect(ssl.get());
  if (rc != 1) return fail(fmt::format("TLS: {}", tls_error_text(ssl.get(), rc, errno)));
  probe.tls_handshake_ms = probe_ms(Clock::now() - started);
  (void)SSL_shutdown(ssl.get());

  // 9-11: the health answer over the pinned HTTP client's own connection.
  const auto agent = wj_updater::pinned_agent(pins);
  started = Clock::now();
  std::string_view base = url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  wj_updater::HttpRequest request;
  request.url = std::string(base) + "/v1/health";
  auto response = agent.call(std::move(request));
  if (!response) return fail(fmt::format("/v1/health: {}", response.error().text));
  auto body = wj_updater::read_all(*response->body, health_body_limit);
  if (!body) return fail(fmt::format("/v1/health: {}", body.error()));
  // Covers the request and reading the whole body, but not parsing it. It therefore stays in the
  // result even when the answer turns out to be unreadable.
  probe.health_ms = probe_ms(Clock::now() - started);
  auto health = wj_proto::json::read_text<wj_proto::HealthResponse>(*body);
  if (!health) return fail(fmt::format("/v1/health: ответ не разбирается: {}", health.error()));
  probe.server_version = std::move(health->server_version);
  probe.protocol_version = health->protocol_version;
  return probe;
}

}  // namespace wj_diag
