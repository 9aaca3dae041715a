/*
 * Shows finished frames by copying them into one image that this process and the X server both
 * map. Opening checks that the window's pixel format needs no conversion, then attaches a segment
 * and starts touching its pages from both sides. Presenting copies the rows, asks the server to
 * draw them and waits. A frame of another size replaces the segment first. The warm-up thread
 * writes to the same memory, so it is joined before a frame is copied in or the segment is
 * unmapped.
 */
#include "x11_present.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

#include "wj_thread/alt_stack.hpp"

namespace ui::detail {

namespace {

// A failed attach arrives as an X error; caught here instead of ending the program.
bool g_attach_failed = false;
// Xlib passes an error handler no user data, so the result travels through a global.
int note_attach_error(::Display*, XErrorEvent*) {
  g_attach_failed = true;
  return 0;
}

constexpr std::size_t kPage = 4096;

}  // namespace

std::unique_ptr<ShmPresenter> ShmPresenter::open(::Display* display, ::Window window, int width, int height) {
  int major = 0, minor = 0;
  Bool pixmaps = False;
  if (!display || !window || !XShmQueryVersion(display, &major, &minor, &pixmaps)) return nullptr;
  XWindowAttributes wa{};
  if (!XGetWindowAttributes(display, window, &wa) || !wa.visual) return nullptr;
  // Cairo's ARGB32 in memory is the server's 24-bit XRGB when both are little-endian.
  const Visual* v = wa.visual;
  if (wa.depth != 24 || v->red_mask != 0xFF0000 || v->green_mask != 0xFF00 || v->blue_mask != 0xFF ||
      ImageByteOrder(display) != LSBFirst)
    return nullptr;
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<ShmPresenter> p(new ShmPresenter);
  p->display_ = display;
  p->window_ = window;
  p->visual_ = wa.visual;
  p->depth_ = wa.depth;
  p->gc_ = XCreateGC(display, window, 0, nullptr);
  // Returning here destroys p: its destructor frees the GC, and a failed attach leaves image_
  // null, so there is no segment to undo.
  if (!p->attach(width, height)) return nullptr;
  return p;
}

bool ShmPresenter::attach(int width, int height) {
  width = std::max(1, width);
  height = std::max(1, height);
  image_ = XShmCreateImage(display_, visual_, unsigned(depth_), ZPixmap, nullptr, &info_, unsigned(width),
                           unsigned(height));
  if (!image_) return false;
  if (image_->bits_per_pixel != 32) {
    XDestroyImage(image_);
    image_ = nullptr;
    return false;
  }
  // Uses the image's own row length, which may include padding, rather than width * 4.
  const std::size_t size = std::size_t(image_->bytes_per_line) * std::size_t(height);
  info_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  // shmat reports failure as -1, not null, so a failed shmget is folded into the same value and
  // one check covers both.
  void* at = info_.shmid < 0 ? reinterpret_cast<void*>(-1) : shmat(info_.shmid, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) {
    if (info_.shmid >= 0) shmctl(info_.shmid, IPC_RMID, nullptr);
    XDestroyImage(image_);
    image_ = nullptr;
    return false;
  }
  info_.shmaddr = image_->data = static_cast<char*>(at);
  info_.readOnly = False;
  g_attach_failed = false;
  auto previous = XSetErrorHandler(note_attach_error);
  XShmAttach(display_, &info_);
  // Errors arrive asynchronously. The round trip brings a failed attach in while note_attach_error
  // is still installed.
  XSync(display_, False);
  XSetErrorHandler(previous);
  // Either side keeps the segment alive while it is attached.
  shmctl(info_.shmid, IPC_RMID, nullptr);
  if (g_attach_failed) {
    shmdt(info_.shmaddr);
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
    return false;
  }
  // Our side: every page written once, on another thread.
  prefault_ = std::thread([data = info_.shmaddr, size] {
    wj_thread::use_alt_signal_stack();
    std::memset(data, 0, size);
  });
  // The server's side: one pixel of each page read into a scratch pixmap, which it does while
  // we are still painting.
  Pixmap scratch = XCreatePixmap(display_, window_, 1, 1, unsigned(depth_));
  // Turns a byte offset into a pixel: with rows of 1200 bytes, offset 4096 is row 3, column (4096
  // - 3600) / 4 = 124.
  for (std::size_t at_byte = 0; at_byte < size; at_byte += kPage) {
    const int y = int(at_byte / std::size_t(image_->bytes_per_line));
    const int x = int(at_byte % std::size_t(image_->bytes_per_line)) / 4;
    XShmPutImage(display_, scratch, gc_, image_, x, y, 0, 0, 1, 1, False);
  }
  XFreePixmap(display_, scratch);
  XFlush(display_);
  return true;
}

void ShmPresenter::detach() {
  // Joined first, since the thread would otherwise write to memory unmapped below.
  if (prefault_.joinable()) prefault_.join();
  if (!image_) return;
  XShmDetach(display_, &info_);
  XSync(display_, False);
  shmdt(info_.shmaddr);
  image_->data = nullptr;
  XDestroyImage(image_);
  image_ = nullptr;
}

ShmPresenter::~ShmPresenter() {
  detach();
  if (gc_) XFreeGC(display_, gc_);
}

void ShmPresenter::present(const unsigned char* data, int width, int height, int stride) {
  if (image_ && (image_->width != width || image_->height != height)) detach();
  // If no segment can be attached the frame is dropped, and width() and height() keep their
  // previous values.
  if (!image_ && !attach(width, height)) return;
  // The thread zeroes the whole segment, so copying before it ends could lose part of the frame.
  if (prefault_.joinable()) prefault_.join();
  const int w = std::min(width, image_->width), h = std::min(height, image_->height);
  for (int y = 0; y < h; ++y)
    std::memcpy(image_->data + std::ptrdiff_t(y) * image_->bytes_per_line, data + std::ptrdiff_t(y) * stride,
                std::size_t(w) * 4);
  XShmPutImage(display_, window_, gc_, image_, 0, 0, 0, 0, unsigned(w), unsigned(h), False);
  // The next frame overwrites this same memory, so the server must have finished reading it.
  XSync(display_, False);
  shown_w_ = w;
  shown_h_ = h;
}

// Points into the shared image itself: a later present overwrites it, or unmaps it when the size
// changes.
const unsigned char* ShmPresenter::pixels() const {
  return image_ ? reinterpret_cast<const unsigned char*>(image_->data) : nullptr;
}

int ShmPresenter::stride() const {
  return image_ ? image_->bytes_per_line : 0;
}

}  // namespace ui::detail
