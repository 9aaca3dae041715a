#pragma once
// The CPU part of the session benchmark (session_cpu.cpp).

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace bench {

// The media hub and the speakers in a process of their own, answering requests over a socket.
class HubProcess {
 public:
  // Forks: call before the program starts any thread.
  static HubProcess start();
  HubProcess(HubProcess&& o) noexcept;
  ~HubProcess();
  // One request, its reply (its fields; none when the process is gone).
  std::vector<std::string> call(const std::vector<std::string>& fields);

 private:
  HubProcess() = default;
  int fd_ = -1;
  pid_t pid_ = -1;
  std::mutex m_;
};

void cpu(HubProcess& hp, const std::filesystem::path& dir);

}  // namespace bench
