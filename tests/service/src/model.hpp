// The in-memory account model behind the API and the gateway. One lock guards it all; event
// delivery goes through Sink, whose calls must only queue and never block.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "wj_test/service.hpp"

namespace wj_test {

// A forward declaration is enough, since this header names the hub only inside shared_ptr.
class MediaHub;

using ojson = nlohmann::ordered_json;

// What a route hands back to the HTTP side. The body is finished text, so a route with another
// format must change content_type along with it.
struct Reply {
  int status = 200;
  std::string body;
  Headers headers;
  std::string content_type = "application/json";
};

// One authenticated gateway connection as the model sees it.
class Sink {
 public:
  // Sinks are used through this base class, so the destructor is virtual to let derived ones clean
  // up fully.
  virtual ~Sink() = default;
  // Called from gateway_auth with the model's lock held, ahead of any send_event for that
  // connection.
  virtual void send_ready(ojson payload) = 0;
  virtual void send_event(std::string op, ojson payload) = 0;
  virtual void close(std::optional<std::uint16_t> code) = 0;
};

std::string now_rfc3339();
std::string random_uuid();
// The result has twice as many characters as `bytes`.
std::string random_hex(std::size_t bytes);
std::string sha256_hex(std::string_view data);

class Model {
 public:
  explicit Model(const Options& options);

  // Serves one API request from start to finish. Without a bearer token just health, diag, login,
  // register and reset can succeed; the other /v1 paths give 401 unless an earlier check already
  // answered. `path` is expected to start with a slash, because its first character is skipped
  // unread.
  Reply handle(const std::string& method, const std::string& path, const std::optional<std::string>& bearer,
               const std::string& body);

  // Registers the connection and sends ready through the sink; false for an unknown token.
  bool gateway_auth(const std::string& token, const std::string& connection_id, std::shared_ptr<Sink> sink);
  // Harmless for an id that is unknown or already dropped, so it may follow clear().
  void gateway_closed(const std::string& connection_id);
  // Gives nullopt once the connection is gone. The id is returned as a copy, so it can be used
  // without the lock.
  std::optional<std::string> connection_user(const std::string& connection_id) const;

  // Fails for an invalid login, one that is already taken in any letter case, or a repeated invite
  // code.
  tl::expected<SeededUser, std::string> add_user(const SeedUser& seed);
  std::optional<std::string> user_id(const std::string& login) const;
  std::optional<std::string> new_token(const std::string& login);
  std::vector<std::string> free_invites(const std::string& login) const;
  void script_media(MediaScript script);
  std::vector<std::string> diag_reports() const;
  void clear();  // drops every connection reference (at stop)

 private:
  // The hashes share a record with the public fields, so replies are built field by field in
  // summary_json and user_json and never by dumping the record. `friends` holds user ids;
  // related() reads just the user's own set, so a friendship must be stored on both sides for both
  // to get status events.
  struct User {
    std::string id, login, display_name, created_at;
    std::string salt, pw_hash, recovery_hash;
    std::optional<std::string> invited_by;
    std::set<std::string> friends;
  };
  // Holds a hash of the token. The plain token exists in what open_session returns, so a caller
  // that drops it cannot get it back from here.
  struct Session {
    std::string id, user_id, token_hash, created_at, last_seen_at, expires_at;
    std::optional<std::string> label;
    std::uint64_t order = 0;
  };
  // `state` is plain text; free_invites counts an invite as usable when it equals "free".
  struct Invite {
    std::string code, owner_id, state, created_at;
    std::optional<std::string> used_by, used_at;
    std::uint64_t order = 0;
  };
  // `from` and `to` are user ids that have to exist in users_, because the JSON helpers look them
  // up with at().
  struct FriendRequest {
    std::string id, from, to, created_at;
    std::uint64_t order = 0;
  };
  struct Room {
    std::string id, guild_id, name;
    std::int32_t position = 0;
  };
  // Rooms and members are lists of ids, not copies, so a rename shows up in every guild payload
  // without touching the guild.
  struct Guild {
    std::string id, name, owner_id;
    std::vector<std::string> rooms;    // in creation order
    std::vector<std::string> members;  // in joining order
    std::uint64_t order = 0;
  };
  // Stored by user id, so a user can be present in one room at a time across all guilds.
  // connection_id names the connection that joined; closing a different one leaves the presence in
  // place.
  struct Presence {
    std::string user_id, room_id, guild_id, connection_id;
    bool mic_muted = false, deafened = false;
    std::uint64_t order = 0;
  };
  struct MediaRoom {
    std::uint64_t version = 0;
    // user, mid in the canned map (offers that are not SDP get that map)
    std::vector<std::pair<std::string, std::string>> participants;
    std::uint64_t next_mid = 0;
    std::set<std::string> answered;  // users with a real connection on the media hub
  };
  // The shared pointer keeps the sink alive while the entry is in conns_, so an event can still be
  // queued to it while the connection is shutting down.
  struct Conn {
    std::string user_id, session_id;
    std::shared_ptr<Sink> sink;
  };
  struct LoginFailures {
    // Paired with a steady clock deadline, which a change of the system time does not move.
    std::size_t count = 0;
    std::chrono::steady_clock::time_point limited_until{};
  };
  // What each route gets from handle(). It holds references and pointers to handle()'s local
  // variables and to map entries, so it must not be stored or used after the route returns.
  struct Ctx {
    const std::string& method;
    const std::vector<std::string>& seg;
    const ojson& body;
    // When false, `body` is an empty object, so reading from it is still defined but finds no
    // fields.
    bool body_ok;
    // Null, like `session`, on the routes that run before sign-in.
    User* user;
    Session* session;
    std::unique_lock<std::mutex>* lock;  // the model's lock, for routes that wait without it
  };

  // Routes.
  Reply login(const Ctx& c);
  Reply register_user(const Ctx& c);
  Reply reset(const Ctx& c);
  Reply logout(const Ctx& c);
  Reply change_password(const Ctx& c);
  Reply set_display_name(const Ctx& c);
  Reply list_sessions(const Ctx& c);
  Reply revoke_session(const Ctx& c, const std::string& id);
  Reply list_invites(const Ctx& c);
  Reply friend_request(const Ctx& c);
  // Serves both the accept and the decline path; handle() turns the last path segment into
  // `accept`.
  Reply friend_request_answer(const Ctx& c, const std::string& id, bool accept);
  Reply friend_request_cancel(const Ctx& c, const std::string& id);
  Reply friend_remove(const Ctx& c, const std::string& user_id);
  Reply guild_create(const Ctx& c);
  Reply guild_delete(const Ctx& c, const std::string& id);
  Reply guild_invite(const Ctx& c, const std::string& id);
  Reply guild_kick(const Ctx& c, const std::string& id, const std::string& user_id);
  Reply guild_leave(const Ctx& c, const std::string& id);
  Reply room_create(const Ctx& c, const std::string& guild_id);
  Reply room_rename(const Ctx& c, const std::string& id);
  Reply room_delete(const Ctx& c, const std::string& id);
  Reply room_join(const Ctx& c, const std::string& id);
  // Reached without a JSON body, unlike the join, voice-state and media routes of a room.
  Reply room_leave(const Ctx& c, const std::string& id);
  Reply voice_state(const Ctx& c, const std::string& id);
  Reply media(const Ctx& c, const std::string& id);
  // Takes the raw text in place of a Ctx because it is called before one is built.
  Reply diag(const std::string& body);
  Reply health();

  // Records as JSON.
  ojson user_json(const User& u) const;
  ojson summary_json(const User& u) const;
  ojson contact_json(const User& u) const;
  ojson room_json(const Room& r) const;
  ojson guild_json(const Guild& g) const;
  ojson incoming_json(const FriendRequest& r) const;
  ojson outgoing_json(const FriendRequest& r) const;
  // Needs the connection id because the payload tells the client which connection it is.
  ojson ready_json(const User& u, const std::string& connection_id) const;

  // Helpers (lock held).
  User* find_user(const std::string& id);
  User* find_login(const std::string& login);
  std::pair<User*, std::string> new_user(const std::string& login, const std::string& display_name,
                                         const std::string& password);  // the user and its recovery code
  Session* session_by_token(const std::string& token);
  // Returns the plain token together with the stored session.
  std::pair<std::string, Session*> open_session(const User& u, std::optional<std::string> label);
  ojson sign_in(const User& u, std::optional<std::string> label);
  void end_session(std::string session_id);
  // By value on purpose: the argument may refer to a string inside the entry being erased.
  void drop_conn(std::string connection_id);
  bool online(const std::string& user_id) const;
  std::set<std::string> related(const std::string& user_id) const;
  void announce_online(const std::string& user_id, bool online);
  void emit(const std::string& user_id, const std::string& op, const ojson& payload);
  void emit_members(const Guild& g, const std::string& op, const ojson& payload,
                    const std::string& except = {});
  void drop_request(std::map<std::string, FriendRequest>::iterator it);
  Guild* member_guild(const std::string& id, const std::string& user_id);
  // The error side is a complete Reply, which a route can return as it is.
  tl::expected<Guild*, Reply> owned_guild(const Ctx& c, const std::string& id);
  tl::expected<std::pair<Room*, Guild*>, Reply> owned_room(const Ctx& c, const std::string& id);
  void remove_member(Guild& g, const std::string& user_id, const char* reason);
  void set_presence_gone(const std::string& user_id, bool announce);
  void announce_presence_gone(const std::string& guild_id, const std::string& user_id);
  void media_remove(const std::string& room_id, const std::string& user_id);
  void media_drop_room(const std::string& room_id);
  void media_announce(const std::string& room_id, const std::string& except = {});
  ojson media_entries(const std::string& room_id, const MediaRoom& m, const std::string& listener) const;
  std::shared_ptr<MediaHub> hub() const;
  tl::expected<std::shared_ptr<MediaHub>, std::string> ensure_hub();
  bool is_member(const Guild& g, const std::string& user_id) const;
  std::string make_invite(const std::string& owner_id, std::optional<std::string> code = {});
  std::pair<std::string, std::string> hash_password(const std::string& password) const;
  bool check_password(const User& u, const std::string& password) const;
  std::optional<Reply> check_new_password(const std::string& password, const std::string& login) const;

  Options options_;
  // Mutable so that const readers can lock it. It is not recursive and the public methods take it
  // themselves, so code that already holds it must call the private helpers, as add_user does with
  // find_login.
  mutable std::mutex m_;
  std::uint64_t order_ = 0;
  std::map<std::string, User> users_;
  // Must change together with users_: an entry here without its user makes a login look unknown to
  // find_login while user_id() still returns an id.
  std::map<std::string, std::string> logins_;  // lower-case login -> user id
  std::map<std::string, Session> sessions_;
  std::map<std::string, std::string> tokens_;  // token hash -> session id
  std::map<std::string, Invite> invites_;
  std::map<std::string, FriendRequest> requests_;
  std::map<std::string, Guild> guilds_;
  std::map<std::string, Room> rooms_;
  std::map<std::string, Presence> presence_;  // by user id
  std::map<std::string, MediaRoom> media_;    // by room id
  // Stored by connection id, so one user can have several entries. A user counts as online while
  // at least one is left, and emit scans them all for each recipient.
  std::map<std::string, Conn> conns_;
  std::map<std::string, LoginFailures> failures_;
  MediaScript media_script_;
  mutable std::mutex hub_m_;       // guards only the pointer; taken after m_ when both are held
  std::shared_ptr<MediaHub> hub_;  // made on the first real offer
  // Raw request bodies in the order they arrived, with no limit on their number.
  std::vector<std::string> diag_reports_;
};

}  // namespace wj_test
