// The voice room's pure rules: the tile grid, the speaking ring, the connection line and the
// participant volume from a pointer position. The room view and the participant menu draw with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "wj_core/state.hpp"

namespace wj_desktop::screens::room {

// Seats shown in the header's "n из 10".
inline constexpr std::size_t capacity = 10;

struct Grid {
  std::size_t columns = 1, rows = 1;
  float tile_width = 0, tile_height = 0, avatar = 0;
  friend bool operator==(const Grid&, const Grid&) = default;
};
// `n` participants in a content width `w` of a window `height` high.
Grid grid(std::size_t n, float w, float height);

// The content width beside the rail, the sidebar and, when shown, the member column.
float content_width(float window_width, bool member_column);

// The gateway is rebuilding its link: tiles fade and rings go out.
bool link_busy(const wj_core::state::ConnectionStatus& gateway);
// The microphone and sound buttons answer.
bool controls_enabled(const wj_core::state::ConnectionStatus& gateway);

// Whether a participant's tile shows the speaking ring.
bool ring(const wj_core::state::VoiceParticipant& row, const wj_core::Speaking& speaking, bool busy);

struct Status {
  std::string text;
  std::uint32_t colour = 0;
  std::optional<std::uint8_t> signal;  // 0 good, 1 medium, 2 poor; none draws no bars
  friend bool operator==(const Status&, const Status&) = default;
};
// The voice bar's status line and signal level.
Status status(const wj_core::state::ConnectionStatus& gateway, const wj_core::state::VoiceState& voice);

// The participant menu's slider: drawn `width` wide with a 16 px knob; a percent in 5 % steps
// from 0 to 200 for a pointer at `pointer_x` when the slider's left edge is at `slider_left`.
inline constexpr float slider_width = 224;
std::uint32_t volume_at(float pointer_x, float slider_left);

}  // namespace wj_desktop::screens::room
