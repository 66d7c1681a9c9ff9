/*
 * Runs submitted jobs on threads that are started as needed. Submit queues a job and either wakes
 * a waiting thread or starts a new one; workers take jobs in order. A worker idle for 60 seconds
 * moves its own std::thread into finished_, because it cannot join itself, and a later Submit or
 * Join joins it.
 */
#include "http/handler_pool.h"

#include <chrono>

namespace corvane::http::internal {

namespace {

constexpr auto kWorkerIdleLimit = std::chrono::seconds(60);

}  // namespace

void HandlerPool::Submit(std::function<void()> job, std::function<void()> finish) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back({std::move(job), std::move(finish)});
    // Threads running finish count as free. With one idle and one finishing thread, a queue of two
    // only wakes a thread; a queue of three starts a new one.
    if (jobs_.size() <= static_cast<std::size_t>(idle_ + finishing_)) {
      cv_.notify_one();
    } else {
      std::thread worker([this] { workerLoop(); });
      auto id = worker.get_id();
      threads_.emplace(id, std::move(worker));
    }
    finished.swap(finished_);
  }
  // Joined after mu_ is released. These threads have left workerLoop and only need to end.
  for (auto& t : finished) t.join();
}

void HandlerPool::Join() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    // Joining happens outside the lock, because workers still need mu_ to take the remaining jobs
    // and leave.
    for (auto& [id, t] : threads_) all.push_back(std::move(t));
    threads_.clear();
    for (auto& t : finished_) all.push_back(std::move(t));
    finished_.clear();
  }
  for (auto& t : all) t.join();
}

void HandlerPool::workerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty() && !stopping_) {
      ++idle_;
      bool woken =
          cv_.wait_for(lock, kWorkerIdleLimit, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woken) {
        auto self = threads_.find(std::this_thread::get_id());
        if (self != threads_.end()) {
          finished_.push_back(std::move(self->second));
          threads_.erase(self);
        }
        return;
      }
    }
    // While stopping, queued jobs are still taken first; a worker leaves only when none remain.
    if (jobs_.empty()) return;  // stopping
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job.run();
    // Clearing run frees what the job captured before finish runs.
    job.run = nullptr;
    lock.lock();
    ++finishing_;
    lock.unlock();
    job.finish();
    job.finish = nullptr;
    lock.lock();
    --finishing_;
  }
}

}  // namespace corvane::http::internal
