/*
 * Table tests for the checks that turn bad form input and failed server calls into the error shown
 * to the user: a kind, an optional form field, a message and an optional wait in seconds. The
 * login and password checks return an optional error, where empty means the input passed, while
 * from_api picks an error from the operation, the HTTP status and the server code. Each table row
 * is one input with its expected outcome, and messages are compared in full, so a change of
 * wording has to be made here too.
 */
#include <gtest/gtest.h>

#include <string>

#include "wj_core/errors.hpp"

namespace wj_core::errors {
namespace {

using state::ErrorKind;
using state::Field;
using wj_proto::ErrorCode;

// Bad length and bad characters share this one message, so the table needs only a pass or fail
// flag per login.
const std::string kLoginRule = "Логин: 3–20 символов — латиница, цифры, _";

TEST(CheckLogin, Table) {
  struct Case {
    std::string login;
    bool ok;
  };
  // Both bounds are inclusive: 3 and 20 characters pass, 2 and 21 fail. Letters outside ASCII fail
  // even at a valid length, as the accented and Cyrillic rows show.
  const Case cases[] = {
      {"ab", false},
      {"abc", true},
      {std::string(20, 'a'), true},
      {std::string(21, 'a'), false},
      {"Alice_2024", true},
      {"___", true},
      {"al-ice", false},
      {"al ice", false},
      {" alice", false},  // never trimmed here
      {"alicé", false},
      {"алиса", false},
      {"", false},
      {"ab\t", false},
  };
  for (const auto& c : cases) {
    auto r = check_login(c.login);
    // A returned error means rejection, hence the negation against ok.
    EXPECT_EQ(!r.has_value(), c.ok) << c.login;
    if (r) {
      EXPECT_EQ(r->kind, ErrorKind::InvalidInput);
      EXPECT_EQ(r->field, Field::Login);
      EXPECT_EQ(r->message, kLoginRule);
      EXPECT_FALSE(r->retry_after_secs);
    }
  }
}

TEST(CheckPassword, Table) {
  const std::string kShort = "Пароль короче 10 символов";
  const std::string kLong = "Пароль длиннее 128 символов";
  const std::string kSame = "Пароль не должен совпадать с логином";
  struct Case {
    std::string password;
    std::optional<std::string> login;
    std::optional<std::string> message;
  };
  // Rows without a message are accepted passwords. The login comparison ignores case but covers
  // the whole string, so LONG_LOGIN_1 is refused for long_login_1 while long_login_1x passes.
  const Case cases[] = {
      {std::string(9, 'x'), std::nullopt, kShort},
      {std::string(10, 'x'), std::nullopt, std::nullopt},
      {std::string(128, 'x'), std::nullopt, std::nullopt},
      {std::string(129, 'x'), std::nullopt, kLong},
      // characters, not bytes: nine Cyrillic letters are 18 bytes yet still too short
      {"пароль123", std::nullopt, kShort},
      {"парольпароль", std::nullopt, std::nullopt},
      {[] {
         std::string s;
         // 128 two-byte letters make 256 bytes, so a limit counted in bytes would refuse this row;
         // the upper bound counts characters as the lower one does.
         for (int i = 0; i < 128; ++i) s += "ж";
         return s;
       }(),
       std::nullopt, std::nullopt},
      {"Long_Login_1", std::string("long_login_1"), kSame},
      {"LONG_LOGIN_1", std::string("long_login_1"), kSame},
      {"long_login_2", std::string("long_login_1"), std::nullopt},
      {"long_login_1x", std::string("long_login_1"), std::nullopt},
      {"long_login_1", std::nullopt, std::nullopt},           // without a login only the lengths count
      {std::string(129, 'a'), std::string(129, 'A'), kLong},  // the lengths come first
      {std::string(9, 'a'), std::string(9, 'a'), kShort},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> login;
    // The view borrows from the row, which outlives the call. A row without a login leaves it
    // empty, so no comparison takes place.
    if (c.login) login = *c.login;
    auto r = check_password(c.password, login);
    // Has to be an ASSERT: once both sides agree, an error in r guarantees that c.message holds a
    // value to dereference below.
    ASSERT_EQ(r.has_value(), c.message.has_value()) << c.password;
    if (r) {
      EXPECT_EQ(r->message, *c.message) << c.password;
      EXPECT_EQ(r->kind, ErrorKind::WeakPassword);
      EXPECT_EQ(r->field, Field::Password);
      EXPECT_FALSE(r->retry_after_secs);
    }
  }
}

// Builds the failure for a request the server did answer. An empty code stands for a reply that
// carried only a status.
ApiFailure server(std::uint16_t status, std::optional<ErrorCode> code,
                  std::optional<std::uint32_t> retry = {}) {
  return ApiFailure{ApiFailure::Server{status, code, retry}};
}

TEST(FromApi, NetworkFailuresNeverShowTheirText) {
  const ApiFailure net{ApiFailure::Network{"TLS: ключ сервера не совпал"}};
  // Walks the operations by number, which relies on ActionKind running from 0 without gaps. The
  // 8-bit counter also needs kActionKinds to stay at 255 or below, or the loop would not end.
  for (std::uint8_t k = 0; k < state::kActionKinds; ++k) {
    const auto kind = static_cast<ActionKind>(k);
    auto e = from_api(kind, net);
    EXPECT_EQ(e.kind, ErrorKind::Network);
    EXPECT_FALSE(e.field);
    EXPECT_FALSE(e.retry_after_secs);
    // Only the friend request has its own wording; the other operations share the general text.
    // Comparing the whole message proves that the TLS detail is not appended.
    EXPECT_EQ(e.message, kind == ActionKind::FriendRequest
                             ? "Не получилось отправить заявку: нет связи с сервером. Попробуйте ещё раз."
                             : "Нет связи с сервером. Попробуйте ещё раз.");
  }
}

TEST(FromApi, ServerCodesByOperation) {
  struct Case {
    ActionKind kind;
    std::uint16_t status;
    std::optional<ErrorCode> code;
    ErrorKind want_kind;
    std::optional<Field> field;
    std::string message;
  };
  using K = ActionKind;
  using C = ErrorCode;
  using E = ErrorKind;
  // One code can lead to different results by operation: InvalidCredentials points at the recovery
  // code, at the current password or, for a login, at no field. The status number shows up in the
  // text only for an internal error or a missing code, so 503 with Unavailable and 503 without a
  // code give different kinds.
  const Case cases[] = {
      {K::GuildDelete, 404, C::NotFound, E::NotFound, {}, "Не найдено: возможно, это уже удалили."},
      {K::Login, 503, C::Unavailable, E::Unavailable, {}, "Сервер временно недоступен. Повторите позже."},
      {K::SetDisplayName, 400, C::InvalidRequest, E::InvalidInput, Field::DisplayName, "От 1 до 32 символов"},
      {K::GuildCreate, 400, C::InvalidRequest, E::InvalidInput, Field::Name, "От 1 до 32 символов"},
      {K::RoomCreate, 400, C::InvalidRequest, E::InvalidInput, Field::Name, "От 1 до 32 символов"},
      {K::RoomRename, 400, C::InvalidRequest, E::InvalidInput, Field::Name, "От 1 до 32 символов"},
      {K::FriendRequest, 400, C::InvalidRequest, E::InvalidInput, {}, "От 1 до 32 символов"},
      {K::Register, 400, C::InvalidInvite, E::InvalidInvite, Field::InviteCode,
       "Код не действует или уже использован"},
      {K::Register, 409, C::LoginTaken, E::LoginTaken, Field::Login, "Логин уже занят"},
      {K::ResetPassword, 401, C::InvalidCredentials, E::InvalidCredentials, Field::RecoveryCode,
       "Неверный логин или код восстановления"},
      {K::ChangePassword, 403, C::InvalidCredentials, E::InvalidCredentials, Field::CurrentPassword,
       "Неверный текущий пароль"},
      {K::Login, 401, C::InvalidCredentials, E::InvalidCredentials, {}, "Неверный логин или пароль"},
      {K::Login, 401, C::Unauthorized, E::InvalidCredentials, {}, "Сессия закончилась — войдите снова."},
      {K::Register, 400, C::WeakPassword, E::WeakPassword, Field::Password, "Пароль короче 10 символов"},
      {K::RoomDelete, 403, C::Forbidden, E::Forbidden, {}, "Это может только владелец сервера."},
      {K::GuildInvite, 409, C::Conflict, E::Conflict, {}, "Уже участник сервера или больше не в друзьях."},
      {K::GuildLeave,
       409,
       C::Conflict,
       E::Conflict,
       {},
       "Владелец не может покинуть свой сервер — его можно удалить."},
      {K::FriendAccept, 409, C::Conflict, E::Conflict, {}, "Действие уже неактуально — данные обновились."},
      {K::GuildCreate, 409, C::LimitReached, E::LimitReached, {}, "Достигнут предел числа серверов."},
      {K::GuildInvite,
       409,
       C::LimitReached,
       E::LimitReached,
       {},
       "На сервере уже предельное число участников."},
      {K::RoomCreate, 409, C::LimitReached, E::LimitReached, {}, "Достигнут предел числа комнат."},
      {K::RoomJoin, 409, C::LimitReached, E::LimitReached, {}, "Комната заполнена: 10 из 10."},
      {K::FriendRequest, 409, C::LimitReached, E::LimitReached, {}, "Достигнут предел."},
      {K::LoadSessions, 500, C::Internal, E::Server, {}, "Ошибка сервера (500). Повторите позже."},
      {K::LoadSessions, 503, std::nullopt, E::Server, {}, "Ошибка сервера (503). Повторите позже."},
      {K::Login, 418, std::nullopt, E::Server, {}, "Ошибка сервера (418). Повторите позже."},
  };
  for (const auto& c : cases) {
    // Every row passes a wait of 30 seconds, so that the last check proves it is dropped for
    // errors other than a rate limit.
    auto e = from_api(c.kind, server(c.status, c.code, 30));
    EXPECT_EQ(e.kind, c.want_kind) << c.message;
    EXPECT_EQ(e.field, c.field) << c.message;
    EXPECT_EQ(e.message, c.message);
    EXPECT_FALSE(e.retry_after_secs) << "only a rate limit carries its wait: " << c.message;
  }
}

TEST(FromApi, RateLimitWaitsInRussianPlurals) {
  struct Case {
    std::optional<std::uint32_t> retry;
    std::string shown;
    // The wait handed on is the exact number, not the rounded one shown: 61 is displayed as 2
    // minutes but stays 61. A missing wait counts as 60.
    std::uint32_t secs;
  };
  // Below 60 the text counts seconds, from 60 on minutes rounded up, so 121 gives 3 minutes. Zero
  // is shown as 1 second. The word form follows the last digit, 21 like 1 and 22 like 2, except
  // that 11 and 12 go with 5. The largest value guards the rounding: adding 59 in 32 bits would
  // wrap to 58 and show 0 minutes instead of 71582789.
  const Case cases[] = {
      {std::nullopt, "1 минуту", 60},
      {61, "2 минуты", 61},
      {120, "2 минуты", 120},
      {121, "3 минуты", 121},
      {59, "59 секунд", 59},
      {21, "21 секунду", 21},
      {11, "11 секунд", 11},
      {0, "1 секунду", 0},
      {1, "1 секунду", 1},
      {2, "2 секунды", 2},
      {5, "5 секунд", 5},
      {12, "12 секунд", 12},
      {22, "22 секунды", 22},
      {660, "11 минут", 660},
      {1260, "21 минуту", 1260},
      {720, "12 минут", 720},
      {60, "1 минуту", 60},
      {300, "5 минут", 300},
      {4294967295u, "71582789 минут", 4294967295u},
  };
  for (const auto& c : cases) {
    auto e = from_api(ActionKind::Login, server(429, ErrorCode::RateLimited, c.retry));
    EXPECT_EQ(e.kind, ErrorKind::RateLimited);
    EXPECT_FALSE(e.field);
    EXPECT_EQ(e.message, "Слишком много попыток.\nПовторите через " + c.shown + ".");
    // An empty optional equals no number, so this also checks that a wait is present.
    EXPECT_EQ(e.retry_after_secs, c.secs);
  }
}

}  // namespace
}  // namespace wj_core::errors
