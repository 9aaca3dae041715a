/*
 * Makes blocking HTTPS requests through libcurl, accepting a server by the SHA-256 of its public
 * key instead of by a certificate chain. The pins sit in a PinnedSpki, which a TlsConfig installs
 * as the verifier of OpenSSL contexts; an Agent shares that config and a small pool of
 * connections. Agent::call drives a Transfer until the response head has arrived, then passes it
 * to a TransferReader, whose reads keep driving the same transfer for the body. No thread works in
 * the background, so a body advances only while it is being read. PinnedHttps translates the
 * results for the updater.
 */
#include "wj_updater/net.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace wj_updater {

namespace {

// A fixed ASCII set, so the result doesn't depend on the locale as isspace would.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Gives -1 for anything that is not a hex digit; parse_pin tests for a negative value before
// combining two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Inverse of parse_pin: 32 bytes become 64 lower-case digits, high half first.
std::string hex(const Pin& pin) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : pin) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// OpenSSL 3's default TLS 1.3 signature schemes; the configuration restricts none of them.
const std::vector<std::string>& default_algorithms() {
  static const std::vector<std::string> names = {"ecdsa_secp256r1_sha256",
                                                 "ecdsa_secp384r1_sha384",
                                                 "ecdsa_secp521r1_sha512",
                                                 "ed25519",
                                                 "ed448",
                                                 "rsa_pss_pss_sha256",
                                                 "rsa_pss_pss_sha384",
                                                 "rsa_pss_pss_sha512",
                                                 "rsa_pss_rsae_sha256",
                                                 "rsa_pss_rsae_sha384",
                                                 "rsa_pss_rsae_sha512"};
  return names;
}

// Replaces the whole chain verification: only the end-entity key counts.
int verify_pinned(X509_STORE_CTX* store, void* arg) {
  // The pointer that TlsConfig::install registered. OpenSSL only passes it along and doesn't own
  // it.
  const auto* spki = static_cast<const PinnedSpki*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  // A handshake without a certificate is treated like an unreadable one and refused.
  const auto verdict = leaf ? spki->check(leaf) : PinnedSpki::Verdict::BadEncoding;
  switch (verdict) {
    case PinnedSpki::Verdict::Accept:
      X509_STORE_CTX_set_error(store, X509_V_OK);
      return 1;
    case PinnedSpki::Verdict::BadEncoding:
      X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
      return 0;
    case PinnedSpki::Verdict::NoMatch:
      // A separate error code keeps "readable, but the wrong key" apart from "unreadable" in what
      // the TLS layer reports.
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
  }
  return 0;
}

}  // namespace

// Accepts exactly 64 hex digits of either case with blanks around them. Separators inside, such as
// colons, give nullopt.
std::optional<Pin> parse_pin(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  // Must come before the loop, which indexes up to text[63] with no check of its own.
  if (text.size() != 64) return std::nullopt;
  Pin pin{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "3f" gives hi = 3 and lo = 15, so the byte is 3 * 16 + 15 = 63.
    pin[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return pin;
}

// Hashes the whole encoded key structure, algorithm identifier included. A renewed certificate
// that keeps its key therefore keeps its pin.
Pin spki_pin(std::span<const std::uint8_t> spki_der) {
  Pin out{};
  unsigned int len = 0;
  EVP_Digest(spki_der.data(), spki_der.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

PinnedSpki::PinnedSpki(std::vector<Pin> pins) : pins_(std::move(pins)), algorithms_(default_algorithms()) {}

// Encodes the certificate's key back to DER and compares its digest with each pin. With an empty
// pin list nothing matches and every certificate is refused.
PinnedSpki::Verdict PinnedSpki::check(X509* cert) const {
  unsigned char* der = nullptr;
  // Because der is null, OpenSSL allocates the buffer itself, which is why it is released with
  // OPENSSL_free below.
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0) return Verdict::BadEncoding;
  const Pin digest = spki_pin({der, static_cast<std::size_t>(len)});
  OPENSSL_free(der);
  for (const auto& pin : pins_) {
    if (pin == digest) return Verdict::Accept;
  }
  return Verdict::NoMatch;
}

PinnedSpki::Verdict PinnedSpki::check(std::span<const std::uint8_t> der) const {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // d2i_X509 moves p past what it parsed, so p short of the end means extra bytes after the
  // certificate, which are refused too. X509_free accepts null.
  if (!cert || p != der.data() + der.size()) {
    X509_free(cert);
    return Verdict::BadEncoding;
  }
  const auto verdict = check(cert);
  X509_free(cert);
  return verdict;
}

std::string PinnedSpki::debug() const {
  std::string out = "PinnedSpki { pins: [";
  for (std::size_t i = 0; i < pins_.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", hex(pins_[i]));
  out += "], algorithms: [";
  for (std::size_t i = 0; i < algorithms_.size(); ++i)
    out += fmt::format("{}{}", i ? ", " : "", algorithms_[i]);
  out += "] }";
  return out;
}

// Prepares a context of its own, freed by the destructor. libcurl's connections use contexts that
// libcurl creates; on_ssl_ctx puts those through the same install().
TlsConfig::TlsConfig(std::vector<Pin> pins) : spki_(std::make_shared<const PinnedSpki>(std::move(pins))) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) std::abort();  // out of memory or a broken TLS library: nothing sensible to go on with
  install(ctx_);
}

TlsConfig::~TlsConfig() {
  SSL_CTX_free(ctx_);
}

// Equal minimum and maximum leave TLS 1.3 as the only version that can be negotiated.
void TlsConfig::install(SSL_CTX* ctx) const {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    std::abort();  // TLS 1.3 is always built in; failing here is a programming error
  }
  // Without SSL_VERIFY_PEER a client carries on with the handshake even when the verifier says no.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The context stores a bare pointer, so this TlsConfig must outlive every context it was
  // installed in. The const_cast only satisfies the C signature; verify_pinned casts back to
  // const.
  SSL_CTX_set_cert_verify_callback(ctx, &verify_pinned, const_cast<PinnedSpki*>(spki_.get()));
}

SharedTlsConfig pinned_tls_config(std::span<const Pin> pins) {
  return std::make_shared<const TlsConfig>(std::vector<Pin>(pins.begin(), pins.end()));
}

// ---- blocking HTTP on libcurl ----

tl::expected<std::string, std::string> read_all(ByteReader& reader, std::size_t limit) {
  std::string out;
  std::array<std::byte, 16384> chunk{};
  for (;;) {
    auto n = reader.read(chunk);
    if (!n) return tl::unexpected(std::move(n.error()));
    if (*n == 0) return out;
    // Checked before appending, so the result never grows past the limit. With a limit of 10,
    // chunks of 6 and 4 bytes pass, while 6 and 5 fail because 11 > 10.
    if (out.size() + *n > limit) return tl::unexpected(fmt::format("ответ длиннее {} байт", limit));
    out.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
}

// Header names compare without regard to case. If a name occurs more than once, the first value is
// returned.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return v;
    }
  }
  return std::nullopt;
}

namespace {

// libcurl's global set-up has to come before its handles are made. The once flag allows agents to
// be created from several threads.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One multi handle with its easy handle: the multi's connection cache keeps the connection open
// between exchanges, so a pooled pair reuses it.
struct Conn {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  // The easy handle goes before the multi handle that may have driven it. Either can be null if
  // creation failed, which both cleanup calls tolerate.
  ~Conn() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

constexpr std::size_t kIdleConns = 8;
// The reader pauses the transfer when this much is waiting unread.
constexpr std::size_t kBufferHigh = 1 << 20;

}  // namespace

// Owned jointly by agents and running transfers, so a response body can still be read after its
// Agent is gone. The mutex guards only `idle`; pinned_agent fills the other fields before the
// state is shared.
struct Agent::State {
  SharedTlsConfig tls;
  AgentTimeouts timeouts;
  std::mutex m;
  std::vector<std::unique_ptr<Conn>> idle;

  // Takes the connection returned last, the one least likely to have been closed for idleness. New
  // handles are made outside the lock; null means libcurl could not create them.
  std::unique_ptr<Conn> take() {
    {
      std::lock_guard lock(m);
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
    }
    auto c = std::make_unique<Conn>();
    if (!c->multi || !c->easy) return nullptr;
    return c;
  }
  void give(std::unique_ptr<Conn> c) {
    std::lock_guard lock(m);
    // With the pool full, the connection is not stored and closes when `c` goes out of scope.
    if (idle.size() < kIdleConns) idle.push_back(std::move(c));
  }
};

namespace {

// One exchange: its request data, its receive buffer and libcurl's callbacks. libcurl holds bare
// pointers into this object, so it must stay at one address until release(); it is therefore kept
// on the heap and only its unique_ptr moves.
struct Transfer {
  std::shared_ptr<Agent::State> state;
  std::unique_ptr<Conn> conn;
  curl_slist* request_headers = nullptr;
  std::string request_body;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::string buf;
  // Bytes of `buf` before this position have been read; those from it onward are still waiting.
  std::size_t pos = 0;
  bool paused = false;
  bool head_done = false;
  bool attached = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string multi_error;
  int attempts = 0;
  bool resent = false;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  ~Transfer() {
    release();  // mid-transfer, libcurl closes the connection instead of caching it
    curl_slist_free_all(request_headers);
  }

  // Goes from the most specific text to the least. `resent` comes before errbuf because libcurl
  // itself would only report that a callback aborted the transfer.
  std::string error_text() const {
    if (!multi_error.empty()) return multi_error;
    if (resent) return "соединение оборвалось до ответа";
    if (errbuf[0]) return errbuf;
    return curl_easy_strerror(result);
  }

  static std::size_t on_header(char* p, std::size_t size, std::size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::string_view line(p, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new head (after 100 Continue, say) replaces the previous one.
      t->headers.clear();
      t->status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        long s = 0;
        // Reads three digits: for "HTTP/1.1 206 Partial Content" s goes 2, 20, 206.
        for (auto c : line.substr(sp + 1, 3)) s = s * 10 + (c - '0');
        t->status = s;
      }
    } else if (line.empty()) {
      // An interim answer such as 100 also ends in an empty line, but the real head is still to
      // come, so only a status of 200 or above completes it.
      if (t->status >= 200) t->head_done = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // Any other count would make libcurl fail the transfer.
    return size * n;
  }

  // libcurl silently sends a request again on a fresh connection when a reused one closes before any
  // answer; the server may already have carried it out, so the second attempt is stopped here.
  static int on_prereq(void* ud, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(ud);
    // Runs once a connection is ready and before the request is sent on it, so the count equals
    // the number of times libcurl tried to send.
    if (++t->attempts == 1) return CURL_PREREQFUNC_OK;
    t->resent = true;
    return CURL_PREREQFUNC_ABORT;
  }

  static std::size_t on_body(char* p, std::size_t size, std::size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    // Tested before appending, so the buffer may pass the mark by one piece: with 1048575 bytes
    // unread, the next piece is still taken. When paused, libcurl keeps the refused piece and
    // delivers it again after the transfer resumes.
    if (t->buf.size() - t->pos >= kBufferHigh) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Read bytes are dropped only when nothing is left unread, which avoids shifting data on each
    // call.
    if (t->pos > 0 && t->pos == t->buf.size()) {
      t->buf.clear();
      t->pos = 0;
    }
    t->buf.append(p, size * n);
    return size * n;
  }

  // Drives the transfer on the caller's thread until ready() holds or the exchange ends. Once
  // `done` is set, `conn` has gone back to the pool and is null, so callers must check `done`
  // before touching it.
  template <class Pred>
  void pump(Pred ready) {
    while (!done && !ready()) {
      int wait_ms = 1000;
      if (deadline) {
        const auto left = *deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
          // A peer that trickles bytes never trips the low-speed limit; this bounds the whole exchange.
          multi_error = "запрос не уложился в отведённое время";
          result = CURLE_OPERATION_TIMEDOUT;
          done = true;
          break;
        }
        // Rounding up keeps a remainder below a millisecond from becoming a zero wait and a busy
        // loop: 0.4 ms gives 1, 250.3 ms gives 251, and 5 s is cut to 1000.
        wait_ms = static_cast<int>(
            std::clamp<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1, 1000));
      }
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(conn->multi, &running); mc != CURLM_OK) {
        // This failure produces no completion message. The result is set by hand, since the
        // initial CURLE_OK would make a broken body look complete.
        multi_error = curl_multi_strerror(mc);
        result = CURLE_FAILED_INIT;
        done = true;
        break;
      }
      int queued = 0;
      // A Conn carries one transfer at a time, so a completion message can only be about this one.
      while (CURLMsg* msg = curl_multi_info_read(conn->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      // The callbacks run inside curl_multi_perform and may just have satisfied the predicate;
      // waiting now would delay data already here.
      if (done || ready()) break;
      curl_multi_poll(conn->multi, nullptr, 0, wait_ms, nullptr);
    }
    if (done) release();
  }

  // Hands the handles back as soon as the exchange is over; what is left unread stays in `buf`.
  void release() {
    // Makes a second call harmless: pump() releases at the end and the destructor calls this
    // again.
    if (!conn) return;
    long code = 0;
    if (curl_easy_getinfo(conn->easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0) status = code;
    if (attached) {
      curl_multi_remove_handle(conn->multi, conn->easy);  // a finished exchange leaves its connection cached
      attached = false;
    }
    // errbuf dies with this Transfer while the handle lives on in the pool, so the pointer must
    // not stay behind.
    curl_easy_setopt(conn->easy, CURLOPT_ERRORBUFFER, nullptr);
    state->give(std::move(conn));
  }
};

// Hands out the body of a started transfer. Bytes that arrived before a failure are delivered
// first, and the error follows once the buffer is empty.
class TransferReader final : public ByteReader {
 public:
  explicit TransferReader(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}

  tl::expected<std::size_t, std::string> read(std::span<std::byte> out) override {
    // Zero otherwise means the end of the body, so callers that loop until zero must pass a
    // non-empty span.
    if (out.empty()) return 0;
    for (;;) {
      if (t_->pos < t_->buf.size()) {
        const std::size_t n = std::min(out.size(), t_->buf.size() - t_->pos);
        std::memcpy(out.data(), t_->buf.data() + t_->pos, n);
        t_->pos += n;
        return n;
      }
      if (t_->done) {
        if (t_->result != CURLE_OK) return tl::unexpected(t_->error_text());
        return 0;
      }
      if (t_->paused) {
        // Cleared before resuming because curl_easy_pause may call on_body at once, and that call
        // may set the flag again. `conn` is still held here, as `done` is false.
        t_->paused = false;
        curl_easy_pause(t_->conn->easy, CURLPAUSE_CONT);
      }
      t_->pump([&] { return t_->pos < t_->buf.size(); });
    }
  }

 private:
  std::unique_ptr<Transfer> t_;
};

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* parm) {
  // libcurl calls this for a context it has just set up, so the settings made here override its
  // own. `parm` is kept alive by the Transfer's shared state.
  static_cast<const TlsConfig*>(parm)->install(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

long whole_seconds(std::chrono::milliseconds ms) {
  // Rounds up: 1500 ms gives 2499 / 1000 = 2. The floor of 1 matters because libcurl takes 0 as
  // "no low-speed limit".
  return std::max<long>(1, static_cast<long>((ms.count() + 999) / 1000));
}

}  // namespace

const SharedTlsConfig& Agent::tls() const {
  return state_->tls;
}
const AgentTimeouts& Agent::timeouts() const {
  return state_->timeouts;
}

// Returns as soon as the head is in, with the body still to be read through the response. Statuses
// from 400 up come back as a Status error that carries the response, so its body stays readable;
// redirects count as ordinary responses. Transport errors carry no response.
tl::expected<HttpResponse, HttpError> Agent::call(HttpRequest request) const {
  auto transport = [](std::string text) {
    return tl::unexpected(HttpError{HttpError::Kind::Transport, std::move(text), nullptr});
  };
  auto t = std::make_unique<Transfer>();
  t->state = state_;
  t->conn = state_->take();
  if (!t->conn) return transport("не удалось создать HTTP-клиент");
  CURL* e = t->conn->easy;
  // A pooled handle still points at the callbacks and data of its previous Transfer. The reset
  // clears those options but leaves open connections alone.
  curl_easy_reset(e);

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  // Keeps libcurl from using signals, which affect the whole process and don't suit calls from
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  // A 3xx answer goes back to the caller; no request is sent on to another address.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(state_->timeouts.connect.count()));
  // No per-operation socket time-out in libcurl: a transfer that moves no byte for this long fails.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // libcurl has a single stall limit, so the longer time applies to both directions: 30 s for
  // reading and 10 s for writing give 30 s.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                   whole_seconds(std::max(state_->timeouts.read, state_->timeouts.write)));
  t->deadline = request.deadline;

  // TLS: our verifier decides; libcurl's own peer and host checks and its trust store stay out.
  curl_easy_setopt(
      e, CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_3) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_ENABLE_ALPN, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, state_->tls.get());

  for (const auto& [k, v] : request.headers) {
    // curl_slist_append copies the line, so passing a temporary is fine.
    t->request_headers = curl_slist_append(t->request_headers, fmt::format("{}: {}", k, v).c_str());
  }
  if (request.body) {
    // libcurl would add "Expect: 100-continue" to large bodies and wait for the server's go-ahead.
    t->request_headers = curl_slist_append(t->request_headers, "Expect:");
    t->request_body = std::move(*request.body);
    // The explicit size lets a body contain zero bytes; otherwise libcurl would measure it with
    // strlen.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
    // libcurl doesn't copy this data. The pointer is taken after the body has moved into the
    // Transfer, which keeps it until the end.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
    // Setting post fields already selects POST; other methods replace only the verb and still send
    // the body.
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->request_headers);

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());

  if (curl_multi_add_handle(t->conn->multi, e) != CURLM_OK) return transport("не удалось начать HTTP-запрос");
  // Set only after a successful add, so that release() doesn't remove a handle that was never
  // attached.
  t->attached = true;
  t->pump([&] { return t->head_done; });
  // pump() came back without a head, so the exchange is over. It can end with CURLE_OK and still
  // have no full head, hence the second message.
  if (!t->head_done) {
    if (t->done && t->result != CURLE_OK) return transport(t->error_text());
    return transport("ответ сервера оборвался");
  }

  // Still holding the connection means the body is on its way. If the exchange is already over,
  // release() has recorded the code.
  if (t->conn) {
    long code = 0;
    if (curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0) t->status = code;
  }
  HttpResponse response;
  response.status = static_cast<std::uint16_t>(t->status);
  response.headers = std::move(t->headers);
  // Moves the Transfer away, so status and headers have to be taken out before this.
  response.body = std::make_unique<TransferReader>(std::move(t));
  if (response.status >= 400) {
    auto text = fmt::format("HTTP {}", response.status);
    return tl::unexpected(HttpError{HttpError::Kind::Status, std::move(text),
                                    std::make_shared<HttpResponse>(std::move(response))});
  }
  return response;
}

Agent pinned_agent(std::span<const Pin> pins, AgentTimeouts timeouts) {
  // Comes first because the handles made later in take() depend on it.
  global_init();
  auto state = std::make_shared<Agent::State>();
  state->tls = pinned_tls_config(pins);
  state->timeouts = timeouts;
  return Agent(std::move(state));
}

// ---- the updater's fetcher ----

PinnedHttps::PinnedHttps(std::span<const Pin> pins, AgentTimeouts timeouts)
    : agent_(pinned_agent(pins, timeouts)) {}

tl::expected<Fetched, FetchError> PinnedHttps::get(std::string_view url, std::uint64_t offset) {
  return fetch(url, offset, std::nullopt);
}

tl::expected<Fetched, FetchError> PinnedHttps::get_until(std::string_view url, std::uint64_t offset,
                                                         std::chrono::steady_clock::time_point deadline) {
  return fetch(url, offset, deadline);
}

// An offset of 1000 sends "Range: bytes=1000-". A server may ignore that and answer 200 with the
// whole file, so the status is returned with the body and the caller must check it before
// appending.
tl::expected<Fetched, FetchError> PinnedHttps::fetch(
    std::string_view url, std::uint64_t offset,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!url.starts_with("https://")) return tl::unexpected(FetchError{FetchError::NotHttps{std::string(url)}});
  HttpRequest request;
  request.url = std::string(url);
  request.deadline = deadline;
  if (offset > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
  auto answer = agent_.call(std::move(request));
  if (!answer) {
    if (answer.error().kind == HttpError::Kind::Status) {
      return tl::unexpected(FetchError{FetchError::Status{answer.error().status()}});
    }
    return tl::unexpected(FetchError{FetchError::Network{std::move(answer.error().text)}});
  }
  // Statuses from 400 up have already become errors in call(); this stops the others without a
  // usable file, such as 204 or 301.
  if (answer->status != 200 && answer->status != 206) {
    return tl::unexpected(FetchError{FetchError::Status{answer->status}});
  }
  return Fetched{std::move(answer->body), answer->status};
}

}  // namespace wj_updater
