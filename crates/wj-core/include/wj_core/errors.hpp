// Every failure a user operation can end with, as a finished Russian sentence: the local checks of
// logins and passwords, and the mapping of API failures by operation.
#pragma once

#include <optional>
#include <string_view>

#include "wj_core/api.hpp"
#include "wj_core/state.hpp"

namespace wj_core::errors {

using state::ActionError;
using state::ActionKind;

// 3 to 20 characters, each an ASCII letter, digit or "_". Nothing is trimmed.
std::optional<ActionError> check_login(std::string_view login);

// 10 to 128 characters, and not the login itself with only the case of its Latin letters changed.
std::optional<ActionError> check_password(std::string_view password, std::optional<std::string_view> login);

// The error shown for a failed request of this kind.
ActionError from_api(ActionKind kind, const ApiFailure& failure);

// A success whose body was empty, for the requests whose answer the user must keep: sign-in,
// registration and password reset.
ActionError empty_answer(ActionKind kind);

}  // namespace wj_core::errors
