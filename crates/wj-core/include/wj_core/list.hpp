// An immutable-by-sharing list: copies share their items, and a change copies only the index and the
// item it touches. Snapshots of the client state hold their lists this way, so publishing a snapshot
// after an event that touches one guild copies neither the other guilds nor the friends.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace wj_core {

namespace detail {

// A vector shared by count. The count is our own, not std::shared_ptr's: use_count() reads it without
// ordering, while an in-place change needs the acquire below.
template <class V>
class SharedVec {
 public:
  SharedVec() = default;
  explicit SharedVec(V v) : p_(new Box{std::move(v)}) {}
  SharedVec(const SharedVec& o) noexcept : p_(o.p_) {
    if (p_) p_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  SharedVec(SharedVec&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  SharedVec& operator=(SharedVec o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~SharedVec() { reset(); }

  void reset() noexcept {
    // release: this holder's reads of the vector come before the count drops
    if (p_ && p_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
    p_ = nullptr;
  }
  explicit operator bool() const { return p_ != nullptr; }
  const V& operator*() const { return p_->v; }
  const V* operator->() const { return &p_->v; }
  // The vector to change in place; only for the sole holder.
  V& mut() { return p_->v; }
  // Acquire: when the last other holder dropped its copy on another thread, its reads are finished
  // before this one writes.
  bool unique() const { return p_->holders.load(std::memory_order_acquire) == 1; }
  friend bool operator==(const SharedVec& a, const SharedVec& b) { return a.p_ == b.p_; }

 private:
  struct Box {
    V v;
    std::atomic<std::size_t> holders{1};
  };
  Box* p_ = nullptr;
};

}  // namespace detail

template <class T>
class List {
  using Ptr = std::shared_ptr<const T>;
  using Index = std::vector<Ptr>;

 public:
  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    iterator() = default;
    explicit iterator(typename Index::const_iterator it) : it_(it) {}
    const T& operator*() const { return **it_; }
    const T* operator->() const { return it_->get(); }
    const T& operator[](difference_type n) const { return *it_[n]; }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    iterator operator++(int) {
      auto t = *this;
      ++it_;
      return t;
    }
    iterator& operator--() {
      --it_;
      return *this;
    }
    iterator operator--(int) {
      auto t = *this;
      --it_;
      return t;
    }
    iterator& operator+=(difference_type n) {
      it_ += n;
      return *this;
    }
    iterator& operator-=(difference_type n) {
      it_ -= n;
      return *this;
    }
    friend iterator operator+(iterator a, difference_type n) { return a += n; }
    friend iterator operator+(difference_type n, iterator a) { return a += n; }
    friend iterator operator-(iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const iterator& a, const iterator& b) { return a.it_ - b.it_; }
    friend bool operator==(const iterator& a, const iterator& b) { return a.it_ == b.it_; }
    friend auto operator<=>(const iterator& a, const iterator& b) { return a.it_ <=> b.it_; }

   private:
    typename Index::const_iterator it_;
  };
  using const_iterator = iterator;
  using value_type = T;

  List() = default;
  List(std::vector<T> items) {  // NOLINT: a plain vector converts implicitly
    if (items.empty()) return;
    Index index;
    index.reserve(items.size());
    for (auto& it : items) index.push_back(std::make_shared<const T>(std::move(it)));
    index_ = detail::SharedVec<Index>(std::move(index));
  }
  List(std::initializer_list<T> items) : List(std::vector<T>(items)) {}

  iterator begin() const { return iterator(index().begin()); }
  iterator end() const { return iterator(index().end()); }
  std::size_t size() const { return index_ ? index_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T& operator[](std::size_t i) const { return *(*index_)[i]; }
  const T& front() const { return *index_->front(); }
  const T& back() const { return *index_->back(); }

  // The shared item itself, for holders that want to keep one item alive.
  const Ptr& shared(std::size_t i) const { return (*index_)[i]; }

  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(size());
    for (const auto& it : *this) out.push_back(it);
    return out;
  }

  // Changes. Each leaves every other holder of the old list untouched.
  void set(std::size_t i, T value) { edit()[i] = std::make_shared<const T>(std::move(value)); }
  // Copies item i, lets `f` change the copy and puts it in place.
  template <class F>
  void modify(std::size_t i, F&& f) {
    T copy = (*this)[i];
    std::forward<F>(f)(copy);
    set(i, std::move(copy));
  }
  void push_back(T value) { edit().push_back(std::make_shared<const T>(std::move(value))); }
  void insert(std::size_t i, T value) {
    auto& ix = edit();
    ix.insert(ix.begin() + static_cast<std::ptrdiff_t>(i), std::make_shared<const T>(std::move(value)));
  }
  void erase(std::size_t i) {
    auto& ix = edit();
    ix.erase(ix.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // Removes every item for which `pred` holds; returns how many went.
  template <class Pred>
  std::size_t erase_if(Pred pred) {
    if (std::none_of(begin(), end(), pred)) return 0;
    auto& ix = edit();
    const auto n = std::erase_if(ix, [&](const Ptr& p) { return pred(*p); });
    return static_cast<std::size_t>(n);
  }
  void clear() { index_.reset(); }
  // Stable sort by `less` over the items.
  template <class Less>
  void stable_sort(Less less) {
    if (std::is_sorted(begin(), end(), less)) return;
    auto& ix = edit();
    std::stable_sort(ix.begin(), ix.end(), [&](const Ptr& a, const Ptr& b) { return less(*a, *b); });
  }

  // Same items in the same order (compares items, not sharing).
  friend bool operator==(const List& a, const List& b) {
    if (a.index_ == b.index_) return true;
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

  // True when both hold the very same index: nothing was copied between them.
  bool shares_with(const List& other) const { return index_ == other.index_; }

 private:
  const Index& index() const {
    static const Index empty;
    return index_ ? *index_ : empty;
  }
  // The index, unshared first when another list still holds it.
  Index& edit() {
    if (!index_) {
      index_ = detail::SharedVec<Index>(Index{});
    } else if (!index_.unique()) {
      index_ = detail::SharedVec<Index>(Index(*index_));
    }
    return index_.mut();
  }
  detail::SharedVec<Index> index_;
};

}  // namespace wj_core
