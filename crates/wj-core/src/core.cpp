/*
 * Turns calls on a handle into commands queued for the engine, and owns the thread that the engine
 * runs on. Core::start validates the server and the data folder, makes the command queue and the
 * state cells, then gives one end of each to the engine thread and the other to CoreHandle. Handle
 * methods return nothing: what came of a command shows up later in the published state. Core::stop
 * queues Shutdown, waits a limited time for the reply and joins the thread; the destructor and
 * move assignment both go through it.
 */
#include "wj_core/core.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "wj_core/engine.hpp"
#include "wj_core/log.hpp"
#include "wj_core/runtime.hpp"
#include "wj_thread/alt_stack.hpp"

namespace wj_core {
namespace {

namespace fs = std::filesystem;

// Decodes one UTF-8 sequence at `i`; invalid bytes count as themselves (never white space).
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  // The caller must keep i below s.size(), since this byte is read without a check.
  const auto b = static_cast<unsigned char>(s[i]);
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text
  // counts as broken and is not read past.
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (b < 0x80) {
    len = 1;
    return b;
  }
  // The bytes C2 A0 give (0x02 << 6) | 0x20 = 0xA0, the no-break space, which white_space accepts.
  if ((b & 0xE0) == 0xC0 && cont(1)) {
    len = 2;
    return ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
  }
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    len = 3;
    return ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
  }
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return ((b & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
  }
  // A length of 1 keeps the caller moving past a stray byte, and U+FFFD is not in white_space, so
  // trim keeps such bytes as text.
  len = 1;
  return 0xFFFD;
}

// These are the code points with the Unicode White_Space property, so a zero width space (U+200B)
// is not trimmed.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Narrows a folder of ours that others may enter (0755 is common) to the owner alone, as a new one
// is made. The folder opened is checked again, so a folder swapped in meanwhile is never changed.
bool narrow_to_owner(const fs::path& dir, const struct stat& seen) {
  // From here on the folder is reached through this descriptor, so the check and the change of
  // mode act on the same folder even if the path is pointed elsewhere in between.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The chain stops at the first check that fails, so fchmod comes last and runs only on the
  // folder with the device and inode seen by the caller and owned by this user.
  const bool ok = ::fstat(fd, &st) == 0 && st.st_dev == seen.st_dev && st.st_ino == seen.st_ino &&
                  st.st_uid == ::geteuid() && ::fchmod(fd, 0700) == 0;
  ::close(fd);
  return ok;
}

// The core's folder must be ours alone: a folder someone else owns, or that others may enter, could
// hold files planted for us.
tl::expected<void, std::string> check_data_dir(const fs::path& dir) {
  struct stat st {};
  // a symlinked folder is judged by the folder it leads to
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};  // created with mode 0700 on the first save
    return tl::make_unexpected(fmt::format("папка данных {}: {}", dir.string(),
                                           std::error_code(errno, std::generic_category()).message()));
  }
  if (!S_ISDIR(st.st_mode))
    return tl::make_unexpected(fmt::format("папка данных {} не является папкой", dir.string()));
  if (st.st_uid != ::geteuid()) {
    return tl::make_unexpected(fmt::format("папка данных {} принадлежит другому пользователю", dir.string()));
  }
  // The mask keeps the group and other bits: 0755 leaves 055 and needs narrowing, 0700 leaves 0
  // and passes.
  if ((st.st_mode & 077) != 0) {
    if (narrow_to_owner(dir, st)) {
      // st was read before the narrowing, so the message shows the old rights.
      log::info("wj_core::core",
                fmt::format("папка данных {}: права {:03o} сужены до 700", dir.string(), st.st_mode & 0777));
      return {};
    }
    return tl::make_unexpected(
        fmt::format("папка данных {} доступна другим пользователям (права {:03o}, нужны 700)", dir.string(),
                    st.st_mode & 0777));
  }
  return {};
}

}  // namespace

// Leading white space is skipped first; then one forward pass moves end behind each character that
// is not white space. For " a b " begin is 1, end goes to 2 after a, stays there over the space
// and reaches 4 after b, which gives "a b". Text of white space alone leaves end equal to begin
// and gives an empty string.
std::string trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 1;
    if (!white_space(decode(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    std::size_t len = 1;
    const bool ws = white_space(decode(text, i, len));
    i += len;
    if (!ws) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

// Tries XDG_DATA_HOME, then HOME, then a temporary folder. Unset, empty and relative values are
// passed over, as a relative path would move with the working directory.
fs::path CoreConfig::default_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "wj";
  const char* home = std::getenv("HOME");
  if (home && *home && fs::path(home).is_absolute()) return fs::path(home) / ".local" / "share" / "wj";
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = tmp && *tmp && fs::path(tmp).is_absolute() ? fs::path(tmp) : fs::path("/tmp");
  // The temporary folder is shared between users, so the user id in the name keeps their data
  // folders apart.
  return base / fmt::format("wj-{}", ::geteuid());
}

// ---- CoreHandle ----

void CoreHandle::login(std::string_view login, Secret password) const {
  // The login is trimmed before it is queued, so the engine checks and sends the same text; the
  // password goes through unchanged, since spaces may belong to it.
  queue(Command::Login{trim(login), std::move(password)});
}
void CoreHandle::register_account(std::string invite_code, std::string_view login, Secret password,
                                  std::optional<std::string> display_name) const {
  // A name of white space alone becomes no name at all; any other name is passed on as typed.
  if (display_name && trim(*display_name).empty()) display_name.reset();
  queue(Command::Register{std::move(invite_code), trim(login), std::move(password), std::move(display_name)});
}
void CoreHandle::reset_password(std::string_view login, Secret recovery_code, Secret new_password) const {
  queue(Command::ResetPassword{trim(login), std::move(recovery_code), std::move(new_password)});
}
void CoreHandle::ack_recovery_code() const {
  queue(Command::AckRecoveryCode{});
}
void CoreHandle::logout() const {
  queue(Command::Logout{});
}
void CoreHandle::change_password(Secret current_password, Secret new_password) const {
  queue(Command::ChangePassword{std::move(current_password), std::move(new_password)});
}
void CoreHandle::set_display_name(std::string_view name) const {
  queue(Command::SetDisplayName{trim(name)});
}
void CoreHandle::load_sessions() const {
  queue(Command::LoadSessions{});
}
void CoreHandle::revoke_other_sessions() const {
  queue(Command::RevokeOtherSessions{});
}
void CoreHandle::revoke_session(boost::uuids::uuid id) const {
  queue(Command::RevokeSession{id});
}
void CoreHandle::load_invites() const {
  queue(Command::LoadInvites{});
}
void CoreHandle::friends_request(std::string_view login) const {
  // Queued as typed: Engine::account_command trims this login when it builds the request.
  queue(Command::FriendRequest{std::string(login)});
}
void CoreHandle::friends_accept(FriendRequestId id) const {
  queue(Command::FriendAccept{id});
}
void CoreHandle::friends_decline(FriendRequestId id) const {
  queue(Command::FriendDecline{id});
}
void CoreHandle::friends_cancel(FriendRequestId id) const {
  queue(Command::FriendCancel{id});
}
void CoreHandle::friends_remove(UserId user) const {
  queue(Command::FriendRemove{user});
}
void CoreHandle::guild_create(std::string_view name) const {
  queue(Command::GuildCreate{trim(name)});
}
void CoreHandle::guild_delete(GuildId guild) const {
  queue(Command::GuildDelete{guild});
}
void CoreHandle::guild_invite(GuildId guild, UserId user) const {
  queue(Command::GuildInvite{guild, user});
}
void CoreHandle::guild_kick(GuildId guild, UserId user) const {
  queue(Command::GuildKick{guild, user});
}
void CoreHandle::guild_leave(GuildId guild) const {
  queue(Command::GuildLeave{guild});
}
void CoreHandle::room_create(GuildId guild, std::string_view name) const {
  queue(Command::RoomCreate{guild, trim(name)});
}
void CoreHandle::room_rename(RoomId room, std::string_view name) const {
  queue(Command::RoomRename{room, trim(name)});
}
void CoreHandle::room_delete(RoomId room) const {
  queue(Command::RoomDelete{room});
}
void CoreHandle::room_join(RoomId room) const {
  queue(Command::RoomJoin{room});
}
void CoreHandle::room_leave() const {
  queue(Command::RoomLeave{});
}
void CoreHandle::set_mic_muted(bool muted) const {
  queue(Command::SetMicMuted{muted});
}
void CoreHandle::set_deafened(bool deafened) const {
  queue(Command::SetDeafened{deafened});
}
void CoreHandle::set_volume(UserId user, std::uint32_t percent) const {
  queue(Command::SetVolume{user, percent});
}
void CoreHandle::set_local_mute(UserId user, bool muted) const {
  queue(Command::SetLocalMute{user, muted});
}
void CoreHandle::set_noise(Noise noise) const {
  queue(Command::SetNoise{noise});
}
void CoreHandle::set_echo_cancellation(bool on) const {
  queue(Command::SetEchoCancellation{on});
}
void CoreHandle::set_devices(std::optional<std::string> input, std::optional<std::string> output) const {
  queue(Command::SetDevices{std::move(input), std::move(output)});
}
void CoreHandle::refresh_devices() const {
  queue(Command::RefreshDevices{});
}
void CoreHandle::retry_now() const {
  queue(Command::RetryNow{});
}
void CoreHandle::clear_action(ActionKind kind) const {
  queue(Command::ClearAction{kind});
}
void CoreHandle::run_diagnostics(std::optional<wj_diag::RenderInfo> render) const {
  queue(Command::RunDiagnostics{std::move(render)});
}
void CoreHandle::send_diagnostics() const {
  queue(Command::SendDiagnostics{});
}
void CoreHandle::report_update(wj_updater::UpdaterStatus status) const {
  queue(Command::ReportUpdate{std::move(status)});
}

// ---- Core ----

tl::expected<Core, std::string> Core::start(CoreConfig config, services::Services services) {
  // Both checks run before the runtime and the thread exist, so a bad server or folder returns
  // with nothing to stop. They also read config before it is moved into parts.
  auto endpoint = Endpoint::create(config.server);
  if (!endpoint) return tl::make_unexpected(endpoint.error());
  if (auto ok = check_data_dir(config.data_dir); !ok) return tl::make_unexpected(ok.error());

  auto [cmd_tx, cmd_rx] = chan::channel<Command>();
  // The cells start with default values, so a reader has a valid state to look at before the
  // engine first publishes.
  auto [state_tx, state_rx] = chan::cell<StatePtr>(std::make_shared<const AppState>());
  auto [speaking_tx, speaking_rx] = chan::cell<SpeakingPtr>(std::make_shared<const Speaking>());

  auto runtime = Runtime::build(Runtime::Options{4, 8, "wj-core"});
  if (!runtime) return tl::make_unexpected(runtime.error());

  // The runtime pointer is copied here, not moved: the thread needs its own copy to shut the
  // runtime down once the engine and its copy are gone.
  engine::Engine::Parts parts{std::move(config),      std::move(*endpoint), std::move(state_tx),
                              std::move(speaking_tx), std::move(cmd_rx),    *runtime,
                              engine::real_gateway(), std::move(services)};
  std::thread thread;
  try {
    // The lambda is mutable because it moves parts out of its own capture. The std::thread
    // constructor throws when no thread can be made, which the catch turns into an error for the
    // caller.
    thread = std::thread([parts = std::move(parts), rt = std::move(*runtime)]() mutable {
      wj_thread::use_alt_signal_stack();
      set_thread_name("wj-core-main");
      {
        auto engine = engine::Engine::spawn(std::move(parts));
        engine->run();
        // the engine goes here: its queues close and its cells keep their last values
      }
      // The inner scope has destroyed the engine by now, so the runtime is shut down only after
      // its main user.
      rt->shutdown(std::chrono::seconds(2));
    });
  } catch (const std::system_error& e) {
    return tl::make_unexpected(e.code().message());
  }
  return Core(CoreHandle{std::move(cmd_tx), std::move(state_rx), std::move(speaking_rx)}, std::move(thread));
}

// Moving a std::thread leaves the source not joinable, so stop() in the destructor of the
// moved-from Core returns at once.
Core::Core(Core&& o) noexcept : handle_(std::move(o.handle_)), thread_(std::move(o.thread_)) {}

Core& Core::operator=(Core&& o) noexcept {
  if (this != &o) {
    // The old engine must end first: assigning to a std::thread that is still joinable terminates
    // the program.
    stop();
    handle_ = std::move(o.handle_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

Core::~Core() {
  stop();
}

void Core::stop() {
  // Covers a moved-from Core and a second call, for neither has a thread left to join.
  if (!thread_.joinable()) return;
  std::thread thread = std::move(thread_);
  auto [reply_tx, reply_rx] = chan::once();
  Command shutdown{Command::Shutdown{std::make_shared<chan::OnceSender>(std::move(reply_tx))}};
  // When the command cannot be queued there is no reply to wait for, and the join follows
  // directly.
  if (handle_.commands.send(std::move(shutdown))) {
    // the outcome does not matter: a reply, the time-out and a dropped reply all lead to the join
    (void)reply_rx.wait_for(std::chrono::seconds(10));
  }
  thread.join();
}

}  // namespace wj_core
