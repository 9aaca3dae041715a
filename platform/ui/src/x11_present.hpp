// Frames into an X11 window through shared memory, for displays without a GPU. Fresh memory
// costs a page fault per page on both sides of the connection the first time it is touched;
// both are taken while the first frame is still being built, not when it is shown.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <memory>
#include <thread>

namespace ui::detail {

class ShmPresenter {
 public:
  // None when the server has no shared memory or the window's pixels are not 32-bit XRGB.
  static std::unique_ptr<ShmPresenter> open(::Display* display, ::Window window, int width, int height);
  ~ShmPresenter();
  ShmPresenter(const ShmPresenter&) = delete;
  ShmPresenter& operator=(const ShmPresenter&) = delete;

  // Copies a premultiplied ARGB32 frame (Cairo's) in and shows it; waits until the server has it.
  void present(const unsigned char* data, int width, int height, int stride);
  // The last frame shown: its size and its rows (XRGB, `stride` bytes apart).
  int width() const { return shown_w_; }
  int height() const { return shown_h_; }
  const unsigned char* pixels() const;
  int stride() const;

 private:
  ShmPresenter() = default;
  bool attach(int width, int height);
  void detach();

  ::Display* display_ = nullptr;
  ::Window window_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  GC gc_ = nullptr;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  std::thread prefault_;
  int shown_w_ = 0, shown_h_ = 0;
};

}  // namespace ui::detail
