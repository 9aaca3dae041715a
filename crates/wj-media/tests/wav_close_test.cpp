// A WAV source whose file cannot be read closes its descriptor once: the sound file library
// already closes it on a failed open, and a second close could hit another thread's new file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "wj_media/io.hpp"

extern "C" int __real_close(int fd);
namespace {
std::atomic<int> g_closed_twice{0};
}
// Every close() of this program's own code (the engine's static library included) comes here.
extern "C" int __wrap_close(int fd) {
  if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) ++g_closed_twice;
  return __real_close(fd);
}

namespace {

using namespace wj_media;

TEST(WavSource, AnUnreadableFileIsClosedOnce) {
  auto path = std::filesystem::temp_directory_path() / ("wj-not-wav-" + std::to_string(::getpid()));
  {
    std::ofstream f(path);
    f << "this is not a sound file at all, just some text that libsndfile refuses";
  }
  auto [w, r] = spsc<std::int16_t>(4800);
  auto stats = std::make_shared<IoStats>();
  auto run = start_input(InputSpec{InputSpec::File{path, 0}}, 64, std::move(w), current_thread(), stats,
                         nullptr, nullptr);
  EXPECT_FALSE(run);
  EXPECT_EQ(g_closed_twice.load(), 0);
  std::filesystem::remove(path);
}

}  // namespace
