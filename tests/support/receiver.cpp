/*
 * Starts the receiver executable as a child process and learns its port from what it prints. The
 * constructor polls the captured output until the first line is complete, then parses the port, so
 * a constructed object has a port to connect to. A late or unexpected first line stops the child
 * and throws.
 */
#include "support/receiver.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

namespace ostrel::testing {

std::string ReceiverBinary() {
  const char* bin = std::getenv("OSTREL_RECEIVER_BIN");
  if (bin == nullptr || *bin == '\0') throw std::runtime_error("OSTREL_RECEIVER_BIN is not set");
  return bin;
}

namespace {
std::vector<std::string> ReceiverArguments(std::vector<std::string> args) {
  // Port 0 lets the kernel pick a free port, so tests running side by side do not collide.
  std::vector<std::string> argv = {ReceiverBinary(), "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}
}  // namespace

RunningReceiver::RunningReceiver(std::vector<std::string> args)
    : process_(ReceiverArguments(std::move(args))) {
  // The first line names the port the receiver picked.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::string text = process_.out();
    // Waiting for the line end keeps a half-written port number from being parsed.
    if (size_t nl = text.find('\n'); nl != std::string::npos) {
      firstLine_ = text.substr(0, nl);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // Stopped before err() is read, so the message holds everything the child wrote.
      Stop();
      throw std::runtime_error("the receiver did not start: " + process_.err());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string prefix = "listening on 127.0.0.1:";
  if (!firstLine_.starts_with(prefix)) {
    Stop();
    throw std::runtime_error("unexpected first line: " + firstLine_);
  }
  port_ = std::stoi(firstLine_.substr(prefix.size()));
}

int RunningReceiver::Stop(int sig) {
  return process_.Stop(sig, std::chrono::seconds(20));
}

}  // namespace ostrel::testing
