/*
 * Answers read-only questions about the application state: which guild holds a room, who sits in
 * it, who is online, and what the voice screen should list. Lookups are plain linear scans that
 * yield null or an empty list when nothing matches. The pointers handed out refer to elements
 * stored inside the state, so they are valid only while that state lives and its lists stay
 * unchanged. Room membership is derived by joining a guild's presence entries with its member
 * list, and the voice rows build on that result.
 */
#include "wj_core/state.hpp"

#include <algorithm>

namespace wj_core::state {
namespace {

const Room* find_room(const Guild& g, const RoomId& room) {
  for (const auto& r : g.rooms) {
    if (r.id == room) return &r;
  }
  return nullptr;
}

const Contact* find_member(const Guild& g, const UserId& user) {
  for (const auto& m : g.members) {
    if (m.user.id == user) return &m;
  }
  return nullptr;
}

// Follows presence, not the member list, so the result is in presence order. A presence entry
// whose user is not among the members is skipped, so callers never get a null pointer.
std::vector<const Contact*> members_in(const Guild& g, const RoomId& room) {
  std::vector<const Contact*> out;
  for (const auto& p : g.presence) {
    if (p.room_id != room) continue;
    if (const Contact* m = find_member(g, p.user_id)) out.push_back(m);
  }
  return out;
}

}  // namespace

const Guild* AppState::room_guild(const RoomId& room) const {
  for (const auto& g : guilds) {
    if (find_room(g, room)) return &g;
  }
  return nullptr;
}

const Guild* AppState::guild(const GuildId& id) const {
  for (const auto& g : guilds) {
    if (g.id == id) return &g;
  }
  return nullptr;
}

const ActionStatus* AppState::action(ActionKind kind) const {
  auto it = actions.find(kind);
  return it == actions.end() ? nullptr : &it->second;
}

// False also when nobody is signed in or the guild is unknown.
bool AppState::is_owner(const GuildId& id) const {
  if (!user) return false;
  const Guild* g = guild(id);
  return g && g->owner_id == user->id;
}

std::vector<const Contact*> AppState::friends_online() const {
  std::vector<const Contact*> out;
  for (const auto& f : friends) {
    if (f.online) out.push_back(&f);
  }
  return out;
}

std::vector<const Contact*> AppState::room_members(const RoomId& room) const {
  const Guild* g = room_guild(room);
  if (!g) return {};
  return members_in(*g, room);
}

std::vector<ActiveRoom> AppState::active_rooms() const {
  std::vector<ActiveRoom> out;
  for (const auto& g : guilds) {
    for (const auto& r : g.rooms) {
      // the members of the room's first holder, as room_members would find them
      auto members = room_members(r.id);
      if (!members.empty()) out.push_back(ActiveRoom{&g, &r, std::move(members)});
    }
  }
  return out;
}

// Lists just the guilds the signed-in user owns; the flag in each row tells whether the target is
// already a member there.
std::vector<InviteTarget> AppState::invite_targets(const UserId& target) const {
  std::vector<InviteTarget> out;
  if (!user) return out;
  for (const auto& g : guilds) {
    if (g.owner_id != user->id) continue;
    out.push_back(InviteTarget{&g, find_member(g, target) != nullptr});
  }
  return out;
}

std::vector<VoiceParticipant> AppState::voice_participants() const {
  std::vector<VoiceParticipant> out;
  if (!voice) return out;
  // May be null when the guild is not in the list; rows for other people then keep their default
  // mute flags.
  const Guild* voice_guild = guild(voice->guild);
  for (const Contact* m : room_members(voice->room)) {
    VoiceParticipant row;
    row.login = m->user.login;
    row.display_name = m->user.display_name;
    row.user_id = m->user.id;
    auto vol = settings.volumes.find(m->user.id);
    // A user with no stored volume gets 100.
    row.volume = vol == settings.volumes.end() ? 100 : vol->second;
    row.online = m->online;
    row.is_self = user && user->id == m->user.id;
    row.locally_muted = settings.local_mutes.count(m->user.id) > 0;
    if (row.is_self) {
      // our own flags are what we asked for, not what the server last echoed
      row.mic_muted = settings.mic_muted;
      row.deafened = settings.deafened;
    } else if (voice_guild) {
      for (const auto& p : voice_guild->presence) {
        if (p.user_id == m->user.id) {
          row.mic_muted = p.mic_muted;
          row.deafened = p.deafened;
          break;
        }
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Orders by position, then by id on a tie, so equal positions still give a repeatable order:
// (2,a), (1,c), (1,b) becomes (1,b), (1,c), (2,a).
void sort_rooms(std::vector<Room>& rooms) {
  std::stable_sort(rooms.begin(), rooms.end(), [](const Room& a, const Room& b) {
    if (a.position != b.position) return a.position < b.position;
    return a.id < b.id;
  });
}

}  // namespace wj_core::state
