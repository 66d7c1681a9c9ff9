// What this process holds, for tests that check that work leaves nothing behind.
#pragma once

#include <dirent.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <libproc.h>
#endif

namespace corvane::testing {

// The entries of a folder other than "." and ".."; -1 when it cannot be read.
inline int CountFolderEntries(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

// The threads of this process; -1 where the system does not tell.
inline int ThreadCount() {
#if defined(__linux__)
  return CountFolderEntries("/proc/self/task");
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
inline int OpenDescriptors() { return CountFolderEntries("/dev/fd"); }

}  // namespace corvane::testing
