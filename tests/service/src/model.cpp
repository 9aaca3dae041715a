#include "model.hpp"

#include "media_hub.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <date/date.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace wj_test {

namespace {

constexpr int kPbkdf2Rounds = 1000;
constexpr long kSessionDays = 30;
constexpr std::uint32_t kProtocolVersion = 1;

std::string to_hex(const unsigned char* p, std::size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", p[i]);
  return s;
}

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::string time_text(std::chrono::system_clock::time_point t) {
  return date::format("%FT%TZ", std::chrono::floor<std::chrono::milliseconds>(t));
}

std::size_t utf8_length(const std::string& s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; });
}

// A name of a guild, a room or a person: 1 to 32 characters, not only blanks.
bool good_name(const std::string& s) {
  auto n = utf8_length(s);
  return n >= 1 && n <= 32 && !blank(s);
}

bool good_login(const std::string& s) {
  return s.size() >= 3 && s.size() <= 20 && std::all_of(s.begin(), s.end(), [](char ch) {
           return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_';
         });
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

Reply error(int status, std::string_view code, std::string_view message) {
  ojson j;
  j["code"] = code;
  j["message"] = message;
  return Reply{status, j.dump(), {}};
}

Reply ok_json(const ojson& j) {
  return Reply{200, j.dump(), {}};
}
Reply no_content() {
  return Reply{204, {}, {}};
}

Reply bad_request(std::string_view why) {
  return error(400, "invalid_request", why);
}
Reply not_found() {
  return error(404, "not_found", "not found");
}
Reply forbidden() {
  return error(403, "forbidden", "only the owner may do this");
}
Reply conflict(std::string_view why) {
  return error(409, "conflict", why);
}
Reply limit(std::string_view why) {
  return error(409, "limit_reached", why);
}

std::optional<std::string> str(const ojson& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Absent or null: none; a string: the text; anything else: a failure.
tl::expected<std::optional<std::string>, int> opt_str(const ojson& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return tl::unexpected(0);
  return std::optional<std::string>{it->get<std::string>()};
}

const char* kCannedAnswer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:wjts\r\n"
    "a=ice-pwd:wjtestservicewjtestservice\r\n"
    "a=fingerprint:sha-256 "
    "00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:"
    "00\r\n"
    "a=setup:active\r\n"
    "a=mid:0\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n";

}  // namespace

std::string now_rfc3339() {
  return time_text(std::chrono::system_clock::now());
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  return to_hex(b.data(), b.size());
}

std::string random_uuid() {
  std::array<unsigned char, 16> b{};
  RAND_bytes(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  auto h = to_hex(b.data(), b.size());
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  return to_hex(md.data(), len);
}

Model::Model(const Options& options) : options_(options) {}

// ---- records ----

ojson Model::user_json(const User& u) const {
  ojson j;
  j["id"] = u.id;
  j["login"] = u.login;
  j["display_name"] = u.display_name;
  j["created_at"] = u.created_at;
  return j;
}

ojson Model::summary_json(const User& u) const {
  ojson j;
  j["id"] = u.id;
  j["login"] = u.login;
  j["display_name"] = u.display_name;
  return j;
}

ojson Model::contact_json(const User& u) const {
  ojson j;
  j["user"] = summary_json(u);
  j["online"] = online(u.id);
  return j;
}

ojson Model::room_json(const Room& r) const {
  ojson j;
  j["id"] = r.id;
  j["name"] = r.name;
  j["position"] = r.position;
  return j;
}

ojson Model::guild_json(const Guild& g) const {
  ojson j;
  j["id"] = g.id;
  j["name"] = g.name;
  j["owner_id"] = g.owner_id;
  j["rooms"] = ojson::array();
  for (const auto& rid : g.rooms) j["rooms"].push_back(room_json(rooms_.at(rid)));
  j["members"] = ojson::array();
  for (const auto& uid : g.members) j["members"].push_back(contact_json(users_.at(uid)));
  std::vector<const Presence*> here;
  for (const auto& [uid, p] : presence_)
    if (p.guild_id == g.id) here.push_back(&p);
  std::sort(here.begin(), here.end(), [](auto* a, auto* b) { return a->order < b->order; });
  j["presence"] = ojson::array();
  for (const auto* p : here) {
    ojson e;
    e["room_id"] = p->room_id;
    e["user_id"] = p->user_id;
    e["mic_muted"] = p->mic_muted;
    e["deafened"] = p->deafened;
    j["presence"].push_back(e);
  }
  return j;
}

ojson Model::incoming_json(const FriendRequest& r) const {
  ojson j;
  j["id"] = r.id;
  j["from"] = summary_json(users_.at(r.from));
  j["created_at"] = r.created_at;
  return j;
}

ojson Model::outgoing_json(const FriendRequest& r) const {
  ojson j;
  j["id"] = r.id;
  j["login"] = users_.at(r.to).login;
  j["created_at"] = r.created_at;
  return j;
}

ojson Model::ready_json(const User& u, const std::string& connection_id) const {
  ojson j;
  j["heartbeat_interval_secs"] = options_.heartbeat_interval_secs;
  j["connection_id"] = connection_id;
  j["user"] = user_json(u);
  j["friends"] = ojson::array();
  for (const auto& fid : u.friends) j["friends"].push_back(contact_json(users_.at(fid)));
  std::vector<const FriendRequest*> reqs;
  for (const auto& [id, r] : requests_) reqs.push_back(&r);
  std::sort(reqs.begin(), reqs.end(), [](auto* a, auto* b) { return a->order < b->order; });
  ojson incoming = ojson::array(), outgoing = ojson::array();
  for (const auto* r : reqs) {
    if (r->to == u.id) incoming.push_back(incoming_json(*r));
    if (r->from == u.id) outgoing.push_back(outgoing_json(*r));
  }
  j["friend_requests"]["incoming"] = incoming;
  j["friend_requests"]["outgoing"] = outgoing;
  std::vector<const Guild*> gs;
  for (const auto& [id, g] : guilds_)
    if (is_member(g, u.id)) gs.push_back(&g);
  std::sort(gs.begin(), gs.end(), [](auto* a, auto* b) { return a->order < b->order; });
  j["guilds"] = ojson::array();
  for (const auto* g : gs) j["guilds"].push_back(guild_json(*g));
  j["invited_by"] = u.invited_by ? ojson(*u.invited_by) : ojson(nullptr);
  return j;
}

// ---- helpers ----

Model::User* Model::find_user(const std::string& id) {
  auto it = users_.find(id);
  return it == users_.end() ? nullptr : &it->second;
}

Model::User* Model::find_login(const std::string& login) {
  auto it = logins_.find(lower(login));
  return it == logins_.end() ? nullptr : find_user(it->second);
}

Model::Session* Model::session_by_token(const std::string& token) {
  auto it = tokens_.find(sha256_hex(token));
  if (it == tokens_.end()) return nullptr;
  auto s = sessions_.find(it->second);
  return s == sessions_.end() ? nullptr : &s->second;
}

std::pair<std::string, Model::Session*> Model::open_session(const User& u, std::optional<std::string> label) {
  std::string token = random_hex(32);
  Session s;
  s.id = random_uuid();
  s.user_id = u.id;
  s.token_hash = sha256_hex(token);
  auto now = std::chrono::system_clock::now();
  s.created_at = time_text(now);
  s.last_seen_at = s.created_at;
  s.expires_at = time_text(now + std::chrono::hours(24 * kSessionDays));
  s.label = std::move(label);
  s.order = ++order_;
  tokens_[s.token_hash] = s.id;
  auto [it, _] = sessions_.emplace(s.id, s);
  return {token, &it->second};
}

// By value: callers pass ids that live inside the records this erases.
void Model::end_session(std::string session_id) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  tokens_.erase(it->second.token_hash);
  sessions_.erase(it);
  std::vector<std::string> ended;
  for (const auto& [cid, c] : conns_)
    if (c.session_id == session_id) ended.push_back(cid);
  for (const auto& cid : ended) {
    auto sink = conns_.at(cid).sink;
    sink->send_event("session_ended", ojson::object());
    sink->close(4003);
    drop_conn(cid);
  }
}

bool Model::online(const std::string& user_id) const {
  return std::any_of(conns_.begin(), conns_.end(),
                     [&](const auto& kv) { return kv.second.user_id == user_id; });
}

std::set<std::string> Model::related(const std::string& user_id) const {
  std::set<std::string> out;
  if (auto it = users_.find(user_id); it != users_.end()) out = it->second.friends;
  for (const auto& [gid, g] : guilds_)
    if (is_member(g, user_id)) out.insert(g.members.begin(), g.members.end());
  out.erase(user_id);
  return out;
}

void Model::emit(const std::string& user_id, const std::string& op, const ojson& payload) {
  for (const auto& [cid, c] : conns_)
    if (c.user_id == user_id) c.sink->send_event(op, payload);
}

void Model::emit_members(const Guild& g, const std::string& op, const ojson& payload,
                         const std::string& except) {
  for (const auto& uid : g.members)
    if (uid != except) emit(uid, op, payload);
}

bool Model::is_member(const Guild& g, const std::string& user_id) const {
  return std::find(g.members.begin(), g.members.end(), user_id) != g.members.end();
}

// What `listener` is told: the hub's lines when both ends have a real connection, else the
// canned numbering.
ojson Model::media_entries(const std::string& room_id, const MediaRoom& m,
                           const std::string& listener) const {
  ojson out = ojson::array();
  auto h = m.answered.count(listener) ? hub() : nullptr;
  for (const auto& [other, mid] : m.participants) {
    if (other == listener) continue;
    std::optional<std::string> line = mid;
    if (h) line = m.answered.count(other) ? h->mid_for(room_id, listener, other) : std::nullopt;
    if (!line) continue;  // no voice to hear yet, or every line taken
    ojson e;
    e["mid"] = *line;
    e["user_id"] = other;
    out.push_back(e);
  }
  return out;
}

void Model::media_announce(const std::string& room_id, const std::string& except) {
  auto it = media_.find(room_id);
  if (it == media_.end()) return;
  const auto& m = it->second;
  for (const auto& [uid, _] : m.participants) {
    if (uid == except) continue;
    ojson p;
    p["room_id"] = room_id;
    p["version"] = m.version;
    p["entries"] = media_entries(room_id, m, uid);
    emit(uid, "room_media_map", p);
  }
}

void Model::media_remove(const std::string& room_id, const std::string& user_id) {
  auto it = media_.find(room_id);
  if (it == media_.end()) return;
  auto& parts = it->second.participants;
  auto pos = std::find_if(parts.begin(), parts.end(), [&](auto& p) { return p.first == user_id; });
  if (pos == parts.end()) return;
  parts.erase(pos);
  if (it->second.answered.erase(user_id))
    if (auto h = hub()) h->leave(room_id, user_id);
  ++it->second.version;
  media_announce(room_id);
}

// The room is gone: its connections end without a map (nobody is left to hear).
void Model::media_drop_room(const std::string& room_id) {
  auto it = media_.find(room_id);
  if (it == media_.end()) return;
  if (auto h = hub())
    for (const auto& uid : it->second.answered) h->leave(room_id, uid);
  media_.erase(it);
}

std::shared_ptr<MediaHub> Model::hub() const {
  std::lock_guard l(hub_m_);
  return hub_;
}

tl::expected<std::shared_ptr<MediaHub>, std::string> Model::ensure_hub() {
  std::lock_guard l(hub_m_);
  if (!hub_) {
    auto h = MediaHub::create();
    if (!h) return tl::unexpected(h.error());
    hub_ = std::move(*h);
  }
  return hub_;
}

// Removes the user's voice presence; `announce` tells the guild's members.
void Model::set_presence_gone(const std::string& user_id, bool announce) {
  auto it = presence_.find(user_id);
  if (it == presence_.end()) return;
  Presence p = it->second;
  presence_.erase(it);
  media_remove(p.room_id, user_id);
  if (!announce) return;
  if (auto g = guilds_.find(p.guild_id); g != guilds_.end()) {
    ojson e;
    e["guild_id"] = p.guild_id;
    e["user_id"] = user_id;
    emit_members(g->second, "presence_updated", e);
  }
}

void Model::drop_conn(std::string connection_id) {
  auto it = conns_.find(connection_id);
  if (it == conns_.end()) return;
  std::string uid = it->second.user_id;
  conns_.erase(it);
  // Voice presence belongs to the connection that joined.
  if (auto p = presence_.find(uid); p != presence_.end() && p->second.connection_id == connection_id)
    set_presence_gone(uid, true);
  if (!online(uid)) {
    ojson e;
    e["user_id"] = uid;
    e["online"] = false;
    for (const auto& other : related(uid)) emit(other, "status_updated", e);
  }
}

std::string Model::make_invite(const std::string& owner_id, std::optional<std::string> code) {
  Invite inv;
  inv.code = code ? *code : random_hex(6);
  inv.owner_id = owner_id;
  inv.state = "free";
  inv.created_at = now_rfc3339();
  inv.order = ++order_;
  invites_[inv.code] = inv;
  return inv.code;
}

std::pair<std::string, std::string> Model::hash_password(const std::string& password) const {
  std::array<unsigned char, 16> salt{};
  RAND_bytes(salt.data(), salt.size());
  std::array<unsigned char, 32> out{};
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), salt.size(),
                    kPbkdf2Rounds, EVP_sha256(), out.size(), out.data());
  return {std::string(reinterpret_cast<char*>(salt.data()), salt.size()),
          std::string(reinterpret_cast<char*>(out.data()), out.size())};
}

bool Model::check_password(const User& u, const std::string& password) const {
  std::array<unsigned char, 32> out{};
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(u.salt.data()), u.salt.size(), kPbkdf2Rounds,
                    EVP_sha256(), out.size(), out.data());
  return u.pw_hash.size() == out.size() && CRYPTO_memcmp(out.data(), u.pw_hash.data(), out.size()) == 0;
}

// The same rules the client checks before sending.
std::optional<Reply> Model::check_new_password(const std::string& password, const std::string& login) const {
  auto n = utf8_length(password);
  if (n < 10) return error(400, "weak_password", "password shorter than 10 characters");
  if (n > 128) return error(400, "weak_password", "password longer than 128 characters");
  if (lower(password) == lower(login)) return error(400, "weak_password", "password equals login");
  return std::nullopt;
}

// ---- routing ----

Reply Model::handle(const std::string& method, const std::string& path,
                    const std::optional<std::string>& bearer, const std::string& body) {
  std::vector<std::string> seg;
  for (std::size_t pos = 1; pos <= path.size();) {
    auto next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    seg.push_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  if (seg.size() < 2 || seg[0] != "v1") return not_found();

  ojson parsed = ojson::parse(body, nullptr, false);
  bool body_ok = !parsed.is_discarded() && parsed.is_object();
  if (!body_ok) parsed = ojson::object();

  std::unique_lock lock(m_);
  const auto& s1 = seg[1];
  auto n = seg.size();
  auto is = [&](const char* m) { return method == m; };

  if (s1 == "health" && n == 2) return is("GET") ? health() : bad_request("method");
  if (s1 == "diag" && n == 2) {
    if (!is("POST")) return bad_request("method");
    if (!body_ok) return bad_request("a JSON object is expected");
    diag_reports_.push_back(body);
    ojson j;
    j["id"] = random_uuid();
    return ok_json(j);
  }

  Ctx anon{method, seg, parsed, body_ok, nullptr, nullptr, &lock};
  if (s1 == "auth" && n == 3 && seg[2] != "logout") {
    if (!is("POST")) return bad_request("method");
    if (!body_ok) return bad_request("a JSON object is expected");
    if (seg[2] == "login") return login(anon);
    if (seg[2] == "register") return register_user(anon);
    if (seg[2] == "reset") return reset(anon);
    return not_found();
  }

  // Everything below needs a session.
  Session* session = bearer ? session_by_token(*bearer) : nullptr;
  if (!session) return error(401, "unauthorized", "no valid session");
  session->last_seen_at = now_rfc3339();
  User* user = find_user(session->user_id);
  Ctx c{method, seg, parsed, body_ok, user, session, &lock};
  bool needs_body = is("POST") || is("PATCH");
  auto body_required = [&]() -> std::optional<Reply> {
    if (!body_ok) return bad_request("a JSON object is expected");
    return std::nullopt;
  };

  if (s1 == "auth" && n == 3 && seg[2] == "logout" && is("POST")) return logout(c);
  if (s1 == "me") {
    if (n == 2 && is("PATCH")) {
      if (auto r = body_required()) return *r;
      return set_display_name(c);
    }
    if (n == 3 && seg[2] == "password" && is("POST")) {
      if (auto r = body_required()) return *r;
      return change_password(c);
    }
    if (n == 3 && seg[2] == "sessions" && is("GET")) return list_sessions(c);
    if (n == 4 && seg[2] == "sessions" && is("DELETE")) return revoke_session(c, seg[3]);
    if (n == 3 && seg[2] == "invites" && is("GET")) return list_invites(c);
  }
  if (s1 == "friends") {
    if (n == 3 && seg[2] == "requests" && is("POST")) {
      if (auto r = body_required()) return *r;
      return friend_request(c);
    }
    if (n == 5 && seg[2] == "requests" && is("POST") && (seg[4] == "accept" || seg[4] == "decline"))
      return friend_request_answer(c, seg[3], seg[4] == "accept");
    if (n == 4 && seg[2] == "requests" && is("DELETE")) return friend_request_cancel(c, seg[3]);
    if (n == 3 && seg[2] != "requests" && is("DELETE")) return friend_remove(c, seg[2]);
  }
  if (s1 == "guilds") {
    if (n == 2 && is("POST")) {
      if (auto r = body_required()) return *r;
      return guild_create(c);
    }
    if (n == 3 && is("DELETE")) return guild_delete(c, seg[2]);
    if (n == 4 && seg[3] == "members" && is("POST")) {
      if (auto r = body_required()) return *r;
      return guild_invite(c, seg[2]);
    }
    if (n == 5 && seg[3] == "members" && is("DELETE")) return guild_kick(c, seg[2], seg[4]);
    if (n == 4 && seg[3] == "leave" && is("POST")) return guild_leave(c, seg[2]);
    if (n == 4 && seg[3] == "rooms" && is("POST")) {
      if (auto r = body_required()) return *r;
      return room_create(c, seg[2]);
    }
  }
  if (s1 == "rooms") {
    if (n == 3 && is("PATCH")) {
      if (auto r = body_required()) return *r;
      return room_rename(c, seg[2]);
    }
    if (n == 3 && is("DELETE")) return room_delete(c, seg[2]);
    if (n == 4 && needs_body && seg[3] != "leave") {
      if (auto r = body_required()) return *r;
      if (seg[3] == "join" && is("POST")) return room_join(c, seg[2]);
      if (seg[3] == "voice-state" && is("POST")) return voice_state(c, seg[2]);
      if (seg[3] == "media" && is("POST")) return media(c, seg[2]);
    }
    if (n == 4 && seg[3] == "leave" && is("POST")) return room_leave(c, seg[2]);
  }
  return not_found();
}

Reply Model::health() {
  ojson j;
  j["protocol_version"] = kProtocolVersion;
  j["server_version"] = "wj-test-service 0.1.0";
  j["server_time"] = now_rfc3339();
  return ok_json(j);
}

// ---- accounts ----

Reply Model::login(const Ctx& c) {
  auto login = str(c.body, "login");
  auto password = str(c.body, "password");
  auto label = opt_str(c.body, "device_label");
  if (!login || !password || !label) return bad_request("login, password and device_label");
  auto now = std::chrono::steady_clock::now();
  auto& f = failures_[lower(*login)];
  if (f.limited_until > now) {
    auto secs = std::chrono::ceil<std::chrono::seconds>(f.limited_until - now).count();
    Reply r = error(429, "rate_limited", "too many attempts");
    r.headers.emplace_back("Retry-After", std::to_string(secs));
    return r;
  }
  User* u = find_login(*login);
  if (!u || !check_password(*u, *password)) {
    if (++f.count >= options_.failed_logins_before_limit) {
      f.count = 0;
      f.limited_until = now + std::chrono::seconds(options_.login_retry_after_secs);
    }
    return error(401, "invalid_credentials", "wrong login or password");
  }
  failures_.erase(lower(*login));
  auto [token, s] = open_session(*u, *label);
  ojson j;
  j["user"] = user_json(*u);
  j["session_token"] = token;
  return ok_json(j);
}

Reply Model::register_user(const Ctx& c) {
  auto code = str(c.body, "invite_code");
  auto login = str(c.body, "login");
  auto password = str(c.body, "password");
  auto display = opt_str(c.body, "display_name");
  auto label = opt_str(c.body, "device_label");
  if (!code || !login || !password || !display || !label)
    return bad_request("invite_code, login, password, display_name and device_label");
  if (!good_login(*login)) return bad_request("login: 3 to 20 Latin letters, digits or _");
  if (*display && !good_name(**display)) return bad_request("display name: 1 to 32 characters");
  auto inv = invites_.find(*code);
  if (inv == invites_.end() || inv->second.state != "free")
    return error(400, "invalid_invite", "invite code not valid");
  if (find_login(*login)) return error(409, "login_taken", "login taken");
  if (auto weak = check_new_password(*password, *login)) return *weak;

  User u;
  u.id = random_uuid();
  u.login = *login;
  u.display_name = display->value_or(*login);
  u.created_at = now_rfc3339();
  std::tie(u.salt, u.pw_hash) = hash_password(*password);
  std::string recovery = random_hex(10);
  u.recovery_hash = sha256_hex(recovery);
  u.invited_by = inv->second.owner_id;
  inv->second.state = "used";
  inv->second.used_by = u.id;
  inv->second.used_at = now_rfc3339();
  users_[u.id] = u;
  logins_[lower(u.login)] = u.id;
  ojson codes = ojson::array();
  for (std::size_t i = 0; i < options_.invites_per_new_user; ++i) codes.push_back(make_invite(u.id));
  auto [token, s] = open_session(u, *label);
  ojson j;
  j["user"] = user_json(u);
  j["session_token"] = token;
  j["recovery_code"] = recovery;
  j["invite_codes"] = codes;
  return ok_json(j);
}

Reply Model::reset(const Ctx& c) {
  auto login = str(c.body, "login");
  auto code = str(c.body, "recovery_code");
  auto password = str(c.body, "new_password");
  if (!login || !code || !password) return bad_request("login, recovery_code and new_password");
  User* u = find_login(*login);
  if (!u || sha256_hex(*code) != u->recovery_hash)
    return error(401, "invalid_credentials", "wrong login or recovery code");
  if (auto weak = check_new_password(*password, u->login)) return *weak;
  std::tie(u->salt, u->pw_hash) = hash_password(*password);
  std::string recovery = random_hex(10);
  u->recovery_hash = sha256_hex(recovery);
  // A reset signs every device out.
  std::vector<std::string> ended;
  for (const auto& [sid, s] : sessions_)
    if (s.user_id == u->id) ended.push_back(sid);
  for (const auto& sid : ended) end_session(sid);
  ojson j;
  j["recovery_code"] = recovery;
  return ok_json(j);
}

Reply Model::logout(const Ctx& c) {
  end_session(c.session->id);
  return no_content();
}

Reply Model::change_password(const Ctx& c) {
  auto current = str(c.body, "current_password");
  auto next = str(c.body, "new_password");
  if (!current || !next) return bad_request("current_password and new_password");
  // Not 401: that status means "session over" to the client.
  if (!check_password(*c.user, *current)) return error(403, "invalid_credentials", "wrong current password");
  if (auto weak = check_new_password(*next, c.user->login)) return *weak;
  std::tie(c.user->salt, c.user->pw_hash) = hash_password(*next);
  return no_content();
}

Reply Model::set_display_name(const Ctx& c) {
  auto name = str(c.body, "display_name");
  if (!name || !good_name(*name)) return bad_request("display name: 1 to 32 characters");
  c.user->display_name = *name;
  ojson e;
  e["user"] = summary_json(*c.user);
  emit(c.user->id, "user_updated", e);
  for (const auto& other : related(c.user->id)) emit(other, "user_updated", e);
  ojson j;
  j["user"] = user_json(*c.user);
  return ok_json(j);
}

Reply Model::list_sessions(const Ctx& c) {
  std::vector<const Session*> list;
  for (const auto& [id, s] : sessions_)
    if (s.user_id == c.user->id) list.push_back(&s);
  std::sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->order < b->order; });
  ojson arr = ojson::array();
  for (const auto* s : list) {
    ojson j;
    j["id"] = s->id;
    j["label"] = s->label ? ojson(*s->label) : ojson(nullptr);
    j["created_at"] = s->created_at;
    j["last_seen_at"] = s->last_seen_at;
    j["expires_at"] = s->expires_at;
    j["current"] = s->id == c.session->id;
    arr.push_back(j);
  }
  ojson j;
  j["sessions"] = arr;
  return ok_json(j);
}

Reply Model::revoke_session(const Ctx& c, const std::string& id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.user_id != c.user->id) return not_found();
  end_session(id);
  return no_content();
}

Reply Model::list_invites(const Ctx& c) {
  std::vector<const Invite*> list;
  for (const auto& [code, inv] : invites_)
    if (inv.owner_id == c.user->id) list.push_back(&inv);
  std::sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->order < b->order; });
  ojson arr = ojson::array();
  for (const auto* inv : list) {
    ojson j;
    j["code"] = inv->code;
    j["state"] = inv->state;
    j["created_at"] = inv->created_at;
    if (inv->used_by) {
      if (auto* u = find_user(*inv->used_by)) {
        ojson by;
        by["id"] = u->id;
        by["login"] = u->login;
        by["display_name"] = u->display_name;
        j["used_by"] = by;
      } else {
        j["used_by"] = nullptr;
      }
    } else {
      j["used_by"] = nullptr;
    }
    j["used_at"] = inv->used_at ? ojson(*inv->used_at) : ojson(nullptr);
    arr.push_back(j);
  }
  ojson j;
  j["invites"] = arr;
  return ok_json(j);
}

// ---- friends ----

Reply Model::friend_request(const Ctx& c) {
  auto login = str(c.body, "login");
  if (!login) return bad_request("login");
  User* to = find_login(trim(*login));
  if (!to) return not_found();
  if (to->id == c.user->id) return conflict("that is you");
  if (c.user->friends.count(to->id)) return conflict("already friends");
  for (const auto& [id, r] : requests_)
    if ((r.from == c.user->id && r.to == to->id) || (r.from == to->id && r.to == c.user->id))
      return conflict("a request is already pending");
  FriendRequest r;
  r.id = random_uuid();
  r.from = c.user->id;
  r.to = to->id;
  r.created_at = now_rfc3339();
  r.order = ++order_;
  requests_[r.id] = r;
  ojson out, in;
  out["request"] = outgoing_json(r);
  in["request"] = incoming_json(r);
  emit(r.from, "friend_request_outgoing", out);
  emit(r.to, "friend_request_incoming", in);
  return no_content();
}

Reply Model::friend_request_answer(const Ctx& c, const std::string& id, bool accept) {
  auto it = requests_.find(id);
  if (it == requests_.end() || it->second.to != c.user->id) return not_found();
  FriendRequest r = it->second;
  requests_.erase(it);
  ojson removed;
  removed["request_id"] = r.id;
  emit(r.from, "friend_request_removed", removed);
  emit(r.to, "friend_request_removed", removed);
  if (accept) {
    User& a = users_.at(r.from);
    User& b = users_.at(r.to);
    a.friends.insert(b.id);
    b.friends.insert(a.id);
    ojson ea, eb;
    ea["friend"] = contact_json(b);
    eb["friend"] = contact_json(a);
    emit(a.id, "friend_added", ea);
    emit(b.id, "friend_added", eb);
  }
  return no_content();
}

Reply Model::friend_request_cancel(const Ctx& c, const std::string& id) {
  auto it = requests_.find(id);
  if (it == requests_.end() || it->second.from != c.user->id) return not_found();
  FriendRequest r = it->second;
  requests_.erase(it);
  ojson removed;
  removed["request_id"] = r.id;
  emit(r.from, "friend_request_removed", removed);
  emit(r.to, "friend_request_removed", removed);
  return no_content();
}

Reply Model::friend_remove(const Ctx& c, const std::string& user_id) {
  if (!c.user->friends.count(user_id)) return not_found();
  User& other = users_.at(user_id);
  c.user->friends.erase(user_id);
  other.friends.erase(c.user->id);
  ojson a, b;
  a["user_id"] = user_id;
  b["user_id"] = c.user->id;
  emit(c.user->id, "friend_removed", a);
  emit(user_id, "friend_removed", b);
  return no_content();
}

// ---- guilds and rooms ----

Reply Model::guild_create(const Ctx& c) {
  auto name = str(c.body, "name");
  if (!name || !good_name(*name)) return bad_request("name: 1 to 32 characters");
  std::size_t count = 0;
  for (const auto& [id, g] : guilds_) count += is_member(g, c.user->id) ? 1 : 0;
  if (count >= options_.max_guilds_per_user) return limit("too many guilds");
  Guild g;
  g.id = random_uuid();
  g.name = *name;
  g.owner_id = c.user->id;
  g.members.push_back(c.user->id);
  g.order = ++order_;
  guilds_[g.id] = g;
  ojson j = guild_json(g);
  ojson e;
  e["guild"] = j;
  emit(c.user->id, "guild_joined", e);
  return ok_json(j);
}

Reply Model::guild_delete(const Ctx& c, const std::string& id) {
  auto it = guilds_.find(id);
  if (it == guilds_.end() || !is_member(it->second, c.user->id)) return not_found();
  if (it->second.owner_id != c.user->id) return forbidden();
  Guild g = it->second;
  for (auto pit = presence_.begin(); pit != presence_.end();) {
    if (pit->second.guild_id == id) {
      media_drop_room(pit->second.room_id);
      pit = presence_.erase(pit);
    } else {
      ++pit;
    }
  }
  for (const auto& rid : g.rooms) {
    rooms_.erase(rid);
    media_drop_room(rid);
  }
  guilds_.erase(it);
  ojson e;
  e["guild_id"] = id;
  e["reason"] = "deleted";
  emit_members(g, "guild_removed", e);
  return no_content();
}

Reply Model::guild_invite(const Ctx& c, const std::string& id) {
  auto uid = str(c.body, "user_id");
  if (!uid) return bad_request("user_id");
  auto it = guilds_.find(id);
  if (it == guilds_.end() || !is_member(it->second, c.user->id)) return not_found();
  Guild& g = it->second;
  if (g.owner_id != c.user->id) return forbidden();
  if (is_member(g, *uid) || !c.user->friends.count(*uid)) return conflict("member or not a friend");
  if (g.members.size() >= options_.max_members_per_guild) return limit("guild is full");
  g.members.push_back(*uid);
  ojson joined;
  joined["guild"] = guild_json(g);
  emit(*uid, "guild_joined", joined);
  ojson added;
  added["guild_id"] = g.id;
  added["member"] = contact_json(users_.at(*uid));
  emit_members(g, "member_added", added, *uid);
  return no_content();
}

Reply Model::guild_kick(const Ctx& c, const std::string& id, const std::string& user_id) {
  auto it = guilds_.find(id);
  if (it == guilds_.end() || !is_member(it->second, c.user->id)) return not_found();
  Guild& g = it->second;
  if (g.owner_id != c.user->id) return forbidden();
  if (!is_member(g, user_id)) return not_found();
  if (user_id == g.owner_id) return conflict("the owner cannot be removed");
  if (auto p = presence_.find(user_id); p != presence_.end() && p->second.guild_id == id)
    set_presence_gone(user_id, false);
  g.members.erase(std::find(g.members.begin(), g.members.end(), user_id));
  ojson gone;
  gone["guild_id"] = id;
  gone["reason"] = "kicked";
  emit(user_id, "guild_removed", gone);
  ojson removed;
  removed["guild_id"] = id;
  removed["user_id"] = user_id;
  emit_members(g, "member_removed", removed);
  return no_content();
}

Reply Model::guild_leave(const Ctx& c, const std::string& id) {
  auto it = guilds_.find(id);
  if (it == guilds_.end() || !is_member(it->second, c.user->id)) return not_found();
  Guild& g = it->second;
  if (g.owner_id == c.user->id) return conflict("the owner cannot leave");
  if (auto p = presence_.find(c.user->id); p != presence_.end() && p->second.guild_id == id)
    set_presence_gone(c.user->id, false);
  g.members.erase(std::find(g.members.begin(), g.members.end(), c.user->id));
  ojson gone;
  gone["guild_id"] = id;
  gone["reason"] = "left";
  emit(c.user->id, "guild_removed", gone);
  ojson removed;
  removed["guild_id"] = id;
  removed["user_id"] = c.user->id;
  emit_members(g, "member_removed", removed);
  return no_content();
}

Reply Model::room_create(const Ctx& c, const std::string& guild_id) {
  auto name = str(c.body, "name");
  if (!name || !good_name(*name)) return bad_request("name: 1 to 32 characters");
  auto it = guilds_.find(guild_id);
  if (it == guilds_.end() || !is_member(it->second, c.user->id)) return not_found();
  Guild& g = it->second;
  if (g.owner_id != c.user->id) return forbidden();
  if (g.rooms.size() >= options_.max_rooms_per_guild) return limit("too many rooms");
  Room r;
  r.id = random_uuid();
  r.guild_id = g.id;
  r.name = *name;
  r.position = 0;
  for (const auto& rid : g.rooms) r.position = std::max(r.position, rooms_.at(rid).position + 1);
  rooms_[r.id] = r;
  g.rooms.push_back(r.id);
  ojson e;
  e["guild_id"] = g.id;
  e["room"] = room_json(r);
  emit_members(g, "room_created", e);
  return ok_json(room_json(r));
}

Reply Model::room_rename(const Ctx& c, const std::string& id) {
  auto name = str(c.body, "name");
  if (!name || !good_name(*name)) return bad_request("name: 1 to 32 characters");
  auto rit = rooms_.find(id);
  if (rit == rooms_.end()) return not_found();
  Guild& g = guilds_.at(rit->second.guild_id);
  if (!is_member(g, c.user->id)) return not_found();
  if (g.owner_id != c.user->id) return forbidden();
  rit->second.name = *name;
  ojson e;
  e["guild_id"] = g.id;
  e["room"] = room_json(rit->second);
  emit_members(g, "room_updated", e);
  return no_content();
}

Reply Model::room_delete(const Ctx& c, const std::string& id) {
  auto rit = rooms_.find(id);
  if (rit == rooms_.end()) return not_found();
  Guild& g = guilds_.at(rit->second.guild_id);
  if (!is_member(g, c.user->id)) return not_found();
  if (g.owner_id != c.user->id) return forbidden();
  for (auto pit = presence_.begin(); pit != presence_.end();)
    pit = pit->second.room_id == id ? presence_.erase(pit) : std::next(pit);
  media_drop_room(id);
  rooms_.erase(rit);
  g.rooms.erase(std::find(g.rooms.begin(), g.rooms.end(), id));
  ojson e;
  e["guild_id"] = g.id;
  e["room_id"] = id;
  emit_members(g, "room_deleted", e);
  return no_content();
}

Reply Model::room_join(const Ctx& c, const std::string& id) {
  auto conn = str(c.body, "connection_id");
  if (!conn) return bad_request("connection_id");
  auto rit = rooms_.find(id);
  if (rit == rooms_.end()) return not_found();
  Guild& g = guilds_.at(rit->second.guild_id);
  if (!is_member(g, c.user->id)) return forbidden();
  auto cit = conns_.find(*conn);
  if (cit == conns_.end() || cit->second.user_id != c.user->id) return conflict("no such gateway connection");
  auto mine = presence_.find(c.user->id);
  if (mine != presence_.end() && mine->second.room_id == id) {
    mine->second.connection_id = *conn;  // a rejoin on a new connection
    return no_content();
  }
  std::size_t here = 0;
  for (const auto& [uid, p] : presence_) here += p.room_id == id ? 1 : 0;
  if (here >= options_.room_capacity) return limit("room is full");

  Presence p;
  if (mine != presence_.end()) {
    p = mine->second;  // keeps the voice flags while moving
    bool same_guild = p.guild_id == g.id;
    presence_.erase(mine);
    media_remove(p.room_id, c.user->id);
    if (!same_guild) {
      ojson left;
      left["guild_id"] = p.guild_id;
      left["user_id"] = c.user->id;
      if (auto og = guilds_.find(p.guild_id); og != guilds_.end())
        emit_members(og->second, "presence_updated", left);
    }
  }
  p.user_id = c.user->id;
  p.room_id = id;
  p.guild_id = g.id;
  p.connection_id = *conn;
  p.order = ++order_;
  presence_[c.user->id] = p;
  ojson e;
  e["guild_id"] = g.id;
  e["user_id"] = c.user->id;
  e["room_id"] = id;
  emit_members(g, "presence_updated", e);
  return no_content();
}

Reply Model::room_leave(const Ctx& c, const std::string& id) {
  if (!rooms_.count(id)) return not_found();
  auto mine = presence_.find(c.user->id);
  if (mine != presence_.end() && mine->second.room_id == id) set_presence_gone(c.user->id, true);
  return no_content();
}

Reply Model::voice_state(const Ctx& c, const std::string& id) {
  auto muted = c.body.find("mic_muted");
  auto deaf = c.body.find("deafened");
  if (muted == c.body.end() || !muted->is_boolean() || deaf == c.body.end() || !deaf->is_boolean())
    return bad_request("mic_muted and deafened");
  auto mine = presence_.find(c.user->id);
  if (mine == presence_.end() || mine->second.room_id != id) return not_found();
  mine->second.mic_muted = muted->get<bool>();
  mine->second.deafened = deaf->get<bool>();
  ojson e;
  e["guild_id"] = mine->second.guild_id;
  e["user_id"] = c.user->id;
  e["mic_muted"] = mine->second.mic_muted;
  e["deafened"] = mine->second.deafened;
  emit_members(guilds_.at(mine->second.guild_id), "voice_state_updated", e);
  return no_content();
}

// An offer the hub can answer: a session description with an audio section, ICE credentials and
// a DTLS fingerprint. Anything else gets the canned answer, for tests that exchange no media.
static bool real_offer(const std::string& sdp) {
  return sdp.starts_with("v=0") && sdp.find("\nm=audio ") != std::string::npos &&
         sdp.find("\na=ice-ufrag:") != std::string::npos && sdp.find("\na=fingerprint:") != std::string::npos;
}

Reply Model::media(const Ctx& c, const std::string& id) {
  auto conn = str(c.body, "connection_id");
  auto offer = str(c.body, "offer_sdp");
  auto red = c.body.find("red");
  if (!conn || !offer || red == c.body.end() || !red->is_boolean())
    return bad_request("connection_id, offer_sdp and red");
  if (media_script_.status >= 400) {
    Reply r{media_script_.status, media_script_.body, {}};
    if (!media_script_.body.empty() && media_script_.body.front() != '{') r.content_type = "text/plain";
    return r;
  }
  auto rit = rooms_.find(id);
  if (rit == rooms_.end()) return not_found();
  const std::string me = c.user->id;
  auto in_room = [&] {
    auto p = presence_.find(me);
    return p != presence_.end() && p->second.room_id == id;
  };
  if (!in_room()) return conflict("not in this room");

  std::optional<std::string> answer_sdp = media_script_.answer_sdp;
  bool real = !answer_sdp && real_offer(*offer);
  if (real) {
    // The hub waits for its own candidates: the model stays usable meanwhile. Nothing read
    // before this point (c.user, c.session, iterators) is used after it.
    c.lock->unlock();
    auto hub = ensure_hub();
    tl::expected<std::string, std::string> answered = tl::unexpected(std::string());
    if (hub) answered = (*hub)->answer(id, me, *offer);
    c.lock->lock();
    if (!hub) return error(503, "unavailable", "media: " + hub.error());
    if (!answered) {
      (*hub)->leave(id, me);
      if (auto m = media_.find(id); m != media_.end() && m->second.answered.erase(me)) {
        ++m->second.version;
        media_announce(id, me);
      }
      return error(400, "invalid_request", "offer_sdp: " + answered.error());
    }
    if (!rooms_.count(id) || !in_room()) {
      // Left (or the room went) while the answer was being made.
      (*hub)->leave(id, me);
      return conflict("not in this room");
    }
    answer_sdp = std::move(*answered);
  }

  auto& m = media_[id];
  auto& parts = m.participants;
  bool changed = false;
  if (std::none_of(parts.begin(), parts.end(), [&](auto& p) { return p.first == me; })) {
    parts.emplace_back(me, std::to_string(++m.next_mid));
    changed = true;
  }
  if (real) {
    m.answered.insert(me);
    changed = true;  // new lines on both sides
  } else if (m.answered.erase(me)) {
    if (auto h = hub()) h->leave(id, me);
    changed = true;
  }
  if (changed) {
    ++m.version;
    // Everyone else learns the change; the caller gets the map in the answer.
    media_announce(id, me);
  }
  ojson j;
  j["answer_sdp"] = answer_sdp.value_or(kCannedAnswer);
  j["participant_map_version"] = m.version;
  j["participant_map"] = media_entries(id, m, me);
  return ok_json(j);
}

// ---- gateway ----

bool Model::gateway_auth(const std::string& token, const std::string& connection_id,
                         std::shared_ptr<Sink> sink) {
  std::lock_guard lock(m_);
  Session* s = session_by_token(token);
  if (!s) return false;
  s->last_seen_at = now_rfc3339();
  User& u = users_.at(s->user_id);
  bool was_online = online(u.id);
  conns_[connection_id] = Conn{u.id, s->id, sink};
  sink->send_ready(ready_json(u, connection_id));
  if (!was_online) {
    ojson e;
    e["user_id"] = u.id;
    e["online"] = true;
    for (const auto& other : related(u.id)) emit(other, "status_updated", e);
  }
  return true;
}

void Model::gateway_closed(const std::string& connection_id) {
  std::lock_guard lock(m_);
  drop_conn(connection_id);
}

std::optional<std::string> Model::connection_user(const std::string& connection_id) const {
  std::lock_guard lock(m_);
  auto it = conns_.find(connection_id);
  if (it == conns_.end()) return std::nullopt;
  return it->second.user_id;
}

// ---- seeding ----

tl::expected<SeededUser, std::string> Model::add_user(const SeedUser& seed) {
  std::lock_guard lock(m_);
  if (!good_login(seed.login)) return tl::unexpected("seed login not valid: " + seed.login);
  if (find_login(seed.login)) return tl::unexpected("seed login taken: " + seed.login);
  User u;
  u.id = random_uuid();
  u.login = seed.login;
  u.display_name = seed.display_name.value_or(seed.login);
  u.created_at = now_rfc3339();
  std::tie(u.salt, u.pw_hash) = hash_password(seed.password);
  std::string recovery = random_hex(10);
  u.recovery_hash = sha256_hex(recovery);
  users_[u.id] = u;
  logins_[lower(u.login)] = u.id;
  SeededUser out;
  out.id = u.id;
  out.login = u.login;
  out.password = seed.password;
  out.recovery_code = recovery;
  for (const auto& code : seed.invite_codes) {
    if (invites_.count(code)) return tl::unexpected("seed invite code repeated: " + code);
    out.invite_codes.push_back(make_invite(u.id, code));
  }
  for (std::size_t i = 0; i < seed.extra_invites; ++i) out.invite_codes.push_back(make_invite(u.id));
  auto [token, s] = open_session(u, std::string("seed"));
  out.token = token;
  out.session_id = s->id;
  return out;
}

std::optional<std::string> Model::user_id(const std::string& login) const {
  std::lock_guard lock(m_);
  auto it = logins_.find(lower(login));
  if (it == logins_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Model::new_token(const std::string& login) {
  std::lock_guard lock(m_);
  User* u = find_login(login);
  if (!u) return std::nullopt;
  return open_session(*u, std::nullopt).first;
}

std::vector<std::string> Model::free_invites(const std::string& login) const {
  std::lock_guard lock(m_);
  std::vector<std::pair<std::uint64_t, std::string>> list;
  auto it = logins_.find(lower(login));
  if (it == logins_.end()) return {};
  for (const auto& [code, inv] : invites_)
    if (inv.owner_id == it->second && inv.state == "free") list.emplace_back(inv.order, code);
  std::sort(list.begin(), list.end());
  std::vector<std::string> out;
  for (auto& [o, code] : list) out.push_back(code);
  return out;
}

void Model::script_media(MediaScript script) {
  std::lock_guard lock(m_);
  media_script_ = std::move(script);
}

std::vector<std::string> Model::diag_reports() const {
  std::lock_guard lock(m_);
  return diag_reports_;
}

void Model::clear() {
  {
    std::lock_guard lock(m_);
    conns_.clear();
  }
  // Peer connections end here, with no model lock held.
  std::shared_ptr<MediaHub> h;
  {
    std::lock_guard l(hub_m_);
    h = std::move(hub_);
  }
}

}  // namespace wj_test
