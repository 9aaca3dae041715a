// Guilds and rooms: membership, rooms and voice presence.
#include "model.hpp"
#include "model_util.hpp"

#include <algorithm>

namespace wj_test {

using namespace model_util;

// ---- helpers ----

// The guild when `user_id` belongs to it; a stranger learns nothing about it.
Model::Guild* Model::member_guild(const std::string& id, const std::string& user_id) {
  auto it = guilds_.find(id);
  return it == guilds_.end() || !is_member(it->second, user_id) ? nullptr : &it->second;
}

// Outsiders get not found, the same as for an unknown id, while members who do not own the guild
// get forbidden.
tl::expected<Model::Guild*, Reply> Model::owned_guild(const Ctx& c, const std::string& id) {
  Guild* g = member_guild(id, c.user->id);
  if (!g) return tl::unexpected(not_found());
  if (g->owner_id != c.user->id) return tl::unexpected(forbidden());
  return g;
}

// Finds the room, then leaves the rights to owned_guild and passes its refusal on unchanged. The
// pointers refer to the stored records, so changes through them last.
tl::expected<std::pair<Model::Room*, Model::Guild*>, Reply> Model::owned_room(const Ctx& c,
                                                                              const std::string& id) {
  auto rit = rooms_.find(id);
  if (rit == rooms_.end()) return tl::unexpected(not_found());
  auto g = owned_guild(c, rit->second.guild_id);
  if (!g) return tl::unexpected(g.error());
  return std::pair{&rit->second, *g};
}

// The user leaves the guild, by choice or not: out of its voice, told why, the others told who.
void Model::remove_member(Guild& g, const std::string& user_id, const char* reason) {
  // The user must be a member, which guild_kick and guild_leave check first: the erase below needs
  // a found position. Voice in another guild is left alone, and no presence event is sent because
  // member_removed already tells the others.
  if (auto p = presence_.find(user_id); p != presence_.end() && p->second.guild_id == g.id)
    set_presence_gone(user_id, false);
  // Erased before the events, so the one who left is told by guild_removed and the member list no
  // longer holds them for member_removed.
  g.members.erase(std::find(g.members.begin(), g.members.end(), user_id));
  ojson gone;
  gone["guild_id"] = g.id;
  gone["reason"] = reason;
  emit(user_id, "guild_removed", gone);
  ojson removed;
  removed["guild_id"] = g.id;
  removed["user_id"] = user_id;
  emit_members(g, "member_removed", removed);
}

// Removes the user's voice presence; `announce` tells the guild's members.
void Model::set_presence_gone(const std::string& user_id, bool announce) {
  auto it = presence_.find(user_id);
  if (it == presence_.end()) return;
  // Copied because the room and guild ids are still needed after the erase.
  Presence p = it->second;
  presence_.erase(it);
  media_remove(p.room_id, user_id);
  if (announce) announce_presence_gone(p.guild_id, user_id);
}

// A presence with no room: the user is out of the guild's voice.
void Model::announce_presence_gone(const std::string& guild_id, const std::string& user_id) {
  auto g = guilds_.find(guild_id);
  // Nobody is told when the guild is already gone.
  if (g == guilds_.end()) return;
  ojson e;
  e["guild_id"] = guild_id;
  e["user_id"] = user_id;
  emit_members(g->second, "presence_updated", e);
}

// ---- guilds ----

Reply Model::guild_create(const Ctx& c) {
  auto name = name_field(c.body);
  if (!name) return name.error();
  std::size_t count = 0;
  // Counts guilds the user belongs to, not just owned ones. With a limit of 3, a user in three
  // guilds cannot create a fourth.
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
  auto owned = owned_guild(c, id);
  if (!owned) return owned.error();
  // A full copy, since the room and member lists are still needed after the stored guild is
  // erased.
  Guild g = **owned;
  for (auto pit = presence_.begin(); pit != presence_.end();) {
    if (pit->second.guild_id == id) {
      // Called for each person present, so a room may come up several times; media_drop_room
      // returns at once when the room has no media left.
      media_drop_room(pit->second.room_id);
      pit = presence_.erase(pit);
    } else {
      ++pit;
    }
  }
  // Also covers rooms where nobody is present. The rooms must go with the guild, because room_join
  // expects the guild of a stored room to exist.
  for (const auto& rid : g.rooms) {
    rooms_.erase(rid);
    media_drop_room(rid);
  }
  guilds_.erase(g.id);
  ojson e;
  e["guild_id"] = g.id;
  e["reason"] = "deleted";
  emit_members(g, "guild_removed", e);
  return no_content();
}

Reply Model::guild_invite(const Ctx& c, const std::string& id) {
  auto uid = str(c.body, "user_id");
  if (!uid) return bad_request("user_id");
  auto owned = owned_guild(c, id);
  if (!owned) return owned.error();
  Guild& g = **owned;
  // The owner can add friends only, and they join at once without being asked.
  if (is_member(g, *uid) || !c.user->friends.count(*uid)) return conflict("member or not a friend");
  if (g.members.size() >= options_.max_members_per_guild) return limit("guild is full");
  g.members.push_back(*uid);
  ojson joined;
  joined["guild"] = guild_json(g);
  // The new member gets the whole guild, the members just the new contact.
  emit(*uid, "guild_joined", joined);
  ojson added;
  added["guild_id"] = g.id;
  added["member"] = contact_json(users_.at(*uid));
  emit_members(g, "member_added", added, *uid);
  return no_content();
}

Reply Model::guild_kick(const Ctx& c, const std::string& id, const std::string& user_id) {
  auto owned = owned_guild(c, id);
  if (!owned) return owned.error();
  Guild& g = **owned;
  if (!is_member(g, user_id)) return not_found();
  // Together with the same rule in guild_leave, this keeps the owner among the members for as long
  // as the guild exists.
  if (user_id == g.owner_id) return conflict("the owner cannot be removed");
  remove_member(g, user_id, "kicked");
  return no_content();
}

Reply Model::guild_leave(const Ctx& c, const std::string& id) {
  Guild* g = member_guild(id, c.user->id);
  if (!g) return not_found();
  if (g->owner_id == c.user->id) return conflict("the owner cannot leave");
  remove_member(*g, c.user->id, "left");
  return no_content();
}

// ---- rooms ----

Reply Model::room_create(const Ctx& c, const std::string& guild_id) {
  auto name = name_field(c.body);
  if (!name) return name.error();
  auto owned = owned_guild(c, guild_id);
  if (!owned) return owned.error();
  Guild& g = **owned;
  if (g.rooms.size() >= options_.max_rooms_per_guild) return limit("too many rooms");
  Room r;
  r.id = random_uuid();
  r.guild_id = g.id;
  r.name = *name;
  r.position = 0;
  // One past the highest position, not the number of rooms, so a gap left by a deletion cannot
  // lead to a repeated position. Positions 0, 1 and 3 give 4; a guild without rooms gives 0.
  for (const auto& rid : g.rooms) r.position = std::max(r.position, rooms_.at(rid).position + 1);
  rooms_[r.id] = r;
  // The guild's list and rooms_ must agree: the loop above looks up each listed id with at(),
  // which throws on a missing one.
  g.rooms.push_back(r.id);
  ojson e;
  e["guild_id"] = g.id;
  e["room"] = room_json(r);
  emit_members(g, "room_created", e);
  return ok_json(room_json(r));
}

Reply Model::room_rename(const Ctx& c, const std::string& id) {
  auto name = name_field(c.body);
  if (!name) return name.error();
  auto owned = owned_room(c, id);
  if (!owned) return owned.error();
  auto [room, g] = *owned;
  room->name = *name;
  ojson e;
  e["guild_id"] = g->id;
  e["room"] = room_json(*room);
  emit_members(*g, "room_updated", e);
  return no_content();
}

Reply Model::room_delete(const Ctx& c, const std::string& id) {
  auto owned = owned_room(c, id);
  if (!owned) return owned.error();
  Guild& g = *owned->second;
  // No presence event is sent for the people in the room; room_deleted tells the members instead.
  for (auto pit = presence_.begin(); pit != presence_.end();)
    pit = pit->second.room_id == id ? presence_.erase(pit) : std::next(pit);
  media_drop_room(id);
  // The room pointer in owned is dead after this; g stays valid because guilds_ is untouched.
  rooms_.erase(id);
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
  // A connection of another user is refused with the same words as an unknown one.
  if (cit == conns_.end() || cit->second.user_id != c.user->id) return conflict("no such gateway connection");
  auto mine = presence_.find(c.user->id);
  // Already in this room: just the connection changes, with no capacity test, no event and the old
  // place in the order.
  if (mine != presence_.end() && mine->second.room_id == id) {
    mine->second.connection_id = *conn;  // a rejoin on a new connection
    return no_content();
  }
  // The caller is not in this count, since a rejoin returned above. The test comes before the old
  // room is left, so someone refused by a full room stays where they were.
  std::size_t here = 0;
  for (const auto& [uid, p] : presence_) here += p.room_id == id ? 1 : 0;
  if (here >= options_.room_capacity) return limit("room is full");

  Presence p;
  if (mine != presence_.end()) {
    p = mine->second;  // keeps the voice flags while moving
    // The old presence goes before media_remove sends the old room its new map. mine is invalid
    // from here on.
    presence_.erase(mine);
    media_remove(p.room_id, c.user->id);
    // Within one guild the event below, with the new room_id, already says it all. Members of a
    // different guild would not get that one, so they are told separately.
    if (p.guild_id != g.id) announce_presence_gone(p.guild_id, c.user->id);
  }
  p.user_id = c.user->id;
  p.room_id = id;
  p.guild_id = g.id;
  p.connection_id = *conn;
  p.order = ++order_;
  // Keyed by user, so a user is in one room at a time across all guilds.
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
  // Leaving a room the user is not in still answers success and changes nothing; only an unknown
  // room is not found.
  if (mine != presence_.end() && mine->second.room_id == id) set_presence_gone(c.user->id, true);
  return no_content();
}

Reply Model::voice_state(const Ctx& c, const std::string& id) {
  auto muted = c.body.find("mic_muted");
  auto deaf = c.body.find("deafened");
  // Both flags must be present as booleans, so the state is replaced whole or not at all.
  if (muted == c.body.end() || !muted->is_boolean() || deaf == c.body.end() || !deaf->is_boolean())
    return bad_request("mic_muted and deafened");
  auto mine = presence_.find(c.user->id);
  // The flags belong to the presence, so they can be set only in the room the user is in.
  // room_join carries them along on a move, and they are lost on leaving.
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

}  // namespace wj_test
