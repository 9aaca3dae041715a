#pragma once
// Which remote user is heard on which mixer line, and the per-user line settings. The server's
// versioned media map names receiving mids; a connection's receiving mids, in line order, turn
// them into lines.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wj_media/config.hpp"
#include "wj_media/mixer.hpp"

namespace wj_media {

struct LineSetting {
  std::uint32_t volume = 100;
  bool muted = false;
};

struct Participants {
  std::vector<std::optional<std::string>> lines;  // user per mixer line
  std::uint64_t version = 0;
  std::map<std::string, std::string> map;       // mid -> user
  std::map<std::string, LineSetting> settings;  // user -> setting
};

// The line assignment of one session: shared by its control operations and connection builds.
class Lines {
 public:
  Lines(std::shared_ptr<MixControls> controls, std::string own_user);

  // False for a map older than the one applied last; an equal version is applied again.
  bool apply_map(const MediaMap& map);
  // A new connection's receiving mids, with the map that came with its answer.
  void apply_conn_lines(std::vector<std::string> mids, const std::optional<MediaMap>& map);
  void set_volume(const std::string& user, std::uint32_t percent);
  void set_local_mute(const std::string& user, bool muted);

  Participants participants() const;
  std::vector<std::string> receiving_mids() const;
  // Lines with a user on them.
  std::size_t assigned() const;

 private:
  void resolve(const std::vector<std::string>& mids);  // participants lock held
  void apply_settings();                               // participants lock held

  std::shared_ptr<MixControls> controls_;
  std::string own_user_;
  mutable std::mutex pm_;
  Participants p_;
  mutable std::mutex mm_;
  std::vector<std::string> mids_;
};

// Writes every line's volume and mute from the users on the lines.
void apply_line_settings(std::vector<LineCtl>& lines, const Participants& p);

}  // namespace wj_media
