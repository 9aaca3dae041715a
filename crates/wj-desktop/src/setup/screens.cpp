// The installer's five screens, drawn anew from Setup and Progress on every frame.
#include <cmath>
#include <string>

#include "wj_desktop/components.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/setup/window.hpp"
#include "wj_desktop/theme.hpp"
#include "wj_desktop/title.hpp"
#include "wj_updater/updater.hpp"

namespace wj_desktop::setup {

namespace {

using theme::p;
using theme::t;

constexpr std::uint32_t kBackground = palette::raised;
constexpr std::uint32_t kPrimary = palette::text_primary;
constexpr std::uint32_t kSecondary = palette::text_secondary;
constexpr std::uint32_t kAccent = palette::accent;

// Shared by the welcome, done and failed screens. Its id setup-heading is also used by the options
// and progress screens; body draws one screen per frame, so the id occurs once in the tree.
ui::Element message(std::uint8_t icon_number, std::string_view heading, std::string_view paragraph) {
  auto tile = ui::div()
                  .id("setup-tile")
                  .size(72)
                  .flex_none()
                  .rounded(14)
                  .bg(ui::rgb(palette::accent_bg))
                  .mb(8)
                  .flex_row()
                  .items_center()
                  .justify_center()
                  .child(icon(icon_number, kAccent, 36));
  // The paragraph's 440 has to fit the content column: the window is 624 wide and setup-content
  // pads 36 on each side, which leaves 552.
  return ui::div()
      .id("setup-message")
      .flex_1()
      .min_h(0)
      .flex_col()
      .items_center()
      .justify_center()
      .gap(12)
      .child(tile)
      .child(t(theme::display, kPrimary, heading).id("setup-heading"))
      .child(p(theme::body, kSecondary, paragraph).id("setup-paragraph").w(440).text_center());
}

// Has no id and no handler: these rows only inform, and the consent row is the one control choice
// adds above the footer.
ui::Element option_row(std::uint8_t icon_number, std::string_view title, std::string_view detail) {
  return ui::div()
      .flex_row()
      .items_center()
      .gap(14)
      .child(icon(icon_number, kAccent, 20))
      .child(ui::div()
                 .flex_col()
                 .gap(2)
                 .child(t(theme::body_medium, kPrimary, title))
                 .child(t(theme::caption, kSecondary, detail)));
}

// The first limit above f wins, so the tests must stay in rising order. A limit itself belongs to
// the next text: 0.1 already gives the second heading, 0.56 gives the third and 0.8 the last.
// Nothing is clamped; a negative f gets the first text and one above 1 the last.
std::string_view heading_for(float f) {
  if (f < 0.1f) return "Начинаем установку";
  if (f < 0.42f) return "Пытаемся скорее установить";
  if (f < 0.8f) return "Ещё совсем немного";
  return "Почти установили";
}

// An omitted width is passed on as empty. Next and Install both pass 136, so the main button has
// the same width on the first two screens.
ButtonOpts large(std::uint8_t kind, std::optional<float> width = std::nullopt,
                 std::uint8_t state = button_state::normal) {
  return ButtonOpts{.width = width, .full = false, .size = 1, .kind = kind, .state = state, .icon = ic::none};
}

}  // namespace

// body and footer both switch on the same screen field within one call, so a frame cannot pair the
// content of one screen with the buttons of another.
ui::Element Setup::render(ui::Window& window) {
  return ui::div()
      .id("setup-root")
      .size_full()
      .flex_col()
      .bg(ui::rgb(kBackground))
      .text_color(ui::rgb(kPrimary))
      .child(title_bar(false))
      .child(ui::div()
                 .id("setup-content")
                 .flex_1()
                 .min_h(0)
                 .flex_col()
                 .px(36)
                 .child(body(window))
                 .child(hline())
                 .child(footer()));
}

ui::Element Setup::body(ui::Window& window) {
  switch (screen) {
    case Screen::Welcome:
      return message(ic::activity, "Установить Tavrin",
                     "Голосовые комнаты для общения с друзьями. Установим приложение в ваш профиль без "
                     "прав администратора.");
    case Screen::Options:
      return choice();
    case Screen::Installing:
      return installing(window);
    case Screen::Done:
      // The error is empty after a successful installation, because start clears it before each
      // attempt. A failed launch from the footer fills it while the screen stays Done, and the
      // text then replaces the first-start hint. The cast makes both arms a string_view, so error
      // is not copied into a temporary string.
      return message(ic::circle_check, "Tavrin установлен",
                     error.empty() ? "При первом запуске вы сможете выбрать, открывать ли Tavrin при входе в "
                                     "систему."
                                   : std::string_view(error));
    case Screen::Failed:
      return message(ic::triangle_alert, "Установка прервана", error);
  }
  // Each case above returns, so this is reached only by a value that no case names; the function
  // still has to return an element then.
  return ui::div();
}

ui::Element Setup::choice() {
  // The click handler holds the weak handle set in make_setup, so a drawn element does not keep
  // Setup alive, and a click after Setup is gone does nothing.
  auto weak = self_;
  auto consent_row =
      ui::div()
          .id("consent")
          .flex_row()
          .items_center()
          .gap(12)
          .cursor_pointer()
          .focusable(0)
          .rounded(6)
          .focus_visible([](ui::StyleRef s) { s.shadow(focus_ring()); })
          .child(checkbox(consent).id("consent-box"))
          .child(t(theme::body_medium, kPrimary, "Соглашаюсь на установку Tavrin с этими параметрами"))
          .on_click([weak](const ui::ClickEvent&, ui::Window&) {
            if (auto s = weak.upgrade()) {
              // The checkbox here and the Install button in the footer are both built from this
              // flag, so the change has to be followed by a notify for them to agree with it.
              s->consent = !s->consent;
              s.notify();
            }
          });
  return ui::div()
      .id("setup-options")
      .flex_1()
      .min_h(0)
      .flex_col()
      .justify_center()
      .gap(14)
      .child(t(theme::headline, kPrimary, "Параметры установки").id("setup-heading"))
      .child(option_row(ic::laptop, "Установка только для вас", "~/Applications/Tavrin.app"))
      .child(option_row(ic::download, "Подключение к интернету",
                        "Для голосовой связи и получения подписанных обновлений."))
      .child(option_row(ic::mic, "Микрофон для звонков",
                        "Доступом управляет система. Установщик не включает микрофон."))
      .child(hline())
      .child(consent_row);
}

ui::Element Setup::installing(ui::Window& window) {
  // Drawn again every frame: the worker only writes Progress and sends no message.
  window.request_animation_frame();
  // One copy is read per frame, so the heading, the caption, the percentage and the bar all come
  // from the same report even if the worker writes another meanwhile.
  const auto seen = progress->get();
  const float f = seen.fraction;
  // Rounded to nearest, not cut: 0.56 shows 56%, and 0.996 already shows 100% while the worker is
  // still running.
  const long percent = std::lround(double(f) * 100.0);
  // The bar at the end is called as wj_desktop::progress because the plain name finds the member
  // progress here. It gets the raw fraction, so it can move between two whole percents.
  return ui::div()
      .id("setup-installing")
      .flex_1()
      .min_h(0)
      .flex_col()
      .items_center()
      .justify_center()
      .gap(16)
      .child(icon(ic::activity, kAccent, 56))
      .child(t(theme::display, kPrimary, heading_for(f)).id("setup-heading"))
      .child(ui::div()
                 .w_full()
                 .flex_col()
                 .gap(10)
                 .mt(16)
                 .child(ui::div()
                            .w_full()
                            .flex_row()
                            .items_center()
                            .child(t(theme::caption, kSecondary, seen.caption).id("setup-caption"))
                            .child(spacer())
                            .child(t(theme::caption_medium, kAccent, std::to_string(percent) + "%")
                                       .id("setup-percent")))
                 .child(wj_desktop::progress(std::nullopt, kAccent, f).id("setup-progress")));
}

// The version and the spacer are common to all screens; the switch then appends what belongs to
// the current one, so children added later stand after the spacer in the order they are added.
ui::Element Setup::footer() {
  auto weak = self_;
  auto row =
      ui::div()
          .id("setup-footer")
          .h(76)
          .flex_none()
          .flex_row()
          .items_center()
          .gap(12)
          .child(t(theme::caption, palette::text_muted, "Tavrin  " + std::string(wj_updater::kClientVersion))
                     .id("setup-version"))
          .child(spacer());
  // Quits at once, without the check in request_quit. That holds only because it is attached on
  // the Done and Failed screens, where no installation is running.
  auto quit = [](const ui::ClickEvent&, ui::Window& w) { w.app().quit(); };
  switch (screen) {
    case Screen::Welcome:
      row.child(button("next", "Далее", large(button_kind::primary, 136))
                    .on_click([weak](const ui::ClickEvent&, ui::Window&) {
                      if (auto s = weak.upgrade()) {
                        s->screen = Screen::Options;
                        s.notify();
                      }
                    }));
      break;
    case Screen::Options: {
      row.child(button("back", "Назад", large(button_kind::ghost))
                    .on_click([weak](const ui::ClickEvent&, ui::Window&) {
                      // Changes only the screen, so a consent already given is still ticked when
                      // the user comes forward again.
                      if (auto s = weak.upgrade()) {
                        s->screen = Screen::Welcome;
                        s.notify();
                      }
                    }));
      // The state and the handler both come from consent as it is while this row is built, so the
      // button changes only with the next draw. start tests consent once more for itself.
      auto install =
          button("install", "Установить",
                 large(button_kind::primary, 136, consent ? button_state::normal : button_state::disabled));
      // Without consent the button has no handler at all.
      if (consent)
        install.on_click([weak](const ui::ClickEvent&, ui::Window& w) {
          if (auto s = weak.upgrade()) start(s, w.app());
        });
      row.child(install);
      break;
    }
    case Screen::Installing:
      // No button is offered while the worker runs, which matches the close handler set in attach:
      // it refuses to close the window on this screen.
      row.child(t(theme::caption, kSecondary, "Не закрывайте окно до завершения").id("setup-note"));
      break;
    case Screen::Done:
      row.child(button("finish", "Закрыть", large(button_kind::secondary)).on_click(quit));
      row.child(button("open", "Запустить Tavrin", large(button_kind::primary))
                    .on_click([weak](const ui::ClickEvent&, ui::Window& w) {
                      // The result decides whether the installer leaves. It quits only once the
                      // client has been spawned; the client has its own session by then and does
                      // not depend on this process.
                      auto launched = platform::launch();
                      if (launched) {
                        w.app().quit();
                        return;
                      }
                      // The screen is left at Done, since the installed copy is still there: body
                      // shows this text under the same heading, and the button can be pressed
                      // again.
                      if (auto s = weak.upgrade()) {
                        s->error = launched.error().text;
                        s.notify();
                      }
                    }));
      break;
    case Screen::Failed:
      row.child(button("cancel", "Закрыть", large(button_kind::ghost)).on_click(quit));
      row.child(button("retry", "Повторить", large(button_kind::primary))
                    .on_click([weak](const ui::ClickEvent&, ui::Window& w) {
                      // Goes straight to start without asking for consent again: Failed is reached
                      // only through an installation that start let through, and nothing on this
                      // screen clears the flag.
                      if (auto s = weak.upgrade()) start(s, w.app());
                    }));
      break;
  }
  return row;
}

}  // namespace wj_desktop::setup
