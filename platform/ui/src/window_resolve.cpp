// Looks by state and placement: resolves each node's identity, hover, press and focus
// looks and inherited text, and gives every node its window position after layout.
#include <algorithm>

#include "window_impl.hpp"

namespace ui {

namespace {

// Order matters: only a is shifted, so swapping the arguments generally gives another result.
// Unsigned overflow simply wraps.
std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  std::uint64_t z = a ^ (b + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2));
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Tests whether an index is present, not its value, so index 0 is still mixed in and does not hash
// as the bare name.
std::uint64_t hash_id(const ElementId& id) {
  std::uint64_t h = std::hash<std::string>{}(id.name);
  return id.index ? mix(h, std::uint64_t(*id.index) ^ 0x5151) : h;
}

struct Resolver {
  Window::Impl& w;
  Frame& fr;
  std::unordered_map<std::uint64_t, int> occurrences;
  std::vector<std::pair<const std::string*, bool>> groups;

  // Searches from the innermost group outwards. The nearest one with this name decides, even when
  // it is not hovered and an outer namesake is.
  bool group_hovered(const std::string& name) const {
    for (auto it = groups.rbegin(); it != groups.rend(); ++it)
      if (*it->first == name) return it->second;
    return false;
  }

  // The incoming key comes from the parent's key and the child's position, and stays in use for a
  // node without an id. An id replaces it with a key built from the enclosing scope, so such a
  // node keeps its hover, press and scroll state when siblings without its id appear before it.
  void resolve(Node* n, Node* parent, const ResolvedText& inherited, std::uint64_t key, std::uint64_t scope) {
    n->c = detail::Computed{};
    n->c.parent = parent;
    if (n->id) {
      auto idh = hash_id(*n->id);
      // Equal ids in one scope are told apart by visiting order: the first gets occurrence 0, the
      // second 1.
      int occ = occurrences[mix(scope, idh)]++;
      key = mix(mix(scope, idh), std::uint64_t(occ));
      scope = key;
    }
    n->c.key = key;
    n->c.scope = scope;
    if (n->kind == detail::NodeKind::custom && n->custom) n->custom->request_layout(n->style, *w.self);

    if (n->implicit_focus) {
      auto& imp = w.implicit_focus[key];
      imp.handle.set_tab_index(n->implicit_tab_index.value_or(0)).set_tab_stop(n->implicit_tab_stop);
      imp.seen = w.frames + 1;
      n->c.focus = imp.handle;
    } else if (n->focus) {
      n->c.focus = n->focus;
    }

    // State looks go onto a copy in the order hover, group hover, press, focus, so a later one
    // overrides an earlier one.
    n->c.style = n->style;
    bool hovered = w.hovered.count(key) > 0;
    if (hovered)
      for (auto& f : n->hover) f(StyleRef(n->c.style));
    for (auto& [name, f] : n->group_hover)
      if (group_hovered(name)) f(StyleRef(n->c.style));
    if (w.pressed_button && w.pressed.count(key))
      for (auto& f : n->active) f(StyleRef(n->c.style));
    bool focused = n->c.focus && w.focus && *n->c.focus == *w.focus;
    if (focused) {
      for (auto& f : n->focused) f(StyleRef(n->c.style));
      if (w.focus_visible)
        for (auto& f : n->focus_visible) f(StyleRef(n->c.style));
    }
    if (!n->hover.empty() || !n->active.empty() || n->tooltip) fr.hover_sensitive.insert(key);
    if (!n->group_hover.empty()) fr.has_group_hover = true;
    if (!n->group.empty()) fr.hover_sensitive.insert(key);

    n->c.text = inherited;
    // Applied after the state looks, so a text colour set on hover also reaches the children.
    n->c.text.apply(n->c.style.text);

    bool pushed = false;
    if (!n->group.empty()) {
      // Pushed after this node's own group_hover looks have run, so those answer to an ancestor's
      // group and not to its own.
      groups.emplace_back(&n->group, hovered);
      pushed = true;
    }
    std::uint64_t i = 0;
    for (auto& c : n->children) resolve(c.get(), n, n->c.text, mix(key, ++i), scope);
    if (pushed) groups.pop_back();
  }
};

}  // namespace

void resolve_tree(Window::Impl& w, Frame& fr, Node* root, std::uint64_t seed) {
  Resolver rs{w, fr, {}, {}};
  rs.resolve(root, nullptr, w.default_text, seed, seed);
}

void place_tree(Window::Impl& w, Node* n, Point parent_origin, std::vector<Node*>& customs) {
  n->c.bounds = {parent_origin + n->c.rel, n->c.size};
  const Style& s = n->c.style;
  if (s.display == Display::none) return;
  if (n->bounds_handle) {
    auto st = n->bounds_handle->state();
    st->bounds = n->c.bounds;
    st->placed = true;
  }
  if (s.overflow_y == Overflow::scroll) {
    float off = n->scroll ? n->scroll->offset().y : w.scroll_offsets[n->c.key];
    // Offsets run from -scroll_max to 0: with scroll_max 60, -80 becomes -60 and 5 becomes 0.
    off = std::clamp(off, -n->c.scroll_max, 0.f);
    if (n->scroll) {
      auto st = n->scroll->state();
      st->offset.y = off;
      st->bounds = n->c.bounds;
      st->max_offset = {0, n->c.scroll_max};
    } else {
      w.scroll_offsets[n->c.key] = off;
      w.scroll_seen[n->c.key] = w.frames + 1;
    }
    n->c.scroll_y = off;
  }
  if (n->kind == detail::NodeKind::custom) customs.push_back(n);
  Point base = n->c.bounds.origin + Point{0, n->c.scroll_y};
  Size vp = w.pw ? w.pw->logical_size() : Size{};
  for (auto& cp : n->children) {
    Node* c = cp.get();
    if (n->kind == detail::NodeKind::anchored) {
      float m = n->anchor_margin;
      Point p = n->anchor;
      // The margin is applied last and wins when the child does not fit. With a viewport of 300,
      // margin 8 and x 250, a child 100 wide lands at 192, one 400 wide at 8.
      p.x = std::max(m, std::min(p.x, vp.width - m - c->c.size.width));
      p.y = std::max(m, std::min(p.y, vp.height - m - c->c.size.height));
      place_tree(w, c, p, customs);
    } else if (n->kind == detail::NodeKind::deferred) {
      place_tree(w, c, n->c.bounds.origin, customs);
    } else {
      place_tree(w, c, base, customs);
    }
  }
}

}  // namespace ui
