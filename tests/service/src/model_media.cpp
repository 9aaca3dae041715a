// Media: the participant maps of rooms and the answers to offers, canned or from the media hub.
#include "model.hpp"

#include "media_hub.hpp"
#include "model_util.hpp"

#include <algorithm>

namespace wj_test {

using namespace model_util;

namespace {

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

// An offer the hub can answer: a session description with an audio section, ICE credentials and
// a DTLS fingerprint. Anything else gets the canned answer, for tests that exchange no media.
bool real_offer(const std::string& sdp) {
  return sdp.starts_with("v=0") && sdp.find("\nm=audio ") != std::string::npos &&
         sdp.find("\na=ice-ufrag:") != std::string::npos && sdp.find("\na=fingerprint:") != std::string::npos;
}

}  // namespace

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

}  // namespace wj_test
