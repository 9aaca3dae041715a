// Start-up time of the whole program: from exec to its first presented frame, under Xvfb. The
// first frame is seen the way the updater's watchdog sees it: the program is started as a new
// version waiting for confirmation and writes its start marker after the first presented frame.
// The program's own log line about that frame gives the steps in between; loading is the time
// from exec to the program's entry. Without a display of its own the benchmark runs itself
// again inside the test environment.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path g_dir;

// One start's times in milliseconds: exec to the first frame, then its steps.
struct Start {
  double total = -1;
  std::map<std::string, double> steps;
};

// The steps of "запуск: первый кадр через … мс после входа (журнал и настройки …, …; вход в … мс
// по монотонным часам)", by name; "вход" is the program's entry on the monotonic clock.
std::map<std::string, double> read_steps(const fs::path& log) {
  std::ifstream in(log);
  std::string line;
  const std::string head = "запуск: первый кадр через ";
  std::map<std::string, double> out;
  while (std::getline(in, line)) {
    auto at = line.find(head);
    if (at == std::string::npos) continue;
    auto open = line.find('(', at), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string inner = line.substr(open + 1, close - open - 1);
    for (char& c : inner)
      if (c == ';') c = ',';
    std::stringstream parts(inner);
    std::string part;
    while (std::getline(parts, part, ',')) {
      // "журнал и настройки 12.3" or "вход в 123.456 мс по монотонным часам"
      std::stringstream words(part);
      std::string word, name;
      double value = -1;
      while (words >> word) {
        char* end = nullptr;
        double v = std::strtod(word.c_str(), &end);
        if (end && *end == 0 && !word.empty()) {
          value = v;
          break;
        }
        if (!name.empty()) name += ' ';
        name += word;
      }
      if (name == "вход в") name = "вход";
      if (value >= 0) out[name] = value;
    }
  }
  return out;
}

Start one_start() {
  const fs::path data = g_dir / "data";
  fs::remove_all(data);
  const fs::path marker = data / "update" / "started-" WJ_CLIENT_VERSION_TEXT;
  // The watchdog's process has made the state folder before it starts a new version.
  fs::create_directories(marker.parent_path());
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  env_s.push_back("WJ_TEST_BUILD_CONFIG=" + (g_dir / "config.json").string());
  env_s.push_back("WJ_UPDATE_CONFIRM=" + marker.string());
  std::vector<std::string> argv_s{WJ_DESKTOP_TESTENV_BIN, "--data-dir", data.string()};
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  Start out;
  const auto start = std::chrono::steady_clock::now();
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) return out;
  posix_spawn_file_actions_destroy(&fa);
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    struct stat st {};
    if (::stat(marker.c_str(), &st) == 0 && st.st_size > 0) {
      out.total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      break;
    }
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) return out;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // The log line comes from the same frame's callbacks as the marker.
  const auto waited = std::chrono::steady_clock::now();
  while (out.total >= 0 && std::chrono::steady_clock::now() - waited < std::chrono::seconds(5)) {
    out.steps = read_steps(data / "logs" / "wj-desktop.log");
    if (!out.steps.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (auto entry = out.steps.find("вход"); entry != out.steps.end()) {
    const double spawned = std::chrono::duration<double, std::milli>(start.time_since_epoch()).count();
    out.steps["загрузка"] = entry->second - spawned;
    out.steps.erase(entry);
  }
  ::kill(pid, SIGTERM);
  int status;
  ::waitpid(pid, &status, 0);
  return out;
}

// Counter names: the program's step names in a form the benchmark's table keeps in one column.
const std::pair<const char*, const char*> kSteps[] = {
    {"загрузка", "1_load"},
    {"журнал и настройки", "2_log_config"},
    {"запуск ядра", "3_core"},
    {"окно", "4_window"},
    {"шрифты", "5_fonts"},
    {"раскладка и рисование", "6_layout_paint"},
    {"показ", "7_present"},
};

void BM_ExecToFirstFrame(benchmark::State& state) {
  for (auto _ : state) {
    const Start s = one_start();
    if (s.total < 0) {
      state.SkipWithError("the program did not present a frame");
      break;
    }
    if (s.steps.empty()) {
      state.SkipWithError("the program logged no start-up steps");
      break;
    }
    state.SetIterationTime(s.total / 1000);
    for (const auto& [name, counter] : kSteps) {
      auto it = s.steps.find(name);
      state.counters[counter] = it == s.steps.end() ? 0 : it->second;
    }
  }
}
BENCHMARK(BM_ExecToFirstFrame)
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min",
                        [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("WJ_BENCH_IN_ENV")) {
    ::setenv("WJ_BENCH_IN_ENV", "1", 1);
    std::vector<char*> args{const_cast<char*>("bash"), const_cast<char*>(WJ_DESKTOP_ENV_SCRIPT)};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("bash", args.data());
    return 1;
  }
  char tmpl[] = "/tmp/wj-start-bench-XXXXXX";
  g_dir = ::mkdtemp(tmpl);
  // A configured build whose server is nowhere: nothing to sign in to, nothing to download.
  std::ofstream(g_dir / "config.json")
      << R"({"server_url":"https://127.0.0.1:9","update_url":"https://127.0.0.1:9/files/",)"
         R"("server_spki_sha256":["0000000000000000000000000000000000000000000000000000000000000000"],)"
         R"("publisher_keys":["11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="],"channel":"test"})";
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(g_dir);
  return 0;
}
