/*
 * Keeps track of which user is heard on which mixer line and copies each user's volume and mute
 * into the shared MixControls. A line's mid is looked up in the latest media map, so a change to
 * either the mids or the map leads to a new resolve and then to fresh settings. The two mutexes
 * are taken one after the other, not nested.
 */
#include "wj_media/lines.hpp"

#include <algorithm>

namespace wj_media {

Lines::Lines(std::shared_ptr<MixControls> controls, std::string own_user)
    : controls_(std::move(controls)), own_user_(std::move(own_user)) {
  p_.lines.resize(controls_->lines.size());
}

// A line with no user, or a user with no stored setting, gets the LineSetting defaults, so a
// reassigned line does not keep its previous user's volume.
void apply_line_settings(std::vector<LineCtl>& lines, const Participants& p) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    LineSetting s;
    if (i < p.lines.size() && p.lines[i]) {
      if (auto it = p.settings.find(*p.lines[i]); it != p.settings.end()) s = it->second;
    }
    lines[i].volume.store(s.volume, std::memory_order_relaxed);
    lines[i].muted.store(s.muted, std::memory_order_relaxed);
  }
}

void Lines::resolve(const std::vector<std::string>& mids) {
  for (std::size_t i = 0; i < p_.lines.size(); ++i) {
    p_.lines[i].reset();
    if (i < mids.size()) {
      if (auto it = p_.map.find(mids[i]); it != p_.map.end()) p_.lines[i] = it->second;
    }
  }
}

void Lines::apply_settings() {
  apply_line_settings(controls_->lines, p_);
}

bool Lines::apply_map(const MediaMap& map) {
  auto mids = receiving_mids();
  std::lock_guard l(pm_);
  // An equal version is applied again; an older one is refused and changes nothing.
  if (map.version < p_.version) return false;
  p_.version = map.version;
  std::map<std::string, std::string> assign;
  for (const auto& e : map.entries) {
    if (e.user == own_user_) continue;
    assign[e.mid] = e.user;
  }
  p_.map = std::move(assign);
  resolve(mids);
  apply_settings();
  return true;
}

void Lines::apply_conn_lines(std::vector<std::string> mids, const std::optional<MediaMap>& map) {
  {
    std::lock_guard l(mm_);
    mids_ = mids;
  }
  // apply_map reads back the mids stored just above. If it refuses the map, the new mids are still
  // resolved against the old one.
  if (map && apply_map(*map)) return;
  std::lock_guard l(pm_);
  resolve(mids);
  apply_settings();
}

void Lines::set_volume(const std::string& user, std::uint32_t percent) {
  std::lock_guard l(pm_);
  p_.settings[user].volume = std::min<std::uint32_t>(percent, 200);
  apply_settings();
}

void Lines::set_local_mute(const std::string& user, bool muted) {
  std::lock_guard l(pm_);
  p_.settings[user].muted = muted;
  apply_settings();
}

Participants Lines::participants() const {
  std::lock_guard l(pm_);
  return p_;
}

std::vector<std::string> Lines::receiving_mids() const {
  std::lock_guard l(mm_);
  return mids_;
}

std::size_t Lines::assigned() const {
  std::lock_guard l(pm_);
  return static_cast<std::size_t>(
      std::count_if(p_.lines.begin(), p_.lines.end(), [](auto& u) { return u.has_value(); }));
}

}  // namespace wj_media
