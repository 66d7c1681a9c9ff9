// The stop signals: a context that ends on the first SIGINT or SIGTERM.
//
// While a StopSignals exists, SIGINT and SIGTERM do not end the process: the first one ends
// context(), later ones are absorbed. Stop (also run by the destructor) ends the context and
// gives both signals back their default effect.
//
// Only one StopSignals may exist at a time. Stop may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/result.h"

namespace corvane::app {

class StopSignals {
 public:
  static base::Result<std::unique_ptr<StopSignals>> Install(const base::Context& parent);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  const base::Context& context() const { return ctx_; }
  void Stop();

 private:
  StopSignals(base::Context ctx, base::CancelFunc cancel, int read_fd, int write_fd);
  void watch();

  const base::Context ctx_;
  const base::CancelFunc cancel_;
  const int read_fd_;
  const int write_fd_;
  std::once_flag stopped_;
  std::thread watcher_;
};

}  // namespace corvane::app
