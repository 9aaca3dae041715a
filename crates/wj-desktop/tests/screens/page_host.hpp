// One settings page drawn alone in the window, over the window's Root: the page, the frame meter's
// step and the window-wide Submit, repainted whenever Root asks for it.
#pragma once

#include <functional>
#include <memory>

#include "ui/window.hpp"
#include "wj_desktop/input.hpp"
#include "wj_desktop/root.hpp"

namespace wj_desktop::testing {

class PageHost : public ui::View {
 public:
  using Page = std::function<ui::Element(Root&, ui::Window&)>;
  PageHost(ui::Entity<Root> root, Page page, bool narrow)
      : root_(std::move(root)), page_(std::move(page)), narrow_(narrow) {}

  ui::Element render(ui::Window& window) override {
    Root& r = root_.get();
    r.meter_step(window);
    auto weak = r.weak();
    return ui::div()
        .id("page-host")
        .size_full()
        .flex_col()
        .bg(ui::rgb(0x1A1F28))
        .text_color(ui::rgb(0xE9EDF3))
        .key_context("Root")
        .on_action<text_input::Submit>([weak](const text_input::Submit&, ui::Window& w) {
          if (auto root = weak.upgrade()) root.get().submit(w);
        })
        .child(ui::div()
                   .id("settings-content")
                   .flex_col()
                   .grow(1)
                   .min_w(0)
                   .h_full()
                   .overflow_y_scroll()
                   .px(narrow_ ? 32 : 48)
                   .py(narrow_ ? 24 : 32)
                   .child(page_(r, window)));
  }

  // Puts the page in place of the window's root view.
  static void show(ui::Window& window, ui::Entity<Root> root, Page page, bool narrow = false) {
    auto host = std::make_shared<PageHost>(root, std::move(page), narrow);
    host->repaints_ = root.observe([&window] { window.refresh(); });
    window.set_root(std::move(host));
  }

 private:
  ui::Entity<Root> root_;
  Page page_;
  bool narrow_;
  ui::Subscription repaints_;
};

}  // namespace wj_desktop::testing
