#pragma once

#include <librsvg/rsvg.h>

#include <map>
#include <unordered_map>
#include <unordered_set>

#include "internal.hpp"
#include "paint.hpp"
#include "platform.hpp"

namespace ui {

using detail::Node;

struct Hitbox {
  Node* node;
  Bounds rect;
};

struct Frame {
  std::shared_ptr<Node> root;
  std::vector<std::shared_ptr<Node>> extra_roots;  // tooltip
  std::vector<Node*> nodes;                        // every painted node, in paint order
  std::vector<Hitbox> hitboxes;
  std::vector<Node*> focusables;
  std::vector<Bounds> drag_areas, drag_holes;
  std::unordered_set<std::uint64_t> hover_sensitive;
  struct InputReg {
    FocusHandle focus;
    Bounds bounds;
    std::shared_ptr<InputHandler> handler;
  };
  std::vector<InputReg> inputs;
  bool has_group_hover = false;
  Size viewport;
  float scale = 1;
  // What each custom element said it would paint, for those that can tell.
  std::unordered_map<const Node*, std::string> custom_states;
};

struct Window::Impl {
  Window* self = nullptr;
  App* app = nullptr;
  std::unique_ptr<detail::PlatformWindow> pw;
  WindowOptions options;
  std::shared_ptr<View> root_view;
  Subscription root_sub;
  ResolvedText default_text;
  bool closed = false;
  std::vector<std::function<bool(Window&)>> should_close;

  std::unique_ptr<Frame> frame;
  std::vector<std::unique_ptr<Frame>> retired;
  int dispatch_depth = 0;
  cairo_surface_t* surface = nullptr;  // the last frame, with our window buttons once presented
  // The frame's pixels under our window buttons while the buttons are drawn on it.
  struct UnderControls {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool drawn = false;
    std::vector<unsigned char> pixels;
  } under_controls;
  detail::ShadowCache shadows;
  std::map<std::string, RsvgHandle*> svgs;
  std::map<std::string, cairo_surface_t*> svg_masks;

  bool dirty = true, anim = false;
  // The system lost the window's pixels (shown, uncovered, resized): present even an unchanged frame.
  bool exposed = true;
  int presented_controls = -2;
  std::uint64_t frames = 0;
  FrameTimes times;
  std::vector<std::function<void()>> next_frame;

  // State kept between frames, by element identity.
  std::unordered_set<std::uint64_t> hovered;
  std::unordered_set<std::uint64_t> pressed;
  std::optional<MouseButton> pressed_button;
  std::uint64_t click_key = 0;
  MouseDownEvent last_down;
  std::optional<FocusHandle> focus;
  bool focus_visible = false;
  struct Implicit {
    FocusHandle handle;
    std::uint64_t seen = 0;
  };
  std::unordered_map<std::uint64_t, Implicit> implicit_focus;
  std::unordered_map<std::uint64_t, float> scroll_offsets;
  std::unordered_map<std::uint64_t, std::uint64_t> scroll_seen;
  Point mouse{-1, -1};
  bool mouse_in = false;
  Modifiers mods;
  bool active = true;
  Cursor cursor = Cursor::arrow;
  int control_hover = -1, control_pressed = -1;

  // Tooltip.
  std::uint64_t tip_key = 0;
  bool tip_shown = false;
  Point tip_pos;
  std::uint64_t tip_timer = 0;

  bool stop = false, propagate = false;

  ~Impl();
  // Builds, lays out and paints a frame; false when it kept the last frame's pixels.
  bool build_frame();
  void paint_frame();
  void after_frame();
  Node* focused_node() const;
  std::vector<Node*> focus_path() const;
  std::vector<Node*> hit(Point p) const;
  void update_hover(bool from_move);
  void update_cursor();
  void begin_dispatch() { ++dispatch_depth; }
  void end_dispatch();
  int control_at(Point p) const;
  void paint_controls(cairo_t* cr);
  void schedule_tooltip();
};

// Identity, looks by state and inherited text for a new tree (window_resolve.cpp).
void resolve_tree(Window::Impl& w, Frame& fr, Node* root, std::uint64_t seed);
// Window positions after layout; custom elements are collected for their prepaint.
void place_tree(Window::Impl& w, Node* n, Point parent_origin, std::vector<Node*>& customs);

}  // namespace ui
