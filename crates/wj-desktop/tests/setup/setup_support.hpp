#pragma once

#include "test_keys.hpp"
#include "wj_desktop/setup/bundle.hpp"
#include "wj_desktop/setup/install.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace setup_test {

namespace fs = std::filesystem;

// A private folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable for a scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

void write_file(const fs::path& path, const std::string& content, unsigned mode = 0644);
std::string read_file(const fs::path& path);
unsigned mode_of(const fs::path& path);  // permission bits, links not followed

// A small bundle with a client program, nested folders (one read-only), and framework-style links.
void make_bundle(const fs::path& bundle, const std::string& client = "#!/bin/sh\nexit 0\n");

wj_desktop::setup::SignFn signer_of(const wj_release::testing::TestSigner& signer);
wj_desktop::setup::SetupKeys keys_of(const wj_release::testing::TestSigner& signer);

// An installer bundle at <root>/Setup.app with a signed Tavrin.app in its resources; returns the
// program path of the installer inside it.
fs::path make_setup_bundle(const fs::path& root, const wj_release::testing::TestSigner& signer,
                           const std::string& client = "#!/bin/sh\nexit 0\n");

// Names in a folder, sorted; empty when it does not exist.
std::vector<std::string> names_in(const fs::path& dir);

struct RunResult {
  int status = -1;  // exit code, or 128 + signal
  std::string out;
};
// Runs a program with extra environment settings and collects its standard output; without
// capture the program writes to the test's own output (a child it leaves behind cannot hold
// the pipe open then).
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              bool capture = true);

}  // namespace setup_test
