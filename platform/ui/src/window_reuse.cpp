// What a new frame can keep of the last one. Views build a fresh tree every frame; when the new
// tree lays out exactly as the last one did, its geometry is copied instead of computed, and when
// it would also paint the same pixels, nothing is painted or presented at all.
#include "window_reuse.hpp"

namespace ui {

namespace {

bool same_layout_style(const Style& a, const Style& b) {
  return a.display == b.display && a.direction == b.direction && a.position == b.position &&
         a.inset_top == b.inset_top && a.inset_right == b.inset_right && a.inset_bottom == b.inset_bottom &&
         a.inset_left == b.inset_left && a.width == b.width && a.height == b.height &&
         a.min_width == b.min_width && a.min_height == b.min_height && a.max_width == b.max_width &&
         a.max_height == b.max_height && a.margin == b.margin && a.padding == b.padding &&
         a.border == b.border && a.gap_x == b.gap_x && a.gap_y == b.gap_y && a.grow == b.grow &&
         a.shrink == b.shrink && a.basis == b.basis && a.align_items == b.align_items &&
         a.align_self == b.align_self && a.justify == b.justify && a.overflow_x == b.overflow_x &&
         a.overflow_y == b.overflow_y;
}

bool same_layout_text(const ResolvedText& a, const ResolvedText& b) {
  return a.font_family == b.font_family && a.font_size == b.font_size && a.line_height == b.line_height &&
         a.font_weight == b.font_weight && a.white_space == b.white_space && a.ellipsis == b.ellipsis &&
         a.align == b.align;
}

bool same_looks(const Style& a, const Style& b) {
  return a.background == b.background && a.border_color == b.border_color && a.radius == b.radius &&
         a.shadows == b.shadows && a.opacity == b.opacity;
}

}  // namespace

bool same_layout(const Node* a, const Node* b) {
  // An element a view keeps and returns again is the same node in both trees: resolving the new
  // tree has already cleared what the old one computed, so there is nothing to take.
  if (a == b) return false;
  if (a->kind != b->kind || a->children.size() != b->children.size() || a->c.key != b->c.key) return false;
  if (!same_layout_style(a->c.style, b->c.style)) return false;
  switch (a->kind) {
    case detail::NodeKind::text:
      if (a->text != b->text || !same_layout_text(a->c.text, b->c.text)) return false;
      // A run's weight changes the shapes; colours and underlines do not.
      if (a->runs.size() != b->runs.size()) return false;
      for (std::size_t i = 0; i < a->runs.size(); ++i)
        if (a->runs[i].len != b->runs[i].len || a->runs[i].font_weight != b->runs[i].font_weight) return false;
      break;
    case detail::NodeKind::anchored:
      if (a->anchor != b->anchor || a->anchor_margin != b->anchor_margin) return false;
      break;
    case detail::NodeKind::deferred:
      if (a->priority != b->priority) return false;
      break;
    default:
      break;
  }
  for (std::size_t i = 0; i < a->children.size(); ++i)
    if (!same_layout(a->children[i].get(), b->children[i].get())) return false;
  return true;
}

void take_layout(const Node* from, Node* to) {
  to->c.rel = from->c.rel;
  to->c.size = from->c.size;
  to->c.baseline = from->c.baseline;
  to->c.scroll_max = from->c.scroll_max;
  to->c.performed = from->c.performed;
  to->c.definite_w = from->c.definite_w;
  to->c.definite_h = from->c.definite_h;
  for (std::size_t i = 0; i < from->children.size(); ++i)
    take_layout(from->children[i].get(), to->children[i].get());
}

bool same_paint(const Frame& old_frame, const Node* a, Frame& new_frame, const Node* b) {
  // Layout inputs are known to match: what is left is where things are and how they look.
  if (a->c.bounds != b->c.bounds || a->c.scroll_y != b->c.scroll_y) return false;
  if (!same_looks(a->c.style, b->c.style)) return false;
  switch (a->kind) {
    case detail::NodeKind::text:
      if (a->c.text.color != b->c.text.color || a->runs != b->runs) return false;
      break;
    case detail::NodeKind::svg:
      if (a->svg_path != b->svg_path || a->c.text.color != b->c.text.color) return false;
      break;
    case detail::NodeKind::custom: {
      if (a->c.text != b->c.text) return false;
      auto was = old_frame.custom_states.find(a);
      if (was == old_frame.custom_states.end() || !b->custom) return false;
      auto now = new_frame.custom_states.find(b);
      if (now == new_frame.custom_states.end() || now->second != was->second) return false;
      break;
    }
    default:
      break;
  }
  for (std::size_t i = 0; i < a->children.size(); ++i)
    if (!same_paint(old_frame, a->children[i].get(), new_frame, b->children[i].get())) return false;
  return true;
}

}  // namespace ui
