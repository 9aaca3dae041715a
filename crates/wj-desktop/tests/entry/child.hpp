// Runs the program as a child process: its output, its exit status, or a handle to stop it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Starts a program with its input empty and its output sent to files, then collects the exit
// status and the text. `run` does this in one call with a limit of thirty seconds, while a test
// that must signal the process holds a `Child` itself. The output is read only once the process
// has been reaped, so it is complete. A `Child` that goes away before that kills its process.
extern char** environ;

namespace wj_desktop::testing {

// `run` also returns these defaults when the time runs out, so -1 with empty output may mean a
// timeout as well as a signal.
struct Finished {
  std::string out, err;
  int status = -1;  // exit status; -1 for a signal
};

inline std::vector<std::string> environment_with(const std::vector<std::string>& extra,
                                                 const std::vector<std::string>& remove = {}) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string s(*e);
    bool drop = false;
    for (const auto& r : remove) drop = drop || s.rfind(r + "=", 0) == 0;
    // An entry replaces the inherited variable of the same name: `DISPLAY=:5` gives the prefix
    // `DISPLAY=`, which drops `DISPLAY=:0` but keeps `DISPLAY_X=1`. Each entry needs an `=`, since
    // without one the prefix is empty and matches every variable.
    for (const auto& x : extra) drop = drop || s.rfind(x.substr(0, x.find('=') + 1), 0) == 0;
    if (!drop) env.push_back(s);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

class Child {
 public:
  // Output goes to files under `dir` (read by finish); nothing waits on a full pipe.
  Child(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
        const std::vector<std::string>& env = environment_with({})) {
    out_path_ = dir + "/child.out." + std::to_string(counter()++);
    err_path_ = out_path_ + ".err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    // Pointers are taken only after the list is complete, because adding a string could move the
    // earlier ones.
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    for (auto& s : env_copy) envp.push_back(s.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    // A test that stops early at a failed assertion thus leaves no process behind. SIGKILL cannot
    // be caught, so the blocking wait ends.
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }
  // Waits at most `limit`; none when it still runs.
  std::optional<Finished> wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int st = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) break;
      // On a timeout the process goes on running, and the caller may wait again or leave it to the
      // destructor.
      if (r < 0 || std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Once reaped, the process number may be reused, so the destructor must not signal it.
    done_ = true;
    Finished f;
    f.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    f.out = slurp(out_path_);
    f.err = slurp(err_path_);
    return f;
  }
  bool running() {
    int st;
    return !done_ && ::waitpid(pid_, &st, WNOHANG) == 0;
  }

  static std::string slurp(const std::string& path) {
    std::string s;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
      std::fclose(f);
    }
    return s;
  }

 private:
  // One count for the whole test process keeps the output files of several children in one folder
  // apart.
  static int& counter() {
    static int n = 0;
    return n;
  }
  pid_t pid_ = -1;
  bool done_ = false;
  std::string out_path_, err_path_;
};

inline Finished run(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                    const std::vector<std::string>& env = environment_with({})) {
  Child c(program, args, dir, env);
  auto f = c.wait(std::chrono::seconds(30));
  return f ? *f : Finished{};
}

}  // namespace wj_desktop::testing
