#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sample_report.hpp"
#include "wj_diag/build.hpp"

namespace {

using namespace wj_diag;
namespace fs = std::filesystem;
using wj_diag::testing::full_report;
using wj_diag::testing::utc;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "wj-diag-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ / name, std::ios::binary) << bytes;
    return path_ / name;
  }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string numbered(const std::string& prefix, int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += fmt::format("{}{}\n", prefix, i);
  return out;
}

TEST(LogTail, KeepsTheLastLinesAcrossFilesInOrder) {
  TempDir dir;
  const fs::path backup = dir.write("wj-desktop.1.log", numbered("old ", 150));
  const fs::path current = dir.write("wj-desktop.log", numbered("new ", 100));
  const std::vector<fs::path> files{backup, current};
  auto tail = log_tail(files, 200);
  ASSERT_EQ(tail.size(), 200u);
  EXPECT_EQ(tail.front(), "old 51");
  EXPECT_EQ(tail[99], "old 150");
  EXPECT_EQ(tail[100], "new 1");
  EXPECT_EQ(tail.back(), "new 100");

  const std::vector<fs::path> missing_backup{dir.path() / "absent.log", current, dir.path()};
  tail = log_tail(missing_backup, 200);
  ASSERT_EQ(tail.size(), 100u);
  EXPECT_EQ(tail.front(), "new 1");
  EXPECT_TRUE(log_tail(files, 0).empty());
}

TEST(LogTail, SplitsLinesAndRepairsBadBytes) {
  const struct {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\r\nb", {"a", "b"}},
      {"a\rb", {"a\rb"}},
      {"x\n", {"x"}},
      {"\n\n", {"", ""}},
      {"a\r", {"a\r"}},
      {"a\xff"
       "b\n\xe2\x82\n",
       {"a\xEF\xBF\xBD"
        "b",
        "\xEF\xBF\xBD"}},
      {"ok \xd0\x9f\n", {"ok \xd0\x9f"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::vector<fs::path> files{dir.write("log", c.bytes)};
    EXPECT_EQ(log_tail(files, 200), c.lines);
  }
}

TEST(LogTail, ALogPastTwoGibibytesGivesItsLastLines) {
  // A sparse file: 2 GiB and a little of nothing, then the lines that matter.
  TempDir dir;
  const fs::path big = dir.path() / "wj-desktop.log";
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const auto hole = static_cast<off_t>((std::uint64_t{1} << 31) + 3);
  ASSERT_EQ(::ftruncate(fd, hole), 0);
  const std::string lines = "\n" + numbered("late ", 3);
  ASSERT_EQ(::pwrite(fd, lines.data(), lines.size(), hole), static_cast<ssize_t>(lines.size()));
  ::close(fd);
  const std::vector<fs::path> files{big};
  EXPECT_EQ(log_tail(files, 200), (std::vector<std::string>{"late 1", "late 2", "late 3"}));
}

TEST(LogTail, ALongFileIsReadFromItsEndWithoutAHalfLine) {
  // Long lines: the bytes read from the end start inside one, which must not show, or right after
  // a line feed, which must lose no line.
  for (const std::size_t length : {std::size_t{50000}, std::size_t{65536}}) {
    SCOPED_TRACE(length);
    TempDir dir;
    std::string text;
    const int count = static_cast<int>(2 * log_read_limit / length);
    for (int i = 0; i < count; ++i) text += fmt::format("{:05} ", i) + std::string(length - 7, 'x') + "\n";
    const fs::path backup = dir.write("wj-desktop.1.log", text);
    const fs::path current = dir.write("wj-desktop.log", numbered("new ", 2));
    const std::vector<fs::path> files{backup, current};
    const auto tail = log_tail(files, 200);
    ASSERT_EQ(tail.size(), log_read_limit / length + 2);
    for (std::size_t i = 0; i + 2 < tail.size(); ++i) {
      ASSERT_EQ(tail[i].size(), length - 1) << i;
      EXPECT_EQ(tail[i].substr(0, 5),
                fmt::format("{:05}", count - static_cast<int>(tail.size() - 2) + static_cast<int>(i)));
    }
    EXPECT_EQ(tail[tail.size() - 2], "new 1");
    EXPECT_EQ(tail.back(), "new 2");
  }
}

TEST(RenderIntervals, StatisticsFromTheSortedCopy) {
  RenderInfo r;
  r.backend = "metal";
  r.seconds = 5.0;
  r.set_intervals({});
  EXPECT_EQ(r.frames, 0u);
  EXPECT_FALSE(r.p50_ms || r.p95_ms || r.p99_ms || r.max_ms);

  const std::vector<double> one{16.7};
  r.set_intervals(one);
  EXPECT_EQ(r.frames, 1u);
  EXPECT_EQ(r.p50_ms, 16.7);
  EXPECT_EQ(r.p95_ms, 16.7);
  EXPECT_EQ(r.p99_ms, 16.7);
  EXPECT_EQ(r.max_ms, 16.7);

  const std::vector<double> four{40, 10, 30, 20};
  r.set_intervals(four);
  EXPECT_EQ(r.frames, 4u);
  EXPECT_EQ(r.p50_ms, 30.0);
  EXPECT_EQ(r.p95_ms, 40.0);
  EXPECT_EQ(r.p99_ms, 40.0);
  EXPECT_EQ(r.max_ms, 40.0);
  EXPECT_EQ(four, (std::vector<double>{40, 10, 30, 20}));
  EXPECT_EQ(r.backend, "metal");
  EXPECT_EQ(r.seconds, 5.0);

  std::vector<double> hundred;
  for (int i = 99; i >= 0; --i) hundred.push_back(i);
  r.set_intervals(hundred);
  EXPECT_EQ(r.p50_ms, 50.0);  // 49.5 rounds up
  EXPECT_EQ(r.p95_ms, 94.0);
  EXPECT_EQ(r.p99_ms, 98.0);

  // Total order: -0.0 before 0.0, NaN after everything.
  const std::vector<double> odd{std::nan(""), 1.0, 0.0, -0.0};
  r.set_intervals(odd);
  EXPECT_TRUE(std::isnan(*r.max_ms));
  EXPECT_EQ(*r.p50_ms, 1.0);
  const std::vector<double> zeros{0.0, -0.0, 0.0};
  r.set_intervals(zeros);
  EXPECT_FALSE(std::signbit(*r.p50_ms));
}

TEST(OsInfo, LongVersionFromOsReleaseAndKernel) {
  const struct {
    std::optional<std::string_view> release, kernel;
    const char* text;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "6.1.0-18-amd64",
       "Debian GNU/Linux 12 (bookworm); Linux 6.1.0-18-amd64"},
      {"NAME=Fedora\nVERSION=\"39 (Workstation)\"\n", std::nullopt, "Fedora 39 (Workstation)"},
      {"PRETTY_NAME='Arch Linux'", "6.7", "Arch Linux; Linux 6.7"},
      {"PRETTY_NAME=\"A \\\"B\\\"\"", std::nullopt, "A \"B\""},
      {"# nothing useful\n", "6.1", "Linux 6.1"},
      {std::nullopt, std::nullopt, "?"},
  };
  for (const auto& c : cases) {
    const OsInfo info = os_info_from(c.release, c.kernel);
    EXPECT_EQ(info.os, c.text);
    EXPECT_EQ(info.platform, "linux-x86_64");
    EXPECT_EQ(info.arch, "x86_64");
  }
  const OsInfo here = os_info();
  EXPECT_EQ(here.platform, "linux-x86_64");
  EXPECT_NE(here.os.find("Linux"), std::string::npos) << here.os;
}

Inputs window_inputs() {
  Inputs in;
  in.app_name = "wj-desktop";
  in.app_version = "0.1.5";
  in.app_build = "dev";
  in.render = full_report().render;
  in.audio.inputs = {AudioDevice{"Mic", true, 1, 48000.0, {48000.0}}};
  in.network.server = ServerProbe{};
  in.network.server->error = "сборка для разработки: сеть выключена";
  in.network.media_node = "нет";
  in.updater = wj_updater::initial_status("0.1.5");
  return in;
}

TEST(BuildReport, AssemblesScrubsAndReadsBack) {
  TempDir dir;
  Inputs in = window_inputs();
  in.log_files = {dir.path() / "wj-desktop.1.log",
                  dir.write("wj-desktop.log", "2024-05-06 07:08:09Z INFO start\n")};
  in.network.media_node = "нет /home/tester/x";
  const auto before = std::chrono::system_clock::now();
  const DiagReport r = build_report(std::move(in), Scrubber("/home/tester", "tester"));
  const auto after = std::chrono::system_clock::now();
  EXPECT_GE(r.generated_at.utc, std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_LE(r.generated_at.utc, after);
  EXPECT_EQ(r.app, (AppInfo{"wj-desktop", "0.1.5", 2, "dev"}));
  EXPECT_EQ(r.os, os_info());
  EXPECT_EQ(r.render, full_report().render);
  EXPECT_EQ(r.audio.inputs.size(), 1u);
  EXPECT_EQ(r.network.media_node, "нет ~/x");
  EXPECT_EQ(r.network.server->error, "сборка для разработки: сеть выключена");
  EXPECT_FALSE(r.media);
  EXPECT_EQ(r.log_tail, std::vector<std::string>{"2024-05-06 07:08:09Z INFO start"});
}

TEST(BuildReport, FallsBackWhenTheScrubbedValueDoesNotReadBack) {
  Inputs in = window_inputs();
  in.media = full_report().media;
  in.media->send_kbps = std::numeric_limits<double>::quiet_NaN();
  in.network.gateway = GatewayInfo{true, 5u, 0, std::nullopt};
  in.updater.state = wj_updater::update_state::Ready{"0.2.0"};
  in.updater.last_error = "boom";
  const RenderInfo render = *in.render;
  const DiagReport r = build_report(std::move(in), Scrubber(std::nullopt, std::nullopt));
  EXPECT_EQ(r.app.build, "dev");
  EXPECT_EQ(r.render, render);
  EXPECT_EQ(r.os, os_info());
  EXPECT_FALSE(r.media);
  EXPECT_EQ(r.network, (NetworkInfo{std::nullopt, "", std::nullopt}));
  EXPECT_EQ(r.audio, (AudioInfo{{}, {}, "скрыто: отчёт не прошёл чистку"}));
  EXPECT_EQ(r.updater, wj_updater::initial_status("0.1.5"));
  EXPECT_EQ(r.log_tail, std::vector<std::string>{
                            "журнал скрыт: отчёт не прошёл чистку (invalid type: null, expected f64)"});
  // The fallback itself writes and reads back.
  EXPECT_TRUE(from_value(*to_value(r)));
}

TEST(BuildReport, FallsBackWhenTheReportCannotBeWrittenAtAll) {
  Inputs in = window_inputs();
  wj_release::OffsetTime far;
  far.utc_seconds = utc(10000, 1, 1, 0, 0, 0).utc;
  in.updater.last_check = far;
  const DiagReport r = build_report(std::move(in), Scrubber(std::nullopt, std::nullopt));
  EXPECT_EQ(r.updater, wj_updater::initial_status("0.1.5"));
  ASSERT_EQ(r.log_tail.size(), 1u);
  EXPECT_TRUE(r.log_tail[0].starts_with("журнал скрыт: отчёт не прошёл чистку (")) << r.log_tail[0];
  EXPECT_TRUE(to_value(r));
  EXPECT_TRUE(Value::parse(r.to_json()).contains("generated_at"));
}

TEST(BuildReport, ExemptKeysSurviveAUserNamedLikeAState) {
  Inputs in = window_inputs();
  in.network.media_node = "idle";
  wj_release::OffsetTime checked;
  checked.utc_seconds = utc(2024, 5, 6, 1, 2, 3).utc;
  checked.nanos = 5;
  in.updater.last_check = checked;
  const DiagReport r = build_report(std::move(in), Scrubber(std::nullopt, "idle"));
  EXPECT_TRUE(std::holds_alternative<wj_updater::update_state::Idle>(r.updater.state));
  EXPECT_EQ(r.updater.last_check, checked);
  EXPECT_EQ(r.network.media_node, "~");
  EXPECT_NE(r.audio.error, std::optional<std::string>("скрыто: отчёт не прошёл чистку"));
}

TEST(SaveCopy, WritesThePrivateDatedFile) {
  TempDir dir;
  const fs::path folder = dir.path() / "data" / "diag";
  DiagReport r = full_report();
  auto path = save_copy(r, folder);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, folder / "diag-20240506-070809.json");
  EXPECT_EQ(slurp(*path), r.to_json());
  EXPECT_NE(slurp(*path).back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const fs::path& d : {dir.path() / "data", folder}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }

  // A second copy within the same second replaces the first, and a wider mode left on it is narrowed.
  ::chmod(path->c_str(), 0644);
  r.app.version = "9.9.9";
  r.generated_at.nanos = 999'000'000;
  auto again = save_copy(r, folder);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(slurp(*again), r.to_json());
  ASSERT_EQ(::stat(again->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(SaveCopy, FailuresAndUnwritableTimes) {
  TempDir dir;
  const fs::path blocker = dir.write("plain-file", "x");
  auto failed = save_copy(full_report(), blocker / "diag");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::error_code(ENOTDIR, std::system_category()));
  EXPECT_FALSE(fs::exists(blocker / "diag"));

  DiagReport r = full_report();
  r.generated_at = utc(10000, 1, 1, 0, 0, 0);
  auto path = save_copy(r, dir.path());
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "diag-unknown.json");
  EXPECT_TRUE(Value::parse(slurp(*path)).contains("error"));
}

TEST(BuildReport, CanarySecretsNeverLeaveTheReport) {
  const std::string password = "Canary-Pass-7319";
  const std::string token = "canary-tok-5521";
  const std::string recovery = "CANARY-RC-8842";
  const std::string jwt = "eyJhbGciOiJFZERTQSJ9.eyJzdWIiOiJjYW5hcnkifQ.c2lnbmF0dXJl";
  TempDir dir;
  const std::string log = fmt::format(
      "2024-05-06 07:00:00Z INFO вход: login=tester password={}\n"
      "2024-05-06 07:00:01Z ERROR http: Authorization: Bearer {}\n"
      "2024-05-06 07:00:02Z INFO registered, recovery_code: {}\n"
      "2024-05-06 07:00:03Z INFO session {{\"token\": \"{}\", \"ok\": true}}\n"
      "2024-05-06 07:00:04Z INFO raw {}\n"
      "2024-05-06 07:00:05Z INFO opened /home/tester/.local/share/wj-desktop\n",
      password, token, recovery, token, jwt);
  Inputs in = window_inputs();
  in.log_files = {dir.write("wj-desktop.log", log)};
  in.updater.last_error = fmt::format("сбой: token={}", token);
  in.network.server->error = fmt::format("/v1/health: пароль: «{}»", password);
  in.audio.inputs[0].name = fmt::format("mic (secret: {})", recovery);
  in.network.gateway = GatewayInfo{false, std::nullopt, 2, fmt::format("код 4001: bearer {}", jwt)};
  const DiagReport r = build_report(std::move(in), Scrubber("/home/tester", "tester"));

  ASSERT_EQ(r.log_tail.size(), 6u) << "the report fell back: " << r.log_tail[0];
  const std::string saved = [&] {
    auto path = save_copy(r, dir.path() / "diag");
    EXPECT_TRUE(path);
    return slurp(*path);
  }();
  const std::string body = to_value(r)->dump();
  for (const std::string* text : {&saved, &body}) {
    for (const std::string& secret : {password, token, recovery, jwt, std::string("/home/tester")}) {
      EXPECT_EQ(text->find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(text->find("<redacted>"), std::string::npos);
  }
  EXPECT_EQ(r.log_tail[1], "2024-05-06 07:00:01Z ERROR http: Authorization: Bearer <redacted>");
  EXPECT_EQ(r.log_tail[5], "2024-05-06 07:00:05Z INFO opened ~/.local/share/wj-desktop");
}

}  // namespace
