#include "wj_thread/alt_stack.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace wj_thread {

namespace {

std::size_t page_size() noexcept {
  const long p = ::sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<std::size_t>(p) : 4096;
}

// The crash handler formats its note in small fixed buffers; 64 KiB leaves room for the previous
// handler it calls first and for the system's own minimum.
std::size_t usable_size() noexcept {
  std::size_t size = 64 * 1024;
  const long min = ::sysconf(_SC_SIGSTKSZ);
  if (min > 0) size = std::max(size, static_cast<std::size_t>(min) * 4);
  const std::size_t page = page_size();
  return (size + page - 1) / page * page;
}

// One mapping per thread: a guard page below the stack, so an overflow of the handler itself faults
// instead of writing over other memory.
struct Stack {
  void* map = nullptr;
  std::size_t length = 0;

  ~Stack() {
    if (!map) return;
    stack_t current{};
    const char* sp = static_cast<char*>(map) + page_size();
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == sp) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
    }
    ::munmap(map, length);
  }
};

thread_local Stack t_stack;

}  // namespace

std::size_t alt_signal_stack_size() noexcept {
  return usable_size();
}

bool use_alt_signal_stack() noexcept {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return true;
  const std::size_t page = page_size();
  const std::size_t size = usable_size();
  void* map = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) return false;
  ::mprotect(map, page, PROT_NONE);
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(map) + page;
  ss.ss_size = size;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(map, size + page);
    return false;
  }
  t_stack.map = map;
  t_stack.length = size + page;
  return true;
}

}  // namespace wj_thread
