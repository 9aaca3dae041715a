// The driver's task: one script line after another on the UI thread, each wait a timer so the
// window keeps rendering and the core keeps publishing while the script waits.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "wj_desktop/applog.hpp"
#include "wj_desktop/autopilot.hpp"
#include "wj_desktop/root.hpp"

namespace wj_desktop::autopilot {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Result = tl::expected<void, std::string>;

// Flushed at once, so the line is out before a following end_process or a long wait.
void print(std::FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// Text of whitespace alone gives an empty string. Otherwise both ends are found by index: for "
// ab\n" b is 1 and the last kept index is 2, so the length is 2 - 1 + 1 = 2.
std::string trimmed(std::string s) {
  const char* ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The error text begins with the path, which start and run rely on when they report it.
tl::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file is not an error: inserting its buffer sets the fail bit on ss, which is not
  // looked at, and the result is an empty string.
  if (in.bad()) return tl::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
  return ss.str();
}

// Runs `f(root, window)` inside a window update; the framework's error when the window, the root or
// the application is gone.
template <class F>
auto with_root(const Driver& d, F&& f)
    -> tl::expected<decltype(f(std::declval<Root&>(), std::declval<ui::Window&>())), std::string> {
  using R = decltype(f(std::declval<Root&>(), std::declval<ui::Window&>()));
  // Two layers of failure come back: the outer one from the window update itself, the inner one
  // from a root that can no longer be upgraded. An expected returned by f is a further layer,
  // which callers remove with flat.
  auto r = d.window.update([&](ui::Window& w) -> tl::expected<R, ui::Error> {
    auto root = d.root.upgrade();
    if (!root) return tl::unexpected(ui::Error::window_gone());
    if constexpr (std::is_void_v<R>) {
      f(root.get(), w);
      return {};
    } else {
      return f(root.get(), w);
    }
  });
  if (!r) return tl::unexpected(r.error().chain());
  if (!*r) return tl::unexpected(r->error().chain());
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(**r);
  }
}

// Flattens an expected of an expected.
template <class T>
tl::expected<T, std::string> flat(tl::expected<tl::expected<T, std::string>, std::string> r) {
  if (!r) return tl::unexpected(r.error());
  return std::move(*r);
}

// An existing file is emptied, a missing one created. The error text holds the system's reason
// without the path.
Result touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return tl::unexpected(std::string(std::strerror(errno)));
  ::close(fd);
  return {};
}

// Written beside the target and renamed over it, so a reader never sees a partial code.
Result write_atomically(const std::string& path, const std::string& text) {
  // The process id keeps two processes that write the same target from sharing one temporary file.
  const std::string tmp = fmt::format("{}.tmp-{}", path, ::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(std::string(std::strerror(errno)));
  std::size_t off = 0;
  while (off < text.size()) {
    // write may take fewer bytes than asked, so off moves by what was taken and the loop goes on
    // with the rest. An interrupted call took nothing and is repeated from the same place.
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error text is taken before close and unlink, since either of them may change errno.
      const std::string e = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return tl::unexpected(e);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const std::string e = std::strerror(errno);
    ::unlink(tmp.c_str());
    return tl::unexpected(e);
  }
  // The rename comes last, once the bytes are flushed and the descriptor is closed, so the final
  // name does not appear before its content is complete.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string e = std::strerror(errno);
    ::unlink(tmp.c_str());
    return tl::unexpected(e);
  }
  return {};
}

// Codes in invite_codes win over the invites list, where the first one in the Free state is taken.
// An empty result means "not yet" to export_invite, which keeps polling.
std::optional<std::string> invite_code(const wj_core::AppState& s) {
  if (!s.invite_codes.empty()) return s.invite_codes.front().expose();
  if (s.invites)
    for (const auto& i : *s.invites)
      if (i.state == wj_proto::InviteState::Free) return i.code;
  return std::nullopt;
}

Result save_image(const ui::Image& image, const fs::path& path) {
  std::string ext = path.extension().string();
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // the bytes of a non-ASCII extension can be. Lowering lets ".PNG" through; a path without an
  // extension is refused.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".png") return tl::unexpected(fmt::format("формат изображения «{}» не поддерживается", ext));
  auto saved = image.save_png(path);
  if (!saved) return tl::unexpected(saved.error().chain());
  return {};
}

// The number counts the commands kept by script_lines, not the lines of the file: a command that
// follows two comment lines is number 1. The line goes through shown_line first so that a typed
// password reaches neither stderr nor the log. The exit code is 1, against 2 for a script that
// could not be read.
[[noreturn]] void fail(const Driver& d, const std::string& error) {
  const std::string shown = shown_line(d.lines[d.index]);
  print(stderr, fmt::format("autopilot: строка {}: «{}»: {}\n", d.index + 1, shown, error));
  applog::error(fmt::format("autopilot: «{}»: {}", shown, error));
  end_process(1);
}

// The driver is taken by value so that the coroutine's own frame keeps it alive across each
// co_await; start has long returned by then. The position lives in the driver because fail reads
// it from there.
ui::Task run(std::shared_ptr<Driver> d, ui::Executor* ex) {
  for (d->index = 0; d->index < d->lines.size(); ++d->index) {
    const std::string& line = d->lines[d->index];
    const auto started = std::chrono::steady_clock::now();
    const Command cmd = split_command(line);
    // Starts out as success, so a branch needs to assign it only when something can fail.
    Result result;
    if (cmd.word == "type") {
      TypeArgs t = parse_type(cmd.arg);
      // Text that begins with '@' names a file whose trimmed content is typed instead, so "type
      // password @/tmp/pw" keeps the password itself out of the script.
      if (!t.text.empty() && t.text.front() == '@') {
        auto content = read_file(t.text.substr(1));
        if (content) {
          t.text = trimmed(std::move(*content));
        } else {
          result = tl::unexpected(content.error());
        }
      }
      // Skipped when the file could not be read; otherwise the outcome of set_text would replace
      // that error.
      if (result)
        result = flat(with_root(*d, [&](Root& r, ui::Window&) { return set_text(r, t.field, t.text); }));
    } else if (cmd.word == "press") {
      const PressArgs p = parse_press(cmd.arg);
      result = flat(with_root(*d, [&](Root& r, ui::Window& w) { return press(r, p.action, p.arg, w); }));
    } else if (cmd.word == "wait") {
      auto w = parse_wait(cmd.arg);
      if (!w) {
        result = tl::unexpected(w.error());
      } else {
        const auto end = deadline(started, w->limit);
        for (;;) {
          // The condition is tested before the clock, so a limit of 0 still gets one test and a
          // condition met just at the deadline counts. An error, such as an unknown condition or a
          // closed window, ends the wait at once.
          auto ok = flat(with_root(*d, [&](Root& r, ui::Window&) { return check(r, w->condition, w->arg); }));
          if (!ok) {
            result = tl::unexpected(ok.error());
            break;
          }
          if (*ok) break;
          if (std::chrono::steady_clock::now() >= end) {
            // The state of the core's actions goes into the timeout message, since a failed or
            // still pending action often explains why the condition never came.
            auto table = with_root(*d, [](Root& r, ui::Window&) { return action_table(*r.snapshot); });
            result = tl::unexpected(table ? fmt::format("не дождались; действия ядра: {}", *table)
                                          : table.error());
            break;
          }
          // The window update has ended by this point, so the UI thread is free to draw and to
          // take new snapshots between two tests.
          co_await ex->sleep(100ms);
        }
      }
    } else if (cmd.word == "waitfile") {
      auto w = parse_waitfile(cmd.arg);
      if (!w) {
        result = tl::unexpected(w.error());
      } else {
        const auto end = deadline(started, w->limit);
        for (;;) {
          std::error_code ec;
          const auto st = fs::status(w->path, ec);
          // A status error counts as "not there yet" and the polling goes on until the deadline.
          if (!ec && fs::exists(st)) break;
          if (std::chrono::steady_clock::now() >= end) {
            result = tl::unexpected(fmt::format("нет файла {}", w->path));
            break;
          }
          co_await ex->sleep(200ms);
        }
      }
    } else if (cmd.word == "sleep") {
      auto ms = parse_sleep(cmd.arg);
      if (!ms) {
        result = tl::unexpected(ms.error());
      } else {
        co_await ex->sleep(*ms);
      }
    } else if (cmd.word == "touch") {
      result = touch(cmd.arg);
    } else if (cmd.word == "shot") {
      auto image = flat(with_root(*d, [](Root&, ui::Window& w) -> tl::expected<ui::Image, std::string> {
        auto img = w.draw_now();
        if (!img) return tl::unexpected(img.error().chain());
        return std::move(*img);
      }));
      result = image ? save_image(*image, cmd.arg) : Result(tl::unexpected(image.error()));
    } else if (cmd.word == "export_invite") {
      // This only asks for the list; the codes show up in a later snapshot, which the loop below
      // looks for. Without a core nothing is asked, and the loop ends at its deadline unless the
      // snapshot already holds a code.
      auto loaded = with_root(*d, [](Root& r, ui::Window&) {
        if (r.core) r.core->load_invites();
      });
      if (!loaded) {
        result = tl::unexpected(loaded.error());
      } else {
        const auto end = deadline(started, 15000ms);
        for (;;) {
          auto code = with_root(*d, [](Root& r, ui::Window&) { return invite_code(*r.snapshot); });
          if (!code) {
            result = tl::unexpected(code.error());
            break;
          }
          if (*code) {
            // A failed write ends the loop as well and is not tried again.
            result = write_atomically(cmd.arg, **code);
            break;
          }
          if (std::chrono::steady_clock::now() >= end) {
            result = tl::unexpected(std::string("кодов приглашения нет"));
            break;
          }
          co_await ex->sleep(100ms);
        }
      }
    } else if (cmd.word == "quit") {
      if (auto* app = ui::App::current()) app->quit();
    } else {
      result = tl::unexpected(fmt::format("неизвестная команда {}", cmd.word));
    }
    // fail does not return, so the timing line below is printed for successful commands alone.
    if (!result) fail(*d, result.error());
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    print(stdout, fmt::format("autopilot: {} — {} мс\n", shown_line(line), ms));
  }
}

}  // namespace

// Returns before the script has finished: the task goes on by itself on the application's
// executor. An unreadable script ends the process with code 2, and without a current application
// nothing is run.
void start(const fs::path& script, ui::WindowHandle window, ui::WeakEntity<Root> root,
           std::shared_ptr<const AppCtx> ctx) {
  auto text = read_file(script.string());
  if (!text) {
    // read_file names the path already.
    print(stderr, fmt::format("autopilot: {}\n", text.error()));
    end_process(2);
  }
  auto d = std::make_shared<Driver>();
  d->lines = script_lines(*text);
  d->window = std::move(window);
  d->root = std::move(root);
  d->ctx = std::move(ctx);
  auto* app = ui::App::current();
  if (!app) return;
  ui::Executor* ex = &app->executor();
  ex->spawn(run(d, ex)).detach();
}

}  // namespace wj_desktop::autopilot
