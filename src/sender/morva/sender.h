// What the rest of the pipeline needs from a platform sender: post one batch, test the path.
#pragma once

#include <optional>
#include <vector>

#include "eventmanager/eventmonitoring/eventmonitoring.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ostrel::sender {

struct PingResult {
  int status = 0;               // 200 when the path works, the failing status, or 500
  std::optional<Error> error;   // why it does not work
};

class Sender {
 public:
  virtual ~Sender() = default;

  // Posts the events as one batch; success means the platform (or gateway) took it.
  virtual Result<> SendEvents(const Context& ctx,
                              const std::vector<eventmonitoring::EventMonitoring>& events) = 0;
  virtual PingResult Ping() = 0;
};

}  // namespace ostrel::sender
