/*
 * Accepts TLS connections on a loopback port and answers them as a test's handler dictates,
 * including late, broken-off or trickling replies. The constructor binds, listens and starts the
 * accept thread, which hands each connection to a thread of its own running serve. There requests
 * are parsed, recorded, passed to the handler and answered until either side ends. One mutex
 * guards the identity, handler and recorded requests, the other the connection threads and open
 * descriptors. The destructor relies on a fixed order: set the stop flag, end the accept thread,
 * wake the connections, join them.
 */
#include "tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace wj_net_test {

// Frees everything it points to, so a key or certificate placed here must not be freed elsewhere
// or shared with another Identity without a reference of its own.
Identity::~Identity() {
  for (auto* c : chain) X509_free(c);
  X509_free(cert);
  EVP_PKEY_free(key);
}

EVP_PKEY* make_ec_key() {
  return EVP_EC_gen("P-256");
}
EVP_PKEY* make_rsa_key() {
  return EVP_RSA_gen(2048);
}

// The caller owns the result and keeps its keys and signer certificate. A null signer_cert makes
// the subject its own issuer.
X509* make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* signer_cert, const std::string& cn, int from_days,
                int to_days, bool ca) {
  // Shared by all calls, so certificates with the same issuer name still get different serial
  // numbers.
  static std::atomic<long> serial{1};
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Days become seconds: -1 gives -86400, a start one day ago, so the certificate is valid at
  // once.
  X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(from_days) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(to_days) * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  // Copies the name, so the CN must have been added before this when the certificate is its own
  // issuer.
  X509_set_issuer_name(x, signer_cert ? X509_get_subject_name(signer_cert) : name);
  if (ca) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, signer_cert ? signer_cert : x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
    // Adds a copy, which is why the original is freed right after.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Must come last, because the signature covers all the fields set above.
  X509_sign(x, signer ? signer : key, EVP_sha256());
  return x;
}

// Hashes only the encoded public key, so two certificates for the same key share one pin. OpenSSL
// allocates the buffer because der starts out null.
wj_updater::Pin key_pin(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  auto pin = wj_updater::spki_pin({der, static_cast<std::size_t>(len)});
  OPENSSL_free(der);
  return pin;
}

bool Recorded::has_header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  return false;
}

// Ignores case and returns the first match when a header is repeated. An empty value looks the
// same as an absent header; has_header tells them apart.
std::string Recorded::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

// Takes over the key: the returned Identity frees it.
std::unique_ptr<Identity> TlsServer::self_signed(EVP_PKEY* key, int from_days, int to_days,
                                                 const std::string& cn) {
  auto id = std::make_unique<Identity>();
  id->key = key;
  id->cert = make_cert(key, nullptr, nullptr, cn, from_days, to_days, false);
  return id;
}

TlsServer::TlsServer(Versions versions, bool ipv6) : versions_(versions), ipv6_(ipv6) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that hung up must not end the test program
  id_ = self_signed(make_ec_key());
  handler_ = [](const Recorded&) { return Reply{200, {{"Content-Type", "application/json"}}, "{}"}; };
  listen_fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The port was left at zero, so the kernel picked one; getsockname reads it back.
    socklen_t l = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin6_port);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
  }
  if (rc != 0 || ::listen(listen_fd_, 64) != 0) throw std::runtime_error("test server: bind/listen failed");
  // Started last, because the thread uses the socket, identity and handler without waiting for the
  // constructor.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsServer::~TlsServer() {
  // Set before the shutdown, since accept_loop gives up after a failed accept only when it sees
  // this flag.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once this thread is gone no connection can be added, and the listening descriptor can be
  // closed without anyone still using it.
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(threads_m_);
    // Only shuts the sockets down, which wakes blocked reads; each serve closes its own
    // descriptor.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the lock, because serve takes it on its way out and would otherwise deadlock.
  for (auto& t : threads_) t.join();
}

std::string TlsServer::base() const {
  return ipv6_ ? fmt::format("https://[::1]:{}", port_) : fmt::format("https://127.0.0.1:{}", port_);
}

wj_updater::Pin TlsServer::pin() const {
  std::lock_guard lock(m_);
  return key_pin(id_->key);
}

// Running connections hold their own reference, so the old identity lives until the last of them
// ends.
void TlsServer::use_identity(std::unique_ptr<Identity> id) {
  std::lock_guard lock(m_);
  id_ = std::move(id);
}

// Takes effect from the next request, even on a connection already open.
void TlsServer::set_handler(Handler h) {
  std::lock_guard lock(m_);
  handler_ = std::move(h);
}

std::vector<Recorded> TlsServer::requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

void TlsServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_) return;
      continue;
    }
    if (stop_) {
      ::close(fd);
      return;
    }
    // Counted before the handshake, so a client that rejects the certificate raises this number
    // but not handshakes.
    ++connections_;
    std::lock_guard lock(threads_m_);
    // Listed before its thread starts, because serve removes the entry when it ends.
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

namespace {

bool read_some(SSL* ssl, std::string& buf) {
  char tmp[8192];
  int n = SSL_read(ssl, tmp, sizeof tmp);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<std::size_t>(n));
  return true;
}

// Empty data succeeds without a call to SSL_write. False means the connection can't be used
// further.
bool write_all(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 416:
      return "Range Not Satisfiable";
    default:
      return "Status";
  }
}

}  // namespace

// Sleeps in steps of 10 ms, so a long scripted delay doesn't hold up the destructor.
void TlsServer::pause(std::chrono::milliseconds ms) const {
  const auto until = std::chrono::steady_clock::now() + ms;
  while (!stop_ && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void TlsServer::serve(int fd) {
  std::shared_ptr<Identity> id;
  Handler handler;
  {
    std::lock_guard lock(m_);
    id = id_;
  }
  // A context of its own per connection picks up the current identity and leaves no earlier
  // session to resume.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (versions_ == Versions::Tls12Only) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  } else {
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  }
  SSL_CTX_use_certificate(ctx, id->cert);
  SSL_CTX_use_PrivateKey(ctx, id->key);
  for (X509* c : id->chain) SSL_CTX_add1_chain_cert(ctx, c);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // A failed handshake skips straight to the cleanup.
  if (SSL_accept(ssl) == 1) {
    ++handshakes_;
    // Lives across requests, because a read may already bring in part of the next one.
    std::string buf;
    bool open = true;
    while (open && !stop_) {
      std::size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!read_some(ssl, buf)) {
          open = false;
          break;
        }
      }
      if (!open) break;
      Recorded rec;
      // A view into buf, valid only until the erase below; whatever is kept is copied into rec
      // first.
      std::string_view head(buf.data(), head_end);
      auto line_end = head.find("\r\n");
      std::string_view first = head.substr(0, line_end);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
      // position 4.
      auto sp1 = first.find(' ');
      auto sp2 = first.find(' ', sp1 + 1);
      rec.method = std::string(first.substr(0, sp1));
      rec.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
      std::size_t content_length = 0;
      std::size_t p = line_end == std::string_view::npos ? head.size() : line_end + 2;
      while (p < head.size()) {
        auto e = head.find("\r\n", p);
        // The last header has no line break within head, so its line runs to the end and the loop
        // stops after it.
        if (e == std::string_view::npos) e = head.size();
        auto line = head.substr(p, e - p);
        auto colon = line.find(':');
        std::string k(line.substr(0, colon));
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        rec.headers.emplace_back(k, std::string(v));
        if (strcasecmp(k.c_str(), "Content-Length") == 0) content_length = std::stoul(std::string(v));
        p = e + 2;
      }
      buf.erase(0, head_end + 4);
      while (buf.size() < content_length) {
        if (!read_some(ssl, buf)) {
          open = false;
          break;
        }
      }
      if (!open) break;
      rec.body = buf.substr(0, content_length);
      buf.erase(0, content_length);
      {
        // Recorded before answering, so a client that has its reply will find the request listed.
        // The handler is copied to run without the lock and may itself call requests or
        // set_handler.
        std::lock_guard lock(m_);
        requests_.push_back(rec);
        handler = handler_;
      }
      Reply reply = handler(rec);
      pause(reply.delay);
      if (reply.drop) break;
      std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
      bool has_length = false;
      for (const auto& [k, v] : reply.headers) {
        out += fmt::format("{}: {}\r\n", k, v);
        if (strcasecmp(k.c_str(), "Content-Length") == 0) has_length = true;
      }
      // A length set by the handler is kept, even if it doesn't match the body.
      if (!has_length && reply.status != 204) out += fmt::format("Content-Length: {}\r\n", reply.body.size());
      out += "\r\n";
      if (reply.stall_after_head.count() > 0) {
        // With a body of 100 bytes, 50 go out while the default length still announces 100; after
        // the pause the connection closes.
        out += reply.body.substr(0, reply.body.size() / 2);
        write_all(ssl, out);
        pause(reply.stall_after_head);
        break;
      }
      if (reply.drip.count() > 0) {
        // A trickle that never stalls long enough to trip a per-read time-out.
        std::string_view rest = out;
        if (!reply.drip_head) {
          if (!write_all(ssl, out)) break;
          rest = reply.body;
        } else {
          // Appended before the view is taken, since growing the string may move its data.
          out += reply.body;
          rest = out;
        }
        bool ok = true;
        for (char c : rest) {
          if (stop_ || !write_all(ssl, std::string_view(&c, 1))) {
            ok = false;
            break;
          }
          pause(reply.drip);
        }
        if (!ok) break;
        continue;
      }
      out += reply.body;
      if (!write_all(ssl, out)) break;
    }
  }
  // No SSL_shutdown is sent, so the client sees the stream end without a TLS closing alert.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  {
    // Removed before the close: afterwards the number could be reused, and the destructor would
    // shut down a stranger's socket.
    std::lock_guard lock(threads_m_);
    std::erase(open_fds_, fd);
  }
  ::close(fd);
}

}  // namespace wj_net_test
