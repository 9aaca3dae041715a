// Stands in for the client inside test bundles: notes how it was started, then ends.
//   WJ_STAND_IN_MARK      file to write "pid ppid sid stdin-is-null" into (written whole, by rename)
//   WJ_STAND_IN_DELAY_MS  wait first, so a test can see that its starter did not wait

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main() {
  const char* mark = std::getenv("WJ_STAND_IN_MARK");
  if (!mark) return 0;
  if (const char* delay = std::getenv("WJ_STAND_IN_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
  struct stat in {
  }, null{};
  const bool stdin_null = ::fstat(0, &in) == 0 && ::stat("/dev/null", &null) == 0 &&
                          in.st_rdev == null.st_rdev && S_ISCHR(in.st_mode);
  const std::string part = std::string(mark) + ".part";
  FILE* f = std::fopen(part.c_str(), "w");
  if (!f) return 1;
  std::fprintf(f, "%d %d %d %d\n", static_cast<int>(::getpid()), static_cast<int>(::getppid()),
               static_cast<int>(::getsid(0)), stdin_null ? 1 : 0);
  std::fclose(f);
  return std::rename(part.c_str(), mark) == 0 ? 0 : 1;
}
