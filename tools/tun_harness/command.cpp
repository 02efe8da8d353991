/*
 * Starts a program with its output going into a pipe, gathers that output until the pipe ends or
 * the deadline passes, and turns the way the child ended into a status. run_command() spawns the
 * child, closes its own write end, then alternates poll() and read(). End of file leads to a plain
 * wait_status(); a time-out first kills the child's whole process group. program_available() is
 * separate and walks PATH itself without starting anything.
 */
#include "tools/tun_harness/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace tun_harness {
namespace {

class fd_pair {
 public:
  fd_pair() = default;
  fd_pair(const fd_pair&) = delete;
  fd_pair& operator=(const fd_pair&) = delete;
  ~fd_pair() {
    close_read();
    close_write();
  }
  int open() {
    return pipe2(fds_, O_CLOEXEC) == 0 ? 0 : errno;
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Reaps the child, retrying when a signal interrupts the wait, since giving up there would leave a
// zombie. A child ended by SIGKILL (9) gives 137.
int wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

command_result run_command(const std::vector<std::string>& argv,
                           std::chrono::milliseconds timeout) {
  command_result result;
  if (argv.empty()) {
    result.output = "empty command";
    return result;
  }
  fd_pair out;
  if (int e = out.open(); e != 0) {
    result.output = std::string("pipe: ") + std::strerror(e);
    return result;
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow the strings in argv, which must stay unchanged until the spawn returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves close-on-exec off on the copies, so descriptors 1 and 2 survive the exec while the
  // original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, out.write_end(), 1);
  posix_spawn_file_actions_adddup2(&actions, out.write_end(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group whose id is the child's pid; kill(-pid) below relies on that.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int e = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While this process held a write end, read() could never report end of file.
  out.close_write();
  if (e != 0) {
    result.output = "cannot run " + argv[0] + ": " + std::strerror(e);
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    // Rounds down, so less than a millisecond left counts as expired and poll() never gets a
    // negative, endless timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd p{out.read_end(), POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;  // the deadline test above ends a quiet child
    ssize_t got = read(out.read_end(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // every writer closed: the child (and its children) are done
    result.output.append(buf, static_cast<size_t>(got));
  }

  if (result.timed_out) {
    kill(-pid, SIGKILL);
    wait_status(pid);
    result.exit_status = -1;
    result.output += "\n[killed after " + std::to_string(timeout.count()) + " ms]";
    return result;
  }
  result.exit_status = wait_status(pid);
  return result;
}

bool program_available(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    // An empty entry, as in the middle of "/bin::/usr/bin", means the current directory.
    std::string full = std::string(dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

}  // namespace tun_harness
