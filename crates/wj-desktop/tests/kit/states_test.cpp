// Hover, press and keyboard focus of every interactive component, reached as a user reaches
// them: the pointer over it, the button held down on it, the focus moved on as Tab moves it. Each
// component in each state is one cell of the `states` golden sheet, compared cell by cell.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "components_support.hpp"
#include "kit_support.hpp"
#include "wj_desktop/components.hpp"
#include "wj_desktop/theme.hpp"

namespace {

using namespace wj_desktop;

// Hover and press place the pointer on the element; focus is reached by stepping from element to
// element until the wanted one has it.
enum class Reach { hover, press, focus };

// Every interactive component once, each with its own id.
ui::Element scene() {
  auto col = ui::div().flex_col().gap(16).items_start();
  // Each id built here is spelled again in cases(), so a renamed or dropped one makes the lookup
  // in the test fail.
  auto buttons = ui::div().flex_row().gap(16);
  const char* labels[] = {"Войти", "Отмена", "Пропустить", "Удалить"};
  // The kind serves as button style, label index and numeric part of the id at once.
  for (std::uint8_t kind = 0; kind < 4; ++kind) {
    ButtonOpts o;
    o.kind = kind;
    buttons.child(button(ui::ElementId("button", kind), labels[kind], o));
  }
  col.child(buttons);
  auto icons = ui::div().flex_row().gap(16);
  for (std::uint8_t v = 0; v < 4; ++v)
    icons.child(icon_button(ui::ElementId("icon", v), ic::mic, v, std::nullopt,
                            v == 0 ? std::optional<std::uint32_t>(0x222834) : std::nullopt, 32));
  icons.child(icon_button("icon-large", ic::headphone_off, icon_variant::danger, std::nullopt, std::nullopt, 44));
  icons.child(toggle("toggle-on", true)).child(toggle("toggle-off", false));
  col.child(icons);
  auto tabs = ui::div().flex_row().gap(16);
  // Indexed by the variant's own value. The ids in cases() are 0, 2, 4 and 5, so the empty strings
  // only fill slots 1 and 3.
  const char* names[] = {"Обычная", "", "Выбрана", "", "Акцент", "Акцент+"};
  for (std::uint8_t v : {tab_variant::idle, tab_variant::selected, tab_variant::accent, tab_variant::accent_selected})
    tabs.child(tab(ui::ElementId("tab", v), names[v], v, std::nullopt, 96));
  // The parts of this control are looked up as ("seg", 0) and ("seg", 1), not under the plain id.
  tabs.child(segmented("seg", {"Выкл.", "Обычное"}, 0, {}));
  col.child(tabs);
  col.child(ui::div().w(240).child(select("select", "Микрофон", "Встроенный микрофон", ic::mic, 240.f)));
  auto rows = ui::div().flex_col().gap(4).w(280);
  rows.child(list_row(ui::ElementId("row", 0), ic::settings, "Настройки", row_variant::idle, std::nullopt));
  rows.child(list_row(ui::ElementId("row", 2), ic::settings, "Выбрана", row_variant::selected, std::nullopt));
  rows.child(menu_item("item", ic::log_out, "Выйти", menu_item_state::normal, false, ic::chevron_right));
  rows.child(menu_item("item-danger", ic::user_x, "Удалить из друзей", menu_item_state::normal, true, ic::none));
  col.child(rows);
  return col;
}

struct Case {
  ui::ElementId id;
  Reach reach;
};

// The order here is the order of the cells on the sheet, so inserting a case moves all later cells
// and changes the golden image. Not every element gets all three states: the toggles are only
// focused, and tabs and rows are not pressed.
std::vector<Case> cases() {
  std::vector<Case> out;
  for (std::int64_t k = 0; k < 4; ++k)
    for (Reach r : {Reach::hover, Reach::press, Reach::focus}) out.push_back({ui::ElementId("button", k), r});
  for (std::int64_t v = 0; v < 4; ++v)
    for (Reach r : {Reach::hover, Reach::press, Reach::focus}) out.push_back({ui::ElementId("icon", v), r});
  out.push_back({"icon-large", Reach::hover});
  out.push_back({"icon-large", Reach::focus});
  for (const char* t : {"toggle-on", "toggle-off"}) out.push_back({t, Reach::focus});
  for (std::int64_t v : {0, 2, 4, 5}) {
    out.push_back({ui::ElementId("tab", v), Reach::hover});
    out.push_back({ui::ElementId("tab", v), Reach::focus});
  }
  out.push_back({ui::ElementId("seg", 1), Reach::hover});
  out.push_back({ui::ElementId("seg", 0), Reach::focus});
  out.push_back({"select", Reach::hover});
  out.push_back({"select", Reach::focus});
  for (std::int64_t v : {0, 2}) {
    out.push_back({ui::ElementId("row", v), Reach::hover});
    out.push_back({ui::ElementId("row", v), Reach::focus});
  }
  for (const char* m : {"item", "item-danger"}) {
    out.push_back({m, Reach::hover});
    out.push_back({m, Reach::press});
    out.push_back({m, Reach::focus});
  }
  return out;
}

// Goes into the failure trace and the cell's label, as in "select hover".
const char* name(Reach r) {
  return r == Reach::hover ? "hover" : r == Reach::press ? "press" : "focus";
}

// Copies `from` (pixels) of `src` to `at` of `dst`.
void blit(const ui::Image& src, ui::Bounds from, ui::Image& dst, ui::Point at) {
  // Fractions are cut off, so the copy works on whole pixels without blending.
  const int x0 = int(from.left()), y0 = int(from.top());
  for (int y = 0; y < int(from.size.height); ++y)
    for (int x = 0; x < int(from.size.width); ++x) {
      const int sx = x0 + x, sy = y0 + y, dx = int(at.x) + x, dy = int(at.y) + y;
      // A crop widened by its margin may reach past the source image; those pixels are skipped and
      // the sheet keeps its background there. Only the far edges of `dst` are tested, as the
      // layout starts at 8 and only grows.
      if (sx < 0 || sy < 0 || sx >= src.width || sy >= src.height || dx >= dst.width || dy >= dst.height) continue;
      // Rows follow each other without padding, four bytes a pixel: in a 900 wide image, pixel (2,
      // 1) starts at byte (900 + 2) * 4 = 3608.
      std::copy_n(&src.rgba[(std::size_t(sy) * std::size_t(src.width) + std::size_t(sx)) * 4], 4,
                  &dst.rgba[(std::size_t(dy) * std::size_t(dst.width) + std::size_t(dx)) * 4]);
    }
}

TEST(States, HoverPressAndKeyboardFocusOfEveryInteractiveComponent) {
  constexpr float sheet_w = 900, gap = 8, margin = 6;
  struct Cell {
    std::string what;
    ui::Image drawn;
    ui::Bounds crop;
  };
  std::vector<Cell> cells;
  for (const auto& c : cases()) {
    const std::string what = c.id.to_string() + " " + name(c.reach);
    SCOPED_TRACE(what);
    // A new probe for each case, so no hover, press or focus carries over from the one before.
    auto p = kit_test::probe({900, 560});
    p->render([](ui::Window&) {
      return ui::div().size_full().bg(ui::rgb(palette::window)).padding(16).child(scene());
    });
    p->settle();
    ASSERT_TRUE(p->find(c.id)) << "no element " << c.id.to_string();
    switch (c.reach) {
      case Reach::hover:
        p->hover(c.id);
        break;
      case Reach::press:
        // The button is not released, so the image below shows the component held down.
        p->mouse_down(p->center(c.id));
        break;
      case Reach::focus: {
        int tabs = 0;
        // The element is looked up afresh after each step. The limit of 100 ends the loop when
        // focus never arrives, and the assertion below then reports it.
        while (!p->find(c.id)->focused && tabs++ < 100) {
          p->window().focus_next();  // what Tab does
          p->settle();
        }
        ASSERT_TRUE(p->find(c.id)->focused) << "Tab never reached it";
        break;
      }
    }
    // A negative inset grows the box by 6 on each side, so a 32 by 32 element gives a 44 by 44
    // crop with room for what is drawn around its edge.
    cells.push_back({what, p->image(), p->bounds(c.id).inset(-margin, -margin, -margin, -margin)});
  }
  // The cells in rows, left to right.
  std::vector<ui_test::Region> regions;
  ui::Point at{gap, gap};
  float row_h = 0;
  for (const auto& cell : cells) {
    // The gap on the right counts too: a cell 100 wide still fits at x = 792 (792 + 100 + 8 =
    // 900), but at 793 it starts a new row.
    if (at.x + cell.crop.size.width + gap > sheet_w) {
      at = {gap, at.y + row_h + gap};
      row_h = 0;
    }
    regions.push_back({cell.what, {at, cell.crop.size}});
    at.x += cell.crop.size.width + gap;
    // The tallest cell sets how far down the next row begins.
    row_h = std::max(row_h, cell.crop.size.height);
  }
  ui::Image sheet;
  // The height is known only after the layout; rounding up keeps the last row whole.
  sheet.width = int(sheet_w), sheet.height = int(std::ceil(at.y + row_h + gap));
  sheet.rgba.assign(std::size_t(sheet.width) * std::size_t(sheet.height) * 4, 0);
  // Every fourth byte is alpha, so the sheet starts as opaque black.
  for (std::size_t i = 3; i < sheet.rgba.size(); i += 4) sheet.rgba[i] = 255;
  // Regions were pushed in the order of the cells, so one index serves both.
  for (std::size_t i = 0; i < cells.size(); ++i) blit(cells[i].drawn, cells[i].crop, sheet, regions[i].rect.origin);
  EXPECT_TRUE(kit_test::matches_golden(sheet, "states", regions));
}

}  // namespace
