// Start-up time of the whole program: from exec to its first presented frame, under Xvfb. The
// first frame is seen the way the updater's watchdog sees it: the program is started as a new
// version waiting for confirmation and writes its start marker after the first presented frame.
// Without a display of its own the benchmark runs itself again inside the test environment.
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
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path g_dir;

double one_start() {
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
  const auto start = std::chrono::steady_clock::now();
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  double seconds = -1;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    struct stat st {};
    if (::stat(marker.c_str(), &st) == 0 && st.st_size > 0) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      break;
    }
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(pid, SIGTERM);
  int status;
  ::waitpid(pid, &status, 0);
  return seconds;
}

void BM_ExecToFirstFrame(benchmark::State& state) {
  for (auto _ : state) {
    const double s = one_start();
    if (s < 0) {
      state.SkipWithError("the program did not present a frame");
      break;
    }
    state.SetIterationTime(s);
  }
}
BENCHMARK(BM_ExecToFirstFrame)
    ->Iterations(1)
    ->Repetitions(10)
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
