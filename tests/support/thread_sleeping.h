#pragma once
// Whether a thread of this process is asleep (waiting on a lock, condition
// or descriptor), read from its state in /proc: for tests that must know a
// worker has gone to sleep before they show what wakes it.

#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <string>

inline bool thread_sleeping(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}
