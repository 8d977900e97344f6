// A long-running child process for tests, with its standard streams in files so that a test can
// read what it printed so far while it still runs, and the polling helper such tests share.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/testsupport.h"

namespace ostrel::testing {

inline std::string ReadIfExists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0 ? ReadFile(path) : std::string();
}

// Polls `done` every 20 ms until it holds or `limit` has passed; true when it held.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One child process started with `argv` (and `env` added to its environment); killed when the
// object goes away.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& env = {}) {
    out_ = dir_ / "stdout";
    err_ = dir_ / "stderr";
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0) _exit(126);
      dup2(out, 1);
      dup2(err, 2);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      execv(cargv[0], cargv.data());
      _exit(127);
    }
  }
  ~BackgroundProcess() { Stop(SIGKILL); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Sends the signal and waits at most `limit` for the end, then kills. The exit status, or
  // 128 + the signal that ended the process.
  int Stop(int sig = SIGTERM, std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (pid_ <= 0) return status_;
    kill(pid_, sig);
    int raw = 0;
    const bool ended = WaitFor([&] { return waitpid(pid_, &raw, WNOHANG) != 0; },
                               std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &raw, 0);
    }
    pid_ = -1;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status_;
  }

  // Whether the process has ended by itself; its status is then kept.
  bool Exited() {
    if (pid_ <= 0) return true;
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == 0) return false;
    pid_ = -1;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return true;
  }

  int status() const { return status_; }
  // The process id while it runs; -1 once it has been waited for.
  pid_t pid() const { return pid_; }
  std::string out() const { return ReadIfExists(out_); }
  std::string err() const { return ReadIfExists(err_); }

 private:
  TempDir dir_;
  std::string out_, err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace ostrel::testing
