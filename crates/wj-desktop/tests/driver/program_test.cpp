// The driver in the real program under the test environment: scripts without a server, and two
// clients that meet through the local test service and hear each other in a voice room.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>

#include "../entry/child.hpp"
#include "../shell/temp_dir.hpp"
#include "wj_test/service.hpp"

namespace wj_desktop {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::slurp;
using testing::spit;
using testing::TempDir;
namespace fs = std::filesystem;

// Starts the real binary with --autopilot and judges it by exit status, standard output, standard
// error and its log file. The short tests go through run_script, which writes the script, gives
// the child its own data folder and collects everything into a Ran. The last test starts a local
// service and two clients at once, which coordinate only through the service and through files in
// a shared temporary folder. Exact error texts, including the script line number, are part of what
// is checked.
std::string log_of(const fs::path& data) {
  return slurp(data / "logs" / "wj-desktop.log");
}

struct Ran {
  testing::Finished f;
  std::string log;
};

// The name must be unique within a TempDir, since both the script and the data folder are named
// after it; a repeated name would mix the state and logs of two runs. Extra arguments go after the
// fixed ones.
Ran run_script(const TempDir& dir, const std::string& name, const std::string& script,
               const std::vector<std::string>& extra = {}, std::chrono::seconds limit = 30s) {
  const fs::path path = dir.path / (name + ".script");
  spit(path, script);
  const fs::path data = dir.path / (name + "-data");
  std::vector<std::string> args{"--data-dir", data.string(), "--autopilot", path.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  Child c(WJ_DESKTOP_BIN, args, dir.path.string());
  auto f = c.wait(limit);
  Ran r;
  // After a timeout f stays at its defaults, but the log is still read, so a failing test can show
  // how far the program got.
  if (f) r.f = *f;
  r.log = log_of(data);
  return r;
}

TEST(Driver, WaitForOnlineWithoutAConnectionFailsAtOnceNamingTheActionTable) {
  TempDir dir;
  // A limit of 0 still checks the condition once. Nothing is connected, so the run ends at once,
  // and the message closes with the empty action table "{}".
  const auto r = run_script(dir, "offline", "wait 0 online\n");
  EXPECT_EQ(r.f.status, 1) << r.f.err;
  EXPECT_EQ(r.f.err, "autopilot: строка 1: «wait 0 online»: не дождались; действия ядра: {}\n");
  EXPECT_EQ(r.f.out, "");
  // The log must carry the same failure, though without the line number that standard error has.
  EXPECT_NE(r.log.find("ERROR autopilot: «wait 0 online»: не дождались; действия ядра: {}"),
            std::string::npos)
      << r.log;
}

TEST(Driver, FailingLinesEndWithStatusOneAndTheirText) {
  TempDir dir;
  spit(dir.path / "login.txt", "alice\n");
  struct Case {
    std::string script;
    std::string err;     // the whole standard error
    std::string out_re;  // standard output, as a pattern
  };
  // The number in the message counts only lines that hold commands. In the first case the comment
  // and the blank line are skipped, so type, sleep and friends are 1 to 3 and create_room is 4.
  // The three lines before the failure are echoed with their times, and the pattern for sleep
  // accepts 250 ms or more. Where the first command fails, standard output must be empty: only
  // finished commands are echoed there.
  const std::vector<Case> cases = {
      {"# comment\n\ntype login @" + (dir.path / "login.txt").string() +
           "\nsleep +250\npress friends\npress create_room Новая комната\n",
       "autopilot: строка 4: «press create_room Новая комната»: не на сервере\n",
       "autopilot: type login @\\S+ — \\d+ мс\nautopilot: sleep \\+250 — "
       "(2[5-9]\\d|[3-9]\\d\\d|[1-9]\\d{3,}) мс\n"
       "autopilot: press friends — \\d+ мс\n"},
      {"type login @" + (dir.path / "missing.txt").string() + "\n",
       "autopilot: строка 1: «type login @" + (dir.path / "missing.txt").string() +
           "»: " + (dir.path / "missing.txt").string() + ": No such file or directory\n",
       ""},
      {"type nofield x\n", "autopilot: строка 1: «type nofield x»: нет поля nofield\n", ""},
      {"press nothing at all\n",
       "autopilot: строка 1: «press nothing at all»: неизвестное действие nothing\n", ""},
      {"wait 1 nothing\n", "autopilot: строка 1: «wait 1 nothing»: неизвестное условие nothing\n", ""},
      {"wait 0 people many\n", "autopilot: строка 1: «wait 0 people many»: недопустимая цифра\n", ""},
      {"wait 1e9 online\n", "autopilot: строка 1: «wait 1e9 online»: wait <секунд> <условие> [аргумент]\n",
       ""},
      {"wait -1 online\n", "autopilot: строка 1: «wait -1 online»: wait <секунд> <условие> [аргумент]\n", ""},
      {"waitfile 5\n", "autopilot: строка 1: «waitfile 5»: waitfile <секунд> <файл>\n", ""},
      {"waitfile 0.3 " + (dir.path / "never").string() + "\n",
       "autopilot: строка 1: «waitfile 0.3 " + (dir.path / "never").string() + "»: нет файла " +
           (dir.path / "never").string() + "\n",
       ""},
      {"sleep -5\n", "autopilot: строка 1: «sleep -5»: sleep <мс>\n", ""},
      {"sleep\n", "autopilot: строка 1: «sleep»: sleep <мс>\n", ""},
      {"press accept_request\n", "autopilot: строка 1: «press accept_request»: нет входящих заявок\n", ""},
      {"press join Комната\n", "autopilot: строка 1: «press join Комната»: нет такой комнаты\n", ""},
      {"press guild Сервер\n", "autopilot: строка 1: «press guild Сервер»: нет такого сервера\n", ""},
      {"wait 0 room Общая комната\n",
       "autopilot: строка 1: «wait 0 room Общая комната»: не дождались; действия ядра: {}\n", ""},
      {"frobnicate now\n", "autopilot: строка 1: «frobnicate now»: неизвестная команда frobnicate\n", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new name for each case gives it a fresh data folder, so no case sees what an earlier one
    // stored.
    const auto r = run_script(dir, "case" + std::to_string(n++), c.script);
    EXPECT_EQ(r.f.status, 1) << c.script << r.f.err;
    EXPECT_EQ(r.f.err, c.err) << c.script;
    // regex_match has to cover the whole output, so an additional line fails the test; patterns
    // are used because the times differ from run to run.
    EXPECT_TRUE(std::regex_match(r.f.out, std::regex(c.out_re))) << c.script << "\n" << r.f.out;
  }
}

TEST(Driver, UnreadableScriptEndsWithStatusTwo) {
  TempDir dir;
  const fs::path missing = dir.path / "none.script";
  Child c(WJ_DESKTOP_BIN, {"--data-dir", (dir.path / "data").string(), "--autopilot", missing.string()},
          dir.path.string());
  auto f = c.wait(30s);
  ASSERT_TRUE(f);
  // Status 2 means that the script could not be read at all, as opposed to 1 for a line that
  // failed.
  EXPECT_EQ(f->status, 2);
  EXPECT_EQ(f->err, "autopilot: " + missing.string() + ": No such file or directory\n");
}

TEST(Driver, MaskedTextIsNeverEchoed) {
  TempDir dir;
  // Two masked fields are typed and then an unknown command ends the run, so the error path and
  // the log are covered as well as the echo.
  const auto r =
      run_script(dir, "mask", "type password hunter2-secret\ntype reg_password other-secret\nbogus\n");
  EXPECT_EQ(r.f.status, 1);
  EXPECT_TRUE(std::regex_match(r.f.out, std::regex("autopilot: type password \\*\\*\\* — \\d+ мс\n"
                                                   "autopilot: type reg_password \\*\\*\\* — \\d+ мс\n")))
      << r.f.out;
  EXPECT_EQ(r.f.err, "autopilot: строка 3: «bogus»: неизвестная команда bogus\n");
  // All three places the program writes to are searched, because masking the echo alone would
  // still leave the log.
  for (const auto* secret : {"hunter2", "other-secret"}) {
    EXPECT_EQ(r.f.out.find(secret), std::string::npos);
    EXPECT_EQ(r.f.err.find(secret), std::string::npos);
    EXPECT_EQ(r.log.find(secret), std::string::npos);
  }
}

TEST(Driver, TouchWaitfileShotAndQuitEndWithZero) {
  TempDir dir;
  const fs::path flag = dir.path / "flag", shot = dir.path / "shot.png";
  // The file is touched first, so waitfile finds it right away. The last shot has an extension
  // that names no image format; it ends this run with status 1, after the earlier commands have
  // done their work. Status 0 is checked by the second script, which ends with quit.
  const auto r = run_script(dir, "ok",
                            "touch " + flag.string() + "\nwaitfile 1 " + flag.string() + "\nshot " +
                                shot.string() + "\nshot " + (dir.path / "shot.bmpx").string() + "\n");
  EXPECT_EQ(r.f.status, 1);
  EXPECT_NE(r.f.err.find("«shot " + (dir.path / "shot.bmpx").string() + "»: формат изображения"),
            std::string::npos)
      << r.f.err;
  EXPECT_TRUE(fs::exists(flag));
  ASSERT_TRUE(fs::exists(shot));
  // A PNG file starts with one non-text byte followed by the letters "PNG", hence the offset of 1.
  EXPECT_EQ(slurp(shot).substr(1, 3), "PNG");

  const auto q = run_script(dir, "quit", "# only this\n\nquit\n");
  EXPECT_EQ(q.f.status, 0) << q.f.err;
  EXPECT_TRUE(std::regex_match(q.f.out, std::regex("autopilot: quit — \\d+ мс\n"))) << q.f.out;
}

// Writes a mono 16-bit PCM WAV file at 48000 samples per second. For 300 seconds that is
// 14,400,000 samples and 28,800,000 bytes of data. The numbers are written as they lie in memory,
// which matches the little-endian WAV format only on a little-endian machine.
void write_tone(const fs::path& p, int seconds, double hz) {
  const std::uint32_t rate = 48000, n = rate * std::uint32_t(seconds), bytes = n * 2;
  std::ofstream f(p, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  // The comma operator guarantees the order from left to right, and the header depends on it. The
  // RIFF size is 36 + bytes, the file without its first 8 bytes; rate * 2 is the number of bytes
  // per second for one channel of two-byte samples.
  f.write("RIFF", 4), u32(36 + bytes), f.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(rate),
      u32(rate * 2), u16(2), u16(16), f.write("data", 4), u32(bytes);
  std::vector<std::int16_t> s(n);
  // A peak of 16000 is about half of the 16-bit range, loud enough to be heard as sound and far
  // from overflow.
  for (std::uint32_t i = 0; i < n; ++i)
    s[i] = std::int16_t(16000 * std::sin(2 * M_PI * hz * double(i) / rate));
  f.write(reinterpret_cast<const char*>(s.data()), std::streamsize(bytes));
}

TEST(Driver, TwoClientsMeetTalkAndLeave) {
  wj_test::Options o;
  o.also_ipv6 = false;
  auto started = wj_test::Service::start(o);
  ASSERT_TRUE(started) << started.error();
  // The service is owned here and must outlive both clients, which talk to it until they leave.
  auto svc = std::move(*started);
  wj_test::SeedUser seed;
  seed.login = "alice";
  seed.password = "alice-password-1";
  seed.display_name = "Алиса";
  seed.invite_codes = {"C0DE4B0B2026"};
  ASSERT_TRUE(svc->add_user(seed));

  TempDir dir;
  const std::string d = dir.path.string();
  // Each tone lasts 300 seconds, as long as the limit given to the first client below, so that
  // neither microphone falls silent before the other side has heard it.
  write_tone(dir.path / "a.wav", 300, 440);
  write_tone(dir.path / "b.wav", 300, 330);
  // alice logs in and exports an invite, and that file is the signal bob waits for. She then has
  // to accept his request and see him as a friend before she creates the server and invites him.
  // After hearing bob she touches a-heard but leaves only when b-heard appears: leaving earlier
  // could silence her before bob's own wait is met.
  const std::string a_script =
      "type login alice\n"
      "type password alice-password-1\n"
      "press login\n"
      "wait 30 signed_in\n"
      "export_invite " +
      d +
      "/invite.txt\n"
      "wait 60 request_in\n"
      "press accept_request\n"
      "wait 30 friend bob\n"
      "press create_server Сервер теста\n"
      "wait 30 guild Сервер теста\n"
      "press guild Сервер теста\n"
      "press create_room Голос теста\n"
      "wait 30 room Голос теста\n"
      "press invite bob\n"
      "press noise_off\n"
      "press join Голос теста\n"
      "wait 30 media\n"
      "wait 60 people 2\n"
      "wait 60 speaking bob\n"
      "touch " +
      d +
      "/a-heard\n"
      "waitfile 60 " +
      d +
      "/b-heard\n"
      "press leave\n"
      "wait 30 people 0\n"
      "quit\n";
  // bob can register only once alice's file exists, since his invite code is read from it. The
  // recovery code must be acknowledged before the wait for signed_in, because a pending code
  // counts as not signed in. He sees the room only after alice's invitation, so his wait for it
  // also orders the two scripts. The a-heard and b-heard files work here in the opposite
  // direction.
  const std::string b_script = "waitfile 60 " + d +
                               "/invite.txt\n"
                               "press page_register\n"
                               "type reg_invite @" +
                               d +
                               "/invite.txt\n"
                               "type reg_login bob\n"
                               "type reg_name Боб\n"
                               "type reg_password bob-password-123\n"
                               "press register\n"
                               "wait 30 recovery\n"
                               "press ack_recovery\n"
                               "wait 30 signed_in\n"
                               "press friends\n"
                               "press tab_add\n"
                               "type add_friend alice\n"
                               "press send_friend_request\n"
                               "wait 60 friend alice\n"
                               "wait 60 room Голос теста\n"
                               "press noise_off\n"
                               "press join Голос теста\n"
                               "wait 30 media\n"
                               "wait 60 people 2\n"
                               "wait 60 speaking alice\n"
                               "touch " +
                               d +
                               "/b-heard\n"
                               "waitfile 60 " +
                               d +
                               "/a-heard\n"
                               "press leave\n"
                               "wait 30 people 0\n"
                               "quit\n";
  spit(dir.path / "a.script", a_script);
  spit(dir.path / "b.script", b_script);
  // One letter selects the data folder, the tone, the output file and the script, so the two
  // clients share nothing but the service and the signal files.
  auto args = [&](const std::string& who) {
    return std::vector<std::string>{"--server",    svc->base_url(),
                                    "--pin",       svc->pin_hex(),
                                    "--data-dir",  d + "/" + who,
                                    "--audio-in",  d + "/" + who + ".wav",
                                    "--audio-out", d + "/" + who + "-out.wav",
                                    "--autopilot", d + "/" + who + ".script"};
  };
  // Both must be running before either is waited for: each script stops at points that only the
  // other one can satisfy.
  Child a(WJ_DESKTOP_BIN, args("a"), d);
  Child b(WJ_DESKTOP_BIN, args("b"), d);
  auto fa = a.wait(300s);
  // Both leave at nearly the same time, so once the first has ended the second needs only a short
  // limit of its own.
  auto fb = b.wait(60s);
  // Both results are dereferenced below, so a timeout of either client has to end the test here.
  ASSERT_TRUE(fa && fb);
  const std::string la = log_of(dir.path / "a"), lb = log_of(dir.path / "b");
  EXPECT_EQ(fa->status, 0) << fa->out << fa->err << la;
  EXPECT_EQ(fb->status, 0) << fb->out << fb->err << lb;
  // A command is echoed with its time once it has succeeded, so this line proves that the voice
  // was really heard, beyond the exit status.
  EXPECT_NE(fa->out.find("autopilot: wait 60 speaking bob — "), std::string::npos) << fa->out;
  EXPECT_NE(fb->out.find("autopilot: wait 60 speaking alice — "), std::string::npos) << fb->out;
  EXPECT_NE(fb->out.find("autopilot: type reg_password *** — "), std::string::npos) << fb->out;
  // The invite file holds exactly the code.
  const std::string code = slurp(dir.path / "invite.txt");
  EXPECT_FALSE(code.empty());
  // A trailing line break would become part of what bob's script reads with "@", so the file may
  // hold no white space of this kind.
  EXPECT_EQ(code.find_first_of(" \n\r"), std::string::npos);
  for (const auto* secret : {"alice-password-1", "bob-password-123"}) {
    // Each password is searched for in the output, errors and log of both clients, since either
    // program could leak what it was given to type.
    for (const std::string* text :
         std::vector<const std::string*>{&fa->out, &fa->err, &fb->out, &fb->err, &la, &lb})
      EXPECT_EQ(text->find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace wj_desktop
