/*
 * Turns failures into an ActionError that carries a kind, an optional form field to attach it to
 * and a Russian message for the user. check_login and check_password judge input locally and
 * return nothing when it is acceptable. from_api handles a failed request: a network failure gets
 * its text at once, while a server reply goes through server(), which picks the wording by error
 * code and, where one code can mean several things, by the action. empty_answer words a reply that
 * came back empty. Nothing here keeps state between calls.
 */
#include "wj_core/errors.hpp"

#include <fmt/format.h>

namespace wj_core::errors {
namespace {

using state::ErrorKind;
using state::Field;
using wj_proto::ErrorCode;

// Characters, not bytes: every byte that does not continue a UTF-8 sequence starts one.
std::size_t chars(std::string_view s) {
  // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80 for them alone.
  // "Яa" is three bytes, D0 AF 61; AF is skipped and the result is 2. Malformed input is counted
  // by the same rule and never rejected.
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool login_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char ascii_lower(char c) {
  // Bytes outside A-Z pass through unchanged, so Cyrillic letters keep their case.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

ActionError error(ErrorKind kind, std::optional<Field> field, std::string message) {
  return ActionError{kind, field, std::move(message), std::nullopt};
}

// Russian plural of n: the form for 1 (21, 31, ...), for 2 to 4 (22, ...), and for the rest.
std::string_view plural(std::uint64_t n, std::string_view one, std::string_view few, std::string_view many) {
  // The n % 100 tests take out the teens: 11 fails here, 12 to 14 fail the next line, and all of
  // them end in the last form. So 21 takes the first form, 22 the second, 112 the third.
  if (n % 10 == 1 && n % 100 != 11) return one;
  if (n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 12 || n % 100 > 14)) return few;
  return many;
}

ActionError rate_limited(std::optional<std::uint32_t> retry_after) {
  // Without a delay from the server, one minute is assumed, both in the text and in the returned
  // retry_after_secs.
  const std::uint32_t s = retry_after.value_or(60);
  std::uint64_t n;
  std::string_view unit;
  if (s >= 60) {
    // Rounds up so the user is not told to return too early: 60 gives 1 minute, 61 gives 2.
    // Widening to 64 bits first keeps the +59 from wrapping near the top of the 32-bit range.
    n = (static_cast<std::uint64_t>(s) + 59) / 60;
    unit = plural(n, "минуту", "минуты", "минут");
  } else {
    // A zero delay is shown as 1 second, while retry_after_secs below still carries the 0.
    n = s == 0 ? 1 : s;
    unit = plural(n, "секунду", "секунды", "секунд");
  }
  ActionError e = error(ErrorKind::RateLimited, std::nullopt,
                        fmt::format("Слишком много попыток.\nПовторите через {} {}.", n, unit));
  e.retry_after_secs = s;
  return e;
}

ActionError server(ActionKind kind, const ApiFailure::Server& f) {
  // A reply without a code is treated like Internal, and the status number is all the message can
  // offer. The check must come before the switch, which dereferences the code.
  if (!f.code || *f.code == ErrorCode::Internal) {
    return error(ErrorKind::Server, std::nullopt,
                 fmt::format("Ошибка сервера ({}). Повторите позже.", f.status));
  }
  switch (*f.code) {
    case ErrorCode::NotFound:
      return error(ErrorKind::NotFound, std::nullopt, "Не найдено: возможно, это уже удалили.");
    case ErrorCode::Unavailable:
      return error(ErrorKind::Unavailable, std::nullopt, "Сервер временно недоступен. Повторите позже.");
    case ErrorCode::InvalidRequest: {
      // The field follows from the action that was sent; for kinds not named here it stays empty
      // and the error belongs to no particular input.
      std::optional<Field> field;
      if (kind == ActionKind::SetDisplayName) field = Field::DisplayName;
      if (kind == ActionKind::GuildCreate || kind == ActionKind::RoomCreate ||
          kind == ActionKind::RoomRename) {
        field = Field::Name;
      }
      return error(ErrorKind::InvalidInput, field, "От 1 до 32 символов");
    }
    case ErrorCode::InvalidInvite:
      return error(ErrorKind::InvalidInvite, Field::InviteCode, "Код не действует или уже использован");
    case ErrorCode::LoginTaken:
      return error(ErrorKind::LoginTaken, Field::Login, "Логин уже занят");
    case ErrorCode::InvalidCredentials:
      // The same code means a different wrong secret for each action: the recovery code, the
      // current password or, by default, the login and password pair, where no single field is
      // blamed.
      if (kind == ActionKind::ResetPassword) {
        return error(ErrorKind::InvalidCredentials, Field::RecoveryCode,
                     "Неверный логин или код восстановления");
      }
      if (kind == ActionKind::ChangePassword) {
        return error(ErrorKind::InvalidCredentials, Field::CurrentPassword, "Неверный текущий пароль");
      }
      return error(ErrorKind::InvalidCredentials, std::nullopt, "Неверный логин или пароль");
    case ErrorCode::Unauthorized:
      // Shares its kind with a wrong password, so only the message tells the two apart.
      return error(ErrorKind::InvalidCredentials, std::nullopt, "Сессия закончилась — войдите снова.");
    case ErrorCode::RateLimited:
      return rate_limited(f.retry_after_secs);
    case ErrorCode::WeakPassword:
      return error(ErrorKind::WeakPassword, Field::Password, "Пароль короче 10 символов");
    case ErrorCode::Forbidden:
      return error(ErrorKind::Forbidden, std::nullopt, "Это может только владелец сервера.");
    case ErrorCode::Conflict:
      if (kind == ActionKind::GuildInvite) {
        return error(ErrorKind::Conflict, std::nullopt, "Уже участник сервера или больше не в друзьях.");
      }
      if (kind == ActionKind::GuildLeave) {
        return error(ErrorKind::Conflict, std::nullopt,
                     "Владелец не может покинуть свой сервер — его можно удалить.");
      }
      return error(ErrorKind::Conflict, std::nullopt, "Действие уже неактуально — данные обновились.");
    case ErrorCode::LimitReached:
      // Every branch returns, default included, so control does not run on into the Internal case
      // below.
      switch (kind) {
        case ActionKind::GuildCreate:
          return error(ErrorKind::LimitReached, std::nullopt, "Достигнут предел числа серверов.");
        case ActionKind::GuildInvite:
          return error(ErrorKind::LimitReached, std::nullopt, "На сервере уже предельное число участников.");
        case ActionKind::RoomCreate:
          return error(ErrorKind::LimitReached, std::nullopt, "Достигнут предел числа комнат.");
        case ActionKind::RoomJoin:
          return error(ErrorKind::LimitReached, std::nullopt, "Комната заполнена: 10 из 10.");
        default:
          return error(ErrorKind::LimitReached, std::nullopt, "Достигнут предел.");
      }
    case ErrorCode::Internal:
      break;
  }
  return error(ErrorKind::Server, std::nullopt,
               fmt::format("Ошибка сервера ({}). Повторите позже.", f.status));
}

}  // namespace

std::optional<ActionError> check_login(std::string_view login) {
  const std::size_t n = chars(login);
  // The character check below admits ASCII only, so for an accepted login the character count
  // equals the byte count.
  bool ok = n >= 3 && n <= 20;
  for (char c : login) ok = ok && login_char(c);
  if (ok) return std::nullopt;
  return error(ErrorKind::InvalidInput, Field::Login, "Логин: 3–20 символов — латиница, цифры, _");
}

std::optional<ActionError> check_password(std::string_view password, std::optional<std::string_view> login) {
  const std::size_t n = chars(password);
  if (n < 10) return error(ErrorKind::WeakPassword, Field::Password, "Пароль короче 10 символов");
  if (n > 128) return error(ErrorKind::WeakPassword, Field::Password, "Пароль длиннее 128 символов");
  // Equal byte sizes are required first, which also keeps the index into login within bounds. The
  // comparison ignores ASCII case, so login "Petrov_1990" rules out password "petrov_1990". Logins
  // under 10 characters cannot match here, because such a password was already refused above.
  if (login && login->size() == password.size()) {
    bool same = true;
    for (std::size_t i = 0; i < password.size() && same; ++i) {
      same = ascii_lower(password[i]) == ascii_lower((*login)[i]);
    }
    if (same) return error(ErrorKind::WeakPassword, Field::Password, "Пароль не должен совпадать с логином");
  }
  return std::nullopt;
}

ActionError from_api(ActionKind kind, const ApiFailure& failure) {
  if (std::holds_alternative<ApiFailure::Network>(failure.v)) {
    if (kind == ActionKind::FriendRequest) {
      return error(ErrorKind::Network, std::nullopt,
                   "Не получилось отправить заявку: нет связи с сервером. Попробуйте ещё раз.");
    }
    return error(ErrorKind::Network, std::nullopt, "Нет связи с сервером. Попробуйте ещё раз.");
  }
  // std::get throws if the variant holds something other than Server, so a further alternative in
  // ApiFailure would need its own branch before this line.
  return server(kind, std::get<ApiFailure::Server>(failure.v));
}

ActionError empty_answer(ActionKind kind) {
  // Register and ResetPassword name the recovery code the user did not receive; other kinds get
  // the wording about a sign-in that did not happen.
  switch (kind) {
    case ActionKind::Register:
      return error(ErrorKind::Server, std::nullopt,
                   "Сервер прислал пустой ответ: код восстановления не получен. Повторите позже.");
    case ActionKind::ResetPassword:
      return error(ErrorKind::Server, std::nullopt,
                   "Сервер прислал пустой ответ: новый код восстановления не получен. Повторите позже.");
    default:
      return error(ErrorKind::Server, std::nullopt,
                   "Сервер прислал пустой ответ: вход не выполнен. Повторите позже.");
  }
}

}  // namespace wj_core::errors
