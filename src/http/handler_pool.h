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

  // Runs job on a pool thread, then finish. The thread counts as free from the moment job has
  // returned, so that a job submitted meanwhile waits for it rather than starting another
  // thread: finish must not block.
  void Submit(std::function<void()> job, std::function<void()> finish);
  // Runs the jobs still queued, then ends every thread.
  void Join();

 private:
  struct Job {
    std::function<void()> run;
    std::function<void()> finish;
  };

  void workerLoop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;                                      // guarded by mu_
  std::unordered_map<std::thread::id, std::thread> threads_;  // guarded by mu_
  std::vector<std::thread> finished_;                         // guarded by mu_
  int idle_ = 0;                                              // guarded by mu_
  int finishing_ = 0;                                         // guarded by mu_
  bool stopping_ = false;                                     // guarded by mu_
};

}  // namespace corvane::http::internal
