// The local ingestion receiver (tools/receiver) as a test fixture: started on a free loopback
// port, its standard streams in files, stopped with a signal.
#pragma once

#include <string>
#include <vector>

#include "support/background.h"
#include "support/testsupport.h"

namespace ostrel::testing {

// Path of the ostrel-receiver executable (from OSTREL_RECEIVER_BIN).
std::string ReceiverBinary();

// One receiver process, started with the given options and port 0; its standard streams go to
// files in its own directory.
class RunningReceiver {
 public:
  explicit RunningReceiver(std::vector<std::string> args);
  ~RunningReceiver() { Stop(); }
  RunningReceiver(const RunningReceiver&) = delete;
  RunningReceiver& operator=(const RunningReceiver&) = delete;

  // Sends the signal and waits; the exit status, or 128 + the signal that ended it.
  int Stop(int sig = 15);

  int port() const { return port_; }
  const std::string& firstLine() const { return firstLine_; }
  std::string out() const { return process_.out(); }
  std::string err() const { return process_.err(); }
  std::string URL(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  BackgroundProcess process_;
  int port_ = 0;
  std::string firstLine_;
};

}  // namespace ostrel::testing
