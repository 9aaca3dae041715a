// The model's records, shared helpers, routing, gateway side and seeding. The routes live in
// model_accounts.cpp, model_friends.cpp, model_guilds.cpp and model_media.cpp.
#include "model.hpp"

#include "media_hub.hpp"
#include "model_util.hpp"

#include <algorithm>
#include <array>

#include <date/date.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace wj_test {

using namespace model_util;

namespace {

constexpr std::uint32_t kProtocolVersion = 1;

// Writes two lower-case digits per byte, so 16 bytes become 32 characters and a byte below 16
// keeps its leading zero.
std::string to_hex(const unsigned char* p, std::size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", p[i]);
  return s;
}

}  // namespace

// Rounds down to milliseconds first, since %S prints as many decimals as the time point's
// precision has: 7.2509 seconds come out as 07.250.
std::string model_util::time_text(std::chrono::system_clock::time_point t) {
  return date::format("%FT%TZ", std::chrono::floor<std::chrono::milliseconds>(t));
}

std::string now_rfc3339() {
  return time_text(std::chrono::system_clock::now());
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  return to_hex(b.data(), b.size());
}

// Marks 16 random bytes as a version 4 UUID. The high half of byte 6 becomes 4 (0xff turns into
// 0x4f) and the top two bits of byte 8 become 10 (0xff turns into 0xbf). The 32 digits are then
// cut into groups of 8, 4, 4, 4 and 12.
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

// Keeps its own copy, so the caller's options need not outlive the model. Seed users are not
// created here; they go through add_user.
Model::Model(const Options& options) : options_(options) {}

// ---- records ----

ojson Model::summary_json(const User& u) const {
  ojson j;
  j["id"] = u.id;
  j["login"] = u.login;
  j["display_name"] = u.display_name;
  return j;
}

// Extends summary_json, so a field added there also shows up in contacts, friend requests and the
// ready payload.
ojson Model::user_json(const User& u) const {
  ojson j = summary_json(u);
  j["created_at"] = u.created_at;
  return j;
}

ojson Model::contact_json(const User& u) const {
  ojson j;
  j["user"] = summary_json(u);
  // Worked out from the open connections on each call and not stored, so it cannot lag behind
  // conns_.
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

// Builds the full picture of a guild from the ids it holds. The at() calls throw on an unknown id,
// so a room or user must leave the guild's lists before, or under the same lock as, its removal
// from rooms_ or users_.
ojson Model::guild_json(const Guild& g) const {
  ojson j;
  j["id"] = g.id;
  j["name"] = g.name;
  j["owner_id"] = g.owner_id;
  j["rooms"] = ojson::array();
  for (const auto& rid : g.rooms) j["rooms"].push_back(room_json(rooms_.at(rid)));
  j["members"] = ojson::array();
  for (const auto& uid : g.members) j["members"].push_back(contact_json(users_.at(uid)));
  j["presence"] = ojson::array();
  for (const auto* p : by_order(presence_, [&](const auto& p) { return p.guild_id == g.id; })) {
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

// Gives the sender just the recipient's login, whereas incoming_json shows the recipient a full
// summary of the sender.
ojson Model::outgoing_json(const FriendRequest& r) const {
  ojson j;
  j["id"] = r.id;
  j["login"] = users_.at(r.to).login;
  j["created_at"] = r.created_at;
  return j;
}

// Collects the whole starting state of one user: profile, friends, open requests in both
// directions and every guild with its rooms, members and presence. Later events build on this
// snapshot, so it has to be taken under the same lock that guards the changes.
ojson Model::ready_json(const User& u, const std::string& connection_id) const {
  ojson j;
  j["heartbeat_interval_secs"] = options_.heartbeat_interval_secs;
  j["connection_id"] = connection_id;
  j["user"] = user_json(u);
  j["friends"] = ojson::array();
  for (const auto& fid : u.friends) j["friends"].push_back(contact_json(users_.at(fid)));
  ojson incoming = ojson::array(), outgoing = ojson::array();
  for (const auto* r : by_order(requests_, [](const auto&) { return true; })) {
    if (r->to == u.id) incoming.push_back(incoming_json(*r));
    if (r->from == u.id) outgoing.push_back(outgoing_json(*r));
  }
  j["friend_requests"]["incoming"] = incoming;
  j["friend_requests"]["outgoing"] = outgoing;
  j["guilds"] = ojson::array();
  for (const auto* g : by_order(guilds_, [&](const auto& g) { return is_member(g, u.id); }))
    j["guilds"].push_back(guild_json(*g));
  // Written as an explicit null when there is no inviter, so the key is always present.
  j["invited_by"] = u.invited_by ? ojson(*u.invited_by) : ojson(nullptr);
  return j;
}

// ---- helpers ----

Model::User* Model::find_user(const std::string& id) {
  auto it = users_.find(id);
  return it == users_.end() ? nullptr : &it->second;
}

// Logins are looked up in lower case, so "Ann" and "ann" find the same user.
Model::User* Model::find_login(const std::string& login) {
  auto it = logins_.find(lower(login));
  return it == logins_.end() ? nullptr : find_user(it->second);
}

// Takes the id by value, because a caller may pass a string stored in the very entry that is
// erased here. An unknown id returns at once, so a second call for the same connection does
// nothing.
void Model::drop_conn(std::string connection_id) {
  auto it = conns_.find(connection_id);
  if (it == conns_.end()) return;
  // Copied before the erase, which destroys the entry it comes from.
  std::string uid = it->second.user_id;
  conns_.erase(it);
  // Voice presence belongs to the connection that joined.
  if (auto p = presence_.find(uid); p != presence_.end() && p->second.connection_id == connection_id)
    set_presence_gone(uid, true);
  // Checked after the erase, so it sees just the remaining connections: with two open, closing the
  // first announces nothing and closing the second announces offline.
  if (!online(uid)) announce_online(uid, false);
}

bool Model::online(const std::string& user_id) const {
  return std::any_of(conns_.begin(), conns_.end(),
                     [&](const auto& kv) { return kv.second.user_id == user_id; });
}

// Friends plus the members of every shared guild, as a set, so someone who is a friend and also
// shares two guilds is told once. The user is taken out at the end because each of their own
// guilds lists them too.
std::set<std::string> Model::related(const std::string& user_id) const {
  std::set<std::string> out;
  if (auto it = users_.find(user_id); it != users_.end()) out = it->second.friends;
  for (const auto& [gid, g] : guilds_)
    if (is_member(g, user_id)) out.insert(g.members.begin(), g.members.end());
  out.erase(user_id);
  return out;
}

// Goes to related users and not to the user's own connections. The `online` parameter hides the
// method of that name, so the caller decides which state is sent.
void Model::announce_online(const std::string& user_id, bool online) {
  ojson e;
  e["user_id"] = user_id;
  e["online"] = online;
  for (const auto& other : related(user_id)) emit(other, "status_updated", e);
}

// Delivers to every open connection of the user; without one the event is dropped, not stored. It
// runs with m_ held, so a sink that called back into the model from here would deadlock.
void Model::emit(const std::string& user_id, const std::string& op, const ojson& payload) {
  for (const auto& [cid, c] : conns_)
    if (c.user_id == user_id) c.sink->send_event(op, payload);
}

// `except` leaves out one member, such as the person who caused the event. Its empty default
// matches no real id, so everyone is told.
void Model::emit_members(const Guild& g, const std::string& op, const ojson& payload,
                         const std::string& except) {
  for (const auto& uid : g.members)
    if (uid != except) emit(uid, op, payload);
}

bool Model::is_member(const Guild& g, const std::string& user_id) const {
  return std::find(g.members.begin(), g.members.end(), user_id) != g.members.end();
}

// ---- routing ----

Reply Model::handle(const std::string& method, const std::string& path,
                    const std::optional<std::string>& bearer, const std::string& body) {
  // Skips the leading slash and cuts at each following one. "/v1/me" gives two segments, but
  // "/v1/me/" gives a third, empty one and so does not match the two-segment route.
  std::vector<std::string> seg;
  for (std::size_t pos = 1; pos <= path.size();) {
    auto next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    seg.push_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  if (seg.size() < 2 || seg[0] != "v1") return not_found();

  // Parsed before the lock is taken, so a large body does not hold up other requests. Anything but
  // a JSON object is replaced by an empty object with body_ok false, and each route below decides
  // whether that matters.
  ojson parsed = ojson::parse(body, nullptr, false);
  bool body_ok = !parsed.is_discarded() && parsed.is_object();
  if (!body_ok) parsed = ojson::object();

  // Held until the reply is built. It is a unique_lock, not a lock_guard, because Ctx passes it on
  // to routes that have to release it while they wait.
  std::unique_lock lock(m_);
  const auto& s1 = seg[1];
  auto n = seg.size();
  auto is = [&](const char* m) { return method == m; };

  // These two routes answer without a session, as do login, register and reset below.
  if (s1 == "health" && n == 2) return is("GET") ? health() : bad_request("method");
  if (s1 == "diag" && n == 2) {
    if (!is("POST")) return bad_request("method");
    // Passes the raw text and not the parsed object, so the report is kept exactly as it was sent.
    return body_ok ? diag(body) : no_body();
  }

  // User and session are null here, so login, register_user and reset must not read them.
  Ctx anon{method, seg, parsed, body_ok, nullptr, nullptr, &lock};
  // Logout is kept out of this branch because it needs the session that is looked up further down.
  if (s1 == "auth" && n == 3 && seg[2] != "logout") {
    if (!is("POST")) return bad_request("method");
    if (!body_ok) return no_body();
    if (seg[2] == "login") return login(anon);
    if (seg[2] == "register") return register_user(anon);
    if (seg[2] == "reset") return reset(anon);
    return not_found();
  }

  // Everything below needs a session.
  Session* session = bearer ? session_by_token(*bearer) : nullptr;
  if (!session) return error(401, "unauthorized", "no valid session");
  // Set before the route is matched, so a request that ends in not_found also counts as activity.
  session->last_seen_at = now_rfc3339();
  User* user = find_user(session->user_id);
  Ctx c{method, seg, parsed, body_ok, user, session, &lock};
  bool needs_body = is("POST") || is("PATCH");

  if (s1 == "auth" && n == 3 && seg[2] == "logout" && is("POST")) return logout(c);
  if (s1 == "me") {
    if (n == 2 && is("PATCH")) return body_ok ? set_display_name(c) : no_body();
    if (n == 3 && seg[2] == "password" && is("POST")) return body_ok ? change_password(c) : no_body();
    if (n == 3 && seg[2] == "sessions" && is("GET")) return list_sessions(c);
    if (n == 4 && seg[2] == "sessions" && is("DELETE")) return revoke_session(c, seg[3]);
    if (n == 3 && seg[2] == "invites" && is("GET")) return list_invites(c);
  }
  if (s1 == "friends") {
    if (n == 3 && seg[2] == "requests" && is("POST")) return body_ok ? friend_request(c) : no_body();
    if (n == 5 && seg[2] == "requests" && is("POST") && (seg[4] == "accept" || seg[4] == "decline"))
      return friend_request_answer(c, seg[3], seg[4] == "accept");
    if (n == 4 && seg[2] == "requests" && is("DELETE")) return friend_request_cancel(c, seg[3]);
    // Without the name test, DELETE on /v1/friends/requests would be taken as removing a friend
    // whose id is "requests".
    if (n == 3 && seg[2] != "requests" && is("DELETE")) return friend_remove(c, seg[2]);
  }
  if (s1 == "guilds") {
    if (n == 2 && is("POST")) return body_ok ? guild_create(c) : no_body();
    if (n == 3 && is("DELETE")) return guild_delete(c, seg[2]);
    if (n == 4 && seg[3] == "members" && is("POST")) return body_ok ? guild_invite(c, seg[2]) : no_body();
    if (n == 5 && seg[3] == "members" && is("DELETE")) return guild_kick(c, seg[2], seg[4]);
    if (n == 4 && seg[3] == "leave" && is("POST")) return guild_leave(c, seg[2]);
    if (n == 4 && seg[3] == "rooms" && is("POST")) return body_ok ? room_create(c, seg[2]) : no_body();
  }
  if (s1 == "rooms") {
    if (n == 3 && is("PATCH")) return body_ok ? room_rename(c, seg[2]) : no_body();
    if (n == 3 && is("DELETE")) return room_delete(c, seg[2]);
    // The body is checked before the last segment, so a POST to an unknown room action without a
    // JSON object gets the missing body reply, not not_found. Leave is excluded because it takes
    // no body.
    if (n == 4 && needs_body && seg[3] != "leave") {
      if (!body_ok) return no_body();
      if (seg[3] == "join" && is("POST")) return room_join(c, seg[2]);
      if (seg[3] == "voice-state" && is("POST")) return voice_state(c, seg[2]);
      if (seg[3] == "media" && is("POST")) return media(c, seg[2]);
    }
    if (n == 4 && seg[3] == "leave" && is("POST")) return room_leave(c, seg[2]);
  }
  // A known path with the wrong method also ends here, unlike health, diag and the session-free
  // auth routes, which answer with a method error.
  return not_found();
}

Reply Model::health() {
  ojson j;
  j["protocol_version"] = kProtocolVersion;
  j["server_version"] = "wj-test-service 0.1.0";
  j["server_time"] = now_rfc3339();
  return ok_json(j);
}

// The id in the reply is made on the spot and not stored with the report, so it cannot be used to
// find the report again.
Reply Model::diag(const std::string& body) {
  diag_reports_.push_back(body);
  ojson j;
  j["id"] = random_uuid();
  return ok_json(j);
}

// ---- gateway ----

bool Model::gateway_auth(const std::string& token, const std::string& connection_id,
                         std::shared_ptr<Sink> sink) {
  // Held from the token lookup to the announcement. Since emit also runs under this lock, no event
  // can be handed to the new sink ahead of its ready payload.
  std::lock_guard lock(m_);
  Session* s = session_by_token(token);
  if (!s) return false;
  s->last_seen_at = now_rfc3339();
  User& u = users_.at(s->user_id);
  // Read before the connection is added; afterwards the answer would be true in every case and no
  // one would hear that the user came online.
  bool was_online = online(u.id);
  // Registered before the payload is built, so the user already appears online in the member lists
  // of their own guilds.
  conns_[connection_id] = Conn{u.id, s->id, sink};
  sink->send_ready(ready_json(u, connection_id));
  if (!was_online) announce_online(u.id, true);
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

// ---- seeding and inspection ----

tl::expected<SeededUser, std::string> Model::add_user(const SeedUser& seed) {
  std::lock_guard lock(m_);
  if (!good_login(seed.login)) return tl::unexpected("seed login not valid: " + seed.login);
  // Uses the helper and not the public user_id(), which would lock m_ a second time and deadlock.
  if (find_login(seed.login)) return tl::unexpected("seed login taken: " + seed.login);
  auto [u, recovery] = new_user(seed.login, seed.display_name.value_or(seed.login), seed.password);
  SeededUser out;
  out.id = u->id;
  out.login = u->login;
  out.password = seed.password;
  out.recovery_code = recovery;
  for (const auto& code : seed.invite_codes) {
    if (invites_.count(code)) return tl::unexpected("seed invite code repeated: " + code);
    out.invite_codes.push_back(make_invite(u->id, code));
  }
  // Comes on top of the named codes: two codes with extra_invites at 3 give five invites, the
  // named ones first.
  for (std::size_t i = 0; i < seed.extra_invites; ++i) out.invite_codes.push_back(make_invite(u->id));
  auto [token, s] = open_session(*u, std::string("seed"));
  out.token = token;
  out.session_id = s->id;
  return out;
}

// Searches logins_ directly because find_login is not const.
std::optional<std::string> Model::user_id(const std::string& login) const {
  std::lock_guard lock(m_);
  auto it = logins_.find(lower(login));
  if (it == logins_.end()) return std::nullopt;
  return it->second;
}

// Opens a further session without a label, where add_user labels its own "seed". An unknown login
// gives nullopt.
std::optional<std::string> Model::new_token(const std::string& login) {
  std::lock_guard lock(m_);
  User* u = find_login(login);
  if (!u) return std::nullopt;
  return open_session(*u, std::nullopt).first;
}

// An unknown login and a user with no free codes both give an empty list. The codes are copied
// while the lock is held, so the result stays valid afterwards.
std::vector<std::string> Model::free_invites(const std::string& login) const {
  std::lock_guard lock(m_);
  auto it = logins_.find(lower(login));
  if (it == logins_.end()) return {};
  std::vector<std::string> out;
  for (const auto* inv :
       by_order(invites_, [&](const auto& inv) { return inv.owner_id == it->second && inv.state == "free"; }))
    out.push_back(inv->code);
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

// Drops the sinks without announcing anyone as offline. The model keeps its accounts and sessions.
void Model::clear() {
  {
    std::lock_guard lock(m_);
    conns_.clear();
  }
  // Peer connections end here, with no model lock held.
  std::shared_ptr<MediaHub> h;
  {
    std::lock_guard l(hub_m_);
    // Moved into `h`, which outlives the inner block, so if this is the last reference the hub is
    // destroyed after hub_m_ has been released as well.
    h = std::move(hub_);
  }
}

}  // namespace wj_test
