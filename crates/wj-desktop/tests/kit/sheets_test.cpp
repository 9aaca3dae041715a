// One golden sheet per group of components, every component in each of its states, compared
// region by region (each component its own crop). Regenerate with WJ_UPDATE_GOLDENS=1 and
// look at every image before committing it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "components_support.hpp"
#include "kit_support.hpp"
#include "wj_desktop/components.hpp"
#include "wj_desktop/theme.hpp"

namespace {

using namespace wj_desktop;

// Gathers the components of one golden sheet and compares each as a separate region. The build
// function passes components through add, which records their ids; check renders the sheet, finds
// the bounds of those ids and compares the crops. An element that is drawn without add gets no
// region of its own.
struct Sheet {
  // In the order of first appearance, without duplicates.
  std::vector<ui::ElementId> ids;
  // Regions grown further than the usual 4 px: components whose shadow reaches beyond.
  std::map<std::string, float> margins;
  std::function<ui::Element()> build;  // kept: later frames render it again
  std::unique_ptr<ui::Probe> p;
  explicit Sheet(ui::Size size) : p(kit_test::probe(size)) {}
  // Gives e an id (unless it has one) and remembers it for a region.
  ui::Element add(ui::Element e, const std::string& name) {
    // Components built with their own id keep it, and the name is then ignored. That is why many
    // calls below pass an empty name.
    if (!e.node()->id) e.id(name);
    // The build function runs again on every frame and adds the same ids each time. Without this
    // test each component would be compared once per frame drawn.
    if (std::find(ids.begin(), ids.end(), *e.node()->id) == ids.end()) ids.push_back(*e.node()->id);
    return e;
  }
  void check(const std::string& golden, std::function<ui::Element()> b) {
    // Stored before the first render because the callback below reads the member on later frames,
    // long after the parameter b is gone. The tests' lambdas capture their locals by reference, so
    // frames may be drawn only while those locals live.
    build = std::move(b);
    p->render([this](ui::Window&) {
      return ui::div()
          .size_full()
          .bg(ui::rgb(palette::window))
          .padding(16)
          .flex_col()
          .gap(12)
          .items_start()
          .child(build());
    });
    // A second frame: what reads handles filled by the first (the scroll thumb) shows too.
    p->window().refresh();
    auto img = p->image();
    std::vector<ui_test::Region> regions;
    for (const auto& id : ids) {
      auto m = margins.find(id.to_string());
      // Bounds come from the last frame, so this has to follow the refresh. The margin keeps what
      // is painted just outside an element, such as a ring or a shadow, inside its crop.
      auto r = ui_test::regions_of(*p, {id}, m == margins.end() ? 4.f : m->second);
      regions.insert(regions.end(), r.begin(), r.end());
    }
    EXPECT_TRUE(kit_test::matches_golden(img, golden, regions));
  }
};

ui::Element row(float gap = 12) {
  return ui::div().flex_row().items_center().gap(gap);
}

TEST(Sheets, Buttons) {
  Sheet s({900, 470});
  s.check("buttons", [&] {
    auto col = ui::div().flex_col().gap(12);
    const char* labels[] = {"Обычная", "Наведение", "Нажата", "Фокус", "Выключена"};
    // One row per kind and one button per state. Kind and state together form the id, as in
    // "btn-0" with 3, so the 20 buttons stay distinct.
    for (std::uint8_t kind = 0; kind < 4; ++kind) {
      auto r = row();
      for (std::uint8_t state = 0; state < 5; ++state) {
        ButtonOpts o;
        o.kind = kind, o.state = state;
        r.child(s.add(button(ui::ElementId("btn-" + std::to_string(kind), state), labels[state], o), ""));
      }
      col.child(r);
    }
    auto sizes = row();
    for (std::uint8_t size = 0; size < 3; ++size) {
      ButtonOpts o;
      // Only the middle size carries an icon, so the sheet shows buttons with and without one.
      o.size = size, o.icon = size == 1 ? ic::plus : ic::none;
      sizes.child(s.add(button(ui::ElementId("size", size), "Войти", o), ""));
    }
    ButtonOpts fixed;
    fixed.width = 160, fixed.kind = button_kind::secondary;
    sizes.child(s.add(button("fixed", "Отмена", fixed), ""));
    col.child(sizes);
    auto icons = row();
    // Five variants in three sizes give 15 buttons, and the size is part of the id to keep them
    // apart. Only variant 0 gets an explicit colour; the others pass nullopt.
    for (std::uint8_t v = 0; v < 5; ++v)
      for (float size : {28.f, 32.f, 44.f})
        icons.child(s.add(
            icon_button(ui::ElementId("ib-" + std::to_string(v), std::int64_t(size)), ic::mic, v,
                        std::nullopt, v == 0 ? std::optional<std::uint32_t>(0x222834) : std::nullopt, size),
            ""));
    col.child(icons);
    ButtonOpts full;
    // A full button takes its width from its parent, so it sits in a 400 px box. The region
    // belongs to the button, not to the box.
    full.full = true, full.kind = button_kind::primary, full.size = 2;
    col.child(ui::div().w(400).child(s.add(button("full", "Создать аккаунт", full), "")));
    return col;
  });
}

TEST(Sheets, FieldsAndSelectionControls) {
  Sheet s({940, 560});
  s.check("fields-controls", [&] {
    auto col = ui::div().flex_col().gap(16);
    auto fields = row(16).items_start();
    const char* names[] = {"Обычное", "Наведение", "Фокус", "Ошибка", "Выключено", "Закрыто"};
    // The state number also picks the label, so names must list the states in the order of their
    // numbers.
    for (std::uint8_t st = 0; st < 6; ++st) {
      FieldSpec f;
      f.width = 140, f.label = names[st], f.hint = "Подсказка", f.state = st;
      fields.child(s.add(field_frame(f, theme::t(theme::body, palette::text_primary, "Текст"),
                                     icon(ic::eye, palette::text_muted, 16)),
                         std::string("field-") + std::to_string(st)));
    }
    col.child(fields);
    auto more = row(16).items_start();
    FieldSpec e;
    // Error and confirmation are set together on purpose: the golden holds how the frame treats a
    // field that has both.
    e.width = 200, e.label = "Код приглашения", e.error = "Код не найден", e.ok = "Формат кода верный";
    more.child(
        s.add(field_frame(e, theme::t(theme::body, palette::text_primary, "ABCDE-12345")), "field-error"));
    FieldSpec ok;
    ok.width = 200, ok.label = "Код приглашения", ok.ok = "Формат кода верный", ok.hint = "Яркая подсказка",
    ok.hint_bright = true;
    more.child(
        s.add(field_frame(ok, theme::t(theme::body, palette::text_primary, "ABCDE-12345")), "field-ok"));
    // The label is far too long for 240 px, which pins how the control handles text that does not
    // fit.
    more.child(s.add(
        select("mic", "Микрофон", "Встроенный микрофон с очень длинным названием", ic::mic, 240.f), ""));
    col.child(more);
    auto sw = row();
    sw.child(s.add(toggle("on", true), "")).child(s.add(toggle("off", false), ""));
    const char* tabs[] = {"Обычная", "Наведение", "Выбрана", "Фокус", "Акцент", "Акцент+"};
    // Tab 2 alone carries a badge and is 120 px wide instead of 96 to make room for it.
    for (std::uint8_t v = 0; v < 6; ++v)
      sw.child(s.add(tab(ui::ElementId("tab", v), tabs[v], v,
                         v == 2 ? std::optional(badge(3, true)) : std::nullopt, v == 2 ? 120.f : 96.f),
                     ""));
    col.child(sw);
    auto seg = row();
    seg.child(s.add(segmented("seg", {"Выкл.", "Обычное", "Сильное"}, 1, {}), "seg-box"));
    // There are two options, numbered 0 and 1, so index 9 matches neither and covers a control
    // with nothing selected.
    seg.child(s.add(segmented("seg-none", {"А", "Б"}, 9, {}), "seg-none-box"));
    // Odd tones get a check mark and even ones no icon, which covers both layouts of a chip in
    // five pieces.
    for (std::uint8_t t = 0; t < 5; ++t)
      seg.child(s.add(chip("Метка", t, t % 2 ? ic::check : ic::none), "chip-" + std::to_string(t)));
    col.child(seg);
    return col;
  });
}

TEST(Sheets, BannersNoticesAndRows) {
  Sheet s({900, 930});
  // 8 px of offset plus 24 px of blur reach 32 px below the bubble. The map has to be filled
  // before check, which reads it when it builds the regions.
  s.margins = {{"tip", 32}, {"tip-wide", 32}};  // the bubble's shadow: 8 px down, 24 px blur
  s.check("rows", [&] {
    auto col = ui::div().flex_col().gap(10).w(860);
    ButtonOpts small;
    // Size 0 is the smallest of the three button sizes. It is used for the action inside the first
    // banner; the second banner passes {} and has no action.
    small.size = 0, small.kind = button_kind::secondary;
    col.child(
        s.add(banner(tone::error, ic::wifi_off, "Нет связи с сервером", button("retry", "Повторить", small)),
              "banner-error"));
    col.child(s.add(banner(tone::warning, ic::triangle_alert, "Прошлый запуск завершился сбоем", {}),
                    "banner-warn"));
    // The last tone gets the long text so that one notice wraps, which shows where the icon sits
    // beside two lines.
    for (std::uint8_t t = 0; t < 5; ++t)
      col.child(s.add(
          notice(t, t == 4 ? "Длинное пояснение, которое переносится на вторую строку, а значок остаётся "
                             "на уровне первой строки текста, как и должно быть в аккуратном окне."
                           : "Короткое сообщение"),
          "notice-" + std::to_string(t)));
    col.child(s.add(notice(tone::success, "С явно заданным значком", ic::lock), "notice-icon"));
    col.child(s.add(notice_without_icon(tone::neutral, "Без значка"), "notice-bare"));
    auto tips = row();
    tips.child(s.add(tooltip_box("Настройки", {}), "tip"))
        .child(s.add(tooltip_box("Выйти", 120.f), "tip-wide"));
    tips.child(
        s.add(title_with_sub(theme::heading, "Друзья", "12 в сети", palette::text_muted), "title-sub"));
    col.child(tips);
    auto rows = ui::div().flex_col().gap(4).w(300);
    const char* rv[] = {"Обычная", "Наведение", "Выбрана", "Выбрана+", "Фокус"};
    for (std::uint8_t v = 0; v < 5; ++v)
      rows.child(s.add(list_row(ui::ElementId("row", v), ic::settings, rv[v], v,
                                v == 2 ? std::optional(badge(2, false)) : std::nullopt),
                       ""));
    auto items = ui::div().flex_col().gap(4).w(300);
    const char* ms[] = {"Обычный", "Выделен", "Выключен"};
    // Each state appears as a plain and as a dangerous item, six in all, with ids that differ in
    // prefix and number. Only state 0 has a trailing chevron.
    for (std::uint8_t st = 0; st < 3; ++st)
      for (bool danger : {false, true})
        items.child(s.add(menu_item(ui::ElementId(danger ? "mi-danger" : "mi", st), ic::log_out, ms[st], st,
                                    danger, st == 0 ? ic::chevron_right : ic::none),
                          ""));
    // Here an avatar takes the place of the leading icon, and a check mark the place of the
    // trailing one.
    items.child(
        s.add(menu_item("mi-avatar", avatar("Анна Ли", "anna", 24, {}), "Анна Ли", 0, false, ic::check), ""));
    items.child(
        s.add(menu_note("Пояснение внутри меню переносится по словам и не имеет отступа сверху."), "note"));
    col.child(row(24).items_start().child(rows).child(items));
    return col;
  });
}

TEST(Sheets, AvatarsAndTiles) {
  Sheet s({900, 300});
  s.check("avatars", [&] {
    auto col = ui::div().flex_col().gap(20).padding(8);
    auto sizes = row(20);
    // Local to the build function, so it starts again at 0 on every frame. If it ran on, the
    // second frame would give the avatars new ids and new seeds, and add would record ids that are
    // no longer drawn.
    int i = 0;
    for (float size : {20.f, 24.f, 28.f, 32.f, 36.f, 56.f, 64.f, 72.f}) {
      sizes.child(
          s.add(avatar("Анна Ли", "user-" + std::to_string(i), size, {}), "size-" + std::to_string(i)));
      ++i;
    }
    col.child(sizes);
    auto marks = row(24);
    AvatarState speaking, dimmed, online, offline, ring;
    speaking.speaking = true;
    // Dimmed and speaking are both set, so the golden holds how the two combine.
    dimmed.dimmed = true, dimmed.speaking = true;
    online.online = true;
    offline.online = false;
    // The ring around the dot takes the sidebar colour, and this avatar is placed on a sidebar
    // background below, so that the two meet as they would there.
    ring.online = true, ring.dot_ring = palette::sidebar;
    marks.child(s.add(avatar("Борис", "b", 36, speaking), "speaking"));
    marks.child(s.add(avatar("Вера Пак", "v", 64, speaking), "speaking-big"));
    marks.child(s.add(avatar("Глеб", "g", 64, dimmed), "dimmed"));
    marks.child(s.add(avatar("Дина", "d", 36, online), "online"));
    marks.child(s.add(avatar("Ева", "e", 56, offline), "offline"));
    marks.child(s.add(ui::div().bg(ui::rgb(palette::sidebar)).padding(8).child(avatar("Жора", "z", 32, ring)),
                      "ring"));
    marks.child(s.add(avatar("", "q", 36, {}), "unknown"));
    // ß becomes the two letters SS in Unicode's full upper-case mapping, which makes it an edge
    // case for an initial taken from a name.
    marks.child(s.add(avatar("ßen", "s", 36, {}), "sharp-s"));
    col.child(marks);
    auto tiles = row();
    // The initials are the same throughout, so only the colour differs. The loop reads indexes 0
    // to 7, so avatar_palette needs at least eight entries.
    for (int p = 0; p < 8; ++p)
      tiles.child(s.add(avatar_with("АБ", avatar_palette[p], {}, 32), "palette-" + std::to_string(p)));
    tiles.child(s.add(letter_tile("С"), "letter")).child(s.add(icon_tile(ic::trash_2), "icon-tile"));
    col.child(tiles);
    return col;
  });
}

TEST(Sheets, Indicators) {
  Sheet s({900, 300});
  s.check("indicators", [&] {
    auto col = ui::div().flex_col().gap(16);
    auto badges = row();
    badges.child(s.add(badge(0, false), "badge-0")).child(s.add(badge(7, true), "badge-7"));
    badges.child(s.add(badge(128, false), "badge-128"));
    for (std::uint8_t q : {0, 1, 2, 3}) badges.child(s.add(signal(q, 16), "signal-" + std::to_string(q)));
    badges.child(s.add(checkbox(true), "check-on")).child(s.add(checkbox(false), "check-off"));
    col.child(badges);
    col.child(s.add(meter(40, 36, 15), "meter-40"));
    col.child(s.add(meter(10, 4, 15), "meter-10"));
    auto bars = row();
    bars.child(s.add(progress(240.f, palette::accent, 0.35f), "progress"));
    // This share and the next lie outside 0 to 1. The goldens hold what the bar shows for 1.4 and
    // for -1.
    bars.child(s.add(progress(240.f, palette::success, 1.4f), "progress-full"));
    bars.child(s.add(progress(120.f, palette::accent, -1.f), "progress-empty"));
    col.child(bars);
    // No width is given here, so the bar depends on its 500 px parent, and the region is taken
    // around that parent.
    col.child(s.add(ui::div().w(500).child(progress(std::nullopt, palette::accent, 0.6f)), "progress-wide"));
    auto sliders = row(24);
    sliders.child(s.add(slider(palette::accent, 0.5f, 224, 0.8f), "slider-marker"));
    // 0 here and 1 in the next slider cover both ends of the range; the first one shows a value in
    // between.
    sliders.child(s.add(slider(palette::border_hover, 0.5f, 224, 0.f), "slider-zero"));
    sliders.child(s.add(slider(palette::accent, {}, 300, 1.f), "slider-full"));
    col.child(sliders);
    return col;
  });
}

TEST(Sheets, MenusAndLayoutHelpers) {
  Sheet s({700, 420});
  // Lives outside the build function so that the scroll position survives from frame to frame. The
  // scrolling area and the thumb share this one handle.
  ui::ScrollHandle scroll;
  s.check("menus", [&] {
    auto m = menu(256);
    m.child(menu_head("Анна Ли", "anna"));
    m.child(hline());
    m.child(menu_item("m-profile", ic::user_round, "Профиль", 0, false, ic::none));
    m.child(menu_item("m-volume", ic::volume_2, "Громкость", 1, false, ic::chevron_right));
    m.child(menu_note("Громкость слышите только вы."));
    m.child(hline());
    m.child(menu_item("m-remove", ic::user_x, "Удалить из друзей", 0, true, ic::none));
    auto list = ui::div().flex_col().gap(4);
    // Twenty lines are taller than the 200 px area, so there is something to scroll and a thumb to
    // show.
    for (int i = 0; i < 20; ++i)
      list.child(theme::t(theme::body, palette::text_secondary, "Строка " + std::to_string(i)));
    auto thumb = scroll_thumb(scroll);
    auto strip = ui::div().absolute().top(0).right(0).w(4).h(200);
    // The thumb is optional, because before the first layout the handle has no measurements to
    // compute it from. The strip lies over the right edge of the area and takes no room from the
    // list.
    if (thumb) strip.child(*thumb);
    auto area =
        ui::div()
            .relative()
            .size(160, 200)
            .bg(ui::rgb(palette::sidebar))
            .child(ui::div().size_full().overflow_y_scroll().track_scroll(scroll).padding(8).child(list))
            .child(strip);
    auto spaced = ui::div()
                      .flex_row()
                      .w(200)
                      .bg(ui::rgb(palette::raised))
                      .child(theme::t(theme::body, palette::text_primary, "Слева"))
                      .child(spacer())
                      .child(theme::t(theme::body, palette::text_primary, "Справа"));
    // The focus ring is painted as a shadow, so it lies outside the box and shows in the crop only
    // through the region's margin.
    auto ring = ui::div().size(80, 32).rounded(8).bg(ui::rgb(palette::secondary_bg)).shadow(focus_ring());
    return row(32)
        .items_start()
        .child(s.add(m, "menu"))
        .child(ui::div()
                   .flex_col()
                   .gap(24)
                   .padding(4)
                   .child(s.add(area, "scrolled"))
                   .child(s.add(spaced, "spacer-row"))
                   .child(s.add(ring, "focus-ring")));
  });
  // Scrolled to the middle, the thumb moves.
  s.p->scroll(s.p->center("scrolled"), -200);
  // The thumb is built from the handle's position while rendering, so the view must be drawn again
  // after scrolling before the image is taken. Only the scrolled area is compared, against a
  // golden of its own.
  s.p->window().refresh();
  s.p->settle();
  EXPECT_TRUE(
      kit_test::matches_golden(s.p->image(), "menus-scrolled", ui_test::regions_of(*s.p, {"scrolled"})));
}

}  // namespace
