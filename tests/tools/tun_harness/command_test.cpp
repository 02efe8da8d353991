/*
 * Runs real programs through run_command and checks the exit status, captured output and timed_out
 * flag it returns, then asks program_available about one name that exists and one that does not.
 * The cases rely on sh, true, echo and sleep being on PATH.
 */
#include "tools/tun_harness/command.h"

#include <gtest/gtest.h>

namespace tun_harness {
namespace {

TEST(RunCommand, ReportsExitStatusAndOutput) {
  // A death by signal is expected as 128 plus the signal number, so kill -9 gives 137.
  const struct {
    std::vector<std::string> argv;
    int status;
    const char* output_has;
    const char* why;
  } cases[] = {
      {{"sh", "-c", "echo to-out; echo to-err >&2; exit 3"}, 3, "to-out\nto-err", "both streams, exit code"},
      {{"true"}, 0, "", "success"},
      {{"sh", "-c", "kill -9 $$"}, 128 + 9, "", "killed by a signal"},
      {{"no-such-program-tarn"}, -1, "cannot run no-such-program-tarn", "not on PATH"},
      {{"echo", "a;b", "$(x)"}, 0, "a;b $(x)", "arguments are not given to a shell"},
  };
  for (const auto& c : cases) {
    command_result r = run_command(c.argv);
    EXPECT_EQ(r.exit_status, c.status) << c.why << ": " << r.output;
    EXPECT_NE(r.output.find(c.output_has), std::string::npos) << c.why << ": " << r.output;
    EXPECT_FALSE(r.timed_out) << c.why;
  }
}

TEST(RunCommand, TimeOutKillsTheProgramAndWhatItStarted) {
  // The shell's own child holds the output pipe too: it must die with it, or
  // the call would wait for the full sleep.
  const auto start = std::chrono::steady_clock::now();
  command_result r = run_command({"sh", "-c", "sleep 60 & sleep 60"}, std::chrono::milliseconds(200));
  EXPECT_TRUE(r.timed_out);
  // A program that cannot be started also gives -1, so timed_out is what tells the two apart.
  EXPECT_EQ(r.exit_status, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(ProgramAvailable, FindsProgramsOnPathOnly) {
  EXPECT_TRUE(program_available("sh"));
  EXPECT_FALSE(program_available("no-such-program-tarn"));
}

}  // namespace
}  // namespace tun_harness
