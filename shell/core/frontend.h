// What the shell's logic needs of a user interface. A front end (GTK, AppKit, or a fake in tests)
// implements it; the logic in shell.h holds every text, time limit and state.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::shell {

// A modal alert: message in bold, informative text below, buttons left to right in the
// platform's order with the first as the default.
struct Dialog {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;
};

// The outcome of one loopback GET.
struct PanelAnswer {
  bool answered = false;  // false: transport error or the time limit passed
  int status = 0;
  std::optional<std::string> pid_header;  // the value of "X-Tessellon-PID", when present
};

class Frontend {
 public:
  virtual ~Frontend() = default;

  // Shows an HTML document with no base URL in the web view.
  virtual void ShowHTML(const std::string& html) = 0;
  // Loads url in the web view.
  virtual void LoadURL(const std::string& url) = 0;
  // Runs dialog modally on the main thread; the index of the chosen button.
  virtual size_t RunDialog(const Dialog& dialog) = 0;
  // Ends the application's main loop. The caller has stopped the backend already.
  virtual void Terminate() = 0;
  // Runs task on the main thread after delay. May be called from any thread.
  virtual void PostToMain(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  // Sends GET url, following no redirects and ending after timeout; done runs on the main
  // thread exactly once.
  virtual void Get(const std::string& url, std::chrono::milliseconds timeout,
                   std::function<void(PanelAnswer)> done) = 0;
};

}  // namespace corvane::shell
