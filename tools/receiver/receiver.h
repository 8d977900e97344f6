// The local ingestion receiver: an HTTP(S) server that answers agents the way the platform and a
// gateway agent do, and writes down what it received.
#pragma once

#include <memory>
#include <string>

#include "options.h"
#include "platform/error.h"

namespace ostrel::receiver {

class Receiver {
 public:
  // Opens the output files and binds the listening socket; nothing is served before Serve.
  static Result<std::unique_ptr<Receiver>> Create(const Options& options);
  ~Receiver();

  // The bound address, with the port actually chosen: "127.0.0.1:43121".
  std::string Address() const;

  // Serves until Stop; false when the server could not run.
  bool Serve();
  // Safe from another thread, before or during Serve.
  void Stop();

 private:
  struct Impl;
  explicit Receiver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::receiver
