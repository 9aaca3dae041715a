// A program folder and a state folder in a temporary place, with copies of the stand-in client
// as the previous and the new program (they differ by a few trailing bytes, so their digests differ).
#pragma once

#include "wj_updater/apply.hpp"
#include "wj_updater/state.hpp"
#include "wj_updater/updater.hpp"

#include <wj_release/release.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace apply_rig {

namespace fs = std::filesystem;
using wj_release::Version;

inline Version v(const char* text) {
  return *Version::parse(text);
}

inline std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write(const fs::path& p, const std::string& s, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
  ::chmod(p.c_str(), mode);
}

inline std::string sha_of(const fs::path& p) {
  return wj_release::sha256_file(p)->sha256;
}

// Waits up to a minute for a file written by another process (which may be slow to start on a busy
// machine).
inline bool wait_for(const fs::path& p) {
  for (int i = 0; i < 6000; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Sets variables for the test and takes them away again.
class EnvGuard {
 public:
  void set(const char* name, const std::string& value) {
    names_.push_back(name);
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    for (auto* n : names_) ::unsetenv(n);
  }

 private:
  std::vector<const char*> names_;
};

class Rig : public ::testing::Test {
 protected:
  fs::path dir, bin, data, program, old_copy, new_path, report;
  std::string old_bytes, new_bytes;
  wj_updater::Updater u;
  EnvGuard env;

  void SetUp() override {
    ::unsetenv(wj_updater::apply::kConfirmEnv);
    char tmpl[] = "/tmp/wj-apply-XXXXXX";
    dir = ::mkdtemp(tmpl);
    bin = dir / "bin";
    data = dir / "data";
    fs::create_directories(bin);
    fs::create_directories(data);
    program = bin / "wj-desktop";
    old_copy = bin / "wj-desktop.old";
    new_path = bin / "wj-desktop.new";
    report = dir / "report.txt";
    const std::string client = read(WJ_FAKE_CLIENT);
    old_bytes = client + "previous build";
    new_bytes = client + "new build";
    write(program, old_bytes, 0755);

    u.program_path = program;
    u.state_dir = data / "update";
    u.current_version = v("0.1.5");
    u.confirm_timeout = std::chrono::seconds(10);
    u.program_args = {"--data-dir", data.string()};
    u.channel = wj_release::Channel::Stable;
    env.set("WJ_FAKE_OUT", report.string());
  }
  void TearDown() override {
    ::unsetenv(wj_updater::apply::kConfirmEnv);
    fs::remove_all(dir);
  }

  wj_updater::Staged stage_new(const std::string& bytes) {
    write(new_path, bytes, 0755);
    fs::create_directories(u.state_dir);
    write(u.staged_manifest_path(), "manifest");
    write(u.staged_signature_path(), "signature");
    return wj_updater::Staged{new_path, v("0.1.6"), sha_of(new_path)};
  }
  wj_updater::Staged stage_new() { return stage_new(new_bytes); }

  wj_updater::state::Journal journal(const char* to, const std::string& sha, std::uint32_t runs = 0) {
    return {v("0.1.5"), v(to), sha, runs, wj_release::OffsetTime::now_utc()};
  }
  // What apply leaves after its swap: the new program in place, the previous one beside it.
  fs::path swapped(const char* to = "0.1.6", std::uint32_t runs = 0) {
    write(old_copy, old_bytes, 0755);
    write(program, new_bytes, 0755);
    const auto j = journal(to, sha_of(program), runs);
    const auto path = wj_updater::state::journal_path(u.state_dir, j.to_version, j.sha256);
    EXPECT_TRUE(wj_updater::state::write_journal(path, j));
    return path;
  }
  std::vector<std::string> report_lines(const std::string& prefix) const {
    std::vector<std::string> out;
    std::istringstream in(read(report));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    return out;
  }
  std::uint32_t failures_of(const char* version, const std::string& sha) const {
    for (const auto& r : wj_updater::state::live_failures(u.state_dir, wj_release::OffsetTime::now_utc()))
      if (r.version == v(version) && r.sha256 == sha) return r.failures;
    return 0;
  }
  bool any_journal() const { return !wj_updater::state::journals(u.state_dir).empty(); }
};

}  // namespace apply_rig
