// Runs tools/relay_peer/relay_peer.py (the independent test broker and relay)
// as a child process and reads the events it prints, one JSON object a line.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qnlib/qnsdk.h"

namespace peer {

// The raw text of a field of a flat JSON line ("" when absent); strings
// without their quotes.
inline std::string field(const std::string& line, const std::string& key) {
  const std::string k = "\"" + key + "\": ";
  const size_t at = line.find(k);
  if (at == std::string::npos) return "";
  size_t b = at + k.size();
  if (line[b] == '"') {
    const size_t e = line.find('"', b + 1);
    return line.substr(b + 1, e - b - 1);
  }
  size_t e = b;
  int depth = 0;
  while (e < line.size() && (depth > 0 || (line[e] != ',' && line[e] != '}'))) {
    if (line[e] == '[') ++depth;
    if (line[e] == ']') --depth;
    ++e;
  }
  return line.substr(b, e - b);
}

inline int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One certificate directory per test program: the peer makes the CA and
// certificates on its first run there, later runs reuse them.
inline const std::string& shared_dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/tarn-relay-XXXXXX";
    std::string d = mkdtemp(tmpl);
    static std::string removal;
    removal = d;
    std::atexit([] { std::system(("rm -rf " + removal).c_str()); });
    return d;
  }();
  return dir;
}

// Patience for events: generous, only there so that a broken run ends.
constexpr auto kPatience = std::chrono::seconds(60);

class Process {
 public:
  // script: the JSON scenario (see relay_peer.py). program: another peer
  // to run in its place with the same DIR argument (the compiled relay, which
  // takes no scenario).
  explicit Process(const std::string& script, const std::string& program = "") {
    dir_ = shared_dir();
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      if (!program.empty()) {
        execl(program.c_str(), program.c_str(), dir_.c_str(), nullptr);
        _exit(127);
      }
      const std::string peer = std::string(TARN_SOURCE_DIR) + "/tools/relay_peer/relay_peer.py";
      execl("/usr/bin/python3", "python3", peer.c_str(), dir_.c_str(), script.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    fcntl(to_, F_SETFD, FD_CLOEXEC);
    fcntl(from_, F_SETFD, FD_CLOEXEC);
    reader_ = std::thread([this] { read_loop(); });
    ready_ = wait("ready");
  }

  ~Process() {
    send(R"({"cmd": "quit"})");
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      int status;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(50000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
    if (from_ >= 0) close(from_);
  }

  bool ok() const { return !ready_.empty(); }
  int broker_port() const { return std::atoi(field(ready_, "broker_port").c_str()); }
  int relay_port() const { return std::atoi(field(ready_, "relay_port").c_str()); }
  std::string ca_pem() const { return read_file(field(ready_, "ca")); }
  std::string other_ca_pem() const { return read_file(field(ready_, "other_ca")); }
  std::string netns() const { return field(ready_, "netns"); }
  pid_t pid() const { return pid_; }

  void send(const std::string& command) {
    if (to_ < 0) return;
    const std::string line = command + "\n";
    (void)!write(to_, line.data(), line.size());
  }

  // The next event named `name` (earlier other events stay for later
  // lookups); "" when the peer ended without it.
  std::string wait(const std::string& name) {
    std::unique_lock<std::mutex> g(lock_);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      for (size_t i = 0; i < events_.size(); ++i) {
        if (field(events_[i], "event") == name) {
          std::string e = events_[i];
          events_.erase(events_.begin() + long(i));
          return e;
        }
      }
      if (ended_ || cv_.wait_until(g, deadline) == std::cv_status::timeout) return "";
    }
  }

  // Every event received so far named `name`, consumed.
  std::vector<std::string> take_all(const std::string& name) {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> got;
    for (auto it = events_.begin(); it != events_.end();) {
      if (field(*it, "event") == name) {
        got.push_back(*it);
        it = events_.erase(it);
      } else {
        ++it;
      }
    }
    return got;
  }

 private:
  void read_loop() {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(from_, buf, sizeof(buf));
      if (n <= 0) break;
      pending.append(buf, size_t(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> g(lock_);
        events_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> g(lock_);
    ended_ = true;
    cv_.notify_all();
  }

  std::string dir_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<std::string> events_;
  bool ended_ = false;
  std::string ready_;
};

// A settings record for the test peer's broker and relay.
inline qnc_config settings(const Process& p, int version = 1) {
  qnc_config c{};
  std::snprintf(c.program_name, sizeof(c.program_name), "relay-test");
  std::snprintf(c.account, sizeof(c.account), "alice");
  std::snprintf(c.password, sizeof(c.password), "pw-secret");
  c.server_type = 2;
  std::snprintf(c.broker_url[0], sizeof(c.broker_url[0]), "https://localhost:%d/broker", p.broker_port());
  c.broker_retry = 0;
  c.log_level = 0;
  c.timeout = 10;
  c.keepalive = 0;
  c.use_tls = 1;
  std::snprintf(c.cipher, sizeof(c.cipher), "AES128-SHA");
  QNS_make_unique_id(c.unique_id);
  c.protocol_version = version;
  c.preferred_port = -1;
  c.verify = 1;
  return c;
}

// Logs the relay client in through the test peer, trusting its CA for the
// broker and the relay, with the suite given or the settings' default;
// QNS_connectServer's result.
inline int connect(const Process& p, int timeout = 30, const char* cipher = nullptr) {
  QNS_setCACertString(p.ca_pem().c_str());
  QNS_setQNCACertString(p.ca_pem().c_str());
  qnc_config c = settings(p);
  c.timeout = timeout;
  if (cipher != nullptr) std::snprintf(c.cipher, sizeof(c.cipher), "%s", cipher);
  return QNS_connectServer(&c);
}

inline std::string relay_reply(int port_placeholder = 1) {
  (void)port_placeholder;
  return "server.ppp.ipaddr=127.0.0.1\\nserver.ppp.port={relay_port}\\n";
}

}  // namespace peer
