/*
 * Implements cancellation contexts on a shared ContextState that holds the done flag, the cause
 * and the callbacks registered with OnCancel. Cancel marks the state done once, wakes waiters and
 * runs the taken callbacks outside the lock. It records which callback is running so that
 * CancelRegistration::Reset can wait for it. WithDeadline links a child to its parent through an
 * OnCancel callback and hands future deadlines to one process-wide timer thread, which holds only
 * weak references. A Background context has no state, so it never ends.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace corvane::base {

namespace internal {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;               // guarded by mu
  bool deadline_exceeded = false;  // guarded by mu
  uint64_t next_id = 1;            // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t running_id = 0;                // guarded by mu; the callback being run, if any
  std::thread::id running_thread;         // guarded by mu
  std::optional<Context::Clock::time_point> deadline;   // constant after creation
  // Owned by the child, so when the child's state is destroyed this registration unregisters the
  // link from the parent.
  CancelRegistration parent_link;  // set once at creation, before the state is shared

  void Cancel(bool by_deadline) {
    std::map<uint64_t, std::function<void()>> to_run;
    {
      std::lock_guard lock(mu);
      // Later cancels return here, so the first cause, deadline or plain cancel, is the one kept.
      if (done) return;
      done = true;
      deadline_exceeded = by_deadline;
      // After the swap, a Reset finds nothing to erase and can only wait for a callback that is
      // already running.
      to_run.swap(callbacks);
    }
    // Waiters wake before any callback runs.
    cv.notify_all();
    for (auto& [id, fn] : to_run) {
      {
        std::lock_guard lock(mu);
        running_id = id;
        running_thread = std::this_thread::get_id();
      }
      // Callbacks run in registration order, without the lock, so a callback may call OnCancel,
      // Reset or Cancel on this same context without deadlocking.
      fn();
      {
        std::lock_guard lock(mu);
        running_id = 0;
      }
      cv.notify_all();
    }
  }
};

namespace {

// One thread for every deadline in the process: cancels contexts whose time has come.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never destroyed, so the joinable timer thread is not destroyed at process exit, which would
    // call std::terminate.
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the whole process
    return *timer;
  }

  void Add(Context::Clock::time_point at, std::weak_ptr<ContextState> state) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{at, std::move(state)});
      // The timer thread starts lazily, on the first deadline in the process.
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Context::Clock::time_point at;
    std::weak_ptr<ContextState> state;
    // Used with std::greater, this puts the earliest time at the top of the queue.
    bool operator>(const Entry& other) const { return at > other.at; }
  };

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto at = queue_.top().at;
      if (Context::Clock::now() < at) {
        // After waking, the loop checks again, since Add may have put an earlier entry on top or
        // the wait may have ended early.
        cv_.wait_until(lock, at);
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      // An entry whose context is already gone is simply dropped.
      if (state) {
        // The lock is released during Cancel so that callbacks can add new deadlines.
        lock.unlock();
        state->Cancel(true);
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;  // guarded by mu_
  std::thread thread_;                                                    // guarded by mu_
};

}  // namespace
}  // namespace internal

using internal::ContextState;

void CancelFunc::operator()() const {
  // A default-constructed CancelFunc does nothing.
  if (state_) state_->Cancel(false);
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    // Drops this object's own registration before taking over the other's.
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (auto state = state_.lock(); state && id_ != 0) {
    std::unique_lock lock(state->mu);
    state->callbacks.erase(id_);
    // A callback already running on another thread is waited for, so that whatever it uses
    // may be destroyed once this returns.
    state->cv.wait(lock, [&] {
      // The second condition stops Reset from waiting forever when it is called from inside its
      // own running callback.
      return state->running_id != id_ || state->running_thread == std::this_thread::get_id();
    });
  }
  state_.reset();
  id_ = 0;
}

Context Context::Background() { return Context(nullptr); }

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  // A time of max means the context has no deadline of its own.
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent,
                                                    Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point at) {
  auto state = std::make_shared<ContextState>();
  auto parent_deadline = parent.Deadline();
  if (at != Clock::time_point::max()) state->deadline = at;
  // The effective deadline is the earlier of the two. Example: the parent ends at t+5s and at is
  // t+20s, so Deadline() reports t+5s. The timer is armed only for t+20s, and the earlier end
  // arrives through the parent link.
  if (parent_deadline && (!state->deadline || *parent_deadline < *state->deadline)) {
    state->deadline = parent_deadline;
  }
  if (parent.state_) {
    std::weak_ptr<ContextState> weak = state;
    // Weak captures keep the parent's callback from keeping either state alive.
    state->parent_link = parent.OnCancel([weak, parent_state = std::weak_ptr(parent.state_)] {
      auto child = weak.lock();
      auto p = parent_state.lock();
      if (!child) return;
      bool by_deadline = false;
      if (p) {
        std::lock_guard lock(p->mu);
        // Copies the parent's cause, which the parent set before running its callbacks.
        by_deadline = p->deadline_exceeded;
      }
      child->Cancel(by_deadline);
    });
  }
  if (at != Clock::time_point::max()) {
    // A deadline that has already passed cancels the context before it is returned, marked as a
    // deadline.
    if (Clock::now() >= at) {
      state->Cancel(true);
    } else {
      internal::DeadlineTimer::Get().Add(at, state);
    }
  }
  return {Context(state), CancelFunc(state)};
}

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

bool Context::WaitFor(Clock::duration timeout) const {
  // A Background context waits out the full timeout and reports false.
  if (!state_) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, timeout);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [this] { return state_->done; });
}

void Context::Wait() const {
  if (!state_) {
    // A Background context never ends, so Wait never returns.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->done; });
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

bool Context::DeadlineExceeded() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  // The deadline flag counts only once the context is done.
  return state_->done && state_->deadline_exceeded;
}

Error Context::Err() const {
  if (DeadlineExceeded()) return Error(Code::kDeadlineExceeded, "context deadline exceeded");
  // Any end other than a deadline is reported as a cancellation.
  return Error(Code::kCancelled, "context canceled");
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  // For a Background context fn is never run and the registration is empty.
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  // The context is already done, so fn runs at once on the caller's thread, outside the lock, and
  // an empty registration is returned.
  fn();
  return {};
}

}  // namespace corvane::base
