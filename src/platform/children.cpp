// The children this program owns, and the reaping of the orphans it adopts.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "platform/internal.h"
#include "platform/platform.h"

namespace corvane::platform {
namespace {

struct Children {
  // Shared while children are spawned and owned, exclusive while ended children are reaped:
  // a child is never reaped between its spawn and its owner's Own.
  std::shared_mutex spawning;
  std::mutex mu;
  std::set<int> owned;  // guarded by mu
  std::atomic<bool> adopting = false;
};

Children& children() {
  // Leaked on purpose: children may still be disowned while the program exits.
  static auto* state = new Children;
  return *state;
}

}  // namespace

ChildSpawn::ChildSpawn() { children().spawning.lock_shared(); }

ChildSpawn::~ChildSpawn() { children().spawning.unlock_shared(); }

void ChildSpawn::Own(int pid) {
  std::lock_guard lock(children().mu);
  children().owned.insert(pid);
}

void Disown(int pid) {
  std::lock_guard lock(children().mu);
  children().owned.erase(pid);
}

bool AdoptOrphans() {
  static const bool adopting = [] {
    bool on = internal::BecomeSubreaper();
    children().adopting = on;
    return on;
  }();
  return adopting;
}

void ReapAdopted() {
  Children& state = children();
  if (!state.adopting) return;
  std::unique_lock hold(state.spawning);
  const int self = static_cast<int>(::getpid());
  for (const ProcessEntry& p : ListProcesses()) {
    if (p.ppid != self || !p.ended) continue;
    {
      std::lock_guard lock(state.mu);
      if (state.owned.count(p.pid) != 0) continue;
    }
    while (::waitpid(p.pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace corvane::platform
