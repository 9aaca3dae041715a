#pragma once
// Lock-free single-producer single-consumer ring with partial pushes and, on the reading side,
// peeking and skipping. Storage is allocated once; neither end ever waits or allocates.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace wj_media {

namespace detail {
template <class T>
struct SpscShared {
  explicit SpscShared(std::size_t capacity) : cap(capacity), data(capacity) {}
  const std::size_t cap;
  std::vector<T> data;
  alignas(64) std::atomic<std::size_t> head{0};  // next slot to read; written by the reader
  alignas(64) std::atomic<std::size_t> tail{0};  // next slot to write; written by the writer
  // The writer position from which the reader wants to be woken (see SpscReader::wake_after).
  alignas(64) std::atomic<std::size_t> wake_at{0};
};
}  // namespace detail

template <class T>
class SpscWriter {
 public:
  SpscWriter() = default;
  explicit SpscWriter(std::shared_ptr<detail::SpscShared<T>> s) : s_(std::move(s)) {}
  // One producer only: an end can be moved, never copied.
  SpscWriter(SpscWriter&&) noexcept = default;
  SpscWriter& operator=(SpscWriter&&) noexcept = default;
  SpscWriter(const SpscWriter&) = delete;
  SpscWriter& operator=(const SpscWriter&) = delete;
  explicit operator bool() const noexcept { return static_cast<bool>(s_); }
  std::size_t capacity() const noexcept { return s_->cap; }

  // Free slots as far as the writer can tell.
  std::size_t free() noexcept {
    auto tail = s_->tail.load(std::memory_order_relaxed);
    head_ = s_->head.load(std::memory_order_acquire);
    return s_->cap - (tail - head_);
  }

  // Writes as many items as fit; returns how many were written.
  std::size_t push(std::span<const T> items) noexcept {
    auto tail = s_->tail.load(std::memory_order_relaxed);
    std::size_t room = s_->cap - (tail - head_);
    if (room < items.size()) {
      head_ = s_->head.load(std::memory_order_acquire);
      room = s_->cap - (tail - head_);
    }
    std::size_t n = std::min(room, items.size());
    for (std::size_t i = 0; i < n; ++i) s_->data[(tail + i) % s_->cap] = items[i];
    s_->tail.store(tail + n, std::memory_order_release);
    return n;
  }

  bool push_one(const T& item) noexcept { return push(std::span<const T>(&item, 1)) == 1; }

  // Whether the reader is to be woken now: what it waits for is written (always, until the
  // reader sets a mark).
  bool reader_due() noexcept {
    std::atomic_thread_fence(std::memory_order_seq_cst);  // pairs with the one in wake_after()
    return s_->tail.load(std::memory_order_relaxed) >= s_->wake_at.load(std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<detail::SpscShared<T>> s_;
  std::size_t head_ = 0;  // cached copy of the reader's position
};

template <class T>
class SpscReader {
 public:
  SpscReader() = default;
  explicit SpscReader(std::shared_ptr<detail::SpscShared<T>> s) : s_(std::move(s)) {}
  SpscReader(SpscReader&&) noexcept = default;
  SpscReader& operator=(SpscReader&&) noexcept = default;
  SpscReader(const SpscReader&) = delete;
  SpscReader& operator=(const SpscReader&) = delete;
  explicit operator bool() const noexcept { return static_cast<bool>(s_); }
  std::size_t capacity() const noexcept { return s_->cap; }

  // Items waiting; re-reads the writer's position.
  std::size_t available() noexcept {
    tail_ = s_->tail.load(std::memory_order_acquire);
    return tail_ - s_->head.load(std::memory_order_relaxed);
  }

  // The i-th waiting item; i must be below the last available() result.
  const T& peek(std::size_t i) const noexcept {
    return s_->data[(s_->head.load(std::memory_order_relaxed) + i) % s_->cap];
  }

  // Drops up to n items; returns how many were dropped.
  std::size_t skip(std::size_t n) noexcept {
    auto head = s_->head.load(std::memory_order_relaxed);
    std::size_t have = tail_ - head;
    if (have < n) have = available();
    n = std::min(n, have);
    s_->head.store(head + n, std::memory_order_release);
    return n;
  }

  // Asks the writer to wake the reader only once `n` more items than it has taken are written.
  // Returns true when they already are, in which case the reader should not wait: either the
  // writer sees the new mark or this sees the writer's items.
  bool wake_after(std::size_t n) noexcept {
    auto at = s_->head.load(std::memory_order_relaxed) + n;
    s_->wake_at.store(at, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return s_->tail.load(std::memory_order_relaxed) >= at;
  }

  // Takes one item and publishes the new position at once.
  bool pop_one(T& out) noexcept {
    auto head = s_->head.load(std::memory_order_relaxed);
    if (head == tail_ && available() == 0) return false;
    out = s_->data[head % s_->cap];
    s_->head.store(head + 1, std::memory_order_release);
    return true;
  }

  // Takes up to out.size() items; returns how many were taken.
  std::size_t pop(std::span<T> out) noexcept {
    auto head = s_->head.load(std::memory_order_relaxed);
    std::size_t have = tail_ - head;
    if (have < out.size()) have = available();
    std::size_t n = std::min(have, out.size());
    for (std::size_t i = 0; i < n; ++i) out[i] = s_->data[(head + i) % s_->cap];
    s_->head.store(head + n, std::memory_order_release);
    return n;
  }

 private:
  std::shared_ptr<detail::SpscShared<T>> s_;
  std::size_t tail_ = 0;  // cached copy of the writer's position
};

template <class T>
std::pair<SpscWriter<T>, SpscReader<T>> spsc(std::size_t capacity) {
  auto s = std::make_shared<detail::SpscShared<T>>(std::max<std::size_t>(capacity, 1));
  return {SpscWriter<T>(s), SpscReader<T>(s)};
}

}  // namespace wj_media
