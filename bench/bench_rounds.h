#pragma once
// What the bulk benchmarks share: one transfer run in a child process of its
// own (so that each starts its stack afresh and one round's threads never
// weigh on the next), and a figure over the rounds printed as its median with
// its min and max.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

namespace bench {

// Runs `run` in a forked child and brings back what it returned, a plain
// record; a child that fails or dies gives a value-initialised one.
template <class Result, class Run>
Result in_child(Run run) {
  static_assert(std::is_trivially_copyable_v<Result>);
  Result got{};
  int p[2];
  if (pipe(p) != 0) return got;
  const pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    return got;
  }
  if (pid == 0) {
    close(p[0]);
    const Result r = run();
    (void)!write(p[1], &r, sizeof r);
    close(p[1]);
    _exit(0);
  }
  close(p[1]);
  if (read(p[0], &got, sizeof got) != ssize_t(sizeof got)) got = Result{};
  close(p[0]);
  int status;
  waitpid(pid, &status, 0);
  return got;
}

// "median (min-max)" of one figure over the rounds, each printed with `fmt`.
inline std::string spread(std::vector<double> v, const char* fmt) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  const double med = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  char b[96];
  const std::string f = std::string(fmt) + " (" + fmt + "-" + fmt + ")";
  std::snprintf(b, sizeof b, f.c_str(), med, v.front(), v.back());
  return b;
}

// One figure of every round that moved something.
template <class Measure, class F>
std::vector<double> each(const std::vector<Measure>& ms, F f) {
  std::vector<double> v;
  for (const Measure& m : ms)
    if (m.bytes > 0) v.push_back(f(m));
  return v;
}

// A over B round by round, for rounds where both moved something.
template <class Measure, class F>
std::vector<double> ratios(const std::vector<Measure>& a, const std::vector<Measure>& b, F f) {
  std::vector<double> v;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i].bytes > 0 && b[i].bytes > 0 && f(b[i]) > 0) v.push_back(f(a[i]) / f(b[i]));
  return v;
}

}  // namespace bench
