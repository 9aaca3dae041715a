// The driver's script text: lines, commands and their numbers, the masked echo, and the lookups
// that read a snapshot.
#include <gtest/gtest.h>

#include "wj_desktop/autopilot.hpp"

namespace wj_desktop::autopilot {
namespace {

using namespace std::chrono_literals;

// Pins down the pure text side of the driver: cutting a script into lines, splitting a line into
// word and argument, reading numbers, and the echo that hides passwords. Nothing here opens a
// window; each test passes strings and compares the parsed value or the exact error text. Parsing
// goes in stages, script_lines first, then split_command, then the parser of the particular
// command, so later stages rely on the trimming done by earlier ones. The Lookup tests build an
// AppState by hand and query it directly.
TEST(Script, LinesSkipEmptyAndCommentsAndCountTheRest) {
  EXPECT_TRUE(script_lines("").empty());
  EXPECT_TRUE(script_lines("# only\n\n   \r\n  # indented comment\n").empty());
  const auto lines = script_lines("  type login alice \r\n# note\n\npress login\r\nquit");
  // Six lines go in and three come out: the note and the blank line vanish, and the spaces and
  // carriage returns around the rest are cut.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "type login alice");
  EXPECT_EQ(lines[1], "press login");
  EXPECT_EQ(lines[2], "quit");
}

TEST(Script, CommandSplitsAtTheFirstSpace) {
  struct Case {
    std::string line, word, arg;
  };
  // Only the first gap is a separator. In "press   guild  Мой сервер " the three spaces after the
  // word and the trailing one disappear, but the two after "guild" stay in the argument.
  for (const auto& c : std::vector<Case>{{"quit", "quit", ""},
                                         {"touch /tmp/a b", "touch", "/tmp/a b"},
                                         {"press   guild  Мой сервер ", "press", "guild  Мой сервер"},
                                         {"type password", "type", "password"}}) {
    const Command got = split_command(c.line);
    EXPECT_EQ(got.word, c.word) << c.line;
    EXPECT_EQ(got.arg, c.arg) << c.line;
  }
}

TEST(Script, TypeAndPressKeepSpacesInTheirText) {
  auto t = parse_type("login al ice");
  EXPECT_EQ(t.field, "login");
  EXPECT_EQ(t.text, "al ice");
  // A field with no text is valid and gives an empty string, which clears the field.
  t = parse_type("password");
  EXPECT_EQ(t.field, "password");
  EXPECT_EQ(t.text, "");
  const auto p = parse_press("join Голосовая комната");
  EXPECT_EQ(p.action, "join");
  EXPECT_EQ(p.arg, "Голосовая комната");
  EXPECT_EQ(parse_press("leave").arg, "");
}

TEST(Script, WaitReadsSecondsConditionAndTheWholeArgument) {
  auto w = parse_wait("30 room Общая комната");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->limit, 30s);
  EXPECT_EQ(w->condition, "room");
  EXPECT_EQ(w->arg, "Общая комната");
  // Zero is a real limit: the condition is checked without waiting.
  w = parse_wait("0 online");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->limit, 0ms);
  EXPECT_EQ(w->condition, "online");
  EXPECT_EQ(w->arg, "");
  w = parse_wait("1.5 people 2");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->limit, 1500ms);
}

TEST(Script, BadSecondsAreTheUsageOfTheirCommand) {
  // The format is narrower than that of usual number parsers: signs, exponents, inf and nan are
  // refused, and so is anything above one day, such as 86400.5. The error is the usage line of the
  // command being parsed, so the same bad number reads differently for wait and waitfile.
  for (const std::string secs : {"", "-1", "abc", "1e3", "inf", "nan", "86400.5", "1e400", ".", "1..2", "+5",
                                 "99999999999999999999999"}) {
    auto w = parse_wait(secs + " online");
    ASSERT_FALSE(w) << secs;
    EXPECT_EQ(w.error(), "wait <секунд> <условие> [аргумент]");
    auto f = parse_waitfile(secs + " /tmp/x");
    ASSERT_FALSE(f) << secs;
    EXPECT_EQ(f.error(), "waitfile <секунд> <файл>");
  }
  // One day is still allowed: 86400 seconds become 86400000 ms.
  EXPECT_EQ(parse_seconds("86400"), std::chrono::milliseconds(86400000));
  // Rounding goes up: 0.0001 s is 0.1 ms, and rounding down would turn it into no wait at all.
  EXPECT_EQ(parse_seconds("0.0001"), 1ms);  // a part of a millisecond still waits one
}

TEST(Script, WaitFileNeedsAPath) {
  // "5" and "5 " have a good number but no path; the last one has a path but no number.
  for (const std::string arg : {"5", "5 ", "", "x /tmp/a"}) {
    auto f = parse_waitfile(arg);
    ASSERT_FALSE(f) << arg;
    EXPECT_EQ(f.error(), "waitfile <секунд> <файл>");
  }
  auto f = parse_waitfile("20 /tmp/a file");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->limit, 20s);
  // The path is the whole rest of the line, so it may contain spaces.
  EXPECT_EQ(f->path, "/tmp/a file");
}

TEST(Script, SleepTakesAnUnsignedMillisecondCount) {
  EXPECT_EQ(parse_sleep("250"), 250ms);
  // One leading plus is accepted here, unlike in the seconds of wait.
  EXPECT_EQ(parse_sleep("+250"), 250ms);
  EXPECT_EQ(parse_sleep("0"), 0ms);
  EXPECT_EQ(parse_sleep("86400000"), 86400000ms);
  // 86400001 is one past the limit of a day, and 18446744073709551616 is 2^64, one more than an
  // unsigned 64-bit number holds, so overflow must fail rather than wrap to 0. The leading space
  // in " 5" is not trimmed at this stage.
  for (const std::string arg :
       {"", "+", "-5", "++5", "2.5", "5ms", " 5", "86400001", "18446744073709551616"}) {
    auto s = parse_sleep(arg);
    ASSERT_FALSE(s) << arg;
    EXPECT_EQ(s.error(), "sleep <мс>");
  }
}

TEST(Script, CountsForPeople) {
  // Three failures have three texts: nothing to read, a character that is no digit (a minus counts
  // as one), and a value too large for the type.
  EXPECT_EQ(parse_count("2"), 2u);
  EXPECT_EQ(parse_count("+0"), 0u);
  EXPECT_EQ(parse_count("").error(), "пустой текст");
  EXPECT_EQ(parse_count("two").error(), "недопустимая цифра");
  EXPECT_EQ(parse_count("-1").error(), "недопустимая цифра");
  EXPECT_EQ(parse_count("99999999999999999999").error(), "слишком большое число");
}

TEST(Script, DeadlinesSaturate) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(deadline(now, 1500ms), now + 1500ms);
  // Only 1 ms is left before the end of the clock's range, so adding a day would overflow. The
  // result stops at the maximum instead of wrapping into the past, where a wait would end at once.
  const auto late = std::chrono::steady_clock::time_point::max() - 1ms;
  EXPECT_EQ(deadline(late, 86400000ms), std::chrono::steady_clock::time_point::max());
}

TEST(Script, MaskedFieldsNeverEchoTheirText) {
  struct Case {
    std::string line, shown;
  };
  // The whole text becomes three stars whatever its length or number of words. With no text there
  // is nothing to hide, and "@/tmp/pw" is shown because it names a file and not the password
  // itself.
  for (const auto& c : std::vector<Case>{{"type password s3cret words", "type password ***"},
                                         {"type reg_password hunter2", "type reg_password ***"},
                                         {"type password", "type password"},
                                         {"type password @/tmp/pw", "type password @/tmp/pw"},
                                         {"type login alice", "type login alice"},
                                         {"press login", "press login"}}) {
    EXPECT_EQ(shown_line(c.line), c.shown) << c.line;
  }
  EXPECT_TRUE(masked_field("password"));
  EXPECT_FALSE(masked_field("login"));
}

// n must be a single digit: it completes the last group of the UUID to twelve characters. With two
// digits the group would be too long, and the parse result is dereferenced unchecked.
wj_core::UserId uid(int n) {
  return *wj_core::UserId::parse("00000000-0000-4000-8000-00000000000" + std::to_string(n));
}

wj_core::state::Contact contact(int id, const std::string& login, bool online = false) {
  wj_core::state::Contact c;
  c.user.id = uid(id);
  c.user.login = login;
  c.online = online;
  return c;
}

TEST(Lookup, UserByLoginPrefersFriendsThenGuildMembersInOrder) {
  wj_core::AppState s;
  wj_core::state::Guild g1, g2;
  g1.name = "one";
  g1.members = {contact(1, "bob"), contact(2, "carol")};
  g2.name = "two";
  g2.members = {contact(3, "dave"), contact(4, "carol")};
  s.guilds = std::vector<wj_core::state::Guild>{g1, g2};
  s.friends = std::vector<wj_core::state::Contact>{contact(5, "bob")};
  // bob exists twice, as friend 5 and as member 1 of the first server; the friend wins.
  EXPECT_EQ(user_by_login(s, "bob"), uid(5));
  // carol is in both servers, and the earlier one decides: 2, not 4.
  EXPECT_EQ(user_by_login(s, "carol"), uid(2));
  EXPECT_EQ(user_by_login(s, "dave"), uid(3));
  EXPECT_EQ(user_by_login(s, "eve"), std::nullopt);
  // Logins are compared with regard to case.
  EXPECT_EQ(user_by_login(s, "Bob"), std::nullopt);
}

TEST(Lookup, ActionTableNamesFailuresWithTheirFields) {
  wj_core::AppState s;
  // An empty table still prints as "{}", the form that ends a failed wait message when no action
  // has run.
  EXPECT_EQ(action_table(s), "{}");
  wj_core::state::ActionError e;
  e.kind = wj_core::state::ErrorKind::InvalidCredentials;
  e.field = wj_core::state::Field::Password;
  e.message = "Неверный логин или пароль.";
  s.actions[wj_core::ActionKind::Login] = {wj_core::state::ActionStatus::Failed{e}};
  s.actions[wj_core::ActionKind::LoadInvites] = {wj_core::state::ActionStatus::Pending{}};
  const std::string t = action_table(s);
  // The search is for a part of the text, so the order of the two entries stays open. The field
  // retry_after_secs was never set and must still be printed, as None.
  EXPECT_NE(t.find("Login: Failed { kind: InvalidCredentials, field: Password, message: \"Неверный логин или "
                   "пароль.\", retry_after_secs: None }"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("LoadInvites: Pending"), std::string::npos) << t;
}

}  // namespace
}  // namespace wj_desktop::autopilot
