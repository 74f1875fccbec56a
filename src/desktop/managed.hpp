#pragma once
// Managed state: one shared value per type for the life of the application, put in once and
// fetched by type by commands, hooks and tasks.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace ostrel::desktop {

// Any thread. Each value is kept by shared reference, so a fetched value stays valid even while
// another thread fetches or manages another type.
class ManagedState {
 public:
  // Keeps `value` as the one T. Returns false, keeping the first, when a T is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.try_emplace(typeid(T), std::move(value)).second;
  }

  // The managed T, or null when none is managed yet.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(typeid(T));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace ostrel::desktop
