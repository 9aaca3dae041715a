/*
 * Works out the size and parent-relative position of nodes in a UI tree with a flexbox-like
 * algorithm. Control recurses through compute(), which settles a node's own size limits, sends
 * text to the text measurer and containers to compute_box(), and remembers measurements on the
 * node. A container first measures its children with perform false, shares out the free space,
 * then runs compute() on them again with perform true to record the results. Absolute and deferred
 * children come last, once the container's size is known. Nested calls share the per-thread item
 * buffers and the content_only_ marker, so the order in which these are set and cleared matters.
 */
#include "layout.hpp"

#include "internal.hpp"

#include <cmath>
#include <deque>
#include <limits>
#include <vector>

namespace ui::detail {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

std::optional<float> res(const Length& l, std::optional<float> base) {
  return l.resolve(base);
}

// Two absent values match, and an absent one never matches a number. The tolerance lets cache
// lookups succeed when the same width was reached through slightly different float sums.
bool same(std::optional<float> a, std::optional<float> b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::fabs(*a - *b) < 0.001f;
}

// Such children take no part in sizing or spacing their siblings. compute_box() skips them when it
// collects items and handles them after the box has its final size.
bool out_of_flow(const Node* c) {
  return c->c.style.position == Position::absolute || c->kind == NodeKind::deferred ||
         c->kind == NodeKind::anchored;
}

// Working state of one in-flow child, in axis-neutral terms: m_ms and m_me are the margins at the
// start and end of the main axis, m_cs and m_ce those of the cross axis. A negative baseline means
// there is none. While min_known is false, minm holds no usable value and has to be fetched
// through item_min.
struct Item {
  Node* n = nullptr;
  float base = 0, hyp = 0, minm = 0, maxm = kInf, target = 0, cross = 0;
  float m_ms = 0, m_me = 0, m_cs = 0, m_ce = 0;
  float baseline = -1;
  Align align = Align::stretch;
  bool stretch = false, frozen = false, min_known = false, content_base = false;
  bool base_is_size = false;  // the base is the item's own width or height along the main axis
  std::optional<float> cross_known;
  float outer_main() const { return target + m_ms + m_me; }
};

// Items of the boxes being measured, by nesting depth (a deque keeps each in place as it grows).
thread_local std::deque<std::vector<Item>> t_items;
// Index of the buffer the next compute_box() on this thread will take. It is raised while a box is
// being worked on, so children measured meanwhile use a different buffer.
thread_local std::size_t t_depth = 0;

}  // namespace

// The root has no parent to mark its size as definite, so both flags are set here before compute()
// reads them. Without them, percentage sizes of the root's children could stay unresolved when the
// root's own size is auto.
void LayoutEngine::layout_root(Node* root, Size size) {
  root->c.rel = {};
  root->c.definite_w = root->c.definite_h = true;
  compute(root, size.width, size.height, size.width, size.height, size.width, size.height, true);
}

// Runs two passes: the first measures with no known size, the second performs the layout with the
// measured size passed as known. The available space limits only the first result, as a known size
// takes precedence in the second.
LayoutEngine::Res LayoutEngine::layout_free(Node* root, Size avail) {
  auto r =
      compute(root, std::nullopt, std::nullopt, avail.width, avail.height, avail.width, avail.height, false);
  root->c.rel = {};
  return compute(root, r.size.width, r.size.height, avail.width, avail.height, avail.width, avail.height,
                 true);
}

// kw and kh are border-box sizes already decided by the caller, aw and ah the space available, pw
// and ph the bases for percentages; an absent value means unknown or unlimited. With perform false
// only the result and the caches matter, with perform true the node's size and baseline are stored
// and its subtree is laid out.
LayoutEngine::Res LayoutEngine::compute(Node* n, std::optional<float> kw, std::optional<float> kh,
                                        std::optional<float> aw, std::optional<float> ah,
                                        std::optional<float> pw, std::optional<float> ph, bool perform) {
  const Style& s = n->c.style;
  if (s.display == Display::none) {
    if (perform) {
      n->c.size = {};
      n->c.performed = true;
    }
    return {};
  }
  // The marker is taken and cleared before any recursion, so it affects this one call and not the
  // descendants. Such a measurement also bypasses the cache in both directions: its arguments look
  // like an ordinary measurement's, but its result differs.
  const bool content_only = n == content_only_;
  if (content_only) content_only_ = nullptr;
  if (!perform && !content_only) {
    // A known width or height leaves the space available along it without effect.
    for (std::uint8_t i = 0; i < n->c.cached; ++i) {
      const auto& e = n->c.cache[i];
      if (same(e.kw, kw) && same(e.kh, kh) && (kw || same(e.aw, aw)) && (kh || same(e.ah, ah)))
        return {e.size, e.baseline};
    }
  }
  float pbx = s.padding.left + s.padding.right + s.border.left + s.border.right;
  float pby = s.padding.top + s.padding.bottom + s.border.top + s.border.bottom;
  float minw = res(s.min_width, pw).value_or(0), maxw = res(s.max_width, pw).value_or(kInf);
  float minh = res(s.min_height, ph).value_or(0), maxh = res(s.max_height, ph).value_or(kInf);
  // The order of the limits decides conflicts: the maximum is applied first, then the minimum,
  // then padding plus border. With a minimum of 100 and a maximum of 80 the result is 100, and a
  // box never gets narrower than its own padding and border.
  auto clampw = [&](float v) { return std::max(std::max(std::min(v, maxw), minw), pbx); };
  auto clamph = [&](float v) { return std::max(std::max(std::min(v, maxh), minh), pby); };
  // A size given by the caller beats the style. In a content-only measurement the style's size
  // along the parent's main axis is ignored, so what comes back reflects the content.
  std::optional<float> w = kw ? kw : (content_only && content_only_row_ ? std::nullopt : res(s.width, pw));
  std::optional<float> h = kh ? kh : (content_only && !content_only_row_ ? std::nullopt : res(s.height, ph));
  if (w) w = clampw(*w);
  if (h) h = clamph(*h);

  Res r;
  switch (n->kind) {
    case NodeKind::text:
      r = compute_text(n, w, aw, perform);
      break;
    case NodeKind::svg:
    case NodeKind::custom:
      // These kinds report no content size of their own, so an axis without a size falls back to
      // padding plus border, within the limits.
      r.size = {w.value_or(clampw(pbx)), h.value_or(clamph(pby))};
      break;
    case NodeKind::deferred:
    case NodeKind::anchored:
      // A zero size keeps these nodes from taking room in the parent; their children are laid out
      // separately below.
      r.size = {};
      break;
    case NodeKind::div: {
      // The container's own min and max size bound what its content makes of it.
      r = compute_box(n, w, h, aw, ah, perform);
      if (!w) r.size.width = clampw(r.size.width);
      if (!h) r.size.height = clamph(r.size.height);
      break;
    }
  }
  if (perform) {
    n->c.size = r.size;
    n->c.baseline = r.baseline;
    n->c.performed = true;
    if (n->kind == NodeKind::deferred || n->kind == NodeKind::anchored) {
      for (auto& ch : n->children) {
        float margin = n->kind == NodeKind::anchored ? n->anchor_margin : 0;
        // The margin is kept free on both sides: a viewport 800 wide with a margin of 8 leaves 784
        // for the child.
        layout_free(ch.get(), {std::max(0.f, viewport_.width - 2 * margin),
                               std::max(0.f, viewport_.height - 2 * margin)});
      }
    }
  } else if (!content_only && n->c.cached < n->c.cache.size()) {
    // Once the cache array is full, further results are simply not stored and get measured again
    // when asked for.
    n->c.cache[n->c.cached++] = {kw, kh, aw, ah, r.size, r.baseline};
  }
  return r;
}

// A known width w always becomes the resulting width; aw only says where lines may break or an
// ellipsis may begin.
LayoutEngine::Res LayoutEngine::compute_text(Node* n, std::optional<float> w, std::optional<float> aw,
                                             bool perform) {
  const ResolvedText& st = n->c.text;
  Res r;
  // The unwrapped layout is kept on the node, so later measurements at other widths can start from
  // it without laying the text out again.
  if (!n->c.natural_text) n->c.natural_text = &ts_.impl().layout(n->text, st, std::nullopt, n->runs);
  const TextSystem::Measured& natural = static_cast<const TextSystem::Impl::Entry*>(n->c.natural_text)->measured;
  if (st.white_space == WhiteSpace::nowrap) {
    float width =
        w ? *w : (st.ellipsis && aw ? std::min(natural.size.width, std::max(0.f, *aw)) : natural.size.width);
    r.size = {width, natural.size.height};
    r.baseline = natural.baseline;
  } else {
    std::optional<float> max_w = w ? w : aw;
    // Text that fits on its natural lines needs no second measurement. The small allowance keeps a
    // width that came from the text itself, and lost a fraction in float arithmetic, from causing
    // a line break.
    if (!max_w || natural.size.width <= *max_w + 0.01f) {
      r.size = {w.value_or(natural.size.width), natural.size.height};
      r.baseline = natural.baseline;
    } else {
      auto m = ts_.measure(n->text, st, std::max(0.f, *max_w), n->runs);
      r.size = {w.value_or(m.size.width), m.size.height};
      r.baseline = m.baseline;
    }
  }
  (void)perform;
  return r;
}

// Lays out a container along a main and a cross axis. A box that is not flex runs through the same
// code as a column with no gap, stretched children and no growing or shrinking. The steps depend
// on each other: base sizes, main size, flexed targets, cross sizes, then positions.
LayoutEngine::Res LayoutEngine::compute_box(Node* n, std::optional<float> w, std::optional<float> h,
                                            std::optional<float> aw, std::optional<float> ah, bool perform) {
  const Style& s = n->c.style;
  const bool flexing = s.display == Display::flex;
  const bool row = flexing && s.direction == FlexDirection::row;
  float pbl = s.padding.left + s.border.left, pbr = s.padding.right + s.border.right;
  float pbt = s.padding.top + s.border.top, pbb = s.padding.bottom + s.border.bottom;
  float pbx = pbl + pbr, pby = pbt + pbb;

  // From here on the inner values are content-box sizes; padding and border are added back when
  // the result is built. The floor at zero covers boxes smaller than their own padding.
  std::optional<float> inner_w = w ? std::optional(std::max(0.f, *w - pbx)) : std::nullopt;
  std::optional<float> inner_h = h ? std::optional(std::max(0.f, *h - pby)) : std::nullopt;
  std::optional<float> avail_w =
      inner_w ? inner_w : (aw ? std::optional(std::max(0.f, *aw - pbx)) : std::nullopt);
  std::optional<float> avail_h =
      inner_h ? inner_h : (ah ? std::optional(std::max(0.f, *ah - pby)) : std::nullopt);
  const bool scroll_main = !row && s.overflow_y == Overflow::scroll;
  // A scrolling box without a known height puts no limit on its content, so children are measured
  // at their full height.
  if (s.overflow_y == Overflow::scroll && !inner_h) avail_h = std::nullopt;

  std::optional<float> main_inner = row ? inner_w : inner_h;
  std::optional<float> cross_inner = row ? inner_h : inner_w;
  std::optional<float> avail_main = row ? avail_w : avail_h;
  std::optional<float> avail_cross = row ? avail_h : avail_w;
  const float gap = flexing ? (row ? s.gap_x : s.gap_y) : 0;
  const Align items_align = flexing ? s.align_items.value_or(Align::stretch) : Align::stretch;

  // Percentages of children resolve against this box's definite content size only.
  const bool def_w = w && (!s.width.is_auto() || n->c.definite_w);
  const bool def_h = h && (!s.height.is_auto() || n->c.definite_h);
  std::optional<float> cpw = def_w ? inner_w : std::nullopt, cph = def_h ? inner_h : std::nullopt;

  const std::optional<float> pmain = row ? cpw : cph, pcross = row ? cph : cpw;
  // One buffer per nesting depth, kept from box to box: no allocation per measurement.
  if (t_depth >= t_items.size()) t_items.resize(t_depth + 1);
  std::vector<Item>& items = t_items[t_depth];
  items.clear();
  // The destructor restores the depth on every way out. The items reference stays in use across
  // the nested compute() calls, and a child box at the same depth would clear it.
  struct Deeper {
    Deeper() { ++t_depth; }
    ~Deeper() { --t_depth; }
  } deeper;
  for (auto& cp : n->children) {
    Node* c = cp.get();
    if (out_of_flow(c) || c->c.style.display == Display::none) continue;
    const Style& cs = c->c.style;
    Item it;
    it.n = c;
    it.m_ms = row ? cs.margin.left : cs.margin.top;
    it.m_me = row ? cs.margin.right : cs.margin.bottom;
    it.m_cs = row ? cs.margin.top : cs.margin.left;
    it.m_ce = row ? cs.margin.bottom : cs.margin.right;
    it.align = flexing ? cs.align_self.value_or(items_align) : Align::stretch;
    // Children of a column do not sit side by side, so there is no shared baseline to align them
    // to.
    if (!row && it.align == Align::baseline) it.align = Align::start;
    const Length& cross_len = row ? cs.height : cs.width;
    const Length& cmin = row ? cs.min_height : cs.min_width;
    const Length& cmax = row ? cs.max_height : cs.max_width;
    auto clamp_cross = [&](float v) {
      v = std::min(v, res(cmax, pcross).value_or(kInf));
      return std::max(v, res(cmin, pcross).value_or(0));
    };
    std::optional<float> cross_def = res(cross_len, pcross);
    if (cross_def) it.cross_known = clamp_cross(*cross_def);
    // Stretching needs an auto cross size; an explicit height in a row or width in a column wins
    // over it.
    it.stretch = it.align == Align::stretch && cross_len.is_auto();
    // These flags must be written before the child is first measured, as its own compute_box()
    // reads them. Along the cross axis a size counts as definite here only when the child is
    // stretched in a definite container.
    if (row) {
      c->c.definite_w = def_w && flexing;
      c->c.definite_h = it.stretch && def_h;
    } else {
      c->c.definite_h = def_h && flexing;
      c->c.definite_w = it.stretch && def_w;
    }
    // The margins come out of the stretched size: a cross size of 100 with margins of 10 on both
    // sides gives the child 80.
    if (it.stretch && cross_inner)
      it.cross_known = clamp_cross(std::max(0.f, *cross_inner - it.m_cs - it.m_ce));
    std::optional<float> child_avail_cross =
        avail_cross ? std::optional(std::max(0.f, *avail_cross - it.m_cs - it.m_ce)) : std::nullopt;

    // The starting size comes from the flex basis, then from the child's width or height along the
    // main axis, and last from its content.
    std::optional<float> basis = flexing ? res(cs.basis, pmain) : std::nullopt;
    if (!basis) {
      basis = res(row ? cs.width : cs.height, pmain);
      it.base_is_size = basis.has_value();
    }
    bool content_base = !basis;
    if (content_base) {
      // The main axis gets neither a known size nor a limit, so the child reports the size its
      // content would like to have, for text the unwrapped width.
      Res cr =
          row ? compute(c, std::nullopt, it.cross_known, std::nullopt, child_avail_cross, cpw, cph, false)
              : compute(c, it.cross_known, std::nullopt, child_avail_cross, std::nullopt, cpw, cph, false);
      basis = row ? cr.size.width : cr.size.height;
    }
    it.base = *basis;
    std::optional<float> minm = res(row ? cs.min_width : cs.min_height, pmain);
    it.maxm = res(row ? cs.max_width : cs.max_height, pmain).value_or(kInf);
    it.content_base = content_base;
    if (minm) {
      it.minm = *minm;
      it.min_known = true;
    } else if (flexing && (row ? cs.overflow_x : cs.overflow_y) == Overflow::visible) {
      // Automatic minimum: the content's own minimum, worked out only when needed.
      it.min_known = false;
    } else {
      // Boxes that do not show their overflow along the main axis, and children outside a flex
      // container, may go down to zero.
      it.min_known = true;
      it.minm = 0;
    }
    items.push_back(it);
  }

  // Works out the automatic minimum on first use and stores it, so later rounds of the flex loop
  // read the stored value. In a row the child is measured with no available width, which makes
  // wrapping text as narrow as it can be.
  auto item_min = [&](Item& it) -> float {
    if (it.min_known) return it.minm;
    it.min_known = true;
    Node* c = it.n;
    std::optional<float> child_avail_cross =
        avail_cross ? std::optional(std::max(0.f, *avail_cross - it.m_cs - it.m_ce)) : std::nullopt;
    // compute() consumes this marker on entry, so it has to be set immediately before the call,
    // with the axis to ignore.
    content_only_ = c;
    content_only_row_ = row;
    Res cr = row ? compute(c, std::nullopt, it.cross_known, 0.f, child_avail_cross, cpw, cph, false)
                 : compute(c, it.cross_known, std::nullopt, child_avail_cross, std::nullopt, cpw, cph, false);
    content_only_ = nullptr;
    float content_min = row ? cr.size.width : cr.size.height;
    std::optional<float> specified = res(row ? c->c.style.width : c->c.style.height, pmain);
    // An explicit size or a maximum below the content's minimum lowers it: content needing 120 in
    // a child with width 80 gives a minimum of 80.
    it.minm = specified ? std::min(content_min, *specified) : content_min;
    it.minm = std::min(it.minm, it.maxm);
    return it.minm;
  };

  // Three items with a gap of 8 use 16. The empty case is split off because size() - 1 would wrap
  // around on an unsigned zero.
  float gaps = items.empty() ? 0 : gap * float(items.size() - 1);
  float sum_hyp = 0;
  for (auto& it : items) {
    it.hyp = std::min(it.base, it.maxm);
    // An automatic minimum is at most the item's own size, and at most its maximum: when that
    // size is its base, the minimum cannot raise it and need not be worked out.
    if (it.min_known)
      it.hyp = std::max(it.hyp, it.minm);
    else if (!it.content_base && !it.base_is_size)
      it.hyp = std::max(it.hyp, item_min(it));
    it.target = it.hyp;
    sum_hyp += it.hyp + it.m_ms + it.m_me;
  }
  // With no main size given, the box wraps its items. A row stops at the available width, which
  // makes the items shrink below, while a column may grow past the available height.
  if (!main_inner) {
    float m = sum_hyp + gaps;
    if (avail_main && m > *avail_main && row) m = *avail_main;
    main_inner = m;
  }

  // Resolve flexible lengths.
  if (flexing && !items.empty()) {
    float space = *main_inner - gaps;
    bool growing = sum_hyp < space;
    // A box that scrolls along its main axis keeps items at full size when they do not fit, since
    // squeezing them would leave nothing to scroll.
    if (!(scroll_main && !growing) && std::fabs(sum_hyp - space) > 0.001f) {
      for (auto& it : items) {
        float factor = growing ? it.n->c.style.grow : it.n->c.style.shrink;
        // An item is settled at once if its factor is zero, or if its limits already moved it
        // against the direction of flexing. The others start again from their base size, not from
        // the clamped one.
        it.frozen = factor == 0 || (growing && it.base > it.hyp) || (!growing && it.base < it.hyp);
        it.target = it.frozen ? it.hyp : it.base;
      }
      // Each round shares the space among the unfrozen items, clamps them, and freezes those whose
      // limit was hit. With two items of base 100 and grow 1 in 300, both aim for 150; if one has
      // a maximum of 120 it is frozen there, and the next round gives the other 180. The round
      // limit guarantees an end.
      for (std::size_t round = 0; round <= items.size(); ++round) {
        float used = 0, factors = 0, scaled = 0;
        bool any = false;
        for (auto& it : items) {
          if (it.frozen)
            used += it.target + it.m_ms + it.m_me;
          else {
            any = true;
            used += it.base + it.m_ms + it.m_me;
            factors += growing ? it.n->c.style.grow : it.n->c.style.shrink;
            // Shrinking is weighted by base size, so large items give up more. Bases of 300 and
            // 100 with equal factors in a space of 320 lose 60 and 20.
            scaled += it.n->c.style.shrink * it.base;
          }
        }
        if (!any) break;
        float free = space - used;
        // Factors adding up to less than one hand out only that part of the space: a lone item
        // with grow 0.5 and 100 free grows by 50.
        if (factors < 1 && growing) free = std::min(free, (space - sum_hyp) * factors);
        float violation = 0;
        for (auto& it : items) {
          if (it.frozen) continue;
          float t = it.base;
          if (growing && factors > 0)
            t += free * it.n->c.style.grow / factors;
          else if (!growing && scaled > 0)
            t += free * it.n->c.style.shrink * it.base / scaled;
          float clamped = std::min(t, it.maxm);
          if (it.min_known)
            clamped = std::max(clamped, it.minm);
          else if (clamped < it.base)
            clamped = std::max(clamped, item_min(it));
          clamped = std::max(clamped, 0.f);
          // The sign of the sum tells which limits dominate. A positive sum means minimums took
          // more than was shared out, so items held up by a minimum are frozen; a negative one
          // freezes those held down by a maximum. Near zero, the shares fit and all are frozen.
          violation += clamped - t;
          it.hyp = t;  // the unclamped target, for the freezing rule below
          it.target = clamped;
        }
        bool done = true;
        for (auto& it : items) {
          if (it.frozen) continue;
          bool min_v = it.target > it.hyp + 0.0001f, max_v = it.target < it.hyp - 0.0001f;
          if (std::fabs(violation) < 0.0001f || (violation > 0 && min_v) || (violation < 0 && max_v))
            it.frozen = true;
          else
            done = false;
        }
        if (done) break;
      }
    }
  }

  // Cross sizes.
  float max_above = 0, max_below = 0, line_cross = 0;
  bool any_baseline = false;
  for (auto& it : items) {
    Node* c = it.n;
    std::optional<float> child_avail_cross =
        avail_cross ? std::optional(std::max(0.f, *avail_cross - it.m_cs - it.m_ce)) : std::nullopt;
    // Cross sizes must wait for the flexed main sizes, because the height of wrapped text depends
    // on its width.
    Res cr = row ? compute(c, it.target, it.cross_known, it.target, child_avail_cross, cpw, cph, false)
                 : compute(c, it.cross_known, it.target, child_avail_cross, it.target, cpw, cph, false);
    it.cross = row ? cr.size.height : cr.size.width;
    it.baseline = cr.baseline;
    if (it.align == Align::baseline) {
      any_baseline = true;
      // An item without a baseline is aligned by its far cross edge instead.
      float b = it.baseline >= 0 ? it.baseline : it.cross;
      max_above = std::max(max_above, it.m_cs + b);
      max_below = std::max(max_below, it.cross + it.m_ce - b);
    }
    line_cross = std::max(line_cross, it.cross + it.m_cs + it.m_ce);
  }
  // Aligned baselines can need more room than the tallest item. Baselines at 20 of 25 and at 10 of
  // 30 leave 20 above and 20 below, so the line takes 40.
  if (any_baseline) line_cross = std::max(line_cross, max_above + max_below);
  if (!cross_inner) {
    cross_inner = line_cross;
    // Stretched items could not be sized earlier because the cross size was unknown; now they fill
    // the line, within their own limits.
    for (auto& it : items) {
      if (!it.stretch) continue;
      const Style& cs = it.n->c.style;
      float v = std::max(0.f, line_cross - it.m_cs - it.m_ce);
      v = std::min(v, res(row ? cs.max_height : cs.max_width, pcross).value_or(kInf));
      v = std::max(v, res(row ? cs.min_height : cs.min_width, pcross).value_or(0));
      it.cross = v;
    }
  }

  Res r;
  r.size.width = w ? *w : (row ? *main_inner : *cross_inner) + pbx;
  r.size.height = h ? *h : (row ? *cross_inner : *main_inner) + pby;
  float own_inner_main = row ? r.size.width - pbx : r.size.height - pby;
  float own_inner_cross = row ? r.size.height - pby : r.size.width - pbx;

  // Positions.
  float used = gaps;
  for (auto& it : items) used += it.outer_main();
  // This can be negative when items overflow. End and center then move the items past the start
  // edge, while the spacing modes leave them at the start.
  float free = own_inner_main - used;
  float lead = 0, between = 0;
  std::size_t count = items.size();
  switch (s.justify) {
    case Justify::start:
      break;
    case Justify::end:
      lead = free;
      break;
    case Justify::center:
      lead = free / 2;
      break;
    case Justify::space_between:
      if (free > 0 && count > 1) between = free / float(count - 1);
      break;
    case Justify::space_around:
      if (free > 0 && count > 0) {
        // With 60 free and three items, each gets 20 around it, so the first starts after 10.
        // Evenly spaced, the same 60 is split into four parts of 15.
        between = free / float(count);
        lead = between / 2;
      }
      break;
    case Justify::space_evenly:
      if (free > 0) {
        between = free / float(count + 1);
        lead = between;
      }
      break;
  }
  float main_start = row ? pbl : pbt, cross_start = row ? pbt : pbl;
  float pos = main_start + lead;
  float content_end = 0;
  bool first = true;
  // This runs for plain measurements too, since the box's baseline depends on where its first item
  // ends up.
  for (auto& it : items) {
    float mp = pos + it.m_ms, cp;
    switch (it.align) {
      case Align::end:
        cp = cross_start + own_inner_cross - it.cross - it.m_ce;
        break;
      case Align::center:
        cp = cross_start + it.m_cs + (own_inner_cross - it.m_cs - it.m_ce - it.cross) / 2;
        break;
      case Align::baseline:
        // max_above already includes the largest cross-start margin plus baseline, so subtracting
        // the item's own baseline puts all the baselines on one line.
        cp = cross_start + max_above - (it.baseline >= 0 ? it.baseline : it.cross);
        break;
      default:
        cp = cross_start + it.m_cs;
        break;
    }
    Point rel = row ? Point{mp, cp} : Point{cp, mp};
    if (perform) {
      it.n->c.rel = rel;
      // Both sizes are passed as known, so the child takes what was decided here and does not
      // measure itself afresh against its style.
      if (row)
        compute(it.n, it.target, it.cross, it.target, it.cross, cpw, cph, true);
      else
        compute(it.n, it.cross, it.target, it.cross, it.target, cpw, cph, true);
      if (it.baseline < 0 || perform) it.baseline = it.n->c.baseline;
    }
    if (first) {
      // The first item supplies the box's baseline, shifted by its position; a row with
      // baseline-aligned items replaces it with their shared line below.
      if (it.baseline >= 0) r.baseline = rel.y + it.baseline;
      first = false;
    }
    // The lower edge is tracked vertically in both directions, because only vertical scrolling
    // uses it.
    float bottom = row ? cp + it.cross + it.m_ce : mp + it.target + it.m_me;
    content_end = std::max(content_end, bottom);
    pos += it.outer_main() + gap + between;
  }
  if (row && any_baseline) r.baseline = cross_start + max_above;

  if (perform) {
    // Out-of-flow children need the final box size, as insets from the right or bottom are
    // measured from it.
    for (auto& cp : n->children) {
      Node* c = cp.get();
      if (c->c.style.display == Display::none) continue;
      if (c->c.style.position == Position::absolute && c->kind == NodeKind::div)
        layout_absolute(n, c, r.size);
      else if (c->c.style.position == Position::absolute && c->kind != NodeKind::deferred &&
               c->kind != NodeKind::anchored)
        layout_absolute(n, c, r.size);
      else if (c->kind == NodeKind::deferred || c->kind == NodeKind::anchored) {
        c->c.rel = {pbl, pbt};
        // The node itself gets zero size; the performing call is what makes compute() lay out its
        // children against the viewport.
        compute(c, 0.f, 0.f, 0.f, 0.f, cpw, cph, true);
      }
    }
    if (s.overflow_y == Overflow::scroll) {
      float viewport = r.size.height - s.border.top - s.border.bottom;
      // Both lengths are measured inside the borders. A box 200 high with borders of 1, padding of
      // 10 and items totalling 300 has content of 320 and a viewport of 198, so it scrolls by 122.
      float content = content_end + s.padding.bottom - s.border.top;
      n->c.scroll_max = std::max(0.f, content - viewport);
    } else {
      n->c.scroll_max = 0;
    }
  }
  return r;
}

// Places an absolutely positioned child by its insets. It never feeds back into the parent's size,
// which is passed in as own.
void LayoutEngine::layout_absolute(Node* parent, Node* c, Size own) {
  const Style& ps = parent->c.style;
  const Style& cs = c->c.style;
  // The containing block is the parent's padding box.
  float cbw = std::max(0.f, own.width - ps.border.left - ps.border.right);
  float cbh = std::max(0.f, own.height - ps.border.top - ps.border.bottom);
  auto l = cs.inset_left.resolve(cbw), rr = cs.inset_right.resolve(cbw);
  auto t = cs.inset_top.resolve(cbh), b = cs.inset_bottom.resolve(cbh);
  std::optional<float> w = cs.width.resolve(cbw), h = cs.height.resolve(cbh);
  // Opposite insets fix an auto size: a containing width of 400 with left 10 and right 20 gives
  // 370, less the margins.
  if (!w && l && rr) w = std::max(0.f, cbw - *l - *rr - cs.margin.left - cs.margin.right);
  if (!h && t && b) h = std::max(0.f, cbh - *t - *b - cs.margin.top - cs.margin.bottom);
  if (!w || !h) {
    // An axis still open is measured from the content, with the containing block as the available
    // space.
    auto m = compute(c, w, h, w ? w : std::optional(cbw), h ? h : std::optional(cbh), cbw, cbh, false);
    if (!w) w = m.size.width;
    if (!h) h = m.size.height;
  }
  // Left wins when both insets are set. With neither, the child sits at the parent's content
  // corner, regardless of its siblings.
  float x = l    ? ps.border.left + *l + cs.margin.left
            : rr ? ps.border.left + cbw - *rr - *w - cs.margin.right
                 : ps.border.left + ps.padding.left + cs.margin.left;
  float y = t   ? ps.border.top + *t + cs.margin.top
            : b ? ps.border.top + cbh - *b - *h - cs.margin.bottom
                : ps.border.top + ps.padding.top + cs.margin.top;
  c->c.rel = {x, y};
  // The size is settled now, so the child's own children may resolve percentages against it. This
  // has to come before the performing call.
  c->c.definite_w = c->c.definite_h = true;
  compute(c, w, h, w, h, cbw, cbh, true);
}

}  // namespace ui::detail
