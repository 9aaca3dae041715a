/*
 * Keeps AppState in step with the gateway. apply_ready replaces the account, friends, requests and
 * guilds with a full snapshot, and apply_event then applies single changes on top, passing each
 * event type to its own helper or lambda. Changes to a guild go through in_guild or modify, so
 * they work on a copy that is then put in place. Events naming an unknown guild, user or request
 * mostly change nothing, and additions replace an entry with the same id instead of duplicating
 * it. Room lists are sorted again whenever they are filled or changed by insertion.
 */
#include "wj_core/events.hpp"

#include <type_traits>

namespace wj_core::state {
namespace {

using namespace wj_proto;

// Index of the first guild with this id, or none.
std::optional<std::size_t> guild_index(const AppState& s, const GuildId& id) {
  for (std::size_t i = 0; i < s.guilds.size(); ++i) {
    if (s.guilds[i].id == id) return i;
  }
  return std::nullopt;
}

// Runs `f` on a copy of the first guild with this id and puts the copy in place.
template <class F>
void in_guild(AppState& s, const GuildId& id, F&& f) {
  // An unknown guild id means f is not called and the event is dropped silently.
  if (auto i = guild_index(s, id)) s.guilds.modify(*i, std::forward<F>(f));
}

// Replaces the first contact with the same user in place, or appends it.
void put_contact(std::vector<Contact>& list, const Contact& c) {
  for (auto& it : list) {
    if (it.user.id == c.user.id) {
      // Overwriting in place keeps the contact's position in the list; only a new user goes to the
      // end.
      it = c;
      return;
    }
  }
  list.push_back(c);
}

void put_contact(List<Contact>& list, const Contact& c) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].user.id == c.user.id) {
      list.set(i, c);
      return;
    }
  }
  list.push_back(c);
}

bool has_member(const Guild& g, const UserId& user) {
  for (const auto& m : g.members) {
    if (m.user.id == user) return true;
  }
  return false;
}

void user_updated(AppState& s, const UserSummary& u) {
  // The signed-in user is stored apart from the lists, so a change of one's own name must be
  // applied here as well as in the guild member lists below.
  if (s.user && s.user->id == u.id) {
    s.user->login = u.login;
    s.user->display_name = u.display_name;
  }
  auto rename = [&](UserSummary& who) {
    who.login = u.login;
    who.display_name = u.display_name;
  };
  for (std::size_t i = 0; i < s.friends.size(); ++i) {
    if (s.friends[i].user.id == u.id) s.friends.modify(i, [&](Contact& c) { rename(c.user); });
  }
  for (std::size_t i = 0; i < s.guilds.size(); ++i) {
    // Guilds without this user are skipped, which spares them the copy that modify makes.
    if (!has_member(s.guilds[i], u.id)) continue;
    s.guilds.modify(i, [&](Guild& g) {
      for (auto& m : g.members) {
        if (m.user.id == u.id) rename(m.user);
      }
    });
  }
  for (std::size_t i = 0; i < s.incoming.size(); ++i) {
    if (s.incoming[i].from.id == u.id)
      s.incoming.modify(i, [&](IncomingFriendRequest& r) { rename(r.from); });
  }
}

void status_updated(AppState& s, const StatusUpdated& e) {
  for (std::size_t i = 0; i < s.friends.size(); ++i) {
    if (s.friends[i].user.id == e.user_id) s.friends.modify(i, [&](Contact& c) { c.online = e.online; });
  }
  for (std::size_t i = 0; i < s.guilds.size(); ++i) {
    // Same guard as for renames: only guilds that have the user as a member are copied and
    // replaced.
    if (!has_member(s.guilds[i], e.user_id)) continue;
    s.guilds.modify(i, [&](Guild& g) {
      for (auto& m : g.members) {
        if (m.user.id == e.user_id) m.online = e.online;
      }
    });
  }
}

void guild_joined(AppState& s, const Guild& guild) {
  Guild g = guild;
  sort_rooms(g.rooms);
  // A guild that is already known is dropped whole and the new one appended, so a repeated join
  // takes the newest data and moves the guild to the end.
  s.guilds.erase_if([&](const Guild& it) { return it.id == g.id; });
  s.guilds.push_back(std::move(g));
}

void member_removed(AppState& s, const MemberRemoved& e) {
  // When the removed member is the signed-in user, the whole guild goes. For anyone else, both the
  // membership and the presence entry are removed, so nobody stays shown in a room of a guild they
  // left.
  if (s.user && s.user->id == e.user_id) {
    s.guilds.erase_if([&](const Guild& g) { return g.id == e.guild_id; });
    return;
  }
  in_guild(s, e.guild_id, [&](Guild& g) {
    std::erase_if(g.members, [&](const Contact& m) { return m.user.id == e.user_id; });
    std::erase_if(g.presence, [&](const RoomPresence& p) { return p.user_id == e.user_id; });
  });
}

void room_put(AppState& s, const GuildId& guild, const Room& room) {
  in_guild(s, guild, [&](Guild& g) {
    // Serves creation and update alike: dropping the old entry by id first prevents duplicates,
    // and the sort then puts the room where its new data belongs. Presence is left alone, so
    // people in an updated room stay in it.
    std::erase_if(g.rooms, [&](const Room& r) { return r.id == room.id; });
    g.rooms.push_back(room);
    sort_rooms(g.rooms);
  });
}

bool holds_room(const Guild& g, const RoomId& room) {
  for (const auto& r : g.rooms) {
    if (r.id == room) return true;
  }
  return false;
}

void presence_updated(AppState& s, const PresenceUpdated& e) {
  // the flags of the entry the user had anywhere travel with him to the new room
  bool mic_muted = false, deafened = false;
  // The flags must be read before anything is erased, since the old entry is their only source
  // here. A user with no entry starts with both flags false.
  bool found = false;
  for (const auto& g : s.guilds) {
    for (const auto& p : g.presence) {
      if (p.user_id == e.user_id) {
        mic_muted = p.mic_muted;
        deafened = p.deafened;
        found = true;
        break;
      }
    }
    if (found) break;
  }
  auto is_user = [&](const RoomPresence& p) { return p.user_id == e.user_id; };
  // Entering a room clears the user from every guild, because one can be in a single room at a
  // time. Leaving clears only the guild named in the event, so a leave for guild A that arrives
  // after a join in guild B does not undo the join.
  if (e.room_id) {
    for (std::size_t i = 0; i < s.guilds.size(); ++i) {
      const auto& pres = s.guilds[i].presence;
      if (std::any_of(pres.begin(), pres.end(), is_user)) {
        s.guilds.modify(i, [&](Guild& g) { std::erase_if(g.presence, is_user); });
      }
    }
  }
  in_guild(s, e.guild_id, [&](Guild& g) {
    std::erase_if(g.presence, is_user);
    // The entry is added only if the guild has that room. For example, a muted user moving from
    // room 1 of guild A to room 2 of guild B loses the entry in A and gets one in B, still muted.
    // If B does not know room 2, the user ends up in no room.
    if (e.room_id && holds_room(g, *e.room_id)) {
      g.presence.push_back(RoomPresence{*e.room_id, e.user_id, mic_muted, deafened});
    }
  });
}

void voice_state_updated(AppState& s, const VoiceStateUpdated& e) {
  auto i = guild_index(s, e.guild_id);
  if (!i) return;
  const auto& pres = s.guilds[*i].presence;
  // Flags for a user who is in no room of this guild are ignored; an entry is created only by
  // presence_updated. Checking before modify also avoids a pointless copy of the guild.
  if (std::none_of(pres.begin(), pres.end(), [&](const RoomPresence& p) { return p.user_id == e.user_id; }))
    return;
  s.guilds.modify(*i, [&](Guild& g) {
    for (auto& p : g.presence) {
      if (p.user_id == e.user_id) {
        p.mic_muted = e.mic_muted;
        p.deafened = e.deafened;
        // Leaves only the lambda, after the first matching entry.
        return;
      }
    }
  });
}

}  // namespace

void apply_ready(AppState& state, const Ready& ready) {
  state.user = ready.user;
  state.invited_by = ready.invited_by;
  state.friends = ready.friends;
  state.incoming = ready.friend_requests.incoming;
  state.outgoing = ready.friend_requests.outgoing;
  // The snapshot is const, so the guilds are copied, sorted in the copy and only then moved into
  // the state, which thus receives rooms already in order.
  std::vector<Guild> guilds = ready.guilds;
  for (auto& g : guilds) sort_rooms(g.rooms);
  state.guilds = std::move(guilds);
}

void apply_event(AppState& s, const GatewayEvent& event) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // The branch is chosen at compile time for each event type. A type without a branch lands
        // in the final else and leaves the state untouched, so a newly added event compiles
        // without any warning from here.
        if constexpr (std::is_same_v<E, std::unique_ptr<Ready>>) {
          // The snapshot comes through a pointer, and a null one is ignored.
          if (e) apply_ready(s, *e);
        } else if constexpr (std::is_same_v<E, UserUpdated>) {
          user_updated(s, e.user);
        } else if constexpr (std::is_same_v<E, StatusUpdated>) {
          status_updated(s, e);
        } else if constexpr (std::is_same_v<E, FriendAdded>) {
          put_contact(s.friends, e.friend_);
        } else if constexpr (std::is_same_v<E, FriendRemoved>) {
          s.friends.erase_if([&](const Contact& c) { return c.user.id == e.user_id; });
        } else if constexpr (std::is_same_v<E, FriendRequestIncoming>) {
          // Erasing by request id before appending keeps a repeated event from showing the request
          // twice; the repeat moves to the end of the list.
          s.incoming.erase_if([&](const IncomingFriendRequest& r) { return r.id == e.request.id; });
          s.incoming.push_back(e.request);
        } else if constexpr (std::is_same_v<E, FriendRequestOutgoing>) {
          s.outgoing.erase_if([&](const OutgoingFriendRequest& r) { return r.id == e.request.id; });
          s.outgoing.push_back(e.request);
        } else if constexpr (std::is_same_v<E, FriendRequestRemoved>) {
          // The event gives only a request id, not a direction, so both lists are searched; the
          // one without it is unaffected.
          s.incoming.erase_if([&](const IncomingFriendRequest& r) { return r.id == e.request_id; });
          s.outgoing.erase_if([&](const OutgoingFriendRequest& r) { return r.id == e.request_id; });
        } else if constexpr (std::is_same_v<E, GuildJoined>) {
          guild_joined(s, e.guild);
        } else if constexpr (std::is_same_v<E, GuildUpdated>) {
          in_guild(s, e.guild_id, [&](Guild& g) { g.name = e.name; });
        } else if constexpr (std::is_same_v<E, GuildRemoved>) {
          s.guilds.erase_if([&](const Guild& g) { return g.id == e.guild_id; });
        } else if constexpr (std::is_same_v<E, MemberAdded>) {
          in_guild(s, e.guild_id, [&](Guild& g) { put_contact(g.members, e.member); });
        } else if constexpr (std::is_same_v<E, MemberRemoved>) {
          member_removed(s, e);
        } else if constexpr (std::is_same_v<E, RoomCreated> || std::is_same_v<E, RoomUpdated>) {
          room_put(s, e.guild_id, e.room);
        } else if constexpr (std::is_same_v<E, RoomDeleted>) {
          in_guild(s, e.guild_id, [&](Guild& g) {
            std::erase_if(g.rooms, [&](const Room& r) { return r.id == e.room_id; });
            // Presence entries refer to rooms by id, so those of the deleted room must go with it,
            // or users would remain listed in a room that no longer exists.
            std::erase_if(g.presence, [&](const RoomPresence& p) { return p.room_id == e.room_id; });
          });
        } else if constexpr (std::is_same_v<E, RoomsReordered>) {
          in_guild(s, e.guild_id, [&](Guild& g) {
            // The event carries the complete room list, which replaces the old one instead of
            // being merged into it.
            g.rooms = e.rooms;
            sort_rooms(g.rooms);
          });
        } else if constexpr (std::is_same_v<E, PresenceUpdated>) {
          presence_updated(s, e);
        } else if constexpr (std::is_same_v<E, VoiceStateUpdated>) {
          voice_state_updated(s, e);
        } else {
          // heartbeat_ack, session_ended, room_media_map, room_media_unavailable: handled elsewhere
        }
      },
      event);
}

}  // namespace wj_core::state
