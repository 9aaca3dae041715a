// The account and diagnostics pages, the invites screen and the servers submenu, drawn headless
// over a core whose channels the test holds.
#include <sys/stat.h>

#include <fstream>

#include "../shell/temp_dir.hpp"
#include "golden.hpp"
#include "page_host.hpp"
#include "screen_rig.hpp"
#include "wj_desktop/icon_table.hpp"
#include "wj_desktop/screens.hpp"

namespace wj_desktop::testing {
namespace {

using wj_core::state::Field;
namespace st = screens::settings;

// A text that doesn't parse is recorded as a non-fatal failure and the default time is returned,
// so the calling test runs on and reports its own mismatches too.
wj_proto::Time at(const char* text) {
  auto t = wj_proto::Time::parse(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(wj_proto::Time{});
}

// Only byte 15 of the id depends on `n`, cut to eight bits: two sessions built with the same `n`
// share an id, and so would 0 and 256. `seen` keeps its written offset, which the pages print as
// it stands.
wj_proto::SessionInfo session(unsigned n, std::optional<std::string> label, const char* seen, bool current) {
  wj_proto::SessionInfo s;
  s.id.data[15] = static_cast<std::uint8_t>(n);
  s.label = std::move(label);
  s.last_seen_at = at(seen);
  s.current = current;
  return s;
}

// `used_at` and `by` are independent, so a code can be used without a named user. The user's id
// stays at its default and the login is derived from the name: "Вера" gets "l-Вера".
wj_proto::InviteInfo invite(std::string code, wj_proto::InviteState state, std::optional<const char*> used_at,
                            std::optional<std::string> by = std::nullopt) {
  wj_proto::InviteInfo i;
  i.code = std::move(code);
  i.state = state;
  if (used_at) i.used_at = at(*used_at);
  if (by) i.used_by = wj_proto::InviteUser{{}, "l-" + *by, *by};
  return i;
}

// The user goes into the state before signed_in(), because the account page's name field is filled
// at sign-in from the display name given here.
void sign_in(ScreenRig& rig) {
  rig.state.user = wj_proto::User{id<UserId>(1), "anna", "Анна Петрова", {}};
  rig.signed_in();
}

// An element that isn't shown reads as an empty string instead of failing. A search in it gives
// npos, so a test that expects some text to be absent says more when another check proves the
// element is there.
std::string text_of(ScreenRig& rig, const char* id) {
  return rig.shown(id) ? plain(rig.probe.text(id)) : std::string();
}

// ---- Pure rules ----

TEST(DiagRules, RefreshRateSnapsToTheNearestUsualRateTiesGoingLower) {
  // The median frame time is turned into a rate and snapped: 1000 / 16.9 is about 59.2 and gives
  // 60. The 55 Hz case lies midway between 50 and 60 and takes 50, the 49 Hz case midway between
  // 48 and 50 and takes 48. Rates beyond the ends stay at the ends: 500 Hz gives 240, and 100 ms,
  // which is 10 Hz, gives 30.
  const std::pair<double, unsigned> cases[] = {{16.9, 60},          {15.0, 60},          {1000.0 / 55, 50},
                                               {1000.0 / 135, 144}, {1000.0 / 500, 240}, {100.0, 30},
                                               {1000.0 / 49, 48}};
  for (auto [p50, rate] : cases) EXPECT_EQ(st::refresh_rate(p50), rate) << p50;
}

TEST(DiagRules, WholeMillisecondsLossAndReportNumber) {
  // Halves round up, and a negative time is shown as 0. The page tests below rely on this, for
  // example 12.5 ms becoming "13 мс".
  EXPECT_EQ(st::whole_ms(2.5), 3);
  EXPECT_EQ(st::whole_ms(2.49), 2);
  EXPECT_EQ(st::whole_ms(-4.0), 0);
  // The arguments are packets received and packets lost, and the share is taken of their sum: 3 /
  // (97 + 3) is 3,0 %. A negative loss counts as none, and a sum of zero has to give 0,0 % instead
  // of a division by zero.
  EXPECT_EQ(st::loss_text(97, 3), "3,0 %");
  EXPECT_EQ(st::loss_text(97, -3), "0,0 %");
  EXPECT_EQ(st::loss_text(0, 0), "0,0 %");
  // The number people see is the part of the id before its first dash; an id without a dash is
  // shown whole.
  EXPECT_EQ(st::report_number("7f3a-11-22"), "7f3a");
  EXPECT_EQ(st::report_number("plain"), "plain");
}

TEST(AccountRules, TimeInTheRecordsOwnOffsetAndSessionIcons) {
  // 23:05 at +03:00 is 20:05 UTC, so this fails if the text is made from the UTC time. In the
  // third check the seconds are dropped, not rounded: 09:07:59 stays 09:07.
  EXPECT_EQ(screens::home::time_text(at("2025-01-09T23:05:00+03:00")), "23:05");
  EXPECT_EQ(screens::home::date_text(at("2025-01-09T23:05:00+03:00")), "9 января 2025");
  EXPECT_EQ(screens::home::time_text(at("2025-03-05T09:07:59Z")), "09:07");
  // "my desktop" gets the laptop while "Linux Desktop" gets the monitor, so the case of the
  // letters matters. A label that matches nothing, such as "Устройство", falls back to the laptop.
  const std::pair<const char*, std::uint8_t> icons[] = {
      {"Mac · studio", ic::laptop},   {"Windows PC", ic::monitor},     {"my desktop", ic::laptop},
      {"Linux Desktop", ic::monitor}, {"Компьютер Анны", ic::monitor}, {"Устройство", ic::laptop}};
  for (auto [label, icon] : icons) EXPECT_EQ(st::session_icon(label), icon) << label;
}

TEST(AccountRules, SessionsCurrentFirstThenNewestSeenEqualOnesInServerOrder) {
  AppState s;
  // A list that hasn't been loaded gives an empty order, so callers need no check of their own.
  EXPECT_TRUE(st::session_order(s).empty());
  s.sessions = std::vector{
      session(1, "a", "2025-01-01T10:00:00Z", false), session(2, "b", "2025-01-02T10:00:00Z", false),
      session(3, "c", "2025-01-01T10:00:00Z", false), session(4, "cur", "2024-12-01T10:00:00Z", true),
      // 12:30 at +03:00 is 09:30 UTC: the least recent of all but the current one
      session(5, "d", "2025-01-01T12:30:00+03:00", false)};
  std::vector<std::string> order;
  // The label is read without a check, so each session in this test must have one.
  for (const auto& x : st::session_order(s)) order.push_back(*x.label);
  // "cur" leads although its date is the oldest of the five. "a" and "c" were seen at the same
  // moment and keep the order they were given in, which needs a stable sort.
  EXPECT_EQ(order, (std::vector<std::string>{"cur", "b", "a", "c", "d"}));
}

TEST(InvitesRules, FreeFirstInServerOrderThenNewestUseThenUndated) {
  using wj_proto::InviteState;
  AppState s;
  // The list is mixed on purpose: a used code comes first and a free one last, so returning the
  // server's order unchanged would fail.
  s.invites = std::vector{invite("U-OLD", InviteState::Used, "2025-01-10T10:00:00Z"),
                          invite("F-1", InviteState::Free, std::nullopt),
                          invite("R-NODATE", InviteState::Revoked, std::nullopt),
                          invite("U-NEW", InviteState::Used, "2025-02-01T10:00:00Z"),
                          invite("F-2", InviteState::Free, std::nullopt)};
  std::vector<std::string> order;
  for (const auto& x : screens::home::invite_order(s)) order.push_back(x.code);
  // The free codes keep their order F-1, F-2. The dated ones follow with the newest use first,
  // February before January, and the revoked code without a date closes the list.
  EXPECT_EQ(order, (std::vector<std::string>{"F-1", "F-2", "U-NEW", "U-OLD", "R-NODATE"}));
}

// ---- The account page ----

class AccountPage : public ::testing::Test {
 protected:
  // The page is drawn alone through PageHost, without the settings screen around it. The closing
  // take() throws away the commands that signing in and opening the page have queued, so that each
  // test counts only what its own clicks send.
  void SetUp() override {
    sign_in(rig);
    rig.r().ui.view = View::settings(SettingsPage::Account);
    PageHost::show(rig.probe.window(), rig.root, [](Root& r, ui::Window& w) { return r.account(w); });
    rig.probe.settle();
    rig.take();
  }
  ScreenRig rig;
};

TEST_F(AccountPage, NameCanBeSavedOnlyWhenTrimmedItDiffers) {
  EXPECT_EQ(app::text(rig.r().fields.account_name), "Анна Петрова") << "filled at sign-in";
  EXPECT_NE(text_of(rig, "account").find("Так вас видят друзья."), std::string::npos);
  // Blank, equal apart from a trailing space, and empty: none of these is a new name. The result
  // of the click is ignored because the check is on what matters, that no command comes out.
  for (const char* same : {"   ", "Анна Петрова ", ""}) {
    rig.r().fields.account_name->set_content(same);
    rig.probe.settle();
    rig.probe.click("save-name");
    EXPECT_TRUE(rig.take_of<Command::SetDisplayName>().empty()) << "'" << same << "'";
    EXPECT_NE(text_of(rig, "account").find("Так вас видят друзья."), std::string::npos);
  }
  // With the blanks removed this is "Анна", which differs from the stored "Анна Петрова", so the
  // hint changes and the button works.
  rig.r().fields.account_name->set_content(" Анна ");
  rig.probe.settle();
  EXPECT_NE(text_of(rig, "account").find("Имя изменено. Друзья увидят новое после сохранения."),
            std::string::npos);
  ASSERT_TRUE(rig.probe.click("save-name"));
  auto sent = rig.take_of<Command::SetDisplayName>();
  ASSERT_EQ(sent.size(), 1u);
  // The name is trimmed here before comparing, so the test holds whether the page or the core
  // removes the blanks.
  EXPECT_EQ(wj_core::trim(sent[0].name), "Анна");

  // The failure names the login field, which isn't the one being edited. It still has to appear
  // under the name, since this action has no other field to blame.
  rig.state.actions[ActionKind::SetDisplayName] = failed(Field::Login, "Имя слишком длинное.");
  rig.publish();
  EXPECT_NE(text_of(rig, "account").find("Имя слишком длинное."), std::string::npos)
      << "shown under the name whatever its field";
}

TEST_F(AccountPage, PasswordNeedsBothFieldsAndItsFailuresAreShownOnce) {
  auto& f = rig.r().fields;
  f.current_password->set_content("old-password");
  rig.probe.settle();
  // Only the current password is filled at this point, so the click must send nothing.
  rig.probe.click("change-password");
  EXPECT_TRUE(rig.take_of<Command::ChangePassword>().empty());
  f.new_password->set_content("   ");  // blanks count as filled
  rig.probe.settle();
  ASSERT_TRUE(rig.probe.click("change-password"));
  auto sent = rig.take_of<Command::ChangePassword>();
  ASSERT_EQ(sent.size(), 1u);
  // Both values are compared exactly: the passwords go out as typed, blanks included, unlike the
  // display name, where blanks at the ends don't count.
  EXPECT_EQ(sent[0].current_password.expose(), "old-password");
  EXPECT_EQ(sent[0].new_password.expose(), "   ");

  // An empty `field` stands for a failure that names no field at all.
  struct Case {
    std::optional<Field> field;
    bool under_a_field;
  };
  // The first two fields have boxes on this part of the page, so the message goes under them. A
  // failure without a field, or one naming the login, has no password box to sit under and becomes
  // the notice instead.
  for (const Case c : {Case{Field::CurrentPassword, true}, Case{Field::Password, true},
                       Case{std::nullopt, false}, Case{Field::Login, false}}) {
    rig.state.actions[ActionKind::ChangePassword] = failed(c.field, "Неверный текущий пароль.");
    rig.publish();
    const std::string page = text_of(rig, "account");
    const auto first = page.find("Неверный текущий пароль.");
    ASSERT_NE(first, std::string::npos);
    // The second search starts one past the first hit, so any other copy of the message, under a
    // field or in the notice, is found.
    EXPECT_EQ(page.find("Неверный текущий пароль.", first + 1), std::string::npos) << "shown once";
    EXPECT_EQ(rig.shown("password-notice"), !c.under_a_field);
  }

  // Success is what empties the two boxes; the failures published above leave them filled. It also
  // takes away the notice of the last failed case.
  rig.state.actions[ActionKind::ChangePassword] = {ActionStatus::Done{}};
  rig.publish();
  EXPECT_EQ(app::text(f.current_password), "");
  EXPECT_EQ(app::text(f.new_password), "");
  EXPECT_FALSE(rig.shown("password-notice"));
}

// An error line under one field of a row moves neither the boxes nor the button beside it.
TEST_F(AccountPage, AFieldsErrorMovesNothingBesideIt) {
  // `still` lists elements that share the row with the failing field; their top edges must be the
  // same with and without the error line.
  struct Case {
    ActionKind action;
    std::optional<Field> field;
    std::vector<std::string> still;
  };
  const Case cases[] = {
      {ActionKind::SetDisplayName, Field::Login, {"account-login", "save-name"}},
      {ActionKind::ChangePassword, Field::CurrentPassword, {"eye-new", "change-password"}},
      {ActionKind::ChangePassword, Field::Password, {"eye-current", "change-password"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.still[0]);
    // The action is erased and published first, so the starting positions are measured with no
    // error on the page.
    rig.state.actions.erase(c.action);
    rig.publish();
    std::vector<float> before;
    for (const auto& id : c.still) before.push_back(rig.probe.bounds(id).top());
    rig.state.actions[c.action] = failed(c.field, "Ошибка под полем.");
    rig.publish();
    // Without this check the comparison below would also pass if the error line were never drawn.
    ASSERT_NE(text_of(rig, "account").find("Ошибка под полем."), std::string::npos);
    for (std::size_t i = 0; i < c.still.size(); ++i)
      EXPECT_EQ(rig.probe.bounds(c.still[i]).top(), before[i]) << c.still[i];
    // Left in place, this failure would still be drawn while the next case takes its starting
    // positions.
    rig.state.actions.erase(c.action);
  }
  // The buttons are level with the boxes.
  rig.publish();
  // The middles are compared, not the top edges, because the eye inside the box and the button
  // beside it may differ in height.
  const auto eye = rig.probe.bounds("eye-new");
  const auto change = rig.probe.bounds("change-password");
  EXPECT_EQ(change.top() + change.size.height / 2, eye.top() + eye.size.height / 2);
}

TEST_F(AccountPage, SessionsRowsRevokeAndItsFailure) {
  EXPECT_TRUE(rig.shown("revoke-others")) << "also before the list is loaded";
  // The current session is given last and the oldest by date, and the unlabelled one in the
  // middle, so the order checked below can only come from sorting.
  rig.state.sessions = std::vector{session(2, "Windows PC", "2025-01-09T23:05:00+03:00", false),
                                   session(3, std::nullopt, "2025-03-05T09:07:00Z", false),
                                   session(1, "Этот", "2020-01-01T00:00:00Z", true)};
  rig.publish();
  const std::string page = text_of(rig, "account");
  EXPECT_NE(page.find("Это устройство · в сети"), std::string::npos);
  EXPECT_NE(page.find("Последний вход 9 января 2025, 23:05"), std::string::npos);
  // A session without a label is shown under the general name "Устройство".
  EXPECT_NE(page.find("Устройство"), std::string::npos);
  // Together these two checks fix the order: the current session, then the one seen in March, then
  // "Windows PC" from January.
  EXPECT_LT(page.find("Этот"), page.find("Устройство"));
  EXPECT_LT(page.find("Последний вход 5 марта 2025, 09:07"), page.find("Windows PC"));
  // This is an iterator to the first session in the rig's own list, "Windows PC", not the first
  // row on the page. It stays valid as long as `rig.state.sessions` isn't assigned again or
  // resized.
  const auto& ids = rig.state.sessions->begin();
  const std::string other = "revoke-" + wj_proto::uuid_text(ids->id);
  ASSERT_TRUE(rig.shown(other.c_str()));
  // Only the id matters here: building a session with the same `n` of 1 gives the same id, and
  // with it the name the button would have had.
  EXPECT_FALSE(
      rig.shown(("revoke-" + wj_proto::uuid_text(session(1, {}, "2020-01-01T00:00:00Z", true).id)).c_str()))
      << "no button on the current session";

  ASSERT_TRUE(rig.probe.click(other));
  auto sent = rig.take_of<Command::RevokeSession>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, ids->id);

  // A failed revocation names no field and is shown in the notice that belongs to the sessions,
  // apart from the password's.
  rig.state.actions[ActionKind::RevokeSession] = failed(std::nullopt, "Сессия не найдена.");
  rig.publish();
  EXPECT_EQ(text_of(rig, "sessions-notice"), "Сессия не найдена.");
}

TEST_F(AccountPage, RevokeOthersAndLogoutOpenTheirConfirmations) {
  ASSERT_TRUE(rig.probe.click("revoke-others"));
  ASSERT_TRUE(rig.r().ui.dialog);
  EXPECT_TRUE(rig.r().ui.dialog->is<dialog::RevokeOtherSessions>());
  // The first dialog is removed by hand; otherwise the check after the next click could be looking
  // at the old one.
  rig.r().ui.dialog.reset();
  ASSERT_TRUE(rig.probe.click("logout"));
  ASSERT_TRUE(rig.r().ui.dialog);
  EXPECT_TRUE(rig.r().ui.dialog->is<dialog::Logout>());
}

TEST(AccountPageAlone, EmptyWithoutAnOwnUser) {
  ScreenRig rig;
  // sign_in() is left out on purpose, so the state holds no user and the page has nothing to draw.
  PageHost::show(rig.probe.window(), rig.root, [](Root& r, ui::Window& w) { return r.account(w); });
  EXPECT_FALSE(rig.shown("account"));
  EXPECT_FALSE(rig.shown("logout"));
}

// ---- The diagnostics page ----

std::shared_ptr<const wj_diag::DiagReport> sample_report() {
  // The values are picked so that the rounding and the choices show in the text: 16.9 ms reads as
  // 60 Гц, 21.04 ms as 21,0, and 12.5 ms as 13. The default input is second in its list, so taking
  // the first device would be noticed. The result is shared and const; a test that needs changes
  // copies it.
  auto r = std::make_shared<wj_diag::DiagReport>();
  r->generated_at = at("2025-03-05T09:05:00Z");
  r->app = {"wj-desktop", "0.1.5", 2, "configured"};
  r->os.os = "Debian GNU/Linux 12";
  wj_diag::RenderInfo render;
  render.backend = "sdl2-opengl+cairo";
  render.adapter = "llvmpipe";
  render.p50_ms = 16.9;
  render.p95_ms = 21.04;
  r->render = render;
  r->audio.inputs = {{"Встроенный", false, 2, 44100, {}}, {"Гарнитура", true, 1, 48000, {}}};
  r->audio.outputs = {{"Колонки", false, 2, 48000, {}}};
  wj_diag::ServerProbe probe;
  probe.tcp_connect_ms = 3.4;
  probe.health_ms = 12.5;
  r->network.server = probe;
  r->network.media_node = "нет";
  return r;
}

TEST(DiagPageTest, PhasesWithACore) {
  ScreenRig rig;
  sign_in(rig);
  PageHost::show(rig.probe.window(), rig.root, [](Root& r, ui::Window& w) { return r.diag(false, w); });
  EXPECT_EQ(text_of(rig, "send-report"), "Отправить отчёт");
  EXPECT_EQ(text_of(rig, "run-check"), "Запустить проверку");
  // Before the first check each card says so itself, and there is no footer because there is no
  // date to show.
  for (const char* card : {"diag-render", "diag-sound", "diag-network", "diag-version"})
    EXPECT_NE(text_of(rig, card).find("Не проверялось"), std::string::npos) << card;
  EXPECT_FALSE(rig.shown("diag-footer"));
  EXPECT_NE(text_of(rig, "diag").find("Отчёт уходит владельцу сервиса."), std::string::npos);

  // The core's check at step 3: the network waits, the version card is queued.
  rig.state.diagnostics.busy = true;
  // Steps count from 1, and 3 is the network. The drawing card's step is already past, yet without
  // a report it has no figures and keeps its first text.
  rig.state.diagnostics.progress = 3;
  rig.publish();
  EXPECT_EQ(text_of(rig, "run-check"), "Проверка идёт…");
  EXPECT_NE(text_of(rig, "diag-progress").find("Шаг 3 из 4: проверяем сеть"), std::string::npos);
  EXPECT_NE(text_of(rig, "diag-render").find("Не проверялось"), std::string::npos) << "no report yet";
  EXPECT_NE(text_of(rig, "diag-network").find("Проверяется"), std::string::npos);
  EXPECT_NE(text_of(rig, "diag-network").find("проверяется…"), std::string::npos);
  EXPECT_NE(text_of(rig, "diag-version").find("В очереди"), std::string::npos);
  EXPECT_EQ(text_of(rig, "diag-footer"), "Проверка занимает около 10 секунд. Разговор она не прерывает.");
  // The results of both clicks are ignored; the empty take() below is the proof that neither sent
  // a command.
  rig.probe.click("run-check");
  rig.probe.click("send-report");
  EXPECT_TRUE(rig.take().empty()) << "both buttons are off while checking";

  // The finished report.
  rig.state.diagnostics = {};
  // The diagnostics were reset just above, so `busy` and `progress` are back at their defaults and
  // the page leaves the checking phase.
  rig.state.diagnostics.report = sample_report();
  rig.publish();
  const std::string render = text_of(rig, "diag-render");
  // The 95th percentile is printed with one decimal and a comma: 21.04 gives 21,0.
  EXPECT_NE(render.find("21,0 мс"), std::string::npos) << render;
  EXPECT_NE(render.find("60 Гц"), std::string::npos) << render;
  EXPECT_NE(render.find("llvmpipe · sdl2-opengl+cairo"), std::string::npos) << render;
  const std::string sound = text_of(rig, "diag-sound");
  EXPECT_NE(sound.find("Гарнитура"), std::string::npos) << "the default input";
  EXPECT_NE(sound.find("Колонки"), std::string::npos);
  EXPECT_NE(sound.find("48 кГц"), std::string::npos);
  // The sample report has no media part, which the sound card words as being outside a room.
  EXPECT_NE(sound.find("вне комнаты"), std::string::npos);
  const std::string net = text_of(rig, "diag-network");
  // The time is the health request's 12.5 ms rounded up, not the 3.4 ms of the TCP connection.
  EXPECT_NE(net.find("подключён · 13 мс"), std::string::npos) << net;
  EXPECT_NE(net.find("В норме"), std::string::npos);
  EXPECT_NE(text_of(rig, "diag-version").find("0.1.5 · релиз"), std::string::npos);
  EXPECT_NE(text_of(rig, "diag-version").find("последняя версия"), std::string::npos);
  // The footer takes the time from the report's `generated_at`, in that record's own offset, here
  // UTC.
  EXPECT_EQ(text_of(rig, "diag-footer"), "Последняя проверка: 5 марта 2025, 09:05");

  // A failed sending is shown; a later success replaces it with the sent notice.
  ASSERT_TRUE(rig.probe.click("send-report"));
  // Exactly one command leaves the page for one click.
  EXPECT_EQ(rig.take().size(), 1u);
  rig.state.actions[ActionKind::SendDiagnostics] = failed(std::nullopt, "Сервер недоступен.");
  rig.publish();
  EXPECT_NE(text_of(rig, "diag-notice").find("Сервер недоступен."), std::string::npos);
  // After a failure the button keeps its first wording, so the sending can be repeated.
  EXPECT_EQ(text_of(rig, "send-report"), "Отправить отчёт");

  rig.state.actions[ActionKind::SendDiagnostics] = {ActionStatus::Done{}};
  // The pair holds the report's id and the time of sending. The notice shows the id up to its
  // first dash, 4821, and cuts 09:05:40 to 09:05.
  rig.state.diagnostics.sent = std::pair{
      std::string("4821-aa-bb"), std::chrono::system_clock::time_point(at("2025-03-05T09:05:40Z").utc)};
  rig.publish();
  EXPECT_EQ(
      text_of(rig, "diag-notice"),
      "Отчёт № 4821 отправлен 5 марта 2025 в 09:05. Владелец сервиса увидит его сам — пересылать ничего не "
      "нужно.");
  EXPECT_EQ(text_of(rig, "send-report"), "Отчёт отправлен");
  // Once the report is sent the button does nothing, so the same report can't go out twice.
  rig.probe.click("send-report");
  EXPECT_TRUE(rig.take().empty());

  // A probe error and a voice room's media part.
  auto r = std::make_shared<wj_diag::DiagReport>(*sample_report());
  // The change is made in the copy created just above; the published report is const and shared
  // with the state.
  r->network.server->error = "TLS: отказ";
  wj_diag::MediaSessionInfo media;
  media.input_device = "USB-микрофон";
  media.ring_ms = 41.5;
  media.rtt_ms = 20.5;
  // 97 received and 3 lost make the 3,0 % expected on the network card.
  media.packets_received = 97;
  media.packets_lost = 3;
  r->media = media;
  r->network.media_node = "узел-1";
  rig.state.diagnostics.report = r;
  rig.publish();
  const std::string net2 = text_of(rig, "diag-network");
  // An error in the server probe takes the place of the connection time, although the copied probe
  // still carries its 12.5 ms, and changes the card's verdict.
  EXPECT_NE(net2.find("нет связи"), std::string::npos);
  EXPECT_NE(net2.find("Есть замечания"), std::string::npos);
  // The round trip of 20.5 ms is rounded up to 21 and stands beside the media node's name.
  EXPECT_NE(net2.find("узел-1 · 21 мс"), std::string::npos) << net2;
  EXPECT_NE(net2.find("3,0 %"), std::string::npos);
  const std::string sound2 = text_of(rig, "diag-sound");
  // During a call the name comes from the media part and replaces the default input "Гарнитура".
  EXPECT_NE(sound2.find("USB-микрофон"), std::string::npos);
  EXPECT_NE(sound2.find("48 кГц"), std::string::npos) << "the rate stays the inventory device's";
  EXPECT_NE(sound2.find("42 мс"), std::string::npos);
}

TEST(DiagPageTest, WithoutACoreTheReportIsSavedAndTheOutcomeShown) {
  TempDir dir;
  ScreenRig rig({1280, 800}, false);
  // The report is written below this folder, so the temporary directory keeps the test away from
  // the user's own data.
  rig.ctx->data_dir = dir.path / "data";
  PageHost::show(
      rig.probe.window(), rig.root, [](Root& r, ui::Window& w) { return r.diag(true, w); }, true);
  EXPECT_NE(text_of(rig, "diag").find("Сервер не настроен: отчёт сохранится на этом компьютере."),
            std::string::npos);
  // There is no report yet, so the click must not even record an attempt to save.
  rig.probe.click("send-report");
  EXPECT_FALSE(rig.r().local_save) << "nothing to save yet";

  // The test plays the part of a finished local check: the report and the page's own diagnostics
  // are given the same object, then the page is redrawn.
  rig.r().local_report = sample_report();
  rig.r().local_diag.report = rig.r().local_report;
  rig.redraw();
  ASSERT_TRUE(rig.probe.click("send-report"));
  ASSERT_TRUE(rig.r().local_save);
  ASSERT_TRUE(rig.r().local_save->saved) << rig.r().local_save->text;
  // `text` has two meanings: the path of the file when `saved` is true, the wording of the failure
  // when it is false.
  const std::string path = rig.r().local_save->text;
  EXPECT_EQ(text_of(rig, "diag-notice"), "Отчёт сохранён в " + path);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits. 0600 lets the owner read and write and gives the group and
  // others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A file where the folder should be: the failure is the page's notice.
  std::filesystem::remove_all(dir.path / "data" / "diag");
  // A plain file can't hold another file, so the saving fails for any user. Taking away write
  // permission would not stop a test that runs as root.
  std::ofstream(dir.path / "data" / "diag") << "x";
  ASSERT_TRUE(rig.probe.click("send-report"));
  ASSERT_TRUE(rig.r().local_save);
  EXPECT_FALSE(rig.r().local_save->saved);
  // rfind with position 0 tests only the beginning of the text; what follows depends on the
  // system's wording and is left open.
  EXPECT_EQ(text_of(rig, "diag-notice").rfind("Отчёт не сохранён: ", 0), 0u) << text_of(rig, "diag-notice");
}

TEST(DiagPageTest, NarrowAndWideWidths) {
  for (bool narrow : {true, false}) {
    ScreenRig rig;
    PageHost::show(
        rig.probe.window(), rig.root, [narrow](Root& r, ui::Window& w) { return r.diag(narrow, w); }, narrow);
    // In both layouts two cards and 16 px make up the page: 2 * 320 + 16 = 656 and 2 * 352 + 16 =
    // 720. Changing one of these widths means changing the other.
    EXPECT_EQ(rig.probe.bounds("diag").size.width, narrow ? 656 : 720);
    EXPECT_EQ(rig.probe.bounds("diag-render").size.width, narrow ? 320 : 352);
    EXPECT_EQ(rig.probe.bounds("run-check").size.height, 40);
  }
}

// ---- The invites screen ----

class InvitesScreen : public ::testing::Test {
 protected:
  // Opening the screen through go() must ask for the codes exactly once. take_of() also removes
  // that command, so the tests below count only later requests.
  void SetUp() override {
    sign_in(rig);
    rig.r().go(View::invites());
    rig.probe.settle();
    EXPECT_EQ(rig.take_of<Command::LoadInvites>().size(), 1u);
  }
  ScreenRig rig;
};

TEST_F(InvitesScreen, LoadingThenAFailedLoadWithRetry) {
  EXPECT_EQ(text_of(rig, "invites-loading"), "Загружаем коды…");
  rig.state.actions[ActionKind::LoadInvites] = failed(std::nullopt, "Нет связи с сервером.");
  rig.publish();
  EXPECT_EQ(text_of(rig, "invites-loading").find("Загружаем коды…"), std::string::npos);
  EXPECT_NE(text_of(rig, "invites-failed").find("Нет связи с сервером."), std::string::npos);
  ASSERT_TRUE(rig.probe.click("invites-retry"));
  EXPECT_EQ(rig.take_of<Command::LoadInvites>().size(), 1u);
  // While the retry is on its way the loading line returns in place of the failure.
  rig.state.actions[ActionKind::LoadInvites] = pending();
  rig.publish();
  EXPECT_EQ(text_of(rig, "invites-loading"), "Загружаем коды…");
}

TEST_F(InvitesScreen, SummaryMeterRowsAndCopyMarker) {
  using wj_proto::InviteState;
  rig.state.invites =
      std::vector{invite("AAAAA-11111", InviteState::Used, "2025-01-10T23:30:00+03:00", "Вера"),
                  invite("BBBBB-22222", InviteState::Free, std::nullopt),
                  invite("CCCCC-33333", InviteState::Revoked, std::nullopt),
                  invite("DDDDD-44444", InviteState::Free, std::nullopt)};
  rig.publish();
  // Only the two free codes count as left, but the revoked one still counts in the total of four.
  EXPECT_EQ(text_of(rig, "invites-summary").rfind("Осталось 2 из 4", 0), 0u);
  // One 32 px segment for each code with 4 px between neighbours: 128 + 12 = 140.
  EXPECT_EQ(rig.probe.bounds("invites-meter").size.width, 4 * 32 + 3 * 4);
  const std::string body = text_of(rig, "invites-body");
  EXPECT_LT(body.find("BBBBB-22222"), body.find("DDDDD-44444"));
  EXPECT_LT(body.find("DDDDD-44444"), body.find("AAAAA-11111"));
  EXPECT_NE(body.find("Вера"), std::string::npos);
  EXPECT_NE(body.find("10 января 2025"), std::string::npos) << "the date in the record's offset";
  // A code that has been used offers nothing to copy.
  EXPECT_FALSE(rig.shown("copy-AAAAA-11111"));

  EXPECT_EQ(text_of(rig, "copy-BBBBB-22222"), "Скопировать");
  ASSERT_TRUE(rig.probe.click("copy-BBBBB-22222"));
  // `copied` holds a single code, so copying another one moves the marker and the first button
  // goes back to its usual wording.
  EXPECT_EQ(rig.r().ui.copied, "BBBBB-22222");
  EXPECT_EQ(text_of(rig, "copy-BBBBB-22222"), "Скопировано");
  ASSERT_TRUE(rig.probe.click("copy-DDDDD-44444"));
  EXPECT_EQ(text_of(rig, "copy-BBBBB-22222"), "Скопировать");
  EXPECT_EQ(text_of(rig, "copy-DDDDD-44444"), "Скопировано");
}

TEST_F(InvitesScreen, NoInvitesAtAll) {
  // A loaded list with nothing in it isn't the same as no list, which the screen treats as still
  // loading.
  rig.state.invites = std::vector<wj_proto::InviteInfo>{};
  rig.publish();
  EXPECT_EQ(text_of(rig, "invites-summary").rfind("Осталось 0 из 0", 0), 0u);
  // The sum used for four codes would give 0 * 32 + (-1) * 4 = -4 here, so an empty meter needs
  // its own width of 0.
  EXPECT_EQ(rig.probe.bounds("invites-meter").size.width, 0);
  EXPECT_NE(text_of(rig, "invites-body").find("Мои коды"), std::string::npos);
}

TEST(AccountLayout, NothingIsCutOffDownToTheSmallestWindow) {
  // Below 1024 px the settings content is narrower than 720 px: the page narrows with it.
  const struct {
    // The window's width comes first, then the widths expected of the page and of three fields.
    // The page is the window less 304 px, capped at 720. Each field gives up half of what the page
    // loses: at 960 the page is 64 px short and the name goes from 256 to 224; at 1023 it is 1 px
    // short and the name is 255.5.
    float width;
    float page, name, login, password;
  } cases[] = {{960, 656, 224, 200, 216},
               {1023, 719, 255.5f, 231.5f, 247.5f},
               {1024, 720, 256, 232, 248},
               {1280, 720, 256, 232, 248}};
  const auto other = session(2, "Windows PC", "2025-01-09T23:05:00+03:00", false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    ScreenRig rig({c.width, 600});
    rig.state.sessions = std::vector{other, session(1, "Ноутбук", "2025-03-05T09:07:00Z", true)};
    sign_in(rig);
    rig.r().ui.view = View::settings(SettingsPage::Account);
    rig.redraw();
    EXPECT_EQ(rig.probe.bounds("account").size.width, c.page);
    EXPECT_EQ(rig.probe.bounds("account-login").size.width, c.login);
    // The rightmost place allowed is the edge of the content less its padding, which is 32 px
    // below `kWideFrom` and 48 px from there on.
    const float right = rig.probe.bounds("settings-content").right() - (c.width < st::kWideFrom ? 32 : 48);
    EXPECT_LE(rig.probe.bounds("account").right(), right);
    const std::string revoke = "revoke-" + wj_proto::uuid_text(other.id);
    for (const std::string& id :
         {std::string("account-login"), std::string("save-name"), std::string("change-password"),
          std::string("revoke-others"), revoke, std::string("logout")}) {
      // The id must be on the page first, since the bounds checked next mean something only for an
      // element that is drawn.
      ASSERT_TRUE(rig.shown(id.c_str())) << id;
      EXPECT_LE(rig.probe.bounds(id).right(), right) << id;
    }
    // The name and password fields give up the width: the buttons after them move left.
    const float page_left = rig.probe.bounds("account").left();
    // The button follows a 64 px item, a 16 px gap, the name field and another gap: at 960 that is
    // 64 + 16 + 224 + 16 = 320.
    EXPECT_EQ(rig.probe.bounds("save-name").left() - page_left, 64 + 16 + c.name + 16);
    // Two password fields, each followed by a 16 px gap, come before the button: at 960 that is 2
    // * (216 + 16) = 464.
    EXPECT_EQ(rig.probe.bounds("change-password").left() - page_left, 2 * (c.password + 16));
  }
}

// ---- The servers submenu ----

void with_servers(ScreenRig& rig) {
  // User 1 is signed in and has user 9 as a friend. The servers get the ids 20 to 23: 21 already
  // has the friend as a member, 22 belongs to user 7, and 20 and 23 are the two the friend can be
  // invited to. The submenu tests rely on these numbers.
  rig.state.user = wj_proto::User{id<UserId>(1), "anna", "Анна Петрова", {}};
  wj_proto::Contact friend_contact;
  friend_contact.user.id = id<UserId>(9), friend_contact.user.login = "vera",
  friend_contact.user.display_name = "Вера";
  rig.state.friends = std::vector{friend_contact};
  std::vector<wj_proto::Guild> guilds;
  const char* names[] = {"сквер", "Шахматы", "чужой", "Ёлка"};
  for (unsigned i = 0; i < 4; ++i) {
    wj_proto::Guild g;
    g.id = id<GuildId>(20 + i), g.name = names[i];
    // Index 2, the server with id 22, is the only one with another owner, so it must not be
    // offered.
    g.owner_id = i == 2 ? id<UserId>(7) : id<UserId>(1);
    if (i == 1) g.members = {friend_contact};
    guilds.push_back(g);
  }
  rig.state.guilds = guilds;
  rig.signed_in();
}

TEST(ServersSubmenu, OwnServersMembersDimmedAndOneClickInvites) {
  ScreenRig rig;
  with_servers(rig);
  rig.r().ui.menu = Menu{menu_kind::Friend{id<UserId>(9), true}, {900, 200}, std::size_t{12}};
  rig.redraw();
  const std::string panel = text_of(rig, "servers-submenu");
  EXPECT_NE(panel.find("Ваши серверы"), std::string::npos);
  EXPECT_NE(panel.find("уже участник"), std::string::npos);
  EXPECT_EQ(panel.find("чужой"), std::string::npos) << "only own servers";
  const std::string first = "sub-" + id<GuildId>(20).to_string();
  const std::string member = "sub-" + id<GuildId>(21).to_string();
  const std::string third = "sub-" + id<GuildId>(23).to_string();
  EXPECT_TRUE(rig.shown(first.c_str()));
  EXPECT_FALSE(rig.shown(member.c_str())) << "a server the friend is on is not clickable";
  ASSERT_TRUE(rig.shown(third.c_str()));
  // The panel opens to the left of the menu's x of 900: its own 240 px and a gap of 8 px put its
  // edge at 652.
  EXPECT_EQ(rig.probe.bounds("servers-submenu").origin.x, 900 - 248);
  EXPECT_EQ(rig.probe.bounds("servers-submenu").size.width, 240);

  ASSERT_TRUE(rig.probe.click(third));
  auto sent = rig.take_of<Command::GuildInvite>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].guild, id<GuildId>(23));
  EXPECT_EQ(sent[0].user, id<UserId>(9));
  // The click closes the menu and records the pair at once, before any answer has come. The next
  // test shows the record being taken back when the invitation fails.
  EXPECT_FALSE(rig.r().ui.menu);
  EXPECT_TRUE(rig.r().ui.invited.contains({id<GuildId>(23), id<UserId>(9)}));
}

TEST(ServersSubmenu, AFailedInviteShowsOnceNamingTheFriend) {
  // Where the failure shows: in the invite dialog of that server while it is open as the answer
  // comes, otherwise as the friends screen's notice (also over the empty Online tab).
  const struct {
    const char* how;
    bool dialog_open_at_answer;
    // An ASSERT inside one of these functions leaves only that function, so the count of sent
    // commands after the call is what stops a case whose click didn't work.
    std::function<void(ScreenRig&)> invite;
  } cases[] = {
      {"from the submenu", false,
       [](ScreenRig& rig) {
         // Both ways of inviting use server 20 and friend 9, so the checks after the answer are
         // the same for each case.
         rig.r().ui.menu = Menu{menu_kind::Friend{id<UserId>(9), true}, {900, 200}, std::nullopt};
         rig.redraw();
         ASSERT_TRUE(rig.probe.click("sub-" + id<GuildId>(20).to_string()));
       }},
      {"from the dialog, still open", true,
       [](ScreenRig& rig) {
         rig.r().open_dialog(dialog::Invite{id<GuildId>(20)}, rig.probe.window());
         rig.probe.settle();
         ASSERT_TRUE(rig.probe.click("inv-" + id<UserId>(9).to_string()));
       }},
      {"from the dialog, closed before the answer", false,
       [](ScreenRig& rig) {
         rig.r().open_dialog(dialog::Invite{id<GuildId>(20)}, rig.probe.window());
         rig.probe.settle();
         ASSERT_TRUE(rig.probe.click("inv-" + id<UserId>(9).to_string()));
         // Closing the dialog doesn't call the invitation back: its command is still counted
         // below, and only the place of the failure changes.
         ASSERT_TRUE(rig.probe.click("dlg-done"));
       }},
  };
  // The server's text doesn't say whom it is about, so the page puts the friend's name before it.
  const std::string message = "Вера: Уже участник сервера или больше не в друзьях.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ScreenRig rig;
    with_servers(rig);
    ASSERT_EQ(rig.r().ui.view, View::friends());
    c.invite(rig);
    ASSERT_EQ(rig.take_of<Command::GuildInvite>().size(), 1u);
    // The action goes through pending before its answer, as a request in flight does.
    rig.state.actions[ActionKind::GuildInvite] = pending();
    rig.publish();
    rig.state.actions[ActionKind::GuildInvite] = failed(
        std::nullopt, "Уже участник сервера или больше не в друзьях.", wj_core::state::ErrorKind::Conflict);
    rig.publish();
    EXPECT_FALSE(rig.r().ui.invited.contains({id<GuildId>(20), id<UserId>(9)})) << "not invited after all";
    if (c.dialog_open_at_answer) {
      EXPECT_EQ(text_of(rig, "invite-notice"), message);
      EXPECT_FALSE(rig.shown("friends-notice")) << "shown once";
      // The open dialog has already shown the failure, so the friends screen has no notice for the
      // rest of the loop to follow.
      continue;
    }
    EXPECT_EQ(text_of(rig, "friends-notice"), message);
    EXPECT_FALSE(rig.shown("invite-notice"));
    // The notice belongs to the screen and not to one tab, so it has to survive each switch.
    for (auto tab : {FriendsTab::All, FriendsTab::Requests, FriendsTab::Add}) {
      rig.r().ui.friends_tab = tab;
      rig.redraw();
      EXPECT_EQ(text_of(rig, "friends-notice"), message) << int(tab);
    }
    // A later invite that goes through ends it.
    rig.r().invite(id<GuildId>(23), id<UserId>(9));
    // The second invitation is for server 23, so it is a fresh pair and not a repeat of the failed
    // one.
    ASSERT_EQ(rig.take_of<Command::GuildInvite>().size(), 1u);
    rig.state.actions[ActionKind::GuildInvite] = pending();
    rig.publish();
    rig.state.actions[ActionKind::GuildInvite] = {ActionStatus::Done{}};
    rig.publish();
    EXPECT_FALSE(rig.shown("friends-notice"));
  }
}

// ---- Goldens ----

void account_scene(ScreenRig& rig) {
  sign_in(rig);
  rig.state.sessions = std::vector{session(2, "Windows PC", "2025-01-09T23:05:00+03:00", false),
                                   session(1, "Ноутбук", "2025-03-05T09:07:00Z", true)};
  rig.state.actions[ActionKind::ChangePassword] = failed(Field::CurrentPassword, "Неверный текущий пароль.");
  rig.publish();
  // Signing in has filled this field with the full name, so the new text must be set afterwards.
  // It differs from the stored name, which puts the page in its state with something to save.
  rig.r().fields.account_name->set_content("Анна");
  rig.r().fields.current_password->set_content("secret");
}

void diag_scene(ScreenRig& rig) {
  sign_in(rig);
  rig.state.diagnostics.report = sample_report();
  // The sent pair is set without an action status, so the picture shows the finished report and
  // the notice of its sending together.
  rig.state.diagnostics.sent = std::pair{
      std::string("4821-aa"), std::chrono::system_clock::time_point(at("2025-03-05T09:05:40Z").utc)};
  rig.publish();
}

// One picture: `setup` brings the rig into its state, then either `page` is drawn alone or, when
// it is empty, the whole window. `narrow` is handed to PageHost and has no effect on a scene
// without a page.
struct PageScene {
  const char* name;
  ui::Size size;
  std::function<void(ScreenRig&)> setup;
  std::function<ui::Element(Root&, ui::Window&)> page;  // none: the whole window
  bool narrow = false;
};

const std::vector<PageScene>& page_scenes() {
  // The list is built once and the tests refer to its entries by index. A scene's name serves both
  // as part of its golden's name and as the test's name, so renaming one means renaming its
  // golden.
  static const std::vector<PageScene> all = {
      {"account-wide", {1280, 800}, account_scene, [](Root& r, ui::Window& w) { return r.account(w); }},
      // The whole settings screen in the narrowest window.
      {"account-narrow",
       {960, 800},
       [](ScreenRig& rig) {
         account_scene(rig);
         // The view is set after the shared scene, because this picture goes through the window's
         // own choice of screen and not through a page function.
         rig.r().ui.view = View::settings(SettingsPage::Account);
       },
       {}},
      {"diag-wide", {1280, 800}, diag_scene, [](Root& r, ui::Window& w) { return r.diag(false, w); }},
      {"diag-narrow", {960, 800}, diag_scene, [](Root& r, ui::Window& w) { return r.diag(true, w); }, true},
      {"invites",
       {1280, 800},
       [](ScreenRig& rig) {
         using wj_proto::InviteState;
         sign_in(rig);
         rig.state.invites =
             std::vector{invite("AAAAA-11111", InviteState::Used, "2025-01-10T23:30:00+03:00", "Вера Ким"),
                         invite("BBBBB-22222", InviteState::Free, std::nullopt),
                         invite("CCCCC-33333", InviteState::Revoked, std::nullopt)};
         rig.publish();
         rig.r().ui.view = View::invites();
         // The marker is set directly, so the free code's button is drawn as just copied without a
         // click.
         rig.r().ui.copied = "BBBBB-22222";
       },
       {}},
      {"servers-submenu",
       {1280, 800},
       [](ScreenRig& rig) {
         with_servers(rig);
         rig.r().ui.menu = Menu{menu_kind::Friend{id<UserId>(9), true}, {900, 200}, std::size_t{10}};
       },
       {}},
  };
  return all;
}

// The parameter is an index into page_scenes(), not a scene, so that the list is read only when a
// test or its name needs it.
class PageGolden : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PageGolden, Matches) {
  const PageScene& scene = page_scenes()[GetParam()];
  ScreenRig rig(scene.size);
  scene.setup(rig);
  // An empty function tests as false, which leaves the rig's own root in the window.
  if (scene.page) PageHost::show(rig.probe.window(), rig.root, scene.page, scene.narrow);
  rig.redraw();
  EXPECT_TRUE(ui_test::matches_golden(rig.probe.image(), WJ_SCREENS_GOLDEN_DIR,
                                      std::string("screens-") + scene.name, {}));
}

// The range leaves out its upper end, so 0 to 5 cover the six scenes. A seventh needs the 6 raised
// or it is never drawn, and a removed one needs it lowered or the index runs past the list.
INSTANTIATE_TEST_SUITE_P(Pages, PageGolden, ::testing::Range<std::size_t>(0, 6),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string n = page_scenes()[info.param].name;
                           // GoogleTest takes only letters, digits and underscores in these names,
                           // so "account-wide" becomes "account_wide".
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
}  // namespace wj_desktop::testing
