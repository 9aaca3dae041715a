// Accounts: sign-in, registration, passwords, sessions and invite codes.
#include "model.hpp"
#include "model_util.hpp"

#include <array>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace wj_test {

using namespace model_util;

namespace {

// hash_password and check_password have to use the same count. Neither stores it beside the hash,
// so a changed value makes existing password hashes stop matching.
constexpr int kPbkdf2Rounds = 1000;
constexpr long kSessionDays = 30;

// Recovery codes are written in capitals, as the client sends them, and kept only as a hash of
// that form, so a code typed in either case matches.
std::string new_recovery_code() {
  return upper(random_hex(10));
}

// Both the stored value and the code sent to reset pass through here, so ab12 and AB12 give the
// same hash.
std::string recovery_hash(const std::string& code) {
  return sha256_hex(upper(code));
}

}  // namespace

// ---- helpers ----

Model::Session* Model::session_by_token(const std::string& token) {
  // The token's hash gives a session id and the id gives the record; a miss in either map comes
  // back as null.
  auto it = tokens_.find(sha256_hex(token));
  if (it == tokens_.end()) return nullptr;
  auto s = sessions_.find(it->second);
  return s == sessions_.end() ? nullptr : &s->second;
}

// The plain token leaves through the returned pair, while the session and the tokens_ index keep
// its hash. The returned pointer refers to the record inside sessions_ and ends with it.
std::pair<std::string, Model::Session*> Model::open_session(const User& u, std::optional<std::string> label) {
  std::string token = random_hex(32);
  Session s;
  s.id = random_uuid();
  s.user_id = u.id;
  s.token_hash = sha256_hex(token);
  auto now = std::chrono::system_clock::now();
  s.created_at = time_text(now);
  s.last_seen_at = s.created_at;
  // 24 * 30 gives 720 hours, counted from the same instant as created_at.
  s.expires_at = time_text(now + std::chrono::hours(24 * kSessionDays));
  s.label = std::move(label);
  // The same counter numbers sessions, invites, friend requests, guilds and presences, so values
  // grow with creation but have gaps within one kind.
  s.order = ++order_;
  // end_session finds this entry again through the record's token_hash, so the two maps must be
  // filled and emptied together.
  tokens_[s.token_hash] = s.id;
  auto [it, _] = sessions_.emplace(s.id, s);
  return {token, &it->second};
}

// By value: callers pass ids that live inside the records this erases.
void Model::end_session(std::string session_id) {
  // An unknown or already ended id changes nothing.
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  tokens_.erase(it->second.token_hash);
  sessions_.erase(it);
  // The ids are gathered first so that the walk over conns_ is finished before drop_conn is
  // called.
  std::vector<std::string> ended;
  for (const auto& [cid, c] : conns_)
    if (c.session_id == session_id) ended.push_back(cid);
  for (const auto& cid : ended) {
    // The sink is copied out of the connection record. The event goes before the close, so the
    // client is told why the connection ends.
    auto sink = conns_.at(cid).sink;
    sink->send_event("session_ended", ojson::object());
    sink->close(4003);
    drop_conn(cid);
  }
}

// The caller must have checked that the login is free: a taken one would have its logins_ entry
// pointed at the new user. Returns the stored record and the plain recovery code, of which the
// record keeps just the hash.
std::pair<Model::User*, std::string> Model::new_user(const std::string& login,
                                                     const std::string& display_name,
                                                     const std::string& password) {
  User u;
  u.id = random_uuid();
  u.login = login;
  u.display_name = display_name;
  u.created_at = now_rfc3339();
  std::tie(u.salt, u.pw_hash) = hash_password(password);
  std::string recovery = new_recovery_code();
  u.recovery_hash = recovery_hash(recovery);
  // The index key is lower case while the record keeps the spelling given, so Anna is found under
  // anna and still shown as Anna.
  logins_[lower(u.login)] = u.id;
  const std::string id = u.id;
  User& stored = users_[id] = std::move(u);
  return {&stored, recovery};
}

// A new session for the user, as sign-in and registration answer it.
ojson Model::sign_in(const User& u, std::optional<std::string> label) {
  ojson j;
  j["user"] = user_json(u);
  j["session_token"] = open_session(u, std::move(label)).first;
  return j;
}

std::string Model::make_invite(const std::string& owner_id, std::optional<std::string> code) {
  Invite inv;
  // A code passed in is stored as it stands, and an invite already under that code is replaced.
  if (code) {
    inv.code = *code;
  } else {
    // Codes are written in capitals, as the client sends them.
    inv.code = upper(random_hex(6));
  }
  inv.owner_id = owner_id;
  inv.state = "free";
  inv.created_at = now_rfc3339();
  inv.order = ++order_;
  invites_[inv.code] = inv;
  return inv.code;
}

// A fresh 16-byte salt on each call gives equal passwords different hashes. The pair is salt
// first, then hash, the order in which callers unpack it with std::tie.
std::pair<std::string, std::string> Model::hash_password(const std::string& password) const {
  std::array<unsigned char, 16> salt{};
  RAND_bytes(salt.data(), salt.size());
  std::array<unsigned char, 32> out{};
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), salt.size(),
                    kPbkdf2Rounds, EVP_sha256(), out.size(), out.data());
  // These are raw bytes that may include zeros, so the strings are built with explicit lengths.
  return {std::string(reinterpret_cast<char*>(salt.data()), salt.size()),
          std::string(reinterpret_cast<char*>(out.data()), out.size())};
}

// Derives the 32 bytes again from the given password and the stored salt, then compares them with
// the stored hash.
bool Model::check_password(const User& u, const std::string& password) const {
  std::array<unsigned char, 32> out{};
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(u.salt.data()), u.salt.size(), kPbkdf2Rounds,
                    EVP_sha256(), out.size(), out.data());
  // The size is tested first because the comparison reads 32 bytes from pw_hash. CRYPTO_memcmp
  // takes the same time wherever the first difference lies.
  return u.pw_hash.size() == out.size() && CRYPTO_memcmp(out.data(), u.pw_hash.data(), out.size()) == 0;
}

// The same rules the client checks before sending.
std::optional<Reply> Model::check_new_password(const std::string& password, const std::string& login) const {
  // An empty result means the password is accepted; otherwise callers return the reply as it is.
  // Lengths of exactly 10 and 128 pass.
  auto n = utf8_length(password);
  if (n < 10) return error(400, "weak_password", "password shorter than 10 characters");
  if (n > 128) return error(400, "weak_password", "password longer than 128 characters");
  // Matters for logins long enough to pass the length test: example_user has 12 characters and is
  // refused for the login Example_User.
  if (lower(password) == lower(login)) return error(400, "weak_password", "password equals login");
  return std::nullopt;
}

// ---- routes ----

Reply Model::login(const Ctx& c) {
  auto login = str(c.body, "login");
  auto password = str(c.body, "password");
  auto label = opt_str(c.body, "device_label");
  // The label has two levels: an empty outer optional is a bad field and is refused, an empty
  // inner one means no label was given.
  if (!login || !password || !label) return bad_request("login, password and device_label");
  auto now = std::chrono::steady_clock::now();
  // Failures are counted per lower-case login, whether or not such a user exists, so changing the
  // case does not start a new count.
  auto& f = failures_[lower(*login)];
  // Tested before the password, so even the right one is refused until the time is over.
  if (f.limited_until > now) {
    // Rounded up: 1.2 seconds left is sent as 2, so a client that waits that long does not come
    // back too early.
    auto secs = std::chrono::ceil<std::chrono::seconds>(f.limited_until - now).count();
    Reply r = error(429, "rate_limited", "too many attempts");
    r.headers.emplace_back("Retry-After", std::to_string(secs));
    return r;
  }
  User* u = find_login(*login);
  if (!u || !check_password(*u, *password)) {
    // With a limit of 5, the fifth failure still answers 401 but starts the wait, and the next try
    // gets 429. The count restarts at 0, so a full set of tries is available after the wait.
    if (++f.count >= options_.failed_logins_before_limit) {
      f.count = 0;
      f.limited_until = now + std::chrono::seconds(options_.login_retry_after_secs);
    }
    return error(401, "invalid_credentials", "wrong login or password");
  }
  // This destroys the entry that f refers to, so f must not be used below.
  failures_.erase(lower(*login));
  return ok_json(sign_in(*u, *label));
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
  // The lookup takes the code exactly as sent; unlike recovery codes, it is not put in capitals
  // first.
  auto inv = invites_.find(*code);
  if (inv == invites_.end() || inv->second.state != "free")
    return error(400, "invalid_invite", "invite code not valid");
  if (find_login(*login)) return error(409, "login_taken", "login taken");
  // The last check before anything is stored: a refusal up to here leaves the invite free to be
  // used again.
  if (auto weak = check_new_password(*password, *login)) return *weak;

  // Without a display name the login is shown instead, in the spelling the user typed.
  auto [u, recovery] = new_user(*login, display->value_or(*login), *password);
  u->invited_by = inv->second.owner_id;
  inv->second.state = "used";
  inv->second.used_by = u->id;
  inv->second.used_at = now_rfc3339();
  ojson codes = ojson::array();
  // The new user's own invites; the one just used was already marked above, so inv is not needed
  // while invites_ grows.
  for (std::size_t i = 0; i < options_.invites_per_new_user; ++i) codes.push_back(make_invite(u->id));
  ojson j = sign_in(*u, *label);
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
  // An unknown login and a wrong code get the same answer, so the reply does not tell which logins
  // exist.
  if (!u || recovery_hash(*code) != u->recovery_hash)
    return error(401, "invalid_credentials", "wrong login or recovery code");
  // Checked before any change, so after a weak password the old recovery code still works.
  if (auto weak = check_new_password(*password, u->login)) return *weak;
  std::tie(u->salt, u->pw_hash) = hash_password(*password);
  // A recovery code works once: its hash is replaced here and the new code goes out in the reply.
  std::string recovery = new_recovery_code();
  u->recovery_hash = recovery_hash(recovery);
  // A reset signs every device out.
  std::vector<std::string> ended;
  // end_session erases from sessions_, so the ids are gathered before the first call.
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

// Unlike reset, this leaves the user's sessions and recovery code as they are.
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
  // The user is sent the event as well as the related users, all with the summary form; the full
  // user_json goes in the reply.
  emit(c.user->id, "user_updated", e);
  for (const auto& other : related(c.user->id)) emit(other, "user_updated", e);
  ojson j;
  j["user"] = user_json(*c.user);
  return ok_json(j);
}

Reply Model::list_sessions(const Ctx& c) {
  ojson arr = ojson::array();
  for (const auto* s : by_order(sessions_, [&](const auto& s) { return s.user_id == c.user->id; })) {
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
  // Another user's session is answered like an unknown one. The caller's own current session is
  // accepted and ends as in logout.
  if (it == sessions_.end() || it->second.user_id != c.user->id) return not_found();
  end_session(id);
  return no_content();
}

Reply Model::list_invites(const Ctx& c) {
  ojson arr = ojson::array();
  for (const auto* inv : by_order(invites_, [&](const auto& inv) { return inv.owner_id == c.user->id; })) {
    ojson j;
    j["code"] = inv->code;
    j["state"] = inv->state;
    j["created_at"] = inv->created_at;
    // An invite that is unused, or whose user is not found, is listed with a null used_by.
    const User* by = inv->used_by ? find_user(*inv->used_by) : nullptr;
    j["used_by"] = by ? summary_json(*by) : ojson(nullptr);
    j["used_at"] = inv->used_at ? ojson(*inv->used_at) : ojson(nullptr);
    arr.push_back(j);
  }
  ojson j;
  j["invites"] = arr;
  return ok_json(j);
}

}  // namespace wj_test
