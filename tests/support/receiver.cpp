#include "support/receiver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace ostrel::testing {

namespace {
std::string ReadIfExists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0 ? ReadFile(path) : std::string();
}
}  // namespace

std::string ReceiverBinary() {
  const char* bin = std::getenv("OSTREL_RECEIVER_BIN");
  if (bin == nullptr || *bin == '\0') throw std::runtime_error("OSTREL_RECEIVER_BIN is not set");
  return bin;
}

RunningReceiver::RunningReceiver(std::vector<std::string> args) {
  out_ = dir_ / "stdout";
  err_ = dir_ / "stderr";
  std::vector<std::string> argv = {ReceiverBinary(), "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  // The first line names the port the receiver picked.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::string text = ReadIfExists(out_);
    if (size_t nl = text.find('\n'); nl != std::string::npos) {
      first_line_ = text.substr(0, nl);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Stop();
      throw std::runtime_error("the receiver did not start: " + ReadIfExists(err_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string prefix = "listening on 127.0.0.1:";
  if (!first_line_.starts_with(prefix)) {
    Stop();
    throw std::runtime_error("unexpected first line: " + first_line_);
  }
  port_ = std::stoi(first_line_.substr(prefix.size()));
}

int RunningReceiver::Stop(int sig) {
  if (pid_ <= 0) return status_;
  kill(pid_, sig);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int raw = 0;
  while (waitpid(pid_, &raw, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &raw, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

std::string RunningReceiver::out() const {
  return ReadIfExists(out_);
}
std::string RunningReceiver::err() const {
  return ReadIfExists(err_);
}

}  // namespace ostrel::testing
