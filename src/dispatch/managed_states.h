// Managed state: one shared instance per type, registered at start-up before
// the first page can call a command, and handed to the commands that declare
// it (State<"gate", StartupGate>).
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace velk::dispatch {

class ManagedStates {
 public:
  // Registers `instance` as the state of type T. The first registration of a
  // type wins; a later one returns false and changes nothing.
  template <class T>
  bool manage(std::shared_ptr<T> instance) {
    std::unique_lock lock(mu_);
    return by_type_.try_emplace(std::type_index(typeid(T)), std::move(instance)).second;
  }

  // The registered instance of type T, or nullptr.
  template <class T>
  T* get() const {
    std::shared_lock lock(mu_);
    auto it = by_type_.find(std::type_index(typeid(T)));
    return it == by_type_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> by_type_;
};

}  // namespace velk::dispatch
