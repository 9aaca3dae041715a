// Shared builders of the client's screens. Root's own screen methods are declared in root.hpp;
// these take no Root and keep no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/element.hpp"
#include "ui/window.hpp"
#include "wj_core/state.hpp"

namespace wj_desktop::screens {

// The 72 px tile with an accent icon that heads the full-window notices.
ui::Element centered_icon(std::uint8_t icon);
// Swallows every click below it (screenshot mode).
ui::Element demo_shield();
// "N секунд" for the time left until the next connection attempt: rounded up, never below 1.
std::string countdown(std::chrono::nanoseconds remaining);
// Restart progress after `elapsed`, kept between 5 % and 95 %.
float restart_progress(std::chrono::nanoseconds elapsed, bool after_room);

namespace auth {
// Page title and subtitle.
ui::Element head(std::string_view title, std::string_view subtitle);
// Two groups of five ASCII letters or digits joined by a hyphen, blanks around allowed.
bool well_formed_invite(std::string_view text);
// The picture left of the sign-in pages.
ui::Element art();
// Where an avatar of size `s` on ring radius `r` at `degrees` sits on the 520 x 768 stage.
ui::Point orbit_position(float r, float degrees, float s);
}  // namespace auth

namespace shell {
// The dark one-line tooltip bubble.
struct Tip {
  std::string text;
  ui::Element render() const;
};
// A tooltip builder for an element's tooltip slot; every showing builds its own Tip.
std::function<ui::Element(ui::Window&)> tip(std::string text);
// A 72 x 44 rail tile; the caller adds its tooltip and click.
ui::Element rail_tile(std::string id, bool selected, bool hovered, bool add, ui::Element content);
// A server's tile letter: its first character upper-cased by the full mapping; empty for "".
std::string rail_letter(std::string_view name);
// The update card's whole percent: rounded half away from zero, never below 0.
unsigned update_percent(float fraction);
}  // namespace shell

namespace home {
ui::Element empty_state(std::uint8_t icon, std::string_view title, std::string_view body,
                        std::optional<ui::Element> action);
ui::Element label(std::string_view text, float height, float top_padding);
// A home screen: the home sidebar beside a column of the screen's header strip over its body.
ui::Element screen(std::string id, ui::Element sidebar, ui::Element header, ui::Element body);
// The invites row's counter: free invites once the list is loaded, else the registration codes.
std::size_t invites_counter(const wj_core::AppState& state);
// The friend search: the trimmed, lower-cased query inside the lower-cased name or login.
bool matches(std::string_view query, std::string_view display_name, std::string_view login);
// "У вас 3 кода приглашения".
std::string invite_codes_text(std::size_t n);
// "5 марта 2025", in the record's own offset.
std::string date_text(const wj_proto::Time& t);
// The invites screen's order: free codes first, then the most recently used; otherwise as sent.
std::vector<wj_proto::InviteInfo> invite_order(const wj_core::AppState& state);
// "09:05", in the record's own offset.
std::string time_text(const wj_proto::Time& t);
}  // namespace home

namespace settings {
// The account page's order: the current session first, then the most recently seen.
std::vector<wj_proto::SessionInfo> session_order(const wj_core::AppState& state);
// "monitor" for a computer's label, else "laptop".
std::uint8_t session_icon(std::string_view label);
// The display rate nearest to 1000 / p50 among the usual ones; a tie goes to the lower rate.
unsigned refresh_rate(double p50_ms);
// Whole milliseconds: halves away from zero, negative values as 0.
long long whole_ms(double ms);
// "3,0 %": lost among received plus lost; a negative lost count counts as 0.
std::string loss_text(std::uint64_t received, std::int64_t lost);
// A report id cut before its first "-".
std::string report_number(std::string_view id);
// One settings row: the title (and description) at the left, the control unchanged at the right.
ui::Element set_row(std::string_view title, std::optional<std::string_view> description, ui::Element control);
// A line of a fact card; no colour: primary text.
struct CardRow {
  std::string label;
  std::string value;
  std::optional<std::uint32_t> colour;  // 0xRRGGBB
};
// A fact card: icon, title and `header` (drawn at the header's right end) above one line per row.
ui::Element card(std::uint8_t icon, std::string_view title, ui::Element header,
                 const std::vector<CardRow>& rows, float width);
// Below this window width the settings screen uses its narrow column and padding.
inline constexpr float kWideFrom = 1279.f;
// The width a settings page has inside the content region of a window `window_width` wide.
float page_room(float window_width);
// Lit segments of the 40-segment level meter for the own level in dBFS; 0 without a level.
unsigned meter_lit(std::optional<float> db);
}  // namespace settings

namespace overlays {
// The upper-cased first character of `text`, a leading blank included; empty for "".
std::string letter(std::string_view text);
// "другом устройстве", "двух других устройствах", … "7 других устройствах".
std::string devices_phrase(std::size_t n);
}  // namespace overlays

namespace lobby {
// The width left to the server screen's main column: the window less the rail (72), the sidebar
// (256) and, when shown, the member column (240).
float content_width(float window_width, bool column_shown);
// "Пригласить друга", or "Позвать" below 560 px of content.
std::string_view invite_label(float content_width);
// "11 участников · 21 комната"; "комнат нет" without rooms.
std::string subtitle(std::size_t members, std::size_t rooms);
// The first blank-separated word of a display name (the whole name when it has no blank).
std::string first_name(std::string_view display_name);
// "Сейчас в {room} {names}." or the invitation to be the first when nobody talks.
std::string sentence(std::optional<std::string_view> room_name, const std::vector<std::string>& names);
}  // namespace lobby

}  // namespace wj_desktop::screens
