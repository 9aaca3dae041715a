/*
 * Tests starting and stopping the core, the checks on its data folder, and the commands that a
 * CoreHandle puts on its queue. The lifecycle tests start a real core in a temporary folder,
 * follow its published snapshots through a handle, and count the process's threads by name to see
 * that none are left behind. The handle tests need no core: HandleRig keeps the receiving end of
 * the queue and reads back what each operation sent. Thread names are read from /proc, which ties
 * these tests to Linux.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "engine_rig.hpp"
#include "test_ids.hpp"
#include "wj_core/core.hpp"

namespace wj_core {
namespace {

using state::ConnectionStatus;
using state::SessionPhase;
using testing::TempDir;
using testing::test_server;

// Names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  // Linux keeps one directory here per thread of the process, and its comm file holds the thread's
  // name.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    out.push_back(name);
  }
  return out;
}
int count_threads(const std::string& name) {
  auto all = thread_names();
  // Whole names are compared, so wj-core-main is not counted as a wj-core thread.
  return static_cast<int>(std::count(all.begin(), all.end(), name));
}

// The default store is built anew on each call, so cores do not share a token unless a test passes
// its own store. The data folder is a subfolder that does not exist yet.
CoreConfig config_in(const TempDir& d, std::shared_ptr<TokenStore> store = std::make_shared<MemoryStore>()) {
  CoreConfig c;
  c.server = test_server();
  c.data_dir = d.path / "core";
  c.token_store = std::move(store);
  c.client_version = "0.1.0";
  return c;
}

// Waits for a snapshot that satisfies `ok`.
template <class F>
StatePtr wait_for(CoreHandle& h, F ok) {
  for (;;) {
    // The snapshot is marked as seen before it is tested. One published in between still counts as
    // new, so the wait below cannot miss it.
    auto s = h.app_state.borrow_and_mark();
    if (ok(*s)) return s;
    // The 20 seconds apply to each change, not to the whole wait. A time-out or a closed cell
    // gives null, which callers check for.
    if (h.app_state.changed_for(std::chrono::seconds(20)) != chan::Change::Changed) return nullptr;
  }
}

TEST(Core, InvalidServerFailsBeforeAnythingStarts) {
  TempDir d;
  auto c = config_in(d);
  c.server = test_server("http://127.0.0.1:9");
  // threads abandoned by earlier tests may still be finishing: never more than before
  const int before = count_threads("wj-core");
  auto core = Core::start(std::move(c));
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error(), "адрес сервера: только https");
  EXPECT_EQ(count_threads("wj-core-main"), 0);
  EXPECT_LE(count_threads("wj-core"), before);
}

TEST(Core, StartsRunsAndStopsItsThreads) {
  TempDir d;
  const int before = count_threads("wj-core");
  auto core = Core::start(config_in(d));
  ASSERT_TRUE(core) << core.error();
  auto h = core->handle();
  // The token store is empty, so there is no session to restore and the core settles in SignedOut.
  auto s = wait_for(h, [](const AppState& s) { return s.phase == SessionPhase::SignedOut; });
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->connection.is<ConnectionStatus::Offline>());
  EXPECT_EQ(count_threads("wj-core-main"), 1);
  // Only a lower bound, because threads of earlier tests may still be counted.
  EXPECT_GE(count_threads("wj-core"), 4);

  core->stop();
  EXPECT_FALSE(core->running());
  // Checked right after stop() with no waiting, so stop() must return only when the main thread
  // has ended.
  EXPECT_EQ(count_threads("wj-core-main"), 0);
  EXPECT_LE(count_threads("wj-core"), before);
  core->stop();  // a second stop returns at once

  // handles outlive the core: commands vanish, the last snapshot stays readable
  h.logout();
  h.set_mic_muted(true);
  EXPECT_EQ(h.app_state.borrow()->phase, SessionPhase::SignedOut);
  EXPECT_EQ(h.app_state.changed(), chan::Change::Closed);
}

TEST(Core, StoredTokenRestoresTheSession) {
  TempDir d;
  auto store = std::make_shared<MemoryStore>();
  // Saved before the start, because the core is expected to find the token while it starts up.
  ASSERT_TRUE(store->save(Secret("tok")));
  auto core = Core::start(config_in(d, store));
  ASSERT_TRUE(core);
  auto h = core->handle();
  auto s = wait_for(h, [](const AppState& s) { return s.connection.is<ConnectionStatus::Connecting>(); });
  ASSERT_TRUE(s);
  // A stored token alone does not make the user signed in: while the connection is being made, the
  // phase is still Restoring.
  EXPECT_EQ(s->phase, SessionPhase::Restoring);
  Core::shutdown(std::move(*core));
  EXPECT_EQ(count_threads("wj-core-main"), 0);
}

TEST(Core, HandleBeforeTheFirstPublicationReadsTheDefault) {
  // a store that holds start-up until the test has looked
  struct SlowStore final : TokenStore {
    std::shared_future<void> gate;
    tl::expected<std::optional<Secret>, std::string> load() const override {
      // Blocks the start-up until the test sets the promise, so the checks in between see the
      // state from before the first publication.
      gate.wait();
      return std::optional<Secret>{};
    }
    tl::expected<void, std::string> save(const Secret&) const override { return {}; }
    tl::expected<void, std::string> clear() const override { return {}; }
  };
  TempDir d;
  std::promise<void> gate;
  auto store = std::make_shared<SlowStore>();
  store->gate = gate.get_future().share();
  auto core = Core::start(config_in(d, store));
  ASSERT_TRUE(core);
  auto h = core->handle();
  EXPECT_EQ(h.app_state.borrow()->phase, SessionPhase::Restoring);
  EXPECT_TRUE(h.app_state.borrow()->connection.is<ConnectionStatus::Offline>());
  EXPECT_EQ(*h.speaking.borrow(), Speaking{});
  // Released only after those checks. The store then reports that it has no token, which leads to
  // SignedOut.
  gate.set_value();
  EXPECT_TRUE(wait_for(h, [](const AppState& s) { return s.phase == SessionPhase::SignedOut; }));
}

TEST(Core, DroppingTheCoreStopsIt) {
  TempDir d;
  const int before = count_threads("wj-core");
  {
    auto core = Core::start(config_in(d));
    ASSERT_TRUE(core);
    // Declared after the core and so destroyed before it; the core's own destructor has to do the
    // stopping.
    auto h = core->handle();
    ASSERT_TRUE(wait_for(h, [](const AppState& s) { return s.phase == SessionPhase::SignedOut; }));
  }
  EXPECT_EQ(count_threads("wj-core-main"), 0);
  EXPECT_LE(count_threads("wj-core"), before);
}

unsigned mode_of(const std::filesystem::path& p) {
  // Zeroed first, so a failed stat gives mode 0 and no comparison below can pass by chance.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask keeps the sticky and set-id bits as well, so a 01777 folder that kept its sticky bit
  // would not pass as 0700.
  return st.st_mode & 07777;
}

// A folder of ours that others may enter is narrowed to the owner and the core starts; one that
// cannot be made ours alone stops it with the reason.
TEST(Core, DataFolderIsMadeOursAlone) {
  struct Case {
    const char* name;
    unsigned mode;
    bool linked;  // reached through a symlink: judged, and narrowed, where it leads
  } cases[] = {
      {"0755", 0755, false},
      {"0750", 0750, false},
      {"0777 with the sticky bit", 01777, false},
      {"0700 stays", 0700, false},
      {"through a symlink", 0755, true},
  };
  for (const auto& c : cases) {
    TempDir d;
    const auto target = d.path / (c.linked ? "elsewhere" : "core");
    std::filesystem::create_directory(target);
    // Set with chmod because the mode given by create_directory depends on the umask.
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    auto config = config_in(d);
    if (c.linked) {
      config.data_dir = d.path / "link";
      std::filesystem::create_directory_symlink(target, config.data_dir);
    }
    auto started = Core::start(std::move(config));
    EXPECT_TRUE(started) << c.name << ": " << (started ? "" : started.error());
    // Read from the target and not the link, to show that the folder behind a symlink was
    // narrowed.
    EXPECT_EQ(mode_of(target), 0700u) << c.name;
  }

  TempDir d;
  { std::ofstream(d.path / "core") << "x"; }
  // A regular file stands where the folder should be.
  auto file = Core::start(config_in(d));
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().find("не является папкой"), std::string::npos) << file.error();

  // Only root can give a folder to another user, so other accounts skip this part.
  if (::geteuid() == 0) {
    TempDir f;
    const auto dir = f.path / "core";
    std::filesystem::create_directory(dir);
    ::chmod(dir.c_str(), 0755);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    auto foreign = Core::start(config_in(f));
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().find("принадлежит другому пользователю"), std::string::npos) << foreign.error();
    EXPECT_EQ(mode_of(dir), 0755u) << "someone else's folder is never changed";
  }
}

TEST(CoreConfig, DefaultDataDirNeverASharedPredictablePath) {
  // A null pointer means that the variable is unset, which differs from one set to an empty
  // string.
  struct Env {
    const char* xdg;
    const char* home;
    const char* tmp;
    std::string expected;
  };
  const std::string uid = std::to_string(::geteuid());
  // XDG_DATA_HOME counts only if it is absolute, and an empty HOME is treated like a missing one.
  // Without either, the folder goes under TMPDIR or /tmp with the user id in its name, so that two
  // users do not get the same path.
  const Env cases[] = {
      {"/x/data", "/home/u", nullptr, "/x/data/wj"},
      {"relative", "/home/u", nullptr, "/home/u/.local/share/wj"},
      {nullptr, "/home/u", nullptr, "/home/u/.local/share/wj"},
      {nullptr, nullptr, nullptr, "/tmp/wj-" + uid},
      {nullptr, "", "/var/tmp", "/var/tmp/wj-" + uid},
  };
  auto set = [](const char* name, const char* v) { v ? ::setenv(name, v, 1) : ::unsetenv(name); };
  // Copied into a string, because the pointer from getenv may become invalid once setenv changes
  // the variable.
  const std::string keep_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const auto& c : cases) {
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    set("TMPDIR", c.tmp);
    EXPECT_EQ(CoreConfig::default_data_dir().string(), c.expected);
  }
  // Working out the path must not create it.
  EXPECT_FALSE(std::filesystem::exists("/x/data"));
  ::setenv("HOME", keep_home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("TMPDIR");
}

// ---- CoreHandle: what each operation queues ----

struct HandleRig {
  chan::Receiver<Command> rx;
  CoreHandle h;
  static HandleRig make() {
    auto [tx, rx] = chan::channel<Command>();
    // The senders of both cells end with this function, so the handle keeps the default snapshots
    // and gets no new ones.
    auto [stx, srx] = chan::cell<StatePtr>(std::make_shared<const AppState>());
    auto [ptx, prx] = chan::cell<SpeakingPtr>(std::make_shared<const Speaking>());
    return HandleRig{std::move(rx), CoreHandle{std::move(tx), std::move(srx), std::move(prx)}};
  }
  Command next() {
    std::optional<Command> c;
    // try_recv does not block, so an operation that queued nothing fails here instead of hanging
    // the test.
    EXPECT_EQ(rx.try_recv(c), chan::Recv::Item);
    return std::move(*c);
  }
};

// Blanks are removed only at the ends; the one inside "al ice" stays. Text that is not valid UTF-8
// comes back unchanged.
TEST(CoreHandle, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  alice  ", "alice"},
      {"\t\n\v\f\ralice\r\n", "alice"},
      {"\u00a0\u2003al ice\u3000\u2029", "al ice"},
      {"\u200balice", "\u200balice"},  // zero-width space is no White_Space
      {"   ", ""},
      {"\u0085", ""},
      {"", ""},
      {"\xff bad \xfe", "\xff bad \xfe"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(CoreHandle, EachOperationQueuesItsCommand) {
  auto r = HandleRig::make();
  r.h.register_account(" INV ", " bob ", Secret("pw"), std::string("   "));
  r.h.register_account("inv", "bob", Secret("pw"), std::string("  Bob B  "));
  r.h.login(" alice\t", Secret("pw"));
  r.h.friends_request(" carol ");
  r.h.guild_create("  Guild ");
  r.h.room_rename(testing::id<RoomId>(1), " Room ");

  // Commands come out in the order of the calls above, so each std::get also checks which
  // operation queued the command.
  auto reg1 = std::get<Command::Register>(r.next().v);
  EXPECT_EQ(reg1.invite_code, " INV ") << "the invite code goes unchanged";
  EXPECT_EQ(reg1.login, "bob");
  EXPECT_FALSE(reg1.display_name) << "blank names are dropped";
  auto reg2 = std::get<Command::Register>(r.next().v);
  EXPECT_EQ(reg2.display_name, "  Bob B  ") << "a real name keeps its blanks";
  auto login = std::get<Command::Login>(r.next().v);
  EXPECT_EQ(login.login, "alice");
  EXPECT_EQ(login.password.expose(), "pw");
  EXPECT_EQ(std::get<Command::FriendRequest>(r.next().v).login, " carol ") << "friend logins are not trimmed";
  EXPECT_EQ(std::get<Command::GuildCreate>(r.next().v).name, "Guild");
  EXPECT_EQ(std::get<Command::RoomRename>(r.next().v).name, "Room");
}

TEST(CoreHandle, CopiesShareTheQueueAndQueueingAfterTheEndIsHarmless) {
  auto r = HandleRig::make();
  CoreHandle copy = r.h;
  copy.retry_now();
  r.h.room_leave();
  EXPECT_TRUE(std::holds_alternative<Command::RetryNow>(r.next().v));
  EXPECT_TRUE(std::holds_alternative<Command::RoomLeave>(r.next().v));
  { auto gone = std::move(r.rx); }
  // The receiver is gone, so the command has nowhere to go and the call must simply return.
  copy.set_volume(testing::id<UserId>(2), 500);
  SUCCEED();
}

}  // namespace
}  // namespace wj_core
