/*
 * Drives one window of an App for a caller that plays the user: it opens the window on a manual
 * clock, turns each input call into a dispatch on that window and hands back elements or pixels.
 * Input, lookups and image() all rest on settle(), which pumps the app until nothing is pending,
 * so an event meets a current layout and its effect can be read as soon as the call returns. The
 * clock moves only in advance(), so a later timer waits until then.
 */
#include "ui/probe.hpp"

#include "platform.hpp"
#include "window_impl.hpp"

namespace ui {

namespace {
// Lets a plain function serve as the root view. It is stored and called again at each render, so
// whatever it captures by reference has to live as long as the view.
class FnView final : public View {
 public:
  explicit FnView(std::function<Element(Window&)> f) : f_(std::move(f)) {}
  Element render(Window& w) override { return f_(w); }

 private:
  std::function<Element(Window&)> f_;
};
}  // namespace

Probe::Probe(Size size, float scale, std::shared_ptr<AssetSource> assets) {
  init(Options{size, scale, std::move(assets), false, false});
}

std::unique_ptr<Probe> Probe::open(Options options) {
  std::unique_ptr<Probe> p(new Probe(Tag{}));
  p->init(std::move(options));
  return p;
}

void Probe::init(Options options) {
  // The clock comes before the App, which receives it in its options and shares it with the probe.
  time_ = std::make_shared<ManualTime>();
  App::Options o;
  o.headless = !options.real_window;
  o.assets = std::move(options.assets);
  o.time = time_;
  app_ = std::make_unique<App>(o);
  WindowOptions wo;
  wo.size = options.size;
  wo.title = "Tavrin";
  if (!options.window_controls) wo.controls_at.reset();
  auto h = app_->open_window(wo, {});
  window_ = h->lock();
  // A window on a display derives its scale from its pixel size, so the requested one applies only
  // when headless.
  if (!real()) detail::set_headless_scale(*window_, options.scale);
  settle();
}

bool Probe::real() const {
  return !app_->platform().headless();
}

Probe::~Probe() {
  // The window reference is let go before the App that opened it.
  window_.reset();
  app_.reset();
}

void Probe::render(std::function<Element(Window&)> f) {
  window_->set_root(std::make_shared<FnView>(std::move(f)));
  settle();
}
void Probe::set_root(std::shared_ptr<View> v) {
  window_->set_root(std::move(v));
  settle();
}
void Probe::resize(Size s) {
  window_->resize(s);
  settle();
}

// Done when the window is clean, the executor's queue is empty and no timer is due. The limit of
// 100 rounds keeps a view that dirties itself in every frame from hanging the caller.
void Probe::settle() {
  for (int i = 0; i < 100; ++i) {
    // A real window also takes what the display sent (exposure, focus, close requests).
    if (real()) app_->platform().wait_and_dispatch(Duration::zero());
    app_->pump();
    if (!window_->impl().dirty && !app_->executor().has_queued()) {
      auto d = app_->executor().next_deadline();
      // A deadline equal to the present time counts as due and gets another round.
      if (!d || *d > time_->now()) break;
    }
  }
}

void Probe::advance(Duration d) {
  // Step through due timers in order so each sees its own time.
  auto end = time_->now() + d;
  // With timers at 10 and 25 ms and d = 30 ms the clock stops at 10, 25 and 30. A timer set by an
  // earlier one is met too if it falls before the end.
  while (true) {
    settle();
    auto next = app_->executor().next_deadline();
    if (!next || *next > end) break;
    if (*next > time_->now()) time_->advance(*next - time_->now());
  }
  if (end > time_->now()) time_->advance(end - time_->now());
  settle();
}

std::vector<Window::ElementInfo> Probe::find_all(const ElementId& id) {
  settle();
  return window_->find_all(id);
}
std::optional<Window::ElementInfo> Probe::find(const ElementId& id, std::size_t occurrence) {
  auto all = find_all(id);
  if (occurrence >= all.size()) return std::nullopt;
  return all[occurrence];
}
Bounds Probe::bounds(const ElementId& id, std::size_t occurrence) {
  auto f = find(id, occurrence);
  return f ? f->bounds : Bounds{};
}
std::string Probe::text(const ElementId& id, std::size_t occurrence) {
  auto f = find(id, occurrence);
  return f ? f->text : std::string();
}
Point Probe::center(const ElementId& id, std::size_t occurrence) {
  auto b = bounds(id, occurrence);
  return {b.left() + b.size.width / 2, b.top() + b.size.height / 2};
}

void Probe::move_to(Point p) {
  settle();
  window_->dispatch_mouse_move({p, {}, std::nullopt});
  settle();
}
void Probe::mouse_down(Point p, MouseButton b, Modifiers m) {
  // Moving first gives the window its hover state at p before the press arrives.
  move_to(p);
  window_->dispatch_mouse_down({b, p, m, 1});
  settle();
}
void Probe::mouse_up(Point p, MouseButton b, Modifiers m) {
  // The pointer is not moved here: a drag needs its own move_to() before the release.
  settle();
  window_->dispatch_mouse_up({b, p, m});
  settle();
}
void Probe::click(Point p, MouseButton b, Modifiers m) {
  mouse_down(p, b, m);
  mouse_up(p, b, m);
}
bool Probe::click(const ElementId& id, std::size_t occurrence) {
  auto f = find(id, occurrence);
  if (!f) return false;
  click(Point{f->bounds.left() + f->bounds.size.width / 2, f->bounds.top() + f->bounds.size.height / 2});
  return true;
}
bool Probe::hover(const ElementId& id, std::size_t occurrence) {
  auto f = find(id, occurrence);
  if (!f) return false;
  move_to({f->bounds.left() + f->bounds.size.width / 2, f->bounds.top() + f->bounds.size.height / 2});
  return true;
}
void Probe::scroll(Point p, float dy) {
  move_to(p);
  window_->dispatch_scroll({p, {0, dy}, {}});
  settle();
}
bool Probe::key(std::string_view keystroke) {
  auto k = Keystroke::parse(keystroke);
  // False means either an unreadable keystroke or a dispatch that returned false.
  if (!k) return false;
  settle();
  bool r = window_->dispatch_keystroke(*k);
  settle();
  return r;
}
bool Probe::action(const Action& a) {
  settle();
  bool r = window_->dispatch_action(a);
  settle();
  return r;
}
void Probe::type(std::string_view text) {
  settle();
  window_->dispatch_text_input(text);
  settle();
}
void Probe::compose(std::string_view text, int cursor_start, int cursor_length) {
  settle();
  window_->dispatch_text_editing(text, cursor_start, cursor_length);
  settle();
}
Image Probe::image() {
  settle();
  auto r = window_->render_image();
  return r ? *r : Image{};
}

}  // namespace ui
