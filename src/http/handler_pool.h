// Threads that run handlers. Internal to the http module.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace corvane::http::internal {

// Grows by one thread whenever a job finds no idle thread; threads idle for a minute end.
// Safe for concurrent use.
class HandlerPool {
 public:
  HandlerPool() = default;
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;
  ~HandlerPool() { Join(); }

  void Submit(std::function<void()> job);
  // Runs the jobs still queued, then ends every thread.
  void Join();

 private:
  void workerLoop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;                    // guarded by mu_
  std::unordered_map<std::thread::id, std::thread> threads_;  // guarded by mu_
  std::vector<std::thread> finished_;                         // guarded by mu_
  int idle_ = 0;                                              // guarded by mu_
  bool stopping_ = false;                                     // guarded by mu_
};

}  // namespace corvane::http::internal
