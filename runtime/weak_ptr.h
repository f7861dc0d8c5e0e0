#pragma once
// WeakPtr<T> and WeakPtrFactory<T>: "does the object that started this still exist?"
//
// For plain callbacks and delegates that another object holds and calls later (an activation
// request's delegate, say). Coroutines never test one: a coroutine that touches its object
// runs in the object's TaskScope (task_scope.h), which ends it once the object is gone, and a
// closure posted for the object goes through the scope's `post`.
//
// Single-threaded: take, test and use a WeakPtr on the loop's thread only. An object hands out
// WeakPtrs from a WeakPtrFactory member declared *last*, so the pointers are invalidated
// before any other member is destroyed.

#include <memory>

namespace brem {

template <typename T>
class WeakPtr {
 public:
  WeakPtr() = default;
  WeakPtr(std::weak_ptr<bool> alive, T* object) : alive_(std::move(alive)), object_(object) {}

  [[nodiscard]] T* get() const { return alive_.expired() ? nullptr : object_; }
  explicit operator bool() const { return get() != nullptr; }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }

 private:
  std::weak_ptr<bool> alive_;
  T* object_ = nullptr;
};

template <typename T>
class WeakPtrFactory {
 public:
  explicit WeakPtrFactory(T* object) : object_(object), alive_(std::make_shared<bool>(true)) {}
  WeakPtrFactory(const WeakPtrFactory&) = delete;
  WeakPtrFactory& operator=(const WeakPtrFactory&) = delete;

  [[nodiscard]] WeakPtr<T> getWeakPtr() const { return WeakPtr<T>(alive_, object_); }
  // Expires every pointer handed out so far.
  void invalidate() { alive_ = std::make_shared<bool>(true); }

 private:
  T* object_;
  std::shared_ptr<bool> alive_;
};

}  // namespace brem
