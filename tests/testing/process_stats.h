// What this process holds, for tests that check that work leaves nothing behind.
#pragma once

#include <dirent.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <libproc.h>
#endif

namespace corvane::testing {

// The threads of this process; -1 where the system does not tell.
inline int ThreadCount() {
#if defined(__linux__)
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
#elif defined(__APPLE__)
  proc_taskinfo info{};
  int size = static_cast<int>(sizeof info);
  if (proc_pidinfo(getpid(), PROC_PIDTASKINFO, 0, &info, size) != size) return -1;
  return info.pti_threadnum;
#else
  return -1;
#endif
}

// The open descriptors of this process (the one reading /dev/fd included); -1 when unknown.
inline int OpenDescriptors() {
  DIR* dir = opendir("/dev/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

}  // namespace corvane::testing
