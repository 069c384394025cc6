// A value behind its own lock, for the fields of the application state. Locks are held only for a copy or a
// short update, never across a suspension, so a plain std::mutex serves.
#pragma once

#include <mutex>
#include <utility>

namespace lv::gui {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}

  T get() const {
    std::lock_guard l(mutex_);
    return value_;
  }
  void set(T v) {
    std::lock_guard l(mutex_);
    value_ = std::move(v);
  }
  // Replaces the value and returns the old one.
  T exchange(T v) {
    std::lock_guard l(mutex_);
    return std::exchange(value_, std::move(v));
  }

  // Exclusive access for the duration of the returned object.
  class Access {
   public:
    T* operator->() { return value_; }
    T& operator*() { return *value_; }

   private:
    friend class Guarded;
    Access(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };
  Access lock() { return Access(mutex_, value_); }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace lv::gui
