// Drives another process's window on the test's X display as a person would: finds the
// window by its process id, reads its pixels and clicks into it through XTest.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace setup_ui_test {

class XPointer {
 public:
  XPointer();
  ~XPointer();
  XPointer(const XPointer&) = delete;
  XPointer& operator=(const XPointer&) = delete;
  bool connected() const { return display_ != nullptr; }

  // Finds the top-level window of `pid` (its _NET_WM_PID) and remembers its position.
  bool find_window_of(pid_t pid);
  // 0xRRGGBB at a window position; none when it cannot be read.
  std::optional<std::uint32_t> pixel(int x, int y);
  void click(int x, int y);
  void move_to(int x, int y);

  // Facts of the window found last, as the system sees them.
  struct Facts {
    int left = 0, top = 0, width = 0, height = 0;
    int screen_width = 0, screen_height = 0;
    std::string title;  // _NET_WM_NAME
    // The size hints' minimum and maximum (zero when absent).
    int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
  };
  std::optional<Facts> facts();
  // What a window manager sends when the user closes the window (WM_DELETE_WINDOW).
  void ask_to_close();
  // Whether the window found last has the keyboard.
  bool has_focus();

 private:
  void* display_ = nullptr;
  // Looks the window of the remembered program up again: a new program's window can be replaced or
  // moved by the program just after it first shows, so a handle or position kept from then goes stale.
  void refresh();
  pid_t pid_ = 0;
  unsigned long window_ = 0;
  int left_ = 0, top_ = 0;
};

}  // namespace setup_ui_test
