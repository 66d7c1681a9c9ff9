// Callbacks registered by id and called together, for owners that tell others of a change.
//
// Notify holds the registry's lock while the callbacks run, so that once Remove returns its
// callback neither runs nor is running. A callback must therefore return quickly and must not
// add or remove callbacks of the same registry.
//
// Thread-safety: every method is safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace corvane::base {

class Listeners {
 public:
  uint64_t Add(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    listeners_.emplace(next_, std::move(fn));
    return next_++;
  }

  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    listeners_.erase(id);
  }

  void Notify() {
    std::lock_guard lock(mu_);
    for (const auto& [id, fn] : listeners_) fn();
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, std::function<void()>> listeners_;  // guarded by mu_
  uint64_t next_ = 0;                                    // guarded by mu_
};

}  // namespace corvane::base
