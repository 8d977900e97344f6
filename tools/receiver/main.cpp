// ostrel-receiver: a local stand-in for the platform's ingestion service, for tests and for
// trying an agent out without an account. See --help.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "options.h"
#include "receiver.h"

int main(int argc, char** argv) {
  using ostrel::receiver::Options;
  const std::vector<std::string> args(argv + 1, argv + argc);
  ostrel::Result<Options> options = ostrel::receiver::ParseOptions(args);
  if (!options) {
    fmt::print(stderr, "ostrel-receiver: {}\n{}", options.error().message,
               "Run ostrel-receiver --help for the options.\n");
    return 2;
  }
  if (options->help) {
    fmt::print("{}", ostrel::receiver::Usage());
    return 0;
  }

  // The signals are taken by a thread of our own with sigtimedwait, so stopping the server
  // never happens inside a signal handler. They are blocked before any server thread exists, so
  // every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A client that hangs up mid-reply must not end the receiver.
  signal(SIGPIPE, SIG_IGN);

  auto receiver = ostrel::receiver::Receiver::Create(*options);
  if (!receiver) {
    fmt::print(stderr, "ostrel-receiver: {}\n", receiver.error().message);
    return 1;
  }
  // Tests read the chosen port from this line, so it comes first and at once.
  fmt::print("listening on {}\n", (*receiver)->Address());
  std::fflush(stdout);

  std::atomic<bool> served{false};
  std::jthread watcher([&] {
    const timespec tick{0, 100'000'000};
    while (!served) {
      if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
        // The server ignores a stop that comes before it listens, so repeat until it ends.
        while (!served) {
          (*receiver)->Stop();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    }
  });
  const bool ok = (*receiver)->Serve();
  served = true;
  watcher.join();
  if (!ok) {
    fmt::print(stderr, "ostrel-receiver: the server stopped with an error\n");
    return 1;
  }
  return 0;
}
