// Cancellation contexts: a value handed down a call chain that says when the work should stop.
//
// A Context is cancelled by its cancel function, by its deadline passing, or by its parent's
// cancellation; children never cancel their parent. Copies share state. Callbacks registered
// with OnCancel run exactly once, on the cancelling thread (or at once when already done); they
// must not block long.
//
//   auto [ctx, cancel] = base::Context::WithTimeout(parent, std::chrono::seconds(30));
//   auto stop = ctx.OnCancel([pid] { kill(-pid, SIGKILL); });
//   ...
//   cancel();
//
// Thread-safety: every operation is safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/result.h"

namespace corvane::base {

namespace internal {
struct ContextState;
}

class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}
  // Cancels the context (and its children). Idempotent.
  void operator()() const;

 private:
  std::shared_ptr<internal::ContextState> state_;
};

// Unregisters its callback when destroyed. When the callback is running on another thread at
// that moment, waits for it to return: after the registration is gone, the callback neither
// runs nor is running.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<internal::ContextState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CancelRegistration(CancelRegistration&& other) noexcept { *this = std::move(other); }
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<internal::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point at);

  bool Done() const;
  // Blocks until the context is done or timeout passes; true when done.
  bool WaitFor(Clock::duration timeout) const;
  void Wait() const;
  // The deadline, when this context or an ancestor has one.
  std::optional<Clock::time_point> Deadline() const;
  // Why it ended: "context canceled" (kCancelled) or "context deadline exceeded"
  // (kDeadlineExceeded). REQUIRES: Done()
  Error Err() const;
  bool DeadlineExceeded() const;

  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::ContextState> state_;
};

}  // namespace corvane::base
