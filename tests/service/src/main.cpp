// wj-test-service: the local test service as a program, for shell scripts and manual trials.
// Prints one JSON line (address, port, pin, base_url) on standard output once it listens, then
// runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wj_test/service.hpp"

namespace {

const char* kUsage =
    "usage: wj-test-service [options]\n"
    "  --address A          listen address (default 127.0.0.1)\n"
    "  --port N             port (default: ephemeral)\n"
    "  --no-ipv6            do not also listen on [::1]\n"
    "  --key-set NAME       primary, renewed, second-key, expired, other-name, rsa, chain,\n"
    "                       tls12-only (default primary)\n"
    "  --prefix /P          serve every route below this path\n"
    "  --threads N          worker threads (default 2)\n"
    "  --heartbeat SECS     heartbeat_interval_secs sent in ready (default 30)\n"
    "  --seed FILE          JSON: {\"users\":[{\"login\",\"password\",\"display_name\",\n"
    "                       \"invite_codes\":[...],\"extra_invites\":N}]}\n"
    "  --seed-user L:P[:C1,C2,...]  a user with login L, password P and free invite codes\n"
    "  --files-dir DIR      serve the files of DIR below /files/\n";

// Splits at the first two colons, so a password given this way cannot contain one. "ann:pw:c1,,c2"
// gives login "ann", password "pw" and codes "c1" and "c2". False means there was no colon, or the
// login or password is empty.
bool parse_seed_user(const std::string& arg, wj_test::SeedUser& out) {
  auto a = arg.find(':');
  if (a == std::string::npos) return false;
  out.login = arg.substr(0, a);
  auto b = arg.find(':', a + 1);
  // The length b - a - 1 leaves out both colons: for "ann:pw:c1", a = 3 and b = 6 give 2
  // characters.
  out.password = arg.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  if (b != std::string::npos) {
    std::stringstream codes(arg.substr(b + 1));
    for (std::string c; std::getline(codes, c, ',');)
      if (!c.empty()) out.invite_codes.push_back(c);
  }
  return !out.login.empty() && !out.password.empty();
}

// Appends to `out`, so several --seed and --seed-user options add up. Entries read before a bad
// one stay in `out` when this returns false; main exits in that case.
bool load_seed(const std::string& path, std::vector<wj_test::SeedUser>& out, std::string& err) {
  std::ifstream in(path);
  if (!in) {
    err = "cannot read " + path;
    return false;
  }
  // The last argument turns exceptions off, so malformed JSON comes back as a discarded value and
  // is handled by the next check.
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("users") || !j["users"].is_array()) {
    err = path + ": expected {\"users\":[...]}";
    return false;
  }
  for (const auto& u : j["users"]) {
    wj_test::SeedUser s;
    // contains() has to run before each lookup, because operator[] on a const JSON object must not
    // be given a missing key.
    if (!u.is_object() || !u.contains("login") || !u["login"].is_string() || !u.contains("password") ||
        !u["password"].is_string()) {
      err = path + ": every user needs a login and a password";
      return false;
    }
    s.login = u["login"];
    s.password = u["password"];
    // The optional fields are skipped when their type is wrong, not reported; a negative
    // extra_invites, for example, leaves the default in place.
    if (u.contains("display_name") && u["display_name"].is_string())
      s.display_name = u["display_name"].get<std::string>();
    if (u.contains("invite_codes") && u["invite_codes"].is_array())
      for (const auto& c : u["invite_codes"])
        if (c.is_string()) s.invite_codes.push_back(c);
    if (u.contains("extra_invites") && u["extra_invites"].is_number_unsigned())
      s.extra_invites = u["extra_invites"];
    out.push_back(std::move(s));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  wj_test::Options opts;
  // Takes `i` by reference and moves it on to the value, so the loop does not read that value as
  // the next option.
  auto need = [&](int& i) -> std::string {
    if (i + 1 >= argc) {
      std::cerr << argv[i] << " needs a value\n" << kUsage;
      std::exit(2);
    }
    return argv[++i];
  };
  // The whole text must be consumed: "80x" stops after 2 of 3 characters and is refused. For a
  // port, "-1" wraps to a huge unsigned value and fails the `max` check. Exceptions from stoul,
  // for no digits or overflow, end in the same message and exit status 2.
  auto number = [&](const std::string& flag, const std::string& text, unsigned long max) {
    try {
      std::size_t used = 0;
      unsigned long v = std::stoul(text, &used);
      if (used == text.size() && v <= max) return v;
    } catch (...) {
    }
    std::cerr << flag << ": not a number in range: " << text << "\n";
    std::exit(2);
  };
  // Options are handled from left to right, so --help ends the program before later arguments are
  // looked at, and a repeated single-value option keeps its last value.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--address") {
      opts.address = need(i);
    } else if (a == "--port") {
      opts.port = static_cast<std::uint16_t>(number(a, need(i), 65535));
    } else if (a == "--no-ipv6") {
      opts.also_ipv6 = false;
    } else if (a == "--key-set") {
      auto name = need(i);
      auto set = wj_test::parse_key_set(name);
      if (!set) {
        std::cerr << "unknown key set: " << name << "\n" << kUsage;
        return 2;
      }
      opts.key_set = *set;
    } else if (a == "--prefix") {
      opts.path_prefix = need(i);
    } else if (a == "--threads") {
      opts.threads = number(a, need(i), 64);
    } else if (a == "--heartbeat") {
      opts.heartbeat_interval_secs = static_cast<std::uint32_t>(number(a, need(i), 4294967295UL));
    } else if (a == "--seed") {
      std::string err;
      if (!load_seed(need(i), opts.seed, err)) {
        std::cerr << err << "\n";
        return 2;
      }
    } else if (a == "--seed-user") {
      wj_test::SeedUser s;
      if (!parse_seed_user(need(i), s)) {
        std::cerr << "--seed-user wants LOGIN:PASSWORD[:CODE,...]\n";
        return 2;
      }
      opts.seed.push_back(std::move(s));
    } else if (a == "--files-dir") {
      opts.files_dir = need(i);
    } else {
      std::cerr << "unknown option: " << a << "\n" << kUsage;
      return 2;
    }
  }

  // Block the stop signals before any thread starts, then wait for one here.
  sigset_t stop_signals;
  // New threads inherit the signal mask. Without the block, a stop signal could reach a worker and
  // end the process by its default action before stop() runs; sigwait also requires its signals to
  // be blocked.
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto svc = wj_test::Service::start(opts);
  // A failed start exits with 1, while bad arguments exit with 2, so a script can tell them apart.
  if (!svc) {
    std::cerr << "wj-test-service: " << svc.error() << "\n";
    return 1;
  }
  // std::endl flushes; on a pipe the line could otherwise sit in the buffer while the reader waits
  // for the port.
  std::cout << (*svc)->startup_line() << std::endl;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*svc)->stop();
  return 0;
}
