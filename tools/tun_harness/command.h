#pragma once
// Runs a program (no shell: the argument vector goes to exec as it stands) and
// collects its exit status and everything it wrote to stdout and stderr.

#include <chrono>
#include <string>
#include <vector>

namespace tun_harness {

struct command_result {
  // The program's exit code, 128 + the signal number when a signal ended it,
  // or -1 when it could not be started or was killed at the time-out.
  int exit_status = -1;
  bool timed_out = false;
  std::string output;  // stdout and stderr interleaved; the reason on -1
};

// argv[0] is looked up on PATH. The child runs in a process group of its own so
// that a time-out kills it together with anything it started.
command_result run_command(const std::vector<std::string>& argv,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Whether a program of that name is on PATH (for tests that skip without it).
bool program_available(const std::string& name);

}  // namespace tun_harness
