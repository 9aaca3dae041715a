#pragma once

#include "ui/element.hpp"
#include "ui/text.hpp"

namespace ui::detail {

// Our flexbox subset. Sizes are border-box sizes (padding and border inside the width).
class LayoutEngine {
 public:
  LayoutEngine(TextSystem& ts, Size viewport) : ts_(ts), viewport_(viewport) {}

  struct Res {
    Size size;
    float baseline = -1;
  };
  // Lays out the tree under root at the given size; positions are left relative to parents.
  void layout_root(Node* root, Size size);
  // A subtree laid out on its own (deferred layers, anchored boxes, tooltips) at its own size.
  Res layout_free(Node* root, Size avail);

  Res compute(Node* n, std::optional<float> kw, std::optional<float> kh, std::optional<float> aw,
              std::optional<float> ah, std::optional<float> pw, std::optional<float> ph, bool perform);

 private:
  Res compute_text(Node* n, std::optional<float> w, std::optional<float> aw, bool perform);
  Res compute_box(Node* n, std::optional<float> w, std::optional<float> h, std::optional<float> aw,
                  std::optional<float> ah, bool perform);
  void layout_absolute(Node* parent, Node* c, Size own);

  TextSystem& ts_;
  Size viewport_;
  // The node whose own width or height is ignored in this measurement (its content minimum).
  Node* content_only_ = nullptr;
  bool content_only_row_ = false;
};

}  // namespace ui::detail
