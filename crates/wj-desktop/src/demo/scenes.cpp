// The catalogue of demo scenes: each name and what it changes in the shared world.
#include <algorithm>
#include <chrono>

#include "wj_desktop/demo.hpp"

namespace wj_desktop::demo {

using wj_core::state::ActionKind;
using wj_core::state::ConnectionStatus;
using wj_core::state::SessionPhase;
namespace us = wj_updater::update_state;

namespace {

// Turns a scene name into a complete Scene. The position of a name in this list is its number:
// scene() finds the name, sets the defaults from the shared world and passes the 1-based position
// to fill, whose switch makes the changes for that scene. The list and the case labels therefore
// have to stay in step, and a name inserted in the middle shifts the number of each name after it.
const std::vector<std::string> kNames = {
    "01 — Вход",
    "01 — Вход (ошибка)",
    "01 — Вход (слишком много попыток)",
    "02 — Регистрация",
    "02 — Регистрация (ошибки)",
    "03 — Код восстановления",
    "03 — Код восстановления (сохранён)",
    "04 — Сброс пароля",
    "05 — Главное друзья",
    "05 — Главное друзья (960×600)",
    "05 — Главное друзья (все)",
    "05 — Главное друзья (добавить)",
    "05 — Главное друзья (добавить, заявка отправлена)",
    "05 — Главное друзья (добавить, ошибка)",
    "05 — Главное друзья (заявки)",
    "05 — Главное друзья (меню друга)",
    "05 — Новый пользователь друзья (в сети)",
    "05 — Новый пользователь друзья (все)",
    "05 — Новый пользователь друзья (заявки)",
    "05 — Новый пользователь друзья (меню друга, серверов нет)",
    "05 — Подменю «Ваши серверы» (несколько серверов)",
    "06 — Главное сервер",
    "06 — Главное сервер (меню комнаты)",
    "06 — Главное сервер (меню сервера, владелец)",
    "06 — Главное сервер (меню участника сервера)",
    "06 — Сервер без комнат (владелец)",
    "06 — Сервер без комнат (меню сервера, участник)",
    "06 — Сервер без комнат (подсказка у значка сервера)",
    "06 — Сервер без комнат (участник)",
    "07 — В комнате (10 участников)",
    "07 — В комнате (10 участников, 960×600)",
    "07 — В комнате (3 участника)",
    "07 — В комнате (меню участника)",
    "07 — В комнате (меню участника, заглушён для себя)",
    "07 — В комнате (участник заглушён для себя)",
    "08 — Состояния связи (нет связи)",
    "08 — Состояния связи (переподключение)",
    "08 — Состояния связи (связь восстановлена)",
    "09 — Создать сервер",
    "10 — Создать комнату",
    "11 — Пригласить друга на сервер",
    "12 — Приглашения",
    "13 — Настройки звук",
    "14 — Настройки диагностика",
    "14 — Настройки диагностика (960×600)",
    "14 — Настройки диагностика (отчёт отправлен)",
    "14 — Настройки диагностика (проверка идёт)",
    "15 — Настройки учётная запись",
    "15 — Настройки учётная запись (имя изменено)",
    "16 — Обновление (в комнате)",
    "16 — Обновление (доступна версия)",
    "16 — Обновление (загрузка)",
    "16 — Обновление (после выхода из комнаты)",
    "16 — Обновление (применяется)",
    "17 — Подтверждение (выйти из учётной записи)",
    "17 — Подтверждение (завершить остальные сессии)",
    "17 — Подтверждение (исключить участника)",
    "17 — Подтверждение (покинуть сервер)",
    "17 — Подтверждение (удалить из друзей)",
    "17 — Подтверждение (удалить комнату)",
    "17 — Подтверждение (удалить сервер)",
    "18 — Переименовать комнату",
    "19 — Автозапуск",
    "20 — Настройки приложения",
};

// Stands in for typed password characters, one bullet for each; bullets(12) gives twelve bullets,
// and zero or less gives an empty string.
std::string bullets(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\u2022";
  return s;
}

// User 1 is the owner but is not added to the members, so callers list 1 themselves. All listed
// members are online, and no rooms are filled in.
wj_proto::Guild own_guild(unsigned n, std::string name, std::initializer_list<unsigned> members) {
  wj_proto::Guild g;
  g.id = id<GuildId>(n);
  g.name = std::move(name);
  g.owner_id = id<UserId>(1);
  for (unsigned m : members) g.members.push_back(wj_proto::Contact{summary(m), true});
  return g;
}

Menu menu(MenuKind kind, float x, float y, std::optional<std::size_t> row) {
  return Menu{std::move(kind), ui::Point{x, y}, row};
}

// Works on its own copy of the dialog and returns it with a fixed top, so it can wrap a dialog
// expression in place.
Dialog at_top(Dialog d, float top) {
  d.top = top;
  return d;
}

// Changes just the phase and the connection; the user, friends and servers from base() stay in the
// state.
void signed_out(Scene& s) {
  s.state.phase = SessionPhase::SignedOut;
  s.state.connection = ConnectionStatus{ConnectionStatus::Offline{}};
}

// The number has to match a server in s.state.guilds: 100, 200 and 300 come from base(), while
// others must be put there by the scene itself.
void server(Scene& s, unsigned guild) {
  s.view = wj_desktop::View::of_guild(id<GuildId>(guild));
  s.member_column = true;
}

// User 1 in room 101 of server 100 with three or ten present.
void room(Scene& s, bool ten) {
  // Replaces the whole state with a new one, so room() has to run before any other change to
  // s.state; edits made earlier would be lost.
  s.state = in_room(ten ? room10_presence() : room3_presence(), ten);
  s.view = wj_desktop::View::of_guild(id<GuildId>(100));
}
// Gives user 2 a volume of 80 in the local settings. It must follow room(), which would otherwise
// discard it.
void room_volume(Scene& s) {
  s.state.settings.volumes[id<UserId>(2)] = 80;
}

// Replaces only the state inside the updater status; the rest still comes from initial_status in
// scene().
void status(Scene& s, wj_updater::UpdateState state) {
  s.updater.state = std::move(state);
}

// Changes of scene `n` (1-based) over the defaults.
void fill(Scene& s, std::size_t n) {
  const auto me = summary(1);
  switch (n) {
    case 1:
    case 2:
    case 3:
      signed_out(s);
      s.page = AuthPage::Login;
      s.fields.emplace_back(SceneField::Login, me.login);
      // Scene 1 has login and password filled in, while scenes 2 and 3 have the login only, each
      // with its own failed action.
      if (n == 1) s.fields.emplace_back(SceneField::Password, bullets(12));
      if (n == 2)
        s.state.actions[ActionKind::Login] =
            failed(ErrorKind::InvalidCredentials, "Неверный логин или пароль", false);
      // Passing true makes failed() set a wait of 240 seconds, the same 4 minutes that the text
      // names. The two are separate values, so change them together.
      if (n == 3)
        s.state.actions[ActionKind::Login] =
            failed(ErrorKind::RateLimited, "Слишком много попыток.\nПовторите через 4 минуты.", true);
      // The rate-limited scene has no field in focus; apply then focuses the root.
      if (n != 3) s.focus = SceneField::Password;
      break;
    case 4:
    case 5:
      signed_out(s);
      s.page = AuthPage::Register;
      // Scene 4 is a form filled in correctly. Scene 5 spoils three of its fields to fit the
      // errors below: another code, the login cut to "anna", and 6 bullets, fewer than the 10
      // characters the message asks for.
      s.fields = {{SceneField::InviteCode, n == 4 ? "ZC4YH-8RFN6" : "ZC4YH-8RFN2"},
                  {SceneField::RegLogin, n == 4 ? me.login : me.login.substr(0, 4)},
                  {SceneField::RegName, me.display_name},
                  {SceneField::RegPassword, bullets(n == 4 ? 12 : 6)}};
      if (n == 4) s.focus = SceneField::RegPassword;
      if (n == 5)
        s.form_errors = {{FormField::InviteCode, "Код не действует или уже использован"},
                         {FormField::Login, "Логин уже занят"},
                         {FormField::Password, "Пароль короче 10 символов"}};
      break;
    case 6:
    case 7:
      // fresh() replaces the state, so the recovery code has to be set after it.
      s.state = fresh();
      s.state.recovery_code = wj_proto::Secret("EJ7SB-5NGAV-3FRTY-9KHW2");
      // The two scenes differ only here: 6 is not yet saved, 7 is.
      s.recovery_saved = n == 7;
      break;
    case 8:
      signed_out(s);
      s.page = AuthPage::Reset;
      s.fields = {{SceneField::ResetLogin, me.login},
                  {SceneField::RecoveryCode, "EJ7SB-5NGAV-3FRTY-9KHW2"},
                  {SceneField::ResetPassword, bullets(12)}};
      s.focus = SceneField::ResetPassword;
      break;
    case 9:
    case 10:
      // Scene 10 needs no change of its own, because scene() takes its smaller size from the name.
      s.view = wj_desktop::View::friends();
      s.tab = FriendsTab::Online;
      break;
    case 11:
      s.view = wj_desktop::View::friends();
      s.tab = FriendsTab::All;
      break;
    case 12:
    case 13:
    case 14:
      s.view = wj_desktop::View::friends();
      s.tab = FriendsTab::Add;
      if (n == 12) s.focus = SceneField::AddFriend;
      if (n == 13) {
        // The finished request and the login it went to belong together; user 12 is also the one
        // in the outgoing request of base().
        s.state.actions[ActionKind::FriendRequest] = ActionStatus{ActionStatus::Done{}};
        s.last_request = summary(12).login;
      }
      if (n == 14) {
        // The login stays in the input after the failure, unlike in scene 13, where the field is
        // left without text.
        s.fields = {{SceneField::AddFriend, summary(12).login}};
        s.state.actions[ActionKind::FriendRequest] =
            failed(ErrorKind::Network,
                   "Не получилось отправить заявку: нет связи с сервером. Попробуйте ещё раз.", false);
      }
      break;
    case 15:
      s.view = wj_desktop::View::friends();
      s.tab = FriendsTab::Requests;
      break;
    case 16:
      s.view = wj_desktop::View::friends();
      s.tab = FriendsTab::Online;
      // The menu and the row mark name the same user, so the marked row is the one the menu
      // belongs to. User 8 is a friend in base().
      s.menu = menu(menu_kind::Friend{id<UserId>(8), false}, 992, 452, 10);
      s.hover.friend_contact = id<UserId>(8);
      break;
    case 17:
    case 18:
    case 19:
    case 20:
      // The new user's only friend is user 2, who is offline, so the Online tab of scene 17 has no
      // online friend to list, while scene 18 has one under All.
      s.state = fresh();
      s.view = wj_desktop::View::friends();
      s.tab = n == 17 ? FriendsTab::Online : n == 19 ? FriendsTab::Requests : FriendsTab::All;
      if (n == 20) {
        // User 2 is the only friend that fresh() leaves, so the menu can't point at another one.
        s.menu = menu(menu_kind::Friend{id<UserId>(2), false}, 1016, 224, std::nullopt);
        s.hover.friend_contact = id<UserId>(2);
      }
      break;
    case 21:
      // Overrides the size that scene() took from the name: this shot holds just the menu and its
      // submenu.
      s.size = {336, 252};
      // Three servers owned by user 1 replace those of base(). User 8, whose menu is open, is
      // already a member of 500 but not of 100 or 400, so both cases are present.
      s.state.guilds = std::vector<wj_proto::Guild>{own_guild(100, "Гараж", {1}),
                                                    own_guild(400, "Настолки по средам", {1}),
                                                    own_guild(500, "Дача", {1, 8})};
      s.menu = menu(menu_kind::Friend{id<UserId>(8), true}, 48, 48, 10);
      s.submenu_open = true;
      break;
    case 22:
      server(s, 100);
      break;
    case 23:
      server(s, 100);
      s.menu = menu(menu_kind::Room{id<RoomId>(102)}, 336, 232, 0);
      // The same room as in the menu. Room 102 belongs to server 100, which server() has just
      // opened.
      s.hover.room = id<RoomId>(102);
      break;
    case 24:
      server(s, 100);
      s.menu = menu(menu_kind::Guild{id<GuildId>(100)}, 80, 84, 0);
      break;
    case 25:
      server(s, 100);
      // User 11 is a member of server 100 and online there in each variant of garage().
      s.menu = menu(menu_kind::Member{id<GuildId>(100), id<UserId>(11)}, 776, 300, 0);
      s.hover.member = id<UserId>(11);
      break;
    case 26:
      s.state = fresh();
      // Server 400 doesn't exist in base(), so it has to be added before the view opens it. It has
      // no rooms and belongs to user 1, which makes this the owner's case.
      s.state.guilds = std::vector<wj_proto::Guild>{own_guild(400, "Настолки по средам", {1})};
      server(s, 400);
      break;
    case 27:
    case 28:
    case 29:
      // Server 200 has no rooms and is owned by user 4, so user 1 sees it as a plain member.
      server(s, 200);
      if (n == 27) s.menu = menu(menu_kind::Guild{id<GuildId>(200)}, 80, 84, 0);
      if (n == 28) {
        s.hover.rail_guild = id<GuildId>(300);
        // The text repeats the name of server 300 in base(); a rename there has to be made here
        // too.
        s.tooltip = Ui::FixedTooltip{"Рейд по субботам", 144, 76, 217};
      }
      break;
    case 30:
    case 31:
      room(s, true);
      room_volume(s);
      // Replaces the default speaker list. User 5 is in room 101 only in the ten-person presence;
      // with three present, 5 sits in room 102, so scenes 32 to 38 keep the default of user 2
      // alone.
      s.speaking = speaking({2, 5}, -18.0f);
      if (n == 31) {
        // User 6 is the participant who is both muted and deafened in room10_presence().
        s.hover.tile_hover = id<UserId>(6);
        s.tooltip = Ui::FixedTooltip{summary(6).display_name, 120, 510, 352};
      }
      break;
    case 32:
    case 33:
    case 34:
    case 35:
    case 36:
    case 37:
    case 38:
      room(s, false);
      room_volume(s);
      // The menu and the local mute combine: 33 has only the menu, 34 has both, 35 only the mute.
      // Both concern user 2.
      if (n == 33 || n == 34) {
        s.menu = menu(menu_kind::Participant{id<UserId>(2)}, 664, 452, 0);
        s.hover.tile_hover = id<UserId>(2);
      }
      if (n == 34 || n == 35) s.state.settings.local_mutes.insert(id<UserId>(2));
      // The deadline is 7.5 seconds after the scene is built. The cast gives the steady clock's
      // own duration type, whatever its tick is.
      if (n == 36)
        s.state.connection = ConnectionStatus{ConnectionStatus::OfflineUntil{
            std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::milliseconds(7500)),
            4}};
      if (n == 37) s.state.connection = ConnectionStatus{ConnectionStatus::Reconnecting{1}};
      // Differs from the Connected{false} of base() only in this flag, which marks the connection
      // as restored.
      if (n == 38) s.state.connection = ConnectionStatus{ConnectionStatus::Connected{true}};
      break;
    case 39:
      server(s, 100);
      s.dialog = Dialog(dialog::CreateGuild{});
      // DialogName is the one text input that the create and rename dialogs share, so each of
      // these scenes fills it and focuses it.
      s.fields = {{SceneField::DialogName, "Настолки по средам"}};
      s.focus = SceneField::DialogName;
      break;
    case 40:
      server(s, 100);
      s.dialog = Dialog(dialog::CreateRoom{id<GuildId>(100)});
      s.fields = {{SceneField::DialogName, "Стратегии"}};
      s.focus = SceneField::DialogName;
      break;
    case 41:
      server(s, 100);
      s.dialog = Dialog(dialog::Invite{id<GuildId>(100)});
      // User 9 is a friend in base() but not a member of server 100, so there is someone left to
      // invite, and this pair marks the invitation as sent.
      s.invited = {{id<GuildId>(100), id<UserId>(9)}};
      break;
    case 42:
      s.view = wj_desktop::View::invites();
      // Has to equal a code from invites(); this is the first in that list and one of the three
      // still unused.
      s.copied = "WP2LA-5DGM3";
      break;
    case 43:
      s.view = wj_desktop::View::settings(SettingsPage::Sound);
      // Adds the user's own level beside the remote speaker set in scene().
      s.speaking.own = wj_core::state::Level{-25.5f, true};
      s.volume = 80;
      break;
    case 44:
    case 45:
    case 46:
    case 47:
      s.view = wj_desktop::View::settings(SettingsPage::Diagnostics);
      // Sent at 21:42, one minute after the report was generated and three before the frozen
      // clock.
      if (n == 46)
        s.state.diagnostics.sent =
            std::pair{std::string("2417"),
                      std::chrono::system_clock::time_point(
                          std::chrono::sys_days(std::chrono::year_month_day{
                              std::chrono::year{2026}, std::chrono::month{12}, std::chrono::day{6}}) +
                          std::chrono::hours(21) + std::chrono::minutes(42))};
      if (n == 47) {
        // The finished report from base() stays in the state while the new check runs.
        s.state.diagnostics.busy = true;
        s.state.diagnostics.progress = 3;
      }
      break;
    case 48:
    case 49:
    // The two confirmations open over the same account page, so they share its case.
    case 55:
    case 56:
      s.view = wj_desktop::View::settings(SettingsPage::Account);
      if (n == 49) {
        // Replaces the name that apply puts in from the user, "Анна Соколова", so the field
        // differs from the saved name.
        s.fields = {{SceneField::AccountName, "Аня Соколова"}};
        s.focus = SceneField::AccountName;
      }
      if (n == 55) s.dialog = Dialog(dialog::Logout{});
      if (n == 56) s.dialog = Dialog(dialog::RevokeOtherSessions{});
      break;
    case 50:
      room(s, false);
      // The new version has to be higher than the 0.1.4 that scene() gives as the installed one.
      status(s, us::Ready{"0.1.5"});
      break;
    case 51:
      s.view = wj_desktop::View::friends();
      status(s, us::Ready{"0.1.5"});
      break;
    case 52:
      s.view = wj_desktop::View::friends();
      status(s, us::Downloading{"0.1.5", 11'400'000, 18'300'000});
      break;
    case 53:
    case 54:
      status(s, us::Applying{"0.1.5"});
      // Scene 53 restarts after leaving a room, fixed at 0.4; scene 54 without one, at 0.7.
      // Neither sets a view, so apply keeps the one the root starts with.
      s.restart = SceneRestart{n == 53, n == 53 ? 0.4f : 0.7f};
      break;
    case 57:
      server(s, 100);
      s.dialog = Dialog(dialog::Kick{id<GuildId>(100), id<UserId>(11)});
      break;
    case 58:
      server(s, 200);
      // User 1 doesn't own server 200, so leaving fits; server 100, which user 1 owns, is used for
      // deletion in scene 61.
      s.dialog = at_top(Dialog(dialog::LeaveGuild{id<GuildId>(200)}), 296);
      break;
    case 59:
      s.view = wj_desktop::View::friends();
      s.tab = FriendsTab::All;
      s.dialog = at_top(Dialog(dialog::RemoveFriend{id<UserId>(4)}), 301);
      break;
    case 60:
      server(s, 100);
      s.dialog = Dialog(dialog::DeleteRoom{id<RoomId>(102)});
      break;
    case 61:
      server(s, 100);
      s.dialog = Dialog(dialog::DeleteGuild{id<GuildId>(100)});
      break;
    case 62:
      server(s, 100);
      s.dialog = Dialog(dialog::RenameRoom{id<RoomId>(102)});
      s.fields = {{SceneField::DialogName, "Игры и стратегии"}};
      s.focus = SceneField::DialogName;
      break;
    case 63:
      // Sets only the phase, without signed_out(), so the connection keeps the Connected value of
      // base().
      s.state.phase = SessionPhase::SignedOut;
      s.autostart_prompt = true;
      break;
    case 64:
      s.view = wj_desktop::View::settings(SettingsPage::Application);
      break;
    // A name added to the end of the list without a case of its own ends up here and shows the
    // plain defaults.
    default:
      break;
  }
}

}  // namespace

// Hands out the list itself, in catalogue order; run_all makes the shots in this order.
const std::vector<std::string>& names() {
  return kNames;
}

// 6 December 2026, 21:45 UTC. The past events in world.cpp lie before it, the latest being the
// report at 21:41, so a new time there should stay earlier too.
std::chrono::system_clock::time_point frozen_instant() {
  using namespace std::chrono;
  return sys_days(year_month_day{year{2026}, month{12}, day{6}}) + hours(21) + minutes(45);
}

// Needs the exact name and returns nullopt for an unknown one. For "05 — Главное друзья (960×600)"
// the index is 9, so n is 10.
std::optional<Scene> scene(std::string_view name) {
  const auto it = std::find(kNames.begin(), kNames.end(), name);
  if (it == kNames.end()) return std::nullopt;
  const auto n = static_cast<std::size_t>(it - kNames.begin()) + 1;
  Scene s;
  // The size is read from the name, and the sign between the numbers is "×", not the letter x;
  // with the letter the scene would come out at 1280 by 800.
  s.size = name.find("960×600") != std::string_view::npos ? ui::Size{960, 600} : ui::Size{1280, 800};
  s.state = base();
  s.speaking = speaking({2}, -18.0f);
  s.updater = wj_updater::initial_status("0.1.4");
  s.updater.state = us::UpToDate{};
  // Runs last so that a scene can override any default set above.
  fill(s, n);
  return s;
}

}  // namespace wj_desktop::demo
