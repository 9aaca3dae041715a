// Drawing one component in a probe and reading back what the frame made of it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ui/probe.hpp"
#include "ui/ui.hpp"
#include "wj_desktop/icons.hpp"

namespace kit_test {

inline std::unique_ptr<ui::Probe> probe(ui::Size size = {800, 600}) {
  return std::make_unique<ui::Probe>(size, 1.f, std::make_shared<wj_desktop::Assets>());
}

// A component placed at (10, 10) of a dark window, drawn once; its nodes keep the frame's
// computed values until the next frame.
struct Placed {
  std::unique_ptr<ui::Probe> p;
  ui::Element el;
  explicit Placed(ui::Element e, ui::Size size = {800, 600}, float width = 600)
      : p(probe(size)), el(std::move(e)) {
    p->render([this, width](ui::Window&) {
      return ui::div()
          .size_full()
          .bg(ui::rgb(0x0D1015))
          .padding(10)
          .child(ui::div().w(width).flex_col().items_start().child(el));
    });
  }
  const ui::detail::Node& node() const { return *el.node(); }
  const ui::detail::Node& at(std::initializer_list<std::size_t> path) const {
    const ui::detail::Node* n = el.node().get();
    for (auto i : path) n = n->children.at(i).get();
    return *n;
  }
};

inline std::string hex(const ui::Color& c) {
  return c.hex();
}
inline std::string hex(std::uint32_t rgb) {
  return ui::rgb(rgb).hex();
}
inline std::string bg(const ui::detail::Node& n) {
  return n.c.style.background.kind == ui::Background::Kind::none ? "none" : n.c.style.background.color.hex();
}
// Bounds relative to the component's own origin.
inline ui::Bounds rel(const Placed& p, const ui::detail::Node& n) {
  auto o = p.node().c.bounds.origin;
  return {{n.c.bounds.left() - o.x, n.c.bounds.top() - o.y}, n.c.bounds.size};
}

}  // namespace kit_test
