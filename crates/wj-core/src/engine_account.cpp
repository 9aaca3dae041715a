// Account, friends, guild and room commands: local checks, request tasks and how their results are
// applied to the state.
#include <fmt/format.h>

#include "wj_core/engine.hpp"
#include "wj_core/errors.hpp"
#include "wj_core/events.hpp"
#include "wj_core/log.hpp"

namespace wj_core::engine {
namespace {

constexpr std::string_view kTarget = "wj_core::engine";

using state::ActionStatus;
using Result = tl::expected<Effect, ApiFailure>;

// Builds the request when the task runs; the token pointer is null when nobody is signed in.
template <class T>
using Make = std::function<asio::awaitable<ApiResult<T>>(const Api&, const Secret*)>;
// Turns the decoded answer into the Effect that Engine::done will apply; it runs inside the task
// and so must not touch the engine.
template <class T>
using Convert = std::function<Effect(T)>;

// The task: owns its copies of the client and the token, makes one exchange, reports back.
template <class T>
asio::awaitable<void> request_task(Api api, std::optional<Secret> token, Make<T> make, Convert<T> convert,
                                   ActionKind kind, std::uint64_t account, chan::Sender<Msg> tx) {
  // The pointer leads into this coroutine's own parameter, so it stays valid across the co_await
  // even if the engine drops its token meanwhile.
  const Secret* t = token ? &*token : nullptr;
  // make is a parameter too, so whatever it captured lives in this frame until the exchange is
  // over.
  auto call = make(api, t);
  ApiResult<T> answer = co_await std::move(call);
  Msg::Done done{kind, Result(Effect{}), account};
  // There are three cases: a failure, a success without a body and a success with one. Only the
  // last calls convert, which needs a value.
  if (!answer) {
    done.result = tl::unexpected(std::move(answer.error()));
  } else if (!*answer) {
    done.result = Effect{Effect::None{}};  // what the answer needs is decided when it is applied
  } else {
    done.result = convert(std::move(**answer));
  }
  tx.send(Msg{std::move(done)});  // an engine that has ended drops it
}

// Marks the action as Pending, which also replaces an earlier Failed or Done, and launches the
// task with copies of the client, the token and the account number. The account number comes back
// with the result, so Engine::done can tell whether the user has changed since.
template <class T>
void start(Engine& e, ActionKind kind, Make<T> make, Convert<T> convert) {
  e.app_state.actions[kind] = ActionStatus{ActionStatus::Pending{}};
  e.runtime->spawn_detached(request_task<T>(e.api_client, e.current_token, std::move(make),
                                            std::move(convert), kind, e.account, e.msg_tx));
}

// A request whose answer, if any, is read and dropped: its effect is always None.
asio::awaitable<void> simple_task(Api api, std::optional<Secret> token, Make<Json> make, ActionKind kind,
                                  std::uint64_t account, chan::Sender<Msg> tx) {
  const Secret* t = token ? &*token : nullptr;
  auto call = make(api, t);
  ApiResult<Json> answer = co_await std::move(call);
  Msg::Done done{kind, Result(Effect{}), account};
  if (!answer) done.result = tl::unexpected(std::move(answer.error()));
  tx.send(Msg{std::move(done)});
}

// For requests whose answer holds nothing to apply. On success done leaves the lists in the state
// as they are and only marks the action as Done with an empty outcome.
void simple(Engine& e, ActionKind kind, Make<Json> make) {
  e.app_state.actions[kind] = ActionStatus{ActionStatus::Pending{}};
  e.runtime->spawn_detached(
      simple_task(e.api_client, e.current_token, std::move(make), kind, e.account, e.msg_tx));
}

// Sign-out: any answer, empty or not, signs out.
asio::awaitable<void> logout_task(Api api, std::optional<Secret> token, std::uint64_t account,
                                  chan::Sender<Msg> tx) {
  const Secret* t = token ? &*token : nullptr;
  auto call = requests::logout(api, t);
  auto answer = co_await std::move(call);
  Msg::Done done{ActionKind::Logout, Result(Effect{Effect::LoggedOut{}}), account};
  // A failed sign-out leaves the user signed in with the action marked Failed, except for status
  // 401, which done turns into a sign-out as well.
  if (!answer) done.result = tl::unexpected(std::move(answer.error()));
  tx.send(Msg{std::move(done)});
}

// Takes references, so the caller must keep the client and the token alive until this has been
// awaited; the tasks below do so by holding them in their own frames.
asio::awaitable<Result> reload_sessions(const Api& api, const Secret* token) {
  auto call = requests::sessions(api, token);
  auto answer = co_await std::move(call);
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  // Without a body there is no list to show, and None makes done keep the one it has.
  if (!*answer) co_return Effect{Effect::None{}};
  co_return Effect{Effect::Sessions{std::move((*answer)->sessions)}};
}

asio::awaitable<void> revoke_one(Api api, std::optional<Secret> token, wj_proto::Uuid id,
                                 std::uint64_t account, chan::Sender<Msg> tx) {
  const Secret* t = token ? &*token : nullptr;
  Msg::Done done{ActionKind::RevokeSession, Result(Effect{}), account};
  auto del_call = requests::revoke_session(api, t, id);
  auto deleted = co_await std::move(del_call);
  if (!deleted) {
    done.result = tl::unexpected(std::move(deleted.error()));
  } else {
    // The list is fetched again after the deletion, so the state shows what the server now holds.
    // If this second request fails, the action is reported as failed although the session was
    // revoked.
    auto reload = reload_sessions(api, t);
    done.result = co_await std::move(reload);
  }
  tx.send(Msg{std::move(done)});
}

// Works from a list fetched now and not from app_state, which may be out of date and belongs to
// the engine's thread. With sessions A (current), B and C it deletes B, then C, then reloads. If
// deleting C fails, B is gone, nothing is reloaded and C's failure is the result.
asio::awaitable<Result> revoke_others_steps(const Api& api, const Secret* t) {
  auto list_call = requests::sessions(api, t);
  auto listed = co_await std::move(list_call);
  if (!listed) co_return tl::unexpected(std::move(listed.error()));
  // Unlike in reload_sessions, an empty answer is a failure here: without the list nothing can be
  // revoked, and None would be shown as success.
  if (!*listed) co_return tl::unexpected(ApiFailure{ApiFailure::Network{"пустой ответ"}});
  for (const auto& s : (*listed)->sessions) {
    // The current session is the one these requests are made with, so it must survive.
    if (s.current) continue;
    // one at a time: the first failure stops the rest, and what went stays gone
    auto del_call = requests::revoke_session(api, t, s.id);
    auto deleted = co_await std::move(del_call);
    if (!deleted) co_return tl::unexpected(std::move(deleted.error()));
  }
  auto reload = reload_sessions(api, t);
  auto result = co_await std::move(reload);
  co_return result;
}

asio::awaitable<void> revoke_others(Api api, std::optional<Secret> token, std::uint64_t account,
                                    chan::Sender<Msg> tx) {
  // api and token live in this frame while revoke_others_steps, which holds only references to
  // them, is awaited.
  const Secret* t = token ? &*token : nullptr;
  auto steps = revoke_others_steps(api, t);
  Result result = co_await std::move(steps);
  tx.send(Msg{Msg::Done{ActionKind::RevokeOtherSessions, std::move(result), account}});
}

// Requests of these kinds belong to no account: they are never dropped when the account changes.
bool account_free(ActionKind kind) {
  // A kind that is not listed counts as tied to the account, so its late results are dropped and
  // its Pending mark can be cleared.
  switch (kind) {
    case ActionKind::Login:
    case ActionKind::Register:
    case ActionKind::ResetPassword:
    case ActionKind::Devices:
    case ActionKind::RunDiagnostics:
    case ActionKind::SendDiagnostics:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Replaces the Pending mark with the error, which then stays until the action is started again or
// ClearAction removes it.
void Engine::fail(ActionKind kind, state::ActionError error) {
  app_state.actions[kind] = ActionStatus{ActionStatus::Failed{std::move(error)}};
}

void Engine::revoke_session(const wj_proto::Uuid& id) {
  app_state.actions[ActionKind::RevokeSession] = ActionStatus{ActionStatus::Pending{}};
  runtime->spawn_detached(revoke_one(api_client, current_token, id, account, msg_tx));
}

void Engine::revoke_other_sessions() {
  app_state.actions[ActionKind::RevokeOtherSessions] = ActionStatus{ActionStatus::Pending{}};
  runtime->spawn_detached(revoke_others(api_client, current_token, account, msg_tx));
}

// Clears the Pending marks of requests tied to the account, and that of RoomJoin only when
// with_voice is set. A Pending FriendRequest goes, a Pending Login stays because its result will
// still be applied, and a Failed FriendAccept stays because it has already ended.
void Engine::forget_pending_requests(bool with_voice) {
  // their results will be dropped, so nothing would ever end these
  for (auto it = app_state.actions.begin(); it != app_state.actions.end();) {
    const bool voice_kind = it->first == ActionKind::RoomJoin;
    if (!account_free(it->first) && (with_voice || !voice_kind) && it->second.is<ActionStatus::Pending>()) {
      // erase returns the next entry, so the iterator is advanced by hand only in the other
      // branch.
      it = app_state.actions.erase(it);
    } else {
      ++it;
    }
  }
}

// Returns false only for command types without a branch here, so that Engine::command goes on to
// handle them. A command that fails a local check still counts as handled: the return inside the
// visitor leaves just the lambda, with handled still true.
bool Engine::account_command(wj_core::Command& cmd) {
  using C = wj_core::Command;
  using K = ActionKind;
  // Copied because the request lambdas run later inside a task, and so capture what they need by
  // value and never refer to cmd or the engine.
  const auto label = core_config.device_label;
  bool handled = true;
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, C::Login>) {
          // Checked before the token is dropped, so a login that fails the check leaves the
          // current session as it is.
          if (auto err = errors::check_login(c.login)) return fail(K::Login, std::move(*err));
          // Dropped before start copies the token, so the request goes out without one. A
          // ReconnectDue that fires in the meantime finds no token either and starts no gateway
          // for the old session.
          current_token.reset();
          start<wj_proto::LoginResponse>(
              *this, K::Login,
              [login = c.login, pw = c.password, label](const Api& api, const Secret*) {
                return requests::login(api, login, pw, label);
              },
              [](wj_proto::LoginResponse r) { return Effect{Effect::LoggedIn{std::move(r)}}; });
        } else if constexpr (std::is_same_v<T, C::Register>) {
          if (auto err = errors::check_login(c.login)) return fail(K::Register, std::move(*err));
          // The login is passed along because the password check takes it into account; both
          // checks must pass before the token is dropped.
          if (auto err = errors::check_password(c.password.expose(), c.login)) {
            return fail(K::Register, std::move(*err));
          }
          current_token.reset();
          start<wj_proto::RegisterResponse>(
              *this, K::Register,
              [code = Secret(c.invite_code), login = c.login, pw = c.password, name = c.display_name, label](
                  const Api& api, const Secret*) {
                return requests::register_account(api, code, login, pw, name, label);
              },
              [](wj_proto::RegisterResponse r) {
                return Effect{Effect::Registered{std::make_shared<wj_proto::RegisterResponse>(std::move(r))}};
              });
        } else if constexpr (std::is_same_v<T, C::ResetPassword>) {
          // In contrast to Login and Register, the token is kept here and handed to the request,
          // so a reset does not end a session that is running.
          if (auto err = errors::check_password(c.new_password.expose(), c.login)) {
            return fail(K::ResetPassword, std::move(*err));
          }
          start<wj_proto::ResetPasswordResponse>(
              *this, K::ResetPassword,
              [login = c.login, code = c.recovery_code, pw = c.new_password](const Api& api,
                                                                             const Secret* t) {
                return requests::reset_password(api, t, login, code, pw);
              },
              [](wj_proto::ResetPasswordResponse r) {
                return Effect{Effect::RecoveryCode{std::move(r.recovery_code)}};
              });
        } else if constexpr (std::is_same_v<T, C::ChangePassword>) {
          // The login for the password check comes from the signed-in user, and stays empty while
          // no user is known.
          std::optional<std::string_view> login;
          if (app_state.user) login = app_state.user->login;
          if (auto err = errors::check_password(c.new_password.expose(), login)) {
            return fail(K::ChangePassword, std::move(*err));
          }
          simple(*this, K::ChangePassword,
                 [cur = c.current_password, pw = c.new_password](const Api& api, const Secret* t) {
                   return requests::change_password(api, t, cur, pw);
                 });
        } else if constexpr (std::is_same_v<T, C::SetDisplayName>) {
          // The answer is read because done replaces the whole user in the state with the one the
          // server returns.
          start<wj_proto::MeResponse>(
              *this, K::SetDisplayName,
              [name = c.name](const Api& api, const Secret* t) {
                return requests::set_display_name(api, t, name);
              },
              [](wj_proto::MeResponse r) { return Effect{Effect::Me{std::move(r.user)}}; });
        } else if constexpr (std::is_same_v<T, C::Logout>) {
          // This has a task of its own because an empty body must also lead to LoggedOut, where
          // request_task would report None. The token stays in place until the answer is applied.
          app_state.actions[K::Logout] = ActionStatus{ActionStatus::Pending{}};
          runtime->spawn_detached(logout_task(api_client, current_token, account, msg_tx));
        } else if constexpr (std::is_same_v<T, C::LoadSessions>) {
          start<wj_proto::SessionsResponse>(
              *this, K::LoadSessions,
              [](const Api& api, const Secret* t) { return requests::sessions(api, t); },
              [](wj_proto::SessionsResponse r) { return Effect{Effect::Sessions{std::move(r.sessions)}}; });
        } else if constexpr (std::is_same_v<T, C::RevokeSession>) {
          // Revoking takes more than one exchange, a deletion and then a reload, which start and
          // simple cannot express.
          revoke_session(c.id);
        } else if constexpr (std::is_same_v<T, C::RevokeOtherSessions>) {
          revoke_other_sessions();
        } else if constexpr (std::is_same_v<T, C::LoadInvites>) {
          start<wj_proto::InvitesResponse>(
              *this, K::LoadInvites,
              [](const Api& api, const Secret* t) { return requests::invites(api, t); },
              [](wj_proto::InvitesResponse r) { return Effect{Effect::Invites{std::move(r.invites)}}; });
        } else if constexpr (std::is_same_v<T, C::FriendRequest>) {
          // Trimmed while the lambda is being made, so the task owns the final text.
          simple(*this, K::FriendRequest, [login = trim(c.login)](const Api& api, const Secret* t) {
            return requests::friend_request(api, t, login);
          });
        } else if constexpr (std::is_same_v<T, C::FriendAccept>) {
          simple(*this, K::FriendAccept, [id = c.id](const Api& api, const Secret* t) {
            return requests::friend_accept(api, t, id);
          });
        } else if constexpr (std::is_same_v<T, C::FriendDecline>) {
          simple(*this, K::FriendDecline, [id = c.id](const Api& api, const Secret* t) {
            return requests::friend_decline(api, t, id);
          });
        } else if constexpr (std::is_same_v<T, C::FriendCancel>) {
          simple(*this, K::FriendCancel, [id = c.id](const Api& api, const Secret* t) {
            return requests::friend_cancel(api, t, id);
          });
        } else if constexpr (std::is_same_v<T, C::FriendRemove>) {
          simple(*this, K::FriendRemove, [u = c.user](const Api& api, const Secret* t) {
            return requests::friend_remove(api, t, u);
          });
        } else if constexpr (std::is_same_v<T, C::GuildCreate>) {
          // The answer is read so that done can add the guild to the state at once and report its
          // id as the outcome.
          start<wj_proto::Guild>(
              *this, K::GuildCreate,
              [name = c.name](const Api& api, const Secret* t) {
                return requests::guild_create(api, t, name);
              },
              [](wj_proto::Guild g) {
                return Effect{Effect::Guild{std::make_shared<wj_proto::Guild>(std::move(g))}};
              });
        } else if constexpr (std::is_same_v<T, C::GuildDelete>) {
          simple(*this, K::GuildDelete, [g = c.guild](const Api& api, const Secret* t) {
            return requests::guild_delete(api, t, g);
          });
        } else if constexpr (std::is_same_v<T, C::GuildInvite>) {
          simple(*this, K::GuildInvite, [g = c.guild, u = c.user](const Api& api, const Secret* t) {
            return requests::guild_invite(api, t, g, u);
          });
        } else if constexpr (std::is_same_v<T, C::GuildKick>) {
          simple(*this, K::GuildKick, [g = c.guild, u = c.user](const Api& api, const Secret* t) {
            return requests::guild_kick(api, t, g, u);
          });
        } else if constexpr (std::is_same_v<T, C::GuildLeave>) {
          simple(*this, K::GuildLeave,
                 [g = c.guild](const Api& api, const Secret* t) { return requests::guild_leave(api, t, g); });
        } else if constexpr (std::is_same_v<T, C::RoomCreate>) {
          // The guild id is captured twice: the request needs it, and so does the RoomCreated
          // event that done builds, while done itself sees only the Effect.
          start<wj_proto::Room>(
              *this, K::RoomCreate,
              [g = c.guild, name = c.name](const Api& api, const Secret* t) {
                return requests::room_create(api, t, g, name);
              },
              [g = c.guild](wj_proto::Room r) {
                return Effect{Effect::Room{g, std::move(r)}};
              });
        } else if constexpr (std::is_same_v<T, C::RoomRename>) {
          simple(*this, K::RoomRename, [r = c.room, name = c.name](const Api& api, const Secret* t) {
            return requests::room_rename(api, t, r, name);
          });
        } else if constexpr (std::is_same_v<T, C::RoomDelete>) {
          simple(*this, K::RoomDelete,
                 [r = c.room](const Api& api, const Secret* t) { return requests::room_delete(api, t, r); });
        } else if constexpr (std::is_same_v<T, C::RetryNow>) {
          // Skips the rest of the waiting time when no gateway is running. start_gateway raises
          // the generation, so the reconnect timer still under way no longer matches and does
          // nothing.
          if (!gateway_task && current_token) start_gateway();
        } else {
          handled = false;
        }
      },
      cmd.v);
  return handled;
}

// Applies the result of a request in a fixed order: drop it if it belongs to another account, then
// deal with a failure, then with a missing answer, and only then change the state.
void Engine::done(Msg::Done m) {
  // A result that carries no account number is always let through. For one started under account 3
  // while 4 is signed in, a FriendRequest is dropped but a Login is still applied.
  if (m.account && *m.account != account && !account_free(m.kind)) {
    // started under an account that is no longer signed in: it must not touch this one
    log::info(kTarget,
              fmt::format("wj-core: ответ прежней учётной записи отброшен ({})", static_cast<int>(m.kind)));
    return;
  }
  if (!m.result) {
    const auto& failure = m.result.error();
    // Must happen before the returns below, or diagnostics would go on looking busy after a failed
    // send.
    if (m.kind == ActionKind::SendDiagnostics) app_state.diagnostics.busy = false;
    const auto* server = std::get_if<ApiFailure::Server>(&failure.v);
    // For most kinds 401 means that the server no longer accepts the token, so the session is
    // ended here. For the three kinds excluded it concerns what the user typed, and becomes an
    // ordinary error of that action.
    if (server && server->status == 401 && m.kind != ActionKind::Login && m.kind != ActionKind::Register &&
        m.kind != ActionKind::ResetPassword) {
      sign_out(true);
      return;
    }
    // The kind is passed as well, so the same failure can be worded differently for different
    // actions.
    fail(m.kind, errors::from_api(m.kind, failure));
    return;
  }
  // Stays None unless a guild or a room was created, the two cases where the caller needs an id to
  // go on with.
  state::Outcome outcome{state::Outcome::None{}};
  auto& effect = m.result->v;
  if (std::holds_alternative<Effect::None>(effect) &&
      (m.kind == ActionKind::Login || m.kind == ActionKind::Register ||
       m.kind == ActionKind::ResetPassword)) {
    // These answers carry what the user must keep (the session, the recovery code): without them
    // nothing happened that the user could rely on.
    fail(m.kind, errors::empty_answer(m.kind));
    return;
  }
  if (auto* e = std::get_if<Effect::LoggedIn>(&effect)) {
    signed_in(std::move(e->response.session_token), std::move(e->response.user));
  } else if (auto* e = std::get_if<Effect::Registered>(&effect)) {
    auto& r = *e->response;
    app_state.recovery_code = std::move(r.recovery_code);
    app_state.invite_codes = std::move(r.invite_codes);
    signed_in(std::move(r.session_token), std::move(r.user));
  } else if (auto* e = std::get_if<Effect::RecoveryCode>(&effect)) {
    app_state.recovery_code = std::move(e->code);
  } else if (auto* e = std::get_if<Effect::Me>(&effect)) {
    app_state.user = std::move(e->user);
  } else if (auto* e = std::get_if<Effect::Sessions>(&effect)) {
    // The new list replaces the old one as a whole, so sessions that are gone from the answer
    // disappear from the state.
    app_state.sessions = List<wj_proto::SessionInfo>(std::move(e->sessions));
  } else if (auto* e = std::get_if<Effect::Invites>(&effect)) {
    app_state.invites = List<wj_proto::InviteInfo>(std::move(e->invites));
  } else if (auto* e = std::get_if<Effect::Guild>(&effect)) {
    // The id must be read first, because the next statement moves the guild away.
    outcome.v = state::Outcome::Guild{e->guild->id};
    // A created guild takes the path of a GuildJoined gateway event, so one piece of code decides
    // how a guild enters the state.
    state::apply_event(app_state, wj_proto::GatewayEvent{wj_proto::GuildJoined{std::move(*e->guild)}});
  } else if (auto* e = std::get_if<Effect::Room>(&effect)) {
    // The room id is likewise taken before the room is moved into the event.
    outcome.v = state::Outcome::Room{e->room.id};
    state::apply_event(app_state,
                       wj_proto::GatewayEvent{wj_proto::RoomCreated{e->guild, std::move(e->room)}});
  } else if (std::holds_alternative<Effect::LoggedOut>(effect)) {
    // Returns without the Done mark below, so no Logout entry is written into actions after
    // sign_out has run.
    sign_out(false);
    return;
  }
  // Ends the Pending mark set when the request started; a simple request arrives here with its
  // outcome still None.
  app_state.actions[m.kind] = ActionStatus{ActionStatus::Done{std::move(outcome)}};
}

}  // namespace wj_core::engine
