// What a new frame can keep of the last one (window_reuse.cpp).
#pragma once

#include "window_impl.hpp"

namespace ui {

// The new tree lays out as the old one: the same structure and every input of the layout.
bool same_layout(const Node* old_tree, const Node* new_tree);
// Copies the layout's results into a tree for which same_layout holds.
void take_layout(const Node* from, Node* to);
// After placing a tree that kept the old layout: it paints exactly the old frame's pixels.
bool same_paint(const Frame& old_frame, const Node* old_tree, Frame& new_frame, const Node* new_tree);

}  // namespace ui
