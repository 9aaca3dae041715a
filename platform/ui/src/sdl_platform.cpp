// SDL2 underneath: windows, input, input methods, the clipboard and presenting frames.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "platform.hpp"
#include "window_impl.hpp"
#include "wj_thread/alt_stack.hpp"
#include "x11_present.hpp"

namespace ui::detail {

namespace {

// Each KMOD mask covers the left and the right key, so either side sets the flag.
Modifiers mods_from(Uint16 m) {
  Modifiers r;
  r.ctrl = m & KMOD_CTRL;
  r.alt = m & KMOD_ALT;
  r.shift = m & KMOD_SHIFT;
  r.super = m & KMOD_GUI;
  return r;
}

// Named keys go by symbol, letters and digits by place, punctuation by symbol again. Anything else
// has no name, and the key-down handler then makes no keystroke of it; typed characters arrive
// separately as text input.
std::optional<std::string> key_name(const SDL_Keysym& k) {
  switch (k.sym) {
    case SDLK_TAB:
      return "tab";
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
      return "enter";
    case SDLK_ESCAPE:
      return "escape";
    case SDLK_BACKSPACE:
      return "backspace";
    case SDLK_DELETE:
      return "delete";
    case SDLK_LEFT:
      return "left";
    case SDLK_RIGHT:
      return "right";
    case SDLK_UP:
      return "up";
    case SDLK_DOWN:
      return "down";
    case SDLK_HOME:
      return "home";
    case SDLK_END:
      return "end";
    case SDLK_PAGEUP:
      return "pageup";
    case SDLK_PAGEDOWN:
      return "pagedown";
    case SDLK_SPACE:
      return "space";
    case SDLK_INSERT:
      return "insert";
    default:
      break;
  }
  // SDL numbers F1 to F12 in a row: F5 is F1 + 4, which gives "f5".
  if (k.sym >= SDLK_F1 && k.sym <= SDLK_F12) return fmt::format("f{}", k.sym - SDLK_F1 + 1);
  // Letters and digits by their physical place, so shortcuts work in any keyboard layout.
  if (k.scancode >= SDL_SCANCODE_A && k.scancode <= SDL_SCANCODE_Z)
    return std::string(1, char('a' + (k.scancode - SDL_SCANCODE_A)));
  if (k.scancode >= SDL_SCANCODE_1 && k.scancode <= SDL_SCANCODE_9)
    return std::string(1, char('1' + (k.scancode - SDL_SCANCODE_1)));
  // SDL's scancodes put 0 after 9, outside the run from 1, so it needs its own test.
  if (k.scancode == SDL_SCANCODE_0) return "0";
  // The range check comes before the cast: a larger symbol cut down to a char could pass for
  // punctuation.
  if (k.sym > 0 && k.sym < 128) {
    char c = char(k.sym);
    if (std::string_view("-=[];',./`\\").find(c) != std::string_view::npos) return std::string(1, c);
  }
  return std::nullopt;
}

class SdlPlatform;

// SDL wakes a waiting event loop by sending an event to one of its windows over a connection of
// its own; a wake-up from another thread that races the window's destruction meets a window the
// server no longer knows. Losing that wake-up is harmless, but Xlib's default answer to the error
// ends the program, so that one error is dropped and every other goes on to the handler before.
// The error can be read as late as SDL's closing of that connection, after SDL has put back the
// handler it found at its start: ours goes in before SDL starts, so it is the one put back.
XErrorHandler g_previous_x_errors = nullptr;

int drop_stale_wakeups(::Display* d, XErrorEvent* e) {
  // Both codes must match: a BadWindow caused by any other request still reaches the previous
  // handler.
  if (e->error_code == BadWindow && e->request_code == X_SendEvent) return 0;
  return g_previous_x_errors ? g_previous_x_errors(d, e) : 0;
}

// ARGB words as read back from a renderer or the window's pixels, to RGBA bytes; `opaque` for
// pixels whose alpha byte means nothing.
std::vector<std::uint8_t> argb_to_rgba(const std::vector<std::uint32_t>& px, bool opaque) {
  // The shifts work on the word's value, not its bytes in memory: 0xFF102030 becomes 10 20 30 FF
  // on any byte order. Colours are not divided by alpha.
  std::vector<std::uint8_t> out(px.size() * 4);
  for (std::size_t i = 0; i < px.size(); ++i) {
    const std::uint32_t p = px[i];
    out[4 * i] = std::uint8_t(p >> 16);
    out[4 * i + 1] = std::uint8_t(p >> 8);
    out[4 * i + 2] = std::uint8_t(p);
    out[4 * i + 3] = opaque ? 255 : std::uint8_t(p >> 24);
  }
  return out;
}

// Whether OpenGL could reach a GPU for this window: an X server without direct rendering
// (Xvfb, remote displays) leaves Mesa only its CPU emulation. A renderer named in
// SDL_RENDER_DRIVER is taken as asked.
bool gpu_reachable(SDL_Window* w) {
  if (const char* asked = SDL_GetHint(SDL_HINT_RENDER_DRIVER); asked && *asked)
    return std::string_view(asked) != "software";
  SDL_SysWMinfo info;
  // SDL fills the structure only if it first finds the caller's version in it.
  SDL_VERSION(&info.version);
  // Without an X11 display there is nothing to query, so a GPU is assumed; open_window() still has
  // its fallbacks if no renderer can be made.
  if (!SDL_GetWindowWMInfo(w, &info) || info.subsystem != SDL_SYSWM_X11) return true;
  int opcode = 0, event = 0, error = 0;
  return XQueryExtension(info.info.x11.display, "DRI3", &opcode, &event, &error) ||
         XQueryExtension(info.info.x11.display, "DRI2", &opcode, &event, &error);
}

// Shows finished frames in one of three ways, settled when the window is opened: a renderer with a
// streaming texture, the shared-memory presenter, or the window's own surface. A presenter is made
// only when there is no renderer, so the two never coexist. The object takes over the SDL window
// and renderer, and after close() it lives on with null handles, which is why the methods test
// win_.
class SdlWindow final : public PlatformWindow {
 public:
  SdlWindow(SdlPlatform& p, SDL_Window* w, SDL_Renderer* r, std::unique_ptr<ShmPresenter> shm,
            const WindowOptions& o)
      : plat_(p), win_(w), ren_(r), shm_(std::move(shm)), options_(o) {
    // SDL keeps the raw `this` for its callback, so the object must stay at one address while the
    // window exists.
    SDL_SetWindowHitTest(win_, &SdlWindow::hit_test, this);
    // The window's pixels are fresh memory shared with the X server: touching every page costs
    // a fault each, which another thread takes while the first frame is built and painted.
    if (!ren_ && !shm_)
      if (SDL_Surface* ws = SDL_GetWindowSurface(win_))
        prefault_ = std::thread([p = ws->pixels, n = std::size_t(ws->pitch) * std::size_t(ws->h)] {
          wj_thread::use_alt_signal_stack();
          // This writes zeros over the whole surface, so it has to finish before the first frame
          // is copied there. The thread holds only the pointer and the size, nothing of the
          // object.
          std::memset(p, 0, n);
        });
  }
  ~SdlWindow() override {
    // Destroying a std::thread that is still joinable would end the program.
    if (prefault_.joinable()) prefault_.join();
    destroy();
  }

  // Goes from dependent to owner: the presenter while its window and display still exist, the
  // texture before its renderer, the renderer before the window. Clearing the pointers lets the
  // destructor run this again after close().
  void destroy() {
    shm_.reset();
    if (tex_) SDL_DestroyTexture(tex_);
    if (ren_) SDL_DestroyRenderer(ren_);
    if (win_) SDL_DestroyWindow(win_);
    tex_ = nullptr;
    ren_ = nullptr;
    win_ = nullptr;
  }

  Size logical_size() const override {
    int w = 0, h = 0;
    if (win_) SDL_GetWindowSize(win_, &w, &h);
    return {float(w), float(h)};
  }
  // Physical over logical width: 1600 pixels for a window 800 wide gives 2. A closed window or one
  // without a width gives 1, so callers never get a zero scale.
  float scale() const override {
    int w = 0, h = 0, pw = 0, ph = 0;
    if (!win_) return 1;
    SDL_GetWindowSize(win_, &w, &h);
    if (ren_)
      SDL_GetRendererOutputSize(ren_, &pw, &ph);
    else
      SDL_GetWindowSizeInPixels(win_, &pw, &ph);
    return w > 0 && pw > 0 ? float(pw) / float(w) : 1.f;
  }
  bool active() const override { return win_ && (SDL_GetWindowFlags(win_) & SDL_WINDOW_INPUT_FOCUS); }

  // Picks the path fixed at opening: presenter, window surface or texture. On a closed window it
  // does nothing.
  void present(const unsigned char* data, int width, int height, int stride) override {
    if (!win_) return;
    if (shm_) {
      shm_->present(data, width, height, stride);
      return;
    }
    if (!ren_) {
      present_to_surface(data, width, height, stride);
      return;
    }
    // The texture is kept between frames and made anew only when the frame's size changes.
    if (!tex_ || tw_ != width || th_ != height) {
      if (tex_) SDL_DestroyTexture(tex_);
      tex_ = SDL_CreateTexture(ren_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, width, height);
      // The blend mode belongs to the texture, so each new one needs it set. The frame is already
      // composed, and blending would mix its premultiplied pixels with the clear colour.
      SDL_SetTextureBlendMode(tex_, SDL_BLENDMODE_NONE);
      tw_ = width;
      th_ = height;
    }
    SDL_UpdateTexture(tex_, nullptr, data, stride);
    SDL_SetRenderDrawColor(ren_, 0, 0, 0, 255);
    // A back buffer's content is undefined after a present, so each frame starts from a clear.
    SDL_RenderClear(ren_);
    // Without rectangles the texture is stretched over the whole output, so a frame painted for a
    // slightly different size still fills the window.
    SDL_RenderCopy(ren_, tex_, nullptr, nullptr);
    SDL_RenderPresent(ren_);
  }

  tl::expected<Image, Error> read_back() override {
    if (!ren_) return read_back_surface();
    // The texture is created by the first present(), so its absence means no frame was shown.
    if (!tex_) return tl::unexpected(Error("кадр ещё не показан"));
    // Draw the last frame again into the back buffer and read it from there.
    SDL_RenderClear(ren_);
    SDL_RenderCopy(ren_, tex_, nullptr, nullptr);
    Image img;
    img.width = tw_;
    img.height = th_;
    std::vector<std::uint32_t> px(std::size_t(tw_) * std::size_t(th_));
    if (SDL_RenderReadPixels(ren_, nullptr, SDL_PIXELFORMAT_ARGB8888, px.data(), tw_ * 4) != 0)
      return tl::unexpected(Error(fmt::format("кадр не прочитан: {}", SDL_GetError())));
    img.rgba = argb_to_rgba(px, false);
    return img;
  }

  void set_title(const std::string& t) override {
    if (win_) SDL_SetWindowTitle(win_, t.c_str());
  }
  void raise() override {
    if (win_) {
      // Shown first, as a hidden window cannot come to the front.
      SDL_ShowWindow(win_);
      SDL_RaiseWindow(win_);
    }
  }
  void close() override;
  void minimize() override {
    if (win_) SDL_MinimizeWindow(win_);
  }
  void toggle_maximize() override {
    if (!win_) return;
    // Asks SDL for the state instead of keeping a flag, so a window maximised through the window
    // manager is restored as well.
    if (SDL_GetWindowFlags(win_) & SDL_WINDOW_MAXIMIZED)
      SDL_RestoreWindow(win_);
    else
      SDL_MaximizeWindow(win_);
  }
  void resize(Size s) override {
    // The size is in logical units, and fractions are cut off: 800.7 becomes 800.
    if (win_) SDL_SetWindowSize(win_, int(s.width), int(s.height));
  }
  tl::expected<void, Error> set_icon(const Image& img) override {
    if (!win_) return tl::unexpected(Error::window_gone());
    // The surface borrows the image's bytes without copying, so it must not outlive img; the cast
    // is there because SDL takes a non-const pointer. RGBA32 means the bytes R, G, B, A in memory
    // whatever the machine's byte order.
    auto* s = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint8_t*>(img.rgba.data()), img.width,
                                                 img.height, 32, img.width * 4, SDL_PIXELFORMAT_RGBA32);
    if (!s) return tl::unexpected(Error(fmt::format("значок не установлен: {}", SDL_GetError())));
    SDL_SetWindowIcon(win_, s);
    // SDL has made its own copy for the icon by now, so the wrapper can go.
    SDL_FreeSurface(s);
    return {};
  }
  void set_drag_areas(std::vector<Bounds> areas, std::vector<Bounds> holes) override {
    drag_ = std::move(areas);
    holes_ = std::move(holes);
  }
  void set_cursor(Cursor c) override;
  void set_text_input(bool on, std::optional<Bounds> caret) override {
    // SDL is told only about changes, while the caret rectangle below is passed on in every call
    // that has one, so the input method's popup can follow the caret.
    if (on != text_on_) {
      text_on_ = on;
      if (on)
        SDL_StartTextInput();
      else
        SDL_StopTextInput();
    }
    if (on && caret) {
      // A caret 0.5 wide would be cut to 0; at least 1 keeps the rectangle from being empty.
      SDL_Rect r{int(caret->left()), int(caret->top()), std::max(1, int(caret->size.width)),
                 std::max(1, int(caret->size.height))};
      SDL_SetTextInputRect(&r);
    }
  }
  // Builds names such as "sdl2-opengl+cairo"; the presenter and the window surface both report
  // "sdl2-software+cairo". The adapter is filled in only for OpenGL renderers.
  RendererInfo renderer_info() const override {
    RendererInfo info;
    SDL_RendererInfo ri{};
    // Without a renderer the window's own pixels are written: software.
    std::string name = ren_ ? "unknown" : "software";
    bool soft = !ren_;
    if (ren_ && SDL_GetRendererInfo(ren_, &ri) == 0) {
      name = ri.name ? ri.name : "unknown";
      soft = ri.flags & SDL_RENDERER_SOFTWARE;
    }
    info.backend = fmt::format("sdl2-{}+cairo", name);
    // A prefix test, so "opengles2" matches as well as "opengl".
    if (name.rfind("opengl", 0) == 0) {
      using GetString = const unsigned char* (*)(unsigned int);
      // Looked up at run time, so nothing here has to link against OpenGL. The call needs a
      // current context, hence the test below.
      auto gs = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
      if (gs && SDL_GL_GetCurrentContext()) {
        if (auto* r = gs(0x1F01 /* GL_RENDERER */)) {
          info.adapter = reinterpret_cast<const char*>(r);
          // SDL may call a renderer accelerated although Mesa draws on the CPU; the adapter's name
          // gives that away.
          for (auto* sw : {"llvmpipe", "softpipe", "swrast", "Software"})
            if (info.adapter->find(sw) != std::string::npos) soft = true;
        }
      }
    }
    info.software = soft;
    return info;
  }

  SDL_Window* sdl() const { return win_; }
  // SDL never gives a window the id 0, so it stands for a closed one.
  Uint32 id() const { return win_ ? SDL_GetWindowID(win_) : 0; }

 private:
  // No renderer (no GPU): the frame goes into the window's own pixels, shared with the X server.
  void present_to_surface(const unsigned char* data, int width, int height, int stride) {
    // The thread may still be zeroing these pixels and would wipe out parts of the frame.
    if (prefault_.joinable()) prefault_.join();
    // Asked for in every frame, because SDL replaces the surface when the window is resized and an
    // older pointer would then be invalid.
    SDL_Surface* ws = SDL_GetWindowSurface(win_);
    if (!ws) return;
    // During a resize the frame and the surface can differ in size; only the common part is
    // copied, so neither buffer is overrun.
    const int w = std::min(width, ws->w), h = std::min(height, ws->h);
    const Uint32 format = ws->format->format;
    if (format == SDL_PIXELFORMAT_ARGB8888 || format == SDL_PIXELFORMAT_RGB888) {
      // Both formats keep red, green and blue in the same bits, so the words can be copied as they
      // are. It goes row by row because the frame's stride and the surface's pitch may differ.
      for (int y = 0; y < h; ++y)
        std::memcpy(static_cast<unsigned char*>(ws->pixels) + std::ptrdiff_t(y) * ws->pitch,
                    data + std::ptrdiff_t(y) * stride, std::size_t(w) * 4);
    } else {
      SDL_ConvertPixels(w, h, SDL_PIXELFORMAT_ARGB8888, data, stride, format, ws->pixels, ws->pitch);
    }
    SDL_UpdateWindowSurface(win_);
    // Remembered for read_back_surface(), which must not return pixels beyond the last frame.
    shown_w_ = w;
    shown_h_ = h;
  }

  tl::expected<Image, Error> read_back_surface() {
    // Reads from the presenter if there is one, otherwise from the window surface. After close()
    // both are gone, which ends in the error below.
    SDL_Surface* ws = win_ && !shm_ ? SDL_GetWindowSurface(win_) : nullptr;
    const int shown_w = shm_ ? shm_->width() : shown_w_, shown_h = shm_ ? shm_->height() : shown_h_;
    if ((!ws && !shm_) || shown_w <= 0 || (shm_ && !shm_->pixels()))
      return tl::unexpected(Error("кадр ещё не показан"));
    Image img;
    // The surface may have shrunk since the last frame, so its present size limits the read as
    // well.
    img.width = ws ? std::min(shown_w, ws->w) : shown_w;
    img.height = ws ? std::min(shown_h, ws->h) : shown_h;
    std::vector<std::uint32_t> px(std::size_t(img.width) * std::size_t(img.height));
    // The presenter's pixels are read as 32-bit words whose top byte carries no alpha.
    const Uint32 format = ws ? ws->format->format : Uint32(SDL_PIXELFORMAT_RGB888);
    const void* pixels = ws ? ws->pixels : shm_->pixels();
    const int pitch = ws ? ws->pitch : shm_->stride();
    if (SDL_ConvertPixels(img.width, img.height, format, pixels, pitch, SDL_PIXELFORMAT_ARGB8888, px.data(),
                          img.width * 4) != 0)
      return tl::unexpected(Error(fmt::format("кадр не прочитан: {}", SDL_GetError())));
    // The window's pixels have no meaningful alpha, so every pixel is made opaque.
    img.rgba = argb_to_rgba(px, true);
    return img;
  }

  // SDL asks this which part of the window a point belongs to, and the first match wins: resize
  // edges, our own buttons, holes, then drag areas. A press on a draggable or resizing spot goes
  // to the system, so widgets there would not see it.
  static SDL_HitTestResult hit_test(SDL_Window*, const SDL_Point* p, void* data) {
    auto* self = static_cast<SdlWindow*>(data);
    Point pt{float(p->x), float(p->y)};
    // Only a borderless window needs its own edges, as others get them from the window manager; a
    // maximised or fixed-size one has nothing to pull.
    if (self->options_.borderless && self->options_.resizable &&
        !(SDL_GetWindowFlags(self->win_) & SDL_WINDOW_MAXIMIZED)) {
      Size s = self->logical_size();
      // In a window 800 wide, x from 0 to 4 is the left edge and 795 to 799 the right one.
      const float e = 5;
      bool l = pt.x < e, r = pt.x >= s.width - e, t = pt.y < e, b = pt.y >= s.height - e;
      // Corners come before sides, since a corner point also satisfies the tests for both its
      // sides.
      if (t && l) return SDL_HITTEST_RESIZE_TOPLEFT;
      if (t && r) return SDL_HITTEST_RESIZE_TOPRIGHT;
      if (b && l) return SDL_HITTEST_RESIZE_BOTTOMLEFT;
      if (b && r) return SDL_HITTEST_RESIZE_BOTTOMRIGHT;
      if (t) return SDL_HITTEST_RESIZE_TOP;
      if (b) return SDL_HITTEST_RESIZE_BOTTOM;
      if (l) return SDL_HITTEST_RESIZE_LEFT;
      if (r) return SDL_HITTEST_RESIZE_RIGHT;
    }
    // Comes before the drag areas, so a press on a button still reaches the window when the
    // buttons lie inside a draggable title bar.
    if (self->options_.controls_at && WindowButtons::area(*self->options_.controls_at).contains(pt))
      return SDL_HITTEST_NORMAL;
    for (auto& h : self->holes_)
      if (h.contains(pt)) return SDL_HITTEST_NORMAL;
    for (auto& d : self->drag_)
      if (d.contains(pt)) return SDL_HITTEST_DRAGGABLE;
    return SDL_HITTEST_NORMAL;
  }

  // Used by close() and set_cursor(), so the platform must outlive its open windows.
  SdlPlatform& plat_;
  SDL_Window* win_;
  SDL_Renderer* ren_;
  std::unique_ptr<ShmPresenter> shm_;
  SDL_Texture* tex_ = nullptr;
  // Size of tex_, compared in present() to decide whether it still fits.
  int tw_ = 0, th_ = 0;
  // Size of the last frame copied to the window surface; zero until there is one.
  int shown_w_ = 0, shown_h_ = 0;
  std::thread prefault_;
  WindowOptions options_;
  std::vector<Bounds> drag_, holes_;
  bool text_on_ = false;
};

// Owns SDL's video and event subsystems and routes events: wait_and_dispatch() takes them from the
// queue, and handle() finds the Window by SDL window id and calls it. An id is registered when its
// window opens and removed when it closes, so late events for a closed window find no owner and
// are dropped.
class SdlPlatform final : public Platform {
 public:
  explicit SdlPlatform(App& app) : app_(app) {}
  ~SdlPlatform() override {
    // Cursors belong to the video subsystem and are freed while it still runs.
    for (auto& [c, cur] : cursors_) SDL_FreeCursor(cur);
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
  }

  tl::expected<void, Error> init() {
    // Long compositions then arrive whole as SDL_TEXTEDITING_EXT, which handle() deals with,
    // instead of being cut to the fixed buffer of the plain event.
    SDL_SetHint(SDL_HINT_IME_SUPPORT_EXTENDED_TEXT, "1");
    // The click that brings a window to the front is then delivered as a click too.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    // Keeps SDL from asking the window manager to switch compositing off for our windows.
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    // Otherwise a close request for the last window would also bring SDL_QUIT, and handle() would
    // quit the app whatever request_close() decides.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    // Only drivers that put a window on a screen: when the display cannot be reached SDL would
    // go on to its offscreen driver and the program would run in a window nobody sees. A driver
    // named in SDL_VIDEODRIVER still wins.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland");
    // When the handler is already installed, as with a second platform in the same process, it
    // must not be stored as its own predecessor: it would call itself without end.
    if (XErrorHandler before = XSetErrorHandler(drop_stale_wakeups); before != drop_stale_wakeups)
      g_previous_x_errors = before;
    if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0)
      return tl::unexpected(Error(fmt::format("SDL не запустился: {}", SDL_GetError())));
    wake_event_ = SDL_RegisterEvents(1);
    // SDL2 may switch text input on by itself when video starts; windows begin with text_on_
    // false, and this makes the two agree.
    SDL_StopTextInput();
    return {};
  }

  bool headless() const override { return false; }

  // Tries the ways to show frames in order: a GPU renderer, shared memory on X11, the window
  // surface, a software renderer. Only if all of them fail is the window destroyed and an error
  // returned.
  tl::expected<std::unique_ptr<PlatformWindow>, Error> open_window(const WindowOptions& o,
                                                                   Window& owner) override {
    // Lets the window have more pixels than logical units, the difference that scale() reports.
    Uint32 flags = SDL_WINDOW_ALLOW_HIGHDPI;
    if (o.borderless) flags |= SDL_WINDOW_BORDERLESS;
    if (o.resizable) flags |= SDL_WINDOW_RESIZABLE;
    int pos = o.centered ? int(SDL_WINDOWPOS_CENTERED) : int(SDL_WINDOWPOS_UNDEFINED);
    SDL_Window* w = SDL_CreateWindow(o.title.c_str(), pos, pos, int(o.size.width), int(o.size.height), flags);
    if (!w) return tl::unexpected(Error(fmt::format("окно не создано: {}", SDL_GetError())));
    if (o.min_size) SDL_SetWindowMinimumSize(w, int(o.min_size->width), int(o.min_size->height));
    // Every frame is a finished picture from Cairo: without a GPU, copying it to the window is
    // all a renderer does, and an emulated OpenGL (llvmpipe) only adds its slow start.
    SDL_Renderer* r = nullptr;
    std::unique_ptr<ShmPresenter> shm;
    if (gpu_reachable(w)) r = SDL_CreateRenderer(w, -1, SDL_RENDERER_ACCELERATED);
    if (!r) {
      SDL_SysWMinfo info;
      SDL_VERSION(&info.version);
      int pw = 0, ph = 0;
      // The presenter is opened at the physical size, the one frames are painted at.
      SDL_GetWindowSizeInPixels(w, &pw, &ph);
      if (SDL_GetWindowWMInfo(w, &info) && info.subsystem == SDL_SYSWM_X11)
        shm = ShmPresenter::open(info.info.x11.display, info.info.x11.window, pw, ph);
    }
    if (!r && !shm) {
      // The window's own pixels then; else SDL itself would open an OpenGL context to choose
      // how they travel.
      SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
      if (!SDL_GetWindowSurface(w)) r = SDL_CreateRenderer(w, -1, SDL_RENDERER_SOFTWARE);
    }
    if (!r && !shm && !SDL_GetWindowSurface(w)) {
      // The message is copied first, because destroying the window may overwrite SDL's error text.
      std::string e = SDL_GetError();
      SDL_DestroyWindow(w);
      return tl::unexpected(Error(fmt::format("нет отрисовщика: {}", e)));
    }
    auto sw = std::make_unique<SdlWindow>(*this, w, r, std::move(shm), o);
    // The pointer is borrowed: it must stay valid until forget() or window_closed() takes it out.
    owners_[sw->id()] = &owner;
    return std::unique_ptr<PlatformWindow>(std::move(sw));
  }

  void forget(Uint32 id) { owners_.erase(id); }

  void write_clipboard(const std::string& text) override { SDL_SetClipboardText(text.c_str()); }
  std::optional<std::string> read_clipboard() override {
    if (!SDL_HasClipboardText()) return std::nullopt;
    char* t = SDL_GetClipboardText();
    if (!t) return std::nullopt;
    std::string s(t);
    // SDL returns the text in memory that the caller has to free.
    SDL_free(t);
    return s;
  }

  void bell() override {
    // SDL has no bell; on X11 ask the server for the user's configured one.
    for (auto& [id, w] : owners_) {
      auto* sw = dynamic_cast<SdlWindow*>(w->impl().pw.get());
      if (!sw || !sw->sdl()) continue;
      SDL_SysWMinfo info;
      SDL_VERSION(&info.version);
      if (SDL_GetWindowWMInfo(sw->sdl(), &info) && info.subsystem == SDL_SYSWM_X11) {
        // A volume of 0 means the user's base volume, not silence.
        XBell(info.info.x11.display, 0);
        // Xlib buffers requests; without the flush the bell could sound much later.
        XFlush(info.info.x11.display);
      }
      return;
    }
  }

  void activate() override {
    for (auto& [id, w] : owners_) w->activate();
  }

  void wake() override {
    // At most one wake-up waits in the queue at a time.
    if (!wake_pending_.exchange(true)) {
      SDL_Event e{};
      e.type = wake_event_;
      SDL_PushEvent(&e);
    }
  }

  void wait_and_dispatch(std::optional<Duration> timeout) override {
    SDL_Event e;
    // Stands for no timeout: the wait then lasts until an event comes.
    int ms = -1;
    // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the deadline. The cap of
    // 2^30 ms, about 12 days, keeps the value within an int.
    if (timeout)
      ms = int(
          std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(*timeout).count(), 1 << 30));
    int got = ms < 0 ? SDL_WaitEvent(&e) : SDL_WaitEventTimeout(&e, ms);
    if (!got) return;
    // After the first event the queue is emptied without waiting, so a burst of input is handled
    // in one go.
    handle(e);
    while (SDL_PollEvent(&e)) handle(e);
  }

  // Searches by pointer, since the SDL window and its id may already be gone. If forget() removed
  // the entry before, nothing happens.
  void window_closed(Window& w) override {
    for (auto it = owners_.begin(); it != owners_.end(); ++it)
      if (it->second == &w) {
        owners_.erase(it);
        break;
      }
  }

  // Each shape is created on first use and kept until the platform goes. Shapes without a case
  // here get the arrow.
  SDL_Cursor* cursor(Cursor c) {
    auto it = cursors_.find(c);
    if (it != cursors_.end()) return it->second;
    SDL_SystemCursor sc = SDL_SYSTEM_CURSOR_ARROW;
    switch (c) {
      case Cursor::pointing_hand:
        sc = SDL_SYSTEM_CURSOR_HAND;
        break;
      case Cursor::ibeam:
        sc = SDL_SYSTEM_CURSOR_IBEAM;
        break;
      case Cursor::resize_ew:
        sc = SDL_SYSTEM_CURSOR_SIZEWE;
        break;
      case Cursor::resize_ns:
        sc = SDL_SYSTEM_CURSOR_SIZENS;
        break;
      default:
        break;
    }
    auto* cur = SDL_CreateSystemCursor(sc);
    cursors_[c] = cur;
    return cur;
  }

 private:
  Window* owner(Uint32 id) {
    auto it = owners_.find(id);
    return it == owners_.end() ? nullptr : it->second;
  }

  void handle(const SDL_Event& e) {
    // The type is assigned at run time, so it cannot be a case label below.
    if (e.type == wake_event_) {
      // Cleared as soon as the event is taken, so a wake() from now on pushes a new one and is not
      // lost.
      wake_pending_ = false;
      return;
    }
    switch (e.type) {
      case SDL_QUIT:
        app_.quit();
        break;
      case SDL_WINDOWEVENT:
        if (auto* w = owner(e.window.windowID)) {
          switch (e.window.event) {
            case SDL_WINDOWEVENT_CLOSE:
              w->request_close();
              break;
            case SDL_WINDOWEVENT_FOCUS_GAINED:
              w->set_active(true);
              break;
            case SDL_WINDOWEVENT_FOCUS_LOST:
              w->set_active(false);
              break;
            case SDL_WINDOWEVENT_LEAVE:
              w->mouse_left_window();
              break;
            case SDL_WINDOWEVENT_SIZE_CHANGED:
            case SDL_WINDOWEVENT_EXPOSED:
            case SDL_WINDOWEVENT_SHOWN:
            case SDL_WINDOWEVENT_RESTORED:
            case SDL_WINDOWEVENT_MAXIMIZED:
              // These events can leave the screen without a valid picture even though no view has
              // changed, so the exposure is noted before a refresh is asked for.
              w->impl().exposed = true;
              w->refresh();
              break;
            default:
              break;
          }
        }
        break;
      case SDL_MOUSEMOTION:
        if (auto* w = owner(e.motion.windowID)) {
          MouseMoveEvent m;
          m.position = {float(e.motion.x), float(e.motion.y)};
          // SDL's mouse events carry no modifiers, so the current keyboard state is read.
          m.modifiers = mods_from(Uint16(SDL_GetModState()));
          // Only one button is reported: with several held, left goes before right and right
          // before middle.
          if (e.motion.state & SDL_BUTTON_LMASK)
            m.pressed = MouseButton::left;
          else if (e.motion.state & SDL_BUTTON_RMASK)
            m.pressed = MouseButton::right;
          else if (e.motion.state & SDL_BUTTON_MMASK)
            m.pressed = MouseButton::middle;
          w->dispatch_mouse_move(m);
        }
        break;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
        if (auto* w = owner(e.button.windowID)) {
          MouseButton b = e.button.button == SDL_BUTTON_RIGHT    ? MouseButton::right
                          : e.button.button == SDL_BUTTON_MIDDLE ? MouseButton::middle
                                                                 : MouseButton::left;
          Point p{float(e.button.x), float(e.button.y)};
          auto mods = mods_from(Uint16(SDL_GetModState()));
          if (e.type == SDL_MOUSEBUTTONDOWN) {
            // Releases outside the window still reach us while a button is held.
            SDL_CaptureMouse(SDL_TRUE);
            // SDL counts quick repeated presses, so a double click arrives here with 2.
            w->dispatch_mouse_down({b, p, mods, int(e.button.clicks)});
          } else {
            SDL_CaptureMouse(SDL_FALSE);
            w->dispatch_mouse_up({b, p, mods});
          }
        }
        break;
      case SDL_MOUSEWHEEL:
        if (auto* w = owner(e.wheel.windowID)) {
          ScrollWheelEvent s;
          s.position = w->mouse_position();
          // The precise values keep the fractions that touchpads and fine wheels send.
          float dy = e.wheel.preciseY, dx = e.wheel.preciseX;
          // Flipped means the system has already reversed the values; negating them restores the
          // wheel's own direction.
          if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) {
            dy = -dy;
            dx = -dx;
          }
          // One notch scrolls 48 units, so a precise step of 0.5 gives 24.
          s.delta = {dx * 48, dy * 48};
          s.modifiers = mods_from(Uint16(SDL_GetModState()));
          w->dispatch_scroll(s);
        }
        break;
      case SDL_KEYDOWN:
        if (auto* w = owner(e.key.windowID)) {
          if (auto name = key_name(e.key.keysym)) {
            Keystroke k{mods_from(e.key.keysym.mod), *name};
            w->dispatch_keystroke(k, e.key.repeat != 0);
          }
        }
        break;
      case SDL_TEXTINPUT:
        if (auto* w = owner(e.text.windowID)) w->dispatch_text_input(e.text.text);
        break;
      case SDL_TEXTEDITING:
        if (auto* w = owner(e.edit.windowID))
          w->dispatch_text_editing(e.edit.text, e.edit.start, e.edit.length);
        break;
      case SDL_TEXTEDITING_EXT:
        if (auto* w = owner(e.editExt.windowID)) {
          // The text pointer may be null, which is passed on as an empty composition.
          w->dispatch_text_editing(e.editExt.text ? e.editExt.text : "", e.editExt.start, e.editExt.length);
          // SDL hands the extended text over as heap memory, released once the window has read it.
          SDL_free(e.editExt.text);
        }
        break;
      default:
        break;
    }
  }

  App& app_;
  Uint32 wake_event_ = 0;
  // Atomic because wake() sets it from other threads while the event loop clears it.
  std::atomic<bool> wake_pending_{false};
  std::map<Uint32, Window*> owners_;
  std::map<Cursor, SDL_Cursor*> cursors_;
};

void SdlWindow::close() {
  // The id must be read first: after destroy() it would be 0 and the entry would stay in the map.
  plat_.forget(id());
  destroy();
}

void SdlWindow::set_cursor(Cursor c) {
  SDL_SetCursor(plat_.cursor(c));
}

}  // namespace

// The platform keeps a reference to app, so app must outlive it.
tl::expected<std::unique_ptr<Platform>, Error> make_sdl_platform(App& app) {
  auto p = std::make_unique<SdlPlatform>(app);
  if (auto r = p->init(); !r) return tl::unexpected(r.error());
  return std::unique_ptr<Platform>(std::move(p));
}

}  // namespace ui::detail
