// Small file helpers shared by the libraries that keep state or read logs on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

namespace wj_proto {

// The whole file, when it holds at most limit bytes; a longer one is refused with
// std::errc::file_too_large after reading no more than limit + 1 bytes of it.
tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::uint64_t limit);

// The last bytes of a file, at most limit of them; cut tells whether anything came before them.
struct FileTail {
  std::string bytes;
  bool cut = false;
};
tl::expected<FileTail, std::error_code> read_file_tail(const std::filesystem::path& path,
                                                       std::uint64_t limit);

// fsync, repeated while a signal interrupts it; returns what fsync returns, errno set.
int fsync_retrying(int fd);

}  // namespace wj_proto
