// The registry of application states: each state is registered once, by type,
// and then fetched by type for the rest of the process's life.
//
// Registration happens on the UI thread during start-up, before any command
// runs; after that the registry is only read, from any thread, so reads need
// no lock. Fetching hands out a shared reference, never a copy.
#pragma once

#include <memory>
#include <typeindex>
#include <unordered_map>

namespace kelvory {

class StateRegistry {
 public:
  // Registers `state` under its type T. A second registration of T is ignored
  // and answers false.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
  }

  // The state registered under T, or nullptr when there is none.
  template <class T>
  std::shared_ptr<T> try_state() const {
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace kelvory
