// The run command's service half (scripts/run-with-service.sh) with the real service and a stand-in
// for the client: two accounts that sign in, and a printed second-client command that runs as
// printed against the same service with a voice of its own.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A child with its output in files; killed when still running at the end.
class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const fs::path& out, const std::vector<std::string>& extra_env)
      : out_(out), err_(out.string() + ".err") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> args = argv;
    std::vector<char*> a, ev;
    for (auto& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) ev.push_back(s.data());
    ev.push_back(nullptr);
    if (posix_spawnp(&pid_, a[0], &fa, nullptr, a.data(), ev.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // A run still going is given time to stop its service; then it is killed.
  ~Proc() {
    if (pid_ > 0 && !status_ && !wait(20s)) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // The exit status (-1 for a signal), or none when it still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      } else if (r < 0 || std::chrono::steady_clock::now() > end) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return status_;
  }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Waits for a file that matches `prefix` in `dir`; the first found.
std::optional<fs::path> wait_for_file(const fs::path& dir, const std::string& prefix,
                                      std::chrono::seconds limit, const std::vector<fs::path>& except = {}) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const auto& e : fs::directory_iterator(dir)) {
      const auto name = e.path().filename().string();
      if (name.rfind(prefix, 0) == 0 && name.find(".tmp") == std::string::npos &&
          std::find(except.begin(), except.end(), e.path()) == except.end())
        return e.path();
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

// The value after `option` in an argument list.
std::string option(const std::vector<std::string>& args, const std::string& name) {
  auto it = std::find(args.begin(), args.end(), name);
  return it != args.end() && it + 1 != args.end() ? *(it + 1) : std::string();
}

struct Account {
  std::string login, password;
};

struct Printed {
  std::string url;
  std::vector<Account> accounts;
  std::string second_command;
};

Printed parse(const std::string& out) {
  Printed p;
  for (const auto& l : lines_of(out)) {
    auto after = [&](const std::string& head) -> std::optional<std::string> {
      if (l.rfind(head, 0) != 0) return std::nullopt;
      return l.substr(head.size());
    };
    if (auto v = after("Local test service: ")) p.url = *v;
    if (auto v = after("  login:    ")) p.accounts.push_back({*v, {}});
    if (auto v = after("  password: "); v && !p.accounts.empty()) p.accounts.back().password = *v;
    if (l.find(" --autopilot ") != std::string::npos) p.second_command = l;
  }
  return p;
}

struct Wav {
  int channels = 0, rate = 0, bits = 0;
  std::vector<std::int16_t> samples;
};

std::optional<Wav> read_wav(const std::string& bytes) {
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    return std::nullopt;
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto u16 = [&](std::size_t at) {
    std::uint16_t v = 0;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  Wav w;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const std::size_t size = std::min<std::size_t>(u32(at + 4), bytes.size() - at - 8);
    if (id == "fmt " && size >= 16) {
      if (u16(at + 8) != 1) return std::nullopt;  // PCM only
      w.channels = u16(at + 10);
      w.rate = static_cast<int>(u32(at + 12));
      w.bits = u16(at + 22);
    } else if (id == "data" && w.bits == 16) {
      w.samples.resize(size / 2);
      std::memcpy(w.samples.data(), bytes.data() + at + 8, w.samples.size() * 2);
    }
    at += 8 + size + (size & 1);
  }
  if (w.channels == 0 || w.rate == 0) return std::nullopt;
  return w;
}

// Lets every stand-in go when it leaves scope, so that a run ends the normal way even after a failed
// assertion.
struct Release {
  fs::path file;
  ~Release() { std::ofstream{file}; }
};

class RunScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // A blank in the folder's name: the printed command must survive it.
    char tmpl[] = "/tmp/wj-run script.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    standin = dir / "stand-in client";
    // Notes its arguments, one a line, and waits to be let go; its status is the script's.
    std::ofstream(standin) << "#!/bin/bash\n"
                              "out=\"$STANDIN_DIR/args.$$\"\n"
                              "printf '%s\\n' \"$@\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n"
                              "for _ in $(seq 1 3000); do [ -e \"$STANDIN_DIR/release\" ] && exit 7; "
                              "sleep 0.1; done\n"
                              "exit 9\n";
    fs::permissions(standin, fs::perms::owner_all);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::vector<std::string> env() const { return {"TMPDIR=" + dir.string(), "STANDIN_DIR=" + dir.string()}; }
  std::vector<std::string> args_in(const fs::path& file) const { return lines_of(slurp(file)); }
  // The run's own folder under TMPDIR.
  std::vector<fs::path> run_folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind("wj-run.", 0) == 0) out.push_back(e.path());
    return out;
  }

  fs::path dir, standin;
};

TEST_F(RunScript, TwoAccountsAndASecondClientCommandThatRunsAsPrinted) {
  Proc run({"bash", WJ_RUN_SCRIPT, WJ_TEST_SERVICE_BIN, standin.string(), "--size", "960x600"},
           dir / "run.out", env());
  ASSERT_TRUE(run.started());
  Release release{dir / "release"};
  const auto first_args = wait_for_file(dir, "args.", 120s);
  ASSERT_TRUE(first_args) << "the first client was never started:\n" << run.out() << run.err();
  const Printed p = parse(run.out());
  ASSERT_EQ(p.accounts.size(), 2u) << run.out();
  ASSERT_FALSE(p.second_command.empty()) << run.out();

  // The first client: the service, its pin, a data folder of its own, and the arguments passed on.
  const auto a1 = args_in(*first_args);
  EXPECT_EQ(option(a1, "--server"), p.url) << slurp(*first_args);
  const std::string pin = option(a1, "--pin");
  const std::string data1 = option(a1, "--data-dir");
  EXPECT_FALSE(data1.empty());
  EXPECT_EQ(option(a1, "--size"), "960x600");
  EXPECT_EQ(option(a1, "--autopilot"), "") << "the first person signs in by hand";

  // Both accounts sign in with what was printed, on the service at the printed address and pin.
  const auto port_at = p.url.rfind(':');
  ASSERT_NE(port_at, std::string::npos) << p.url;
  const wj_test::client::Target target{"127.0.0.1",
                                       static_cast<std::uint16_t>(std::stoi(p.url.substr(port_at + 1)))};
  auto tls = wj_test::client::handshake(target);
  ASSERT_TRUE(tls) << tls.error();
  EXPECT_EQ(tls->leaf_pin_hex, pin);
  EXPECT_NE(p.accounts[0].login, p.accounts[1].login);
  EXPECT_NE(p.accounts[0].password, p.accounts[1].password);
  std::vector<std::string> ids;
  for (const auto& a : p.accounts) {
    const nlohmann::json body = {{"login", a.login}, {"password", a.password}, {"device_label", nullptr}};
    auto r = wj_test::client::request(target, "POST", "/v1/auth/login", body.dump());
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->status, 200) << a.login << ": " << r->body;
    ids.push_back(r->json()["user"]["id"]);
    EXPECT_EQ(r->json()["user"]["login"], a.login);
  }
  EXPECT_NE(ids[0], ids[1]);

  // The printed command, pasted into a shell as it stands.
  Proc second({"bash", "-c", p.second_command}, dir / "second.out", env());
  Release release_second{dir / "release"};
  const auto second_args = wait_for_file(dir, "args.", 60s, {*first_args});
  ASSERT_TRUE(second_args) << "the printed command started nothing: " << p.second_command << "\n"
                           << second.err();
  const auto a2 = args_in(*second_args);
  EXPECT_EQ(option(a2, "--server"), p.url);
  EXPECT_EQ(option(a2, "--pin"), pin);
  const std::string data2 = option(a2, "--data-dir");
  EXPECT_FALSE(data2.empty());
  EXPECT_NE(data2, data1) << "each client keeps its own data folder";
  EXPECT_FALSE(option(a2, "--audio-out").empty()) << "the client takes a voice file only with an output";

  // It signs in as the second account.
  const auto script = lines_of(slurp(option(a2, "--autopilot")));
  EXPECT_EQ(script, (std::vector<std::string>{"type login " + p.accounts[1].login,
                                              "type password " + p.accounts[1].password, "press login"}));

  // Its microphone: a voice that keeps talking for minutes, not a click or one phrase.
  const auto wav = read_wav(slurp(option(a2, "--audio-in")));
  ASSERT_TRUE(wav) << "not a PCM WAV: " << option(a2, "--audio-in");
  EXPECT_EQ(wav->bits, 16);
  ASSERT_GE(wav->rate, 8000);
  const std::size_t frames = wav->samples.size() / static_cast<std::size_t>(wav->channels);
  EXPECT_GE(frames / static_cast<std::size_t>(wav->rate), 180u) << "seconds of voice";
  const std::size_t stretch = static_cast<std::size_t>(wav->rate) * 10, window = wav->rate / 10;
  std::size_t quiet_stretches = 0;
  for (std::size_t s = 0; s + stretch <= frames; s += stretch) {
    bool loud = false;
    for (std::size_t w = s; !loud && w + window <= s + stretch; w += window) {
      double sum = 0;
      for (std::size_t i = w; i < w + window; ++i) {
        const double v = wav->samples[i * static_cast<std::size_t>(wav->channels)];
        sum += v * v;
      }
      loud = std::sqrt(sum / static_cast<double>(window)) > 1000;
    }
    if (!loud) ++quiet_stretches;
  }
  EXPECT_EQ(quiet_stretches, 0u) << "ten-second stretches without a word";

  // The first client ends: its status is the run's, the service stops and the folder goes.
  std::ofstream{dir / "release"};
  EXPECT_EQ(second.wait(30s), 7);
  const auto status = run.wait(30s);
  ASSERT_TRUE(status) << "the run did not end with its client";
  EXPECT_EQ(*status, 7) << run.err();
  EXPECT_FALSE(wj_test::client::request(target, "GET", "/v1/health")) << "the service still answers";
  EXPECT_TRUE(run_folders().empty());
}

TEST_F(RunScript, FailuresBeforeTheClientEndTheRunAndLeaveNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* err;  // a part of standard error
  };
  const std::vector<Case> cases = {
      {"no client named", {WJ_TEST_SERVICE_BIN}, 2, "usage: run-with-service.sh"},
      {"a service that is not there",
       {(dir / "no-service").string(), standin.string()},
       1,
       "the local test service did not start"},
      {"a service that refuses to start",
       {"/bin/false", standin.string()},
       1,
       "the local test service did not start"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> argv{"bash", WJ_RUN_SCRIPT};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Proc run(argv, dir / ("fail" + std::to_string(n++) + ".out"), env());
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.wait(60s), c.status) << c.what << "\n" << run.err();
    EXPECT_NE(run.err().find(c.err), std::string::npos) << c.what << "\n" << run.err();
    EXPECT_FALSE(wait_for_file(dir, "args.", 0s)) << c.what << ": the client was started";
    EXPECT_TRUE(run_folders().empty()) << c.what;
  }
}

}  // namespace
