// Chainable style setters shared by elements and by style refinements (hover, active...).
#pragma once

#include <utility>
#include <vector>

#include "ui/style.hpp"

namespace ui {

// Self derives from Styled<Self> and supplies style_ref(). Setters hand a small lambda to set(),
// which runs it at once on that Style and returns the derived object, so a chain keeps its full
// type. They write plain fields, so the later call wins: padding(8).pl(2) leaves 2 on the left,
// while pl(2).padding(8) leaves 8.
template <class Self>
class Styled {
 public:
  // Layout mode.
  Self& flex() {
    return set([](Style& s) { s.display = Display::flex; });
  }
  Self& block() {
    return set([](Style& s) { s.display = Display::block; });
  }
  Self& hidden() {
    return set([](Style& s) { s.display = Display::none; });
  }
  // Sets the display mode as well as the direction, so it also undoes an earlier hidden(). gap(),
  // items() and justify() leave the display mode alone.
  Self& flex_row() {
    return set([](Style& s) {
      s.display = Display::flex;
      s.direction = FlexDirection::row;
    });
  }
  Self& flex_col() {
    return set([](Style& s) {
      s.display = Display::flex;
      s.direction = FlexDirection::column;
    });
  }
  Self& gap(float v) {
    return set([=](Style& s) { s.gap_x = s.gap_y = v; });
  }
  Self& gap_x(float v) {
    return set([=](Style& s) { s.gap_x = v; });
  }
  Self& gap_y(float v) {
    return set([=](Style& s) { s.gap_y = v; });
  }

  // Flex items.
  Self& grow(float v = 1) {
    return set([=](Style& s) { s.grow = v; });
  }
  Self& shrink(float v = 1) {
    return set([=](Style& s) { s.shrink = v; });
  }
  Self& basis(Length v) {
    return set([=](Style& s) { s.basis = v; });
  }
  // grow 1, shrink 1, basis 0 %.
  Self& flex_1() {
    return set([](Style& s) {
      s.grow = 1;
      s.shrink = 1;
      // A zero percentage resolves to 0 against a known base but to nothing against an unknown
      // one; a basis of 0 pixels would resolve to 0 in both cases.
      s.basis = pct(0);
    });
  }
  // Never grows or shrinks; automatic basis.
  Self& flex_none() {
    return set([](Style& s) {
      s.grow = 0;
      s.shrink = 0;
      // Empty braces give Kind::automatic. Writing 0 here would pick the pixel constructor and
      // mean a zero-width basis instead.
      s.basis = {};
    });
  }
  Self& items_start() { return items(Align::start); }
  Self& items_end() { return items(Align::end); }
  Self& items_center() { return items(Align::center); }
  Self& items_stretch() { return items(Align::stretch); }
  Self& items_baseline() { return items(Align::baseline); }
  // Stores an explicit value even for stretch, the default. No named setter returns the field to
  // unset; style() can.
  Self& items(Align a) {
    return set([=](Style& s) { s.align_items = a; });
  }
  Self& self_start() { return align_self(Align::start); }
  Self& self_end() { return align_self(Align::end); }
  Self& self_center() { return align_self(Align::center); }
  Self& self_stretch() { return align_self(Align::stretch); }
  Self& self_baseline() { return align_self(Align::baseline); }
  // Once set, this overrides the parent's align_items for this element, so self_stretch() differs
  // from leaving the field unset when the parent centres its items.
  Self& align_self(Align a) {
    return set([=](Style& s) { s.align_self = a; });
  }
  Self& justify_start() { return justify(Justify::start); }
  Self& justify_end() { return justify(Justify::end); }
  Self& justify_center() { return justify(Justify::center); }
  Self& justify_between() { return justify(Justify::space_between); }
  Self& justify_around() { return justify(Justify::space_around); }
  Self& justify_evenly() { return justify(Justify::space_evenly); }
  Self& justify(Justify j) {
    return set([=](Style& s) { s.justify = j; });
  }

  // Sizes.
  Self& w(Length v) {
    return set([=](Style& s) { s.width = v; });
  }
  Self& h(Length v) {
    return set([=](Style& s) { s.height = v; });
  }
  Self& size(Length v) {
    return set([=](Style& s) { s.width = s.height = v; });
  }
  Self& size(Length w, Length h) {
    return set([=](Style& s) {
      s.width = w;
      s.height = h;
    });
  }
  // Stored as 100 percent, which Length::resolve() turns into no value when the containing size is
  // unknown, so it gives no size of its own there.
  Self& w_full() { return w(full()); }
  Self& h_full() { return h(full()); }
  Self& size_full() { return size(full()); }
  Self& min_w(Length v) {
    return set([=](Style& s) { s.min_width = v; });
  }
  Self& min_h(Length v) {
    return set([=](Style& s) { s.min_height = v; });
  }
  Self& max_w(Length v) {
    return set([=](Style& s) { s.max_width = v; });
  }
  Self& max_h(Length v) {
    return set([=](Style& s) { s.max_height = v; });
  }

  // Spacing.
  Self& padding(float v) {
    return set([=](Style& s) { s.padding = Edges::all(v); });
  }
  // The list relies on Edges alternating vertical and horizontal sides: padding(4, 12) gives 4
  // above and below and 12 on the left and right.
  Self& padding(float vertical, float horizontal) {
    return set([=](Style& s) { s.padding = {vertical, horizontal, vertical, horizontal}; });
  }
  Self& padding(Edges e) {
    return set([=](Style& s) { s.padding = e; });
  }
  // Touches two sides only, so call it after padding(), which overwrites all four.
  Self& px(float v) {
    return set([=](Style& s) { s.padding.left = s.padding.right = v; });
  }
  Self& py(float v) {
    return set([=](Style& s) { s.padding.top = s.padding.bottom = v; });
  }
  Self& pt(float v) {
    return set([=](Style& s) { s.padding.top = v; });
  }
  Self& pr(float v) {
    return set([=](Style& s) { s.padding.right = v; });
  }
  Self& pb(float v) {
    return set([=](Style& s) { s.padding.bottom = v; });
  }
  Self& pl(float v) {
    return set([=](Style& s) { s.padding.left = v; });
  }
  Self& margin(float v) {
    return set([=](Style& s) { s.margin = Edges::all(v); });
  }
  Self& margin(Edges e) {
    return set([=](Style& s) { s.margin = e; });
  }
  // Takes a number, not a Length, so auto_len() does not compile here; centring goes through the
  // alignment setters.
  Self& mx(float v) {
    return set([=](Style& s) { s.margin.left = s.margin.right = v; });
  }
  Self& my(float v) {
    return set([=](Style& s) { s.margin.top = s.margin.bottom = v; });
  }
  Self& mt(float v) {
    return set([=](Style& s) { s.margin.top = v; });
  }
  Self& mr(float v) {
    return set([=](Style& s) { s.margin.right = v; });
  }
  Self& mb(float v) {
    return set([=](Style& s) { s.margin.bottom = v; });
  }
  Self& ml(float v) {
    return set([=](Style& s) { s.margin.left = v; });
  }

  // Positioning.
  Self& relative() {
    return set([](Style& s) { s.position = Position::relative; });
  }
  // Changes only the position mode; insets set before or after it are kept.
  Self& absolute() {
    return set([](Style& s) { s.position = Position::absolute; });
  }
  // An inset left unset is automatic, which is not the same as 0: absolute().top(0) fixes one
  // side, absolute().inset(0) fixes all four.
  Self& top(Length v) {
    return set([=](Style& s) { s.inset_top = v; });
  }
  Self& right(Length v) {
    return set([=](Style& s) { s.inset_right = v; });
  }
  Self& bottom(Length v) {
    return set([=](Style& s) { s.inset_bottom = v; });
  }
  Self& left(Length v) {
    return set([=](Style& s) { s.inset_left = v; });
  }
  Self& inset(Length v) {
    return set([=](Style& s) { s.inset_top = s.inset_right = s.inset_bottom = s.inset_left = v; });
  }

  // Overflow.
  Self& overflow_hidden() {
    return set([](Style& s) { s.overflow_x = s.overflow_y = Overflow::hidden; });
  }
  Self& overflow_x_hidden() {
    return set([](Style& s) { s.overflow_x = Overflow::hidden; });
  }
  Self& overflow_y_hidden() {
    return set([](Style& s) { s.overflow_y = Overflow::hidden; });
  }
  // Vertical scrolling; the offset persists across frames by element id (or a tracked handle).
  Self& overflow_y_scroll() {
    // Leaves overflow_x as it was, so clipping sideways as well needs overflow_x_hidden().
    return set([](Style& s) { s.overflow_y = Overflow::scroll; });
  }

  // Box painting.
  Self& bg(Color c) {
    // Replaces the whole Background, so no gradient from an earlier call stays behind. Its
    // equality compares every field, and a leftover gradient would make two identical solid fills
    // differ.
    return set([=](Style& s) { s.background = {Background::Kind::solid, c, {}}; });
  }
  Self& bg(LinearGradient g) {
    return set([=](Style& s) { s.background = {Background::Kind::gradient, {}, g}; });
  }
  // Back to Kind::none, which lets a refinement remove a fill that the base style set.
  Self& no_bg() {
    return set([](Style& s) { s.background = {}; });
  }
  // Sets widths only. The border colour starts as transparent black, so border(1) shows nothing
  // until border_color() is called too.
  Self& border(float w) {
    return set([=](Style& s) { s.border = Edges::all(w); });
  }
  Self& border(Edges e) {
    return set([=](Style& s) { s.border = e; });
  }
  Self& border_t(float w) {
    return set([=](Style& s) { s.border.top = w; });
  }
  Self& border_r(float w) {
    return set([=](Style& s) { s.border.right = w; });
  }
  Self& border_b(float w) {
    return set([=](Style& s) { s.border.bottom = w; });
  }
  Self& border_l(float w) {
    return set([=](Style& s) { s.border.left = w; });
  }
  Self& border_color(Color c) {
    return set([=](Style& s) { s.border_color = c; });
  }
  Self& rounded(float r) {
    return set([=](Style& s) { s.radius = Corners::all(r); });
  }
  Self& rounded(Corners c) {
    return set([=](Style& s) { s.radius = c; });
  }
  // The radius is stored as 9999 and is not limited here, since a style does not know the size of
  // its box.
  Self& rounded_full() { return rounded(9999); }
  // Replaces the whole list instead of appending, so an empty vector removes the shadows. The
  // vector is moved into the lambda but copied into the style, because captures are const inside a
  // non-mutable lambda.
  Self& shadow(std::vector<BoxShadow> v) {
    return set([v = std::move(v)](Style& s) { s.shadows = v; });
  }
  Self& opacity(float o) {
    return set([=](Style& s) { s.opacity = o; });
  }
  Self& cursor(Cursor c) {
    return set([=](Style& s) { s.cursor = c; });
  }
  Self& cursor_pointer() { return cursor(Cursor::pointing_hand); }
  Self& cursor_text() { return cursor(Cursor::ibeam); }

  // Inherited text properties.
  Self& font_family(std::string f) {
    return set([f = std::move(f)](Style& s) { s.text.font_family = f; });
  }
  // Does not touch line_height, which is in absolute pixels and does not follow the font size;
  // large text usually needs both calls.
  Self& text_size(float px) {
    return set([=](Style& s) { s.text.font_size = px; });
  }
  Self& line_height(float px) {
    return set([=](Style& s) { s.text.line_height = px; });
  }
  Self& font_weight(int w) {
    return set([=](Style& s) { s.text.font_weight = w; });
  }
  Self& text_color(Color c) {
    return set([=](Style& s) { s.text.color = c; });
  }
  Self& whitespace_nowrap() {
    return set([](Style& s) { s.text.white_space = WhiteSpace::nowrap; });
  }
  // Needed for wrapping under a nowrap parent, because an unset field is inherited. After
  // text_ellipsis() it restores wrapping but leaves the ellipsis flag on.
  Self& whitespace_normal() {
    return set([](Style& s) { s.text.white_space = WhiteSpace::normal; });
  }
  // Single line cut with "…" at the box's right edge.
  Self& text_ellipsis() {
    // Both fields are inherited, so descendants are cut the same way unless they set their own. No
    // named setter clears the ellipsis flag; style() can.
    return set([](Style& s) {
      s.text.ellipsis = true;
      s.text.white_space = WhiteSpace::nowrap;
    });
  }
  Self& text_left() {
    return set([](Style& s) { s.text.align = TextAlign::left; });
  }
  Self& text_center() {
    return set([](Style& s) { s.text.align = TextAlign::center; });
  }
  Self& text_right() {
    return set([](Style& s) { s.text.align = TextAlign::right; });
  }

  // Any other change.
  template <class F>
  Self& style(F&& f) {
    // The callable gets a Style& and runs before this returns, so it may capture locals by
    // reference. Its result is ignored.
    return set(std::forward<F>(f));
  }

 private:
  // The single path by which setters reach the style. The downcast is valid only when the object
  // really is a Self, so a class must pass itself as the template argument. style_ref() is asked
  // on each call and nothing is cached.
  template <class F>
  Self& set(F&& f) {
    auto& self = static_cast<Self&>(*this);
    f(self.style_ref());
    return self;
  }
};

// A style being refined (the argument of hover, active, focus_visible and group_hover).
class StyleRef : public Styled<StyleRef> {
 public:
  // Keeps a pointer and does not own the style, which must outlive this object. Copies refine the
  // same Style.
  explicit StyleRef(Style& s) : s_(&s) {}
  Style& style_ref() { return *s_; }

 private:
  Style* s_;
};

}  // namespace ui
