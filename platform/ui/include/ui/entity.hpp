// Shared state objects with change notification and typed events (UI thread only).
//
//   auto field = ui::make_entity<Field>(...);
//   auto sub = field.observe([&] { window.refresh(); });        // on every notify()
//   auto sub2 = field.subscribe<Edited>([&](const Edited&) { ... });
//   field.update([](Field& f) { f.text = "x"; }); field.notify(); field.emit(Edited{});
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <typeindex>
#include <utility>

namespace ui {

// Ends an observation or subscription when destroyed.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> end) : end_(std::move(end)) {}
  // The moved-from object is left with an empty end_, so its destructor ends nothing and the
  // callback belongs to one object at a time.
  Subscription(Subscription&& o) noexcept : end_(std::exchange(o.end_, {})) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      // The subscription held so far ends before the new one is taken over. The self-check keeps a
      // self-move from ending it.
      reset();
      end_ = std::exchange(o.end_, {});
    }
    return *this;
  }
  ~Subscription() { reset(); }
  void reset() {
    // end_ is emptied before the call, so a repeated reset(), or the destructor after it, does
    // nothing.
    if (auto e = std::exchange(end_, {})) e();
  }
  // Keeps the subscription for the entity's whole life.
  void detach() { end_ = {}; }

 private:
  std::function<void()> end_;
};

namespace detail {
// Observers and listeners draw ids from one counter. Both maps are ordered by id, so callbacks run
// in the order they were registered.
struct EntityCore {
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::function<void()>> observers;
  std::map<std::type_index, std::map<std::uint64_t, std::function<void(const void*)>>> listeners;

  void notify() {
    auto copy = observers;  // an observer may unsubscribe itself
    // With observers 1 and 2, if 1 ends the subscription of 2, the lookup skips 2 in this same
    // round. An observer added during the round is not in the copy and first runs at the next
    // notify().
    for (auto& [id, f] : copy)
      if (observers.count(id)) f();
  }
  template <class E>
  void emit(const E& e) {
    // The lookup uses the static type E exactly: an event passed as a base class reaches only
    // listeners of that base.
    auto it = listeners.find(typeid(E));
    if (it == listeners.end()) return;
    auto copy = it->second;
    for (auto& [id, f] : copy) f(&e);
  }
};
template <class T>
struct EntityCell : EntityCore {
  template <class... A>
  explicit EntityCell(A&&... a) : value(std::forward<A>(a)...) {}
  T value;
};
}  // namespace detail

template <class T>
class WeakEntity;

template <class T>
class Entity {
 public:
  // An empty entity has no cell, and reading, updating, notifying or subscribing needs one. Test
  // with operator bool first, above all after upgrade().
  Entity() = default;
  explicit Entity(std::shared_ptr<detail::EntityCell<T>> c) : c_(std::move(c)) {}

  explicit operator bool() const { return bool(c_); }
  const T& read() const { return c_->value; }
  T& get() const { return c_->value; }
  T* operator->() const { return &c_->value; }
  template <class F>
  decltype(auto) update(F&& f) const {
    // Passes on whatever f returns, references included. Observers are not told of the change
    // until notify() is called.
    return f(c_->value);
  }

  void notify() const { c_->notify(); }
  template <class E>
  void emit(const E& e) const {
    c_->template emit<E>(e);
  }

  Subscription observe(std::function<void()> cb) const {
    auto id = c_->next++;
    c_->observers.emplace(id, std::move(cb));
    // The closure holds the cell weakly, so a subscription neither keeps the entity alive nor
    // touches it once it is gone.
    std::weak_ptr<detail::EntityCell<T>> w = c_;
    return Subscription([w, id] {
      if (auto c = w.lock()) c->observers.erase(id);
    });
  }
  template <class E>
  Subscription subscribe(std::function<void(const E&)> cb) const {
    auto id = c_->next++;
    // The cast back to E relies on emit() finding this listener under the same type key.
    c_->listeners[typeid(E)].emplace(id,
                                     [cb = std::move(cb)](const void* e) { cb(*static_cast<const E*>(e)); });
    std::weak_ptr<detail::EntityCell<T>> w = c_;
    return Subscription([w, id] {
      if (auto c = w.lock()) c->listeners[typeid(E)].erase(id);
    });
  }
  WeakEntity<T> downgrade() const;
  // The cell's address: equal for all copies of an entity, null for an empty one.
  const void* identity() const { return c_.get(); }
  friend bool operator==(const Entity& a, const Entity& b) { return a.c_ == b.c_; }

 private:
  friend class WeakEntity<T>;
  std::shared_ptr<detail::EntityCell<T>> c_;
};

template <class T>
class WeakEntity {
 public:
  WeakEntity() = default;
  explicit WeakEntity(const Entity<T>& e) : w_(e.c_) {}
  // Empty once the entity is gone.
  Entity<T> upgrade() const { return Entity<T>(w_.lock()); }

 private:
  std::weak_ptr<detail::EntityCell<T>> w_;
};

template <class T>
WeakEntity<T> Entity<T>::downgrade() const {
  return WeakEntity<T>(*this);
}

template <class T, class... A>
Entity<T> make_entity(A&&... a) {
  return Entity<T>(std::make_shared<detail::EntityCell<T>>(std::forward<A>(a)...));
}

}  // namespace ui
