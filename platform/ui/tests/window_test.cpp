// A real window on an X server (run through with_display.sh inside its own D-Bus session).
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "ui/probe.hpp"
#include "ui/ui.hpp"

namespace {

using namespace std::chrono_literals;
using ui::div;
using ui::rgb;

ui::Element scene() {
  return div()
      .size_full()
      .bg(rgb(0x1A1F28))
      .flex_col()
      .gap(12)
      .padding(24)
      .text_color(rgb(0xE9EDF3))
      .child(div()
                 .h(32)
                 .w_full()
                 .bg(ui::LinearGradient{90, {rgb(0x0D1015), .06f}, {rgb(0x1A1F28), .52f}})
                 .window_drag_area())
      .child(div()
                 .size(200, 60)
                 .rounded(12)
                 .bg(rgb(0x222834))
                 .border(1.5f)
                 .border_color(rgb(0x3CC8E6))
                 .shadow({{ui::rgba(0x00000073), {0, 12}, 32, 0}}))
      .child(div().text_size(14).line_height(20).child("Проверка связи — 3 шага"));
}

struct SceneView : ui::View {
  ui::Element render(ui::Window&) override { return scene(); }
};

TEST(RealWindow, PresentedPixelsEqualTheOffscreenFrame) {
  ui::App app;
  std::optional<ui::Image> screen, offscreen, offscreen_plain;
  std::string failure;
  auto r = app.run([&](ui::App& a) {
    ui::WindowOptions o;
    o.size = {480, 320};
    o.title = "Tavrin";
    o.min_size = ui::Size{300, 200};
    auto w = a.open_window(o, [](ui::Window& win) { win.set_root(std::make_shared<SceneView>()); });
    if (!w) {
      failure = w.error().chain();
      a.quit();
      return;
    }
    auto win = w->lock();
    win->on_next_frame([&a, win, &screen, &offscreen, &offscreen_plain, &failure] {
      auto s = win->screen_image();
      auto o2 = win->render_image(true);
      auto p = win->render_image(false);
      if (!s || !o2 || !p)
        failure = !s ? s.error().chain() : "offscreen image failed";
      else {
        screen = *s;
        offscreen = *o2;
        offscreen_plain = *p;
      }
      a.quit();
    });
  });
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_TRUE(failure.empty()) << failure;
  ASSERT_TRUE(screen && offscreen);
  ASSERT_EQ(screen->width, offscreen->width);
  ASSERT_EQ(screen->height, offscreen->height);
  EXPECT_EQ(screen->width, 480);
  std::size_t differing = 0;
  for (std::size_t i = 0; i < screen->rgba.size(); ++i) differing += screen->rgba[i] != offscreen->rgba[i];
  EXPECT_EQ(differing, 0u);
  // Our window buttons are on the screen but not in the offscreen capture of the views.
  EXPECT_NE(screen->pixel(18, 16), offscreen_plain->pixel(18, 16));
  EXPECT_EQ(screen->pixel(18, 16), 0xF26D78FFu);
}

TEST(RealWindow, ClipboardRoundTripThroughTheServer) {
  ui::App app;
  std::optional<std::string> back;
  auto r = app.run([&](ui::App& a) {
    auto w = a.open_window({}, {});
    ASSERT_TRUE(w);
    a.write_clipboard("Код приглашения: ABCDE-12345 ✓");
    // Read it back on a later turn of the loop, as another part of the program would.
    a.executor().after(50ms, [&a, &back] {
      back = a.read_clipboard();
      a.quit();
    });
  });
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(back, "Код приглашения: ABCDE-12345 ✓");
}

// What a late wake-up does: an event for a window the server no longer knows, whose error comes
// back whenever the connection is next read.
void send_to_a_window_that_is_gone(Display* d) {
  const Window gone = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XDestroyWindow(d, gone);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = gone;
  e.xclient.format = 32;
  XSendEvent(d, gone, False, NoEventMask, &e);
}

// The loop's wake-up can reach the server just after its window is gone; the server's error for
// it must not end the program (Xlib's default answer to any error is to exit).
TEST(RealWindow, AnEventForAWindowThatIsGoneDoesNotEndTheProgram) {
  ui::App app;
  bool survived = false;
  auto r = app.run([&](ui::App& a) {
    auto w = a.open_window({}, {});
    ASSERT_TRUE(w);
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    send_to_a_window_that_is_gone(d);
    XSync(d, False);
    XCloseDisplay(d);
    survived = true;
    a.quit();
  });
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(survived);
}

// The same error read only as the program closes its connections, after the window's loop has
// ended and SDL has put back the X error handler it found at its start.
TEST(RealWindowDeathTest, AnErrorReadAfterTheLoopEndedDoesNotEndTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Display* d = nullptr;
        {
          ui::App app;
          auto r = app.run([&](ui::App& a) {
            if (!a.open_window({}, {})) std::_Exit(3);
            d = XOpenDisplay(nullptr);
            if (!d) std::_Exit(4);
            send_to_a_window_that_is_gone(d);
            XFlush(d);  // sent, its answer not yet read
            a.quit();
          });
          if (!r) std::_Exit(5);
        }
        XCloseDisplay(d);  // the error is read here
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RealWindow, RendererDescribesItselfAndTheWindowFacts) {
  ui::App app;
  ui::RendererInfo info;
  float scale = 0;
  ui::Size size;
  auto r = app.run([&](ui::App& a) {
    ui::WindowOptions o;
    o.size = {640, 400};
    auto w = a.open_window(o, {});
    ASSERT_TRUE(w);
    (void)w->update([&](ui::Window& win) {
      info = win.renderer_info();
      scale = win.scale_factor();
      size = win.viewport_size();
      win.activate();
      const std::string icon =
          R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><circle cx="32" cy="32" r="30" fill="#3CC8E6"/></svg>)";
      EXPECT_TRUE(win.set_icon(icon));
      EXPECT_FALSE(win.set_icon("not an image"));
    });
    a.bell();
    a.quit();
  });
  ASSERT_TRUE(r);
  EXPECT_NE(info.backend.find("sdl2-"), std::string::npos) << info.backend;
  EXPECT_TRUE(info.software.has_value());
  // Xvfb has no direct rendering: the frame goes to the server as pixels, and no OpenGL (whose
  // CPU emulation takes longer to start than the whole window) is ever loaded.
  EXPECT_EQ(info.backend, "sdl2-software+cairo");
  EXPECT_EQ(info.software, std::optional<bool>(true));
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    EXPECT_EQ(line.find("libGL"), std::string::npos) << "OpenGL was loaded: " << line;
  EXPECT_EQ(scale, 1.f);
  EXPECT_EQ(size, (ui::Size{640, 400}));
  EXPECT_EQ(app.bell_count(), 1);
}

// A display that cannot be reached is an error the program can show, never a window on SDL's
// offscreen driver that nobody sees.
TEST(RealWindow, AnUnreachableDisplayIsAnErrorNotAnInvisibleWindow) {
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ASSERT_EQ(setenv("DISPLAY", ":65000", 1), 0);  // no server listens there
  bool opened = false;
  std::string error;
  {
    ui::App app;
    auto r = app.run([&](ui::App& a) {
      opened = bool(a.open_window({}, {}));
      a.quit();
    });
    if (!r) error = r.error().chain();
  }
  setenv("DISPLAY", display.c_str(), 1);
  EXPECT_FALSE(opened);
  EXPECT_NE(error.find("SDL не запустился"), std::string::npos) << error;
}

TEST(RealWindow, ProbeDrivesARealWindowAndOurCloseButtonAsksFirst) {
  auto probe =
      ui::Probe::open({.size = {400, 300}, .assets = {}, .real_window = true, .window_controls = true});
  ASSERT_TRUE(probe->real()) << "no display";
  int clicks = 0;
  probe->render([&](ui::Window&) {
    return div()
        .size_full()
        .bg(rgb(0x1A1F28))
        .padding(40)
        .child(div()
                   .id("go")
                   .size(80, 30)
                   .bg(rgb(0x3CC8E6))
                   .hover([](ui::StyleRef s) { s.bg(rgb(0x62D6EE)); })
                   .on_click([&](const ui::ClickEvent&, ui::Window&) { ++clicks; }));
  });
  EXPECT_NE(probe->window().renderer_info().backend.find("sdl2-"), std::string::npos);
  ASSERT_TRUE(probe->click("go"));
  EXPECT_EQ(clicks, 1);
  auto screen = probe->window().screen_image();
  ASSERT_TRUE(screen) << screen.error().chain();
  EXPECT_EQ(screen->pixel(80, 55), 0x62D6EEFFu);  // the hovered look reached the screen

  bool allow = false;
  int asked = 0;
  probe->window().on_should_close([&](ui::Window&) {
    ++asked;
    return allow;
  });
  const ui::Point close_button{18, 16};
  probe->click(close_button);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(probe->window().closed());
  allow = true;
  probe->click(close_button);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(probe->window().closed());
}

// Measures the CPU the loop uses in 10 idle seconds with a window open. Run by hand:
//   platform/ui/tests/with_display.sh build-x/platform/ui/tests/wj_ui_window_tests
//       --gtest_also_run_disabled_tests --gtest_filter='*IdleCpu*'
TEST(RealWindow, DISABLED_IdleCpuOverTenSeconds) {
  ui::App app;
  rusage before{}, after{};
  auto r = app.run([&](ui::App& a) {
    ui::WindowOptions o;
    o.size = {1280, 800};
    auto w = a.open_window(o, [](ui::Window& win) { win.set_root(std::make_shared<SceneView>()); });
    ASSERT_TRUE(w);
    a.executor().after(1s, [&] { getrusage(RUSAGE_SELF, &before); });
    a.executor().after(11s, [&a] { a.quit(); });
  });
  getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(r);
  auto ms = [](const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
  };
  std::printf("idle CPU over 10 s: %.1f ms\n", ms(after) - ms(before));
}

}  // namespace
