// A front end for the shell's logic without any user interface: a main queue driven by the test
// on a fake clock, recorded pages and dialogs, and panel requests that are either sent for real
// (a loopback GET with the time limit) or held for the test to answer.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "shell/core/frontend.h"
#include "testing/net.h"

namespace corvane::shell::testing {

using Clock = std::chrono::steady_clock;

// GET url on 127.0.0.1 with a whole-exchange limit; reads only the head.
inline PanelAnswer LoopbackGet(const std::string& url, std::chrono::milliseconds limit) {
  PanelAnswer out;
  auto deadline = Clock::now() + limit;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<int64_t>(0, ms.count()));
  };
  const std::string prefix = "http://127.0.0.1:";
  int port = std::atoi(url.substr(prefix.size()).c_str());
  int fd = corvane::testing::TcpSocket();
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (errno != EINPROGRESS || poll(&p, 1, left()) <= 0 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(fd);
      return out;
    }
  }
  std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return out;
  }
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left()) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos || head.rfind("HTTP/1.", 0) != 0) return out;
  out.answered = true;
  out.status = std::atoi(head.c_str() + head.find(' ') + 1);
  size_t pos = head.find("\r\n") + 2;
  while (pos < end) {
    size_t eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos &&
        base::EqualFoldASCII(line.substr(0, colon), "X-Tessellon-PID")) {
      out.pid_header = std::string(base::TrimSpace(line.substr(colon + 1)));
    }
    pos = eol + 2;
  }
  return out;
}

class FakeFrontend : public Frontend {
 public:
  struct HeldGet {
    std::string url;
    std::function<void(PanelAnswer)> done;
  };

  ~FakeFrontend() override {
    for (auto& t : requests_) t.join();
  }

  // Answers each dialog; the default chooses the last button.
  std::function<size_t(const Dialog&)> answer_dialog = [](const Dialog& d) {
    return d.buttons.empty() ? 0 : d.buttons.size() - 1;
  };
  // When set, GETs are held in held_gets for the test to answer with Deliver.
  bool hold_gets = false;

  std::vector<std::string> html_shown, urls_loaded;
  std::vector<Dialog> dialogs;
  int terminate_calls = 0;
  std::vector<HeldGet> held_gets;

  Clock::time_point Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

  // Answers a held GET on the main queue, as a front end does.
  void Deliver(size_t index, PanelAnswer answer) {
    auto done = std::move(held_gets.at(index).done);
    PostToMain(std::chrono::milliseconds(0), [done, answer] { done(answer); });
  }

  // Runs the main queue until pred holds. Time jumps to the next delayed task only when nothing
  // else can happen first (no request in flight); real events such as a process exit are awaited
  // for a short real while before that. False when real_limit passed.
  bool RunUntil(const std::function<bool()>& pred,
                std::chrono::milliseconds real_limit = std::chrono::seconds(30)) {
    auto real_deadline = Clock::now() + real_limit;
    while (!pred()) {
      if (Clock::now() > real_deadline) return false;
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        auto first = queue_.begin();
        if (first != queue_.end() && first->first.first <= now_) {
          task = std::move(first->second);
          queue_.erase(first);
        } else if (in_flight_ > 0 || first == queue_.end()) {
          cv_.wait_for(lock, std::chrono::milliseconds(20));
        } else if (cv_.wait_for(lock, std::chrono::milliseconds(idle_wait_ms)) ==
                   std::cv_status::timeout) {
          if (!queue_.empty() && queue_.begin()->first.first > now_) {
            now_ = queue_.begin()->first.first;
          }
        }
      }
      if (task) task();
    }
    return true;
  }
  // How long the queue waits for outside events before moving the clock on.
  int idle_wait_ms = 5;

  // Frontend
  void ShowHTML(const std::string& html) override { html_shown.push_back(html); }
  void LoadURL(const std::string& url) override { urls_loaded.push_back(url); }
  size_t RunDialog(const Dialog& dialog) override {
    dialogs.push_back(dialog);
    return answer_dialog(dialog);
  }
  void Terminate() override { ++terminate_calls; }
  void PostToMain(std::chrono::milliseconds delay, std::function<void()> task) override {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(std::make_pair(now_ + delay, seq_++), std::move(task));
    }
    cv_.notify_all();
  }
  void Get(const std::string& url, std::chrono::milliseconds timeout,
           std::function<void(PanelAnswer)> done) override {
    if (hold_gets) {
      held_gets.push_back({url, std::move(done)});
      return;
    }
    {
      std::lock_guard lock(mu_);
      ++in_flight_;
    }
    requests_.emplace_back([this, url, timeout, done = std::move(done)] {
      PanelAnswer answer = LoopbackGet(url, timeout);
      std::lock_guard lock(mu_);
      queue_.emplace(std::make_pair(now_, seq_++), [done, answer] { done(answer); });
      --in_flight_;
      cv_.notify_all();
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);  // guarded by mu_
  std::multimap<std::pair<Clock::time_point, uint64_t>, std::function<void()>>
      queue_;          // guarded by mu_
  uint64_t seq_ = 0;   // guarded by mu_
  int in_flight_ = 0;  // guarded by mu_
  std::vector<std::thread> requests_;
};

}  // namespace corvane::shell::testing
