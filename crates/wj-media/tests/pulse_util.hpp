#pragma once
// Helpers for tests that run against the private sound server of tests/env/with-pulse.sh.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace wj_media::test {

// Runs a shell command and returns its standard output without the trailing newline.
inline std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Waits up to `limit` for `cond`; returns its last value. The limit is for a machine busy twice over.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace wj_media::test
