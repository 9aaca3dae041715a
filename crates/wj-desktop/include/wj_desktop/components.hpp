// The kit's reusable components: every screen of the client and the installer is built from
// these. Each is a plain function called while a view renders; it keeps no state between
// frames and returns one element. Interactive components take their element id from the
// caller; the caller attaches click handlers and tooltips (only `segmented` builds its own).
// Colours are 0xRRGGBB.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ui/element.hpp"
#include "ui/window.hpp"
#include "wj_desktop/icon_table.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

// ---- Colour sets ----

namespace button_kind {
inline constexpr std::uint8_t primary = 0, secondary = 1, ghost = 2, danger = 3;  // above 3: danger
}
namespace tone {
inline constexpr std::uint8_t neutral = 0, success = 1, warning = 2, error = 3, info = 4;
}

struct KindColors {
  std::optional<std::uint32_t> background;
  std::uint32_t hover = 0;
  std::uint32_t pressed = 0;
  std::uint32_t text = 0;
  friend bool operator==(const KindColors&, const KindColors&) = default;
};
KindColors kind_colors(std::uint8_t kind);

struct ToneColors {
  std::uint32_t background = 0;
  std::uint32_t foreground = 0;
  friend bool operator==(const ToneColors&, const ToneColors&) = default;
};
// `tone` 0 to 4.
ToneColors tone_colors(std::uint8_t tone);

// ---- Avatars and tiles ----

inline constexpr std::uint32_t avatar_palette[8] = {0xE2B36B, 0xEE8A78, 0xE58FB4, 0xA99BF0,
                                                    0x7EA6F2, 0xB3D46A, 0xF0A05A, 0xE6D06A};

struct AvatarState {
  std::optional<std::uint32_t> dot_ring;  // the surface colour around the status dot
  bool speaking = false;
  bool dimmed = false;
  std::optional<bool> online;  // none: no status dot
};

// Up to two upper-cased first letters of the first two words; "?" when there are none.
std::string avatar_initials(std::string_view name);
// The palette entry (0 to 7) a person's key is drawn in.
std::uint8_t avatar_colour_index(std::string_view key);

ui::Element avatar(std::string_view name, std::string_view key, float size, const AvatarState& state);
ui::Element avatar_with(std::string_view initials, std::uint32_t background, const AvatarState& state,
                        float size);
ui::Element letter_tile(std::string_view text);
ui::Element icon_tile(std::uint8_t icon);

// ---- Indicators ----

ui::Element badge(std::uint64_t count, bool accent);
ui::Element meter(unsigned segments, unsigned lit, float segment_width);
// quality 0 good, 1 medium, 2 poor; anything else shows the dim base only.
ui::Element signal(std::uint8_t quality, float size);
// A 4 px bar; no width: the parent's full width. `fraction` is clamped to 0 … 1.
ui::Element progress(std::optional<float> width, std::uint32_t fill, float fraction);
ui::Element slider(std::uint32_t fill, std::optional<float> marker, float width, float value);
ui::Element checkbox(bool checked);

// Geometry of a slider of width w (what the participant slider's handler needs to map a
// pointer position back to a value).
struct SliderGeometry {
  float knob_x = 0;
  float fill_width = 0;
  std::optional<float> marker_x;
};
SliderGeometry slider_geometry(float width, float value, std::optional<float> marker);

// ---- Menus and layout helpers ----

// The widths the screens' menus use.
namespace menu_width {
inline constexpr float friend_menu = 224, room = 224, server = 240, member = 256, participant = 256,
                       device_pick = 352;
}
ui::Element menu(float width);
ui::Element menu_head(std::string_view title, std::string_view subtitle);
ui::Element hline();
ui::Element spacer();
// None when there is nothing to scroll (also before the first layout).
std::optional<ui::Element> scroll_thumb(const ui::ScrollHandle& scroll);
std::vector<ui::BoxShadow> focus_ring();

// ---- Buttons ----

namespace button_state {
inline constexpr std::uint8_t normal = 0, hover = 1, pressed = 2, focused = 3, disabled = 4;
}

struct ButtonOpts {
  std::optional<float> width;
  bool full = false;
  std::uint8_t size = 1;  // 0 small, 1 medium, 2 large
  std::uint8_t kind = button_kind::primary;
  std::uint8_t state = button_state::normal;
  std::uint8_t icon = ic::none;
};
ui::Element button(ui::ElementId id, std::string_view label, const ButtonOpts& opts);

namespace icon_variant {
inline constexpr std::uint8_t plain = 0, subtle = 1, active = 2, danger = 3, disabled = 4;
}
ui::Element icon_button(ui::ElementId id, std::uint8_t icon, std::uint8_t variant,
                        std::optional<std::uint32_t> icon_colour, std::optional<std::uint32_t> background,
                        float size);

// ---- Field frame and selection controls ----

namespace field_state {
inline constexpr std::uint8_t idle = 0, hover = 1, focus = 2, invalid = 3, disabled = 4, locked = 5;
}

struct FieldSpec {
  std::optional<float> width;
  std::optional<std::string> label;
  std::optional<std::string> error;
  std::optional<std::string> ok;
  std::optional<std::string> hint;
  bool hint_bright = false;
  std::uint8_t state = field_state::idle;
};
ui::Element field_frame(const FieldSpec& spec, const ui::Element& input,
                        std::optional<ui::Element> trailing = {});
// The gap between a field frame's lines (label, box, message).
inline constexpr float field_gap = 8;
// How far a labelled field's box sits below the frame's top: what a control beside it moves down by
// to stand level with the box.
inline constexpr float field_label_room = theme::line_heights[theme::caption_medium] + field_gap;

ui::Element select(ui::ElementId id, std::string_view label, std::string_view value, std::uint8_t icon,
                   std::optional<float> width);
ui::Element toggle(ui::ElementId id, bool on);

namespace tab_variant {
inline constexpr std::uint8_t idle = 0, hover = 1, selected = 2, focus = 3, accent = 4, accent_selected = 5;
}
ui::Element tab(ui::ElementId id, std::string_view label, std::uint8_t variant,
                std::optional<ui::Element> trailing, float width);

// Given an option's index, what to do when it is clicked (runs on the UI thread).
using OptionAction = std::function<std::function<void(ui::Window&)>(std::size_t)>;
// Options get the ids (id, index).
ui::Element segmented(const std::string& id, const std::vector<std::string>& options, std::size_t selected,
                      const OptionAction& action_for);
ui::Element chip(std::string_view text, std::uint8_t tone, std::uint8_t icon);

// ---- Banners, notices and rows ----

ui::Element banner(std::uint8_t tone, std::uint8_t icon, std::string_view text,
                   std::optional<ui::Element> trailing);
// ic::none shows the tone's default icon.
ui::Element notice(std::uint8_t tone, std::string_view text, std::uint8_t icon = ic::none);
// The same box and text with no icon at all.
ui::Element notice_without_icon(std::uint8_t tone, std::string_view text);
std::uint8_t notice_default_icon(std::uint8_t tone);
ui::Element tooltip_box(std::string_view text, std::optional<float> width);
ui::Element title_with_sub(std::uint8_t title_style, std::string_view title, std::string_view subtitle,
                           std::uint32_t subtitle_colour);

namespace row_variant {
inline constexpr std::uint8_t idle = 0, hover = 1, selected = 2, selected_hover = 3, focus = 4;
}
ui::Element list_row(ui::ElementId id, std::uint8_t icon, std::string_view label, std::uint8_t variant,
                     std::optional<ui::Element> trailing);

namespace menu_item_state {
inline constexpr std::uint8_t normal = 0, highlighted = 1, disabled = 2;
}
// Leading: an element (an avatar) or an icon number.
using Leading = std::variant<ui::Element, std::uint8_t>;
ui::Element menu_item(ui::ElementId id, const Leading& leading, std::string_view label, std::uint8_t state,
                      bool danger, std::uint8_t trailing_icon);
ui::Element menu_note(std::string_view text);

}  // namespace wj_desktop
