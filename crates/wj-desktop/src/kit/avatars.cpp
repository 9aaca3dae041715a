// Colour sets of button kinds and tones, avatars and the small square tiles.
#include <glib.h>

#include <cstring>

#include "looks.hpp"
#include "wj_desktop/components.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

// Colours come back in the order background, hover, pressed, text. Ghost has no background of its
// own, which button() detects to keep it unfilled when idle or disabled. A kind with no case here
// falls to the last, red set, so a new kind needs its own case before it is used.
KindColors kind_colors(std::uint8_t kind) {
  switch (kind) {
    case button_kind::primary:
      return {0x3CC8E6, 0x62D6EE, 0x25AFCD, 0x062129};
    case button_kind::secondary:
      return {0x2C3442, 0x384255, 0x222834, 0xE9EDF3};
    case button_kind::ghost:
      return {std::nullopt, 0x222834, 0x2C3442, 0xA6B0C0};
    default:
      return {0x3A1E25, 0x4A242D, 0x2E181E, 0xF26D78};
  }
}

ToneColors tone_colors(std::uint8_t t) {
  static constexpr ToneColors table[5] = {{0x2C3442, 0xA6B0C0},
                                          {0x153326, 0x3DD68C},
                                          {0x3A2E14, 0xF2B84B},
                                          {0x3A1E25, 0xF26D78},
                                          {0x143540, 0x3CC8E6}};
  // Callers never pass more; a stray value gets the neutral look rather than a crash.
  return t < 5 ? table[t] : table[0];
}

namespace {

// A hand-written list of code points, so the word split in avatar_initials doesn't depend on the
// locale. The no-break spaces 0xA0 and 0x202F separate words as well.
bool white_space(gunichar c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The eight zeroed bytes have room for the longest sequence GLib writes, which is six. GLib adds
// no terminator, so the length n is passed on to the next call.
std::string upper(gunichar c) {
  char buf[8] = {};
  int n = g_unichar_to_utf8(c, buf);
  // Full mapping: one character may become several (ß gives SS).
  gchar* up = g_utf8_strup(buf, n);
  // Copied before the free, because g_utf8_strup hands over a buffer that the caller must release
  // with g_free.
  std::string out(up);
  g_free(up);
  return out;
}

// The thresholds are checked from large to small, so the first match wins: a 40 px avatar passes
// 36 and gets 14 px text.
float initials_size(float s) {
  if (s >= 72) return 28;
  if (s >= 56) return 20;
  if (s >= 44) return 16;
  if (s >= 36) return 14;
  if (s >= 32) return 12;
  if (s >= 28) return 11;
  if (s >= 24) return 10;
  return 9;
}

}  // namespace

// Takes the first character of the first two words, so "anna maria lee" gives "AM" and one word
// gives one initial. An empty or blank name gives "?".
std::string avatar_initials(std::string_view name) {
  std::string out;
  int words = 0;
  bool in_word = false;
  const char* p = name.data();
  const char* end = p + name.size();
  while (p < end && words < 2) {
    // The remaining length is passed because a string_view needn't end in a zero byte. GLib
    // answers -1 for a malformed sequence and -2 for one cut short.
    gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == gunichar(-1) || c == gunichar(-2)) {
      c = 0xFFFD;  // a broken byte counts as a letter of its own
      ++p;
    } else {
      // Skipping by the lead byte is sound here, since the whole character was validated just
      // above.
      p = g_utf8_next_char(p);
    }
    if (white_space(c)) {
      in_word = false;
      continue;
    }
    if (!in_word) {
      out += upper(c);
      ++words;
      in_word = true;
    }
  }
  return out.empty() ? "?" : out;
}

// FNV-1a over the bytes, then xor-shift and multiply rounds that carry the high bits down into the
// three that are kept. The result is 0 to 7. Any change here gives existing keys other colours.
std::uint8_t avatar_colour_index(std::string_view key) {
  std::uint32_t h = 0x811C9DC5u;
  // Read as unsigned char, so bytes above 0x7F aren't sign-extended before the xor.
  for (unsigned char b : key) {
    h ^= b;
    h *= 0x01000193u;
  }
  h ^= h >> 16;
  h *= 0x7FEB352Du;
  h ^= h >> 15;
  h *= 0x846CA68Bu;
  h ^= h >> 16;
  return std::uint8_t(h & 7);
}

// The colour hangs on the key and the initials on the name, so a changed name keeps its colour as
// long as the key stays the same.
ui::Element avatar(std::string_view name, std::string_view key, float size, const AvatarState& state) {
  return avatar_with(avatar_initials(name), avatar_palette[avatar_colour_index(key)], state, size);
}

// Layers are added from back to front: speaking ring, disc, initials, status dot. They are
// positioned absolutely inside a box of exactly s, so the ring and the dot can reach past the edge
// without moving the neighbours.
ui::Element avatar_with(std::string_view initials, std::uint32_t background, const AvatarState& state,
                        float s) {
  const float f = initials_size(s);
  const float d = s >= 56 ? 16 : s >= 32 ? 12 : 8;
  const bool big = s >= 56;
  // The ring stands g outside the disc with a stroke of w. At s = 56 it is 66 wide and starts at
  // -5.
  const float g = big ? 5 : 3, w = big ? 3 : 2;

  auto box = ui::div().relative().flex_none().size(s);
  if (state.speaking)
    box.child(ui::div().absolute().top(-g).left(-g).size(s + 2 * g).rounded_full().border(w).border_color(
        ui::rgb(palette::accent)));
  box.child(ui::div()
                .absolute()
                .top(0)
                .left(0)
                .size(s)
                .rounded_full()
                .bg(ui::rgb(background))
                .when(state.dimmed, [](ui::Element& e) { e.opacity(0.45f); }));
  // The initials are a layer of their own so that dimming can fade them less than the disc, 0.6
  // against 0.45.
  box.child(ui::div()
                .absolute()
                .top(0)
                .left(0)
                .size(s)
                .flex()
                .items_center()
                .justify_center()
                .text_size(f)
                .line_height(f + 4)
                .font_weight(600)
                .text_color(ui::rgb(palette::window))
                .whitespace_nowrap()
                .when(state.dimmed, [](ui::Element& e) { e.opacity(0.6f); })
                .child(initials));
  // An absent value means no dot at all, while false draws a muted one.
  if (state.online) {
    // The rim is 6 wider than the dot and starts 3 earlier, leaving 3 px around it. At s = 40 the
    // dot is 12 wide at 30 and the rim 18 wide at 27. The rim has to be added first or it would
    // cover the dot.
    box.child(ui::div().absolute().top(s - d - 1).left(s - d - 1).size(d + 6).rounded_full().bg(
        ui::rgb(state.dot_ring.value_or(palette::raised))));
    box.child(ui::div().absolute().top(s - d + 2).left(s - d + 2).size(d).rounded_full().bg(
        ui::rgb(*state.online ? palette::success : palette::text_muted)));
  }
  return box;
}

ui::Element letter_tile(std::string_view text) {
  return looks::centred_square(32)
      .rounded(8)
      .bg(ui::rgb(palette::accent_bg))
      .child(theme::t(theme::body_medium, palette::accent, text));
}

// The number goes straight to icon(), which asserts that it is below icon_count.
ui::Element icon_tile(std::uint8_t number) {
  return looks::centred_square(32)
      .rounded(8)
      .bg(ui::rgb(palette::secondary_bg))
      .child(icon(number, palette::text_secondary, 16));
}

}  // namespace wj_desktop
