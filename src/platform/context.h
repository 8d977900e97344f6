// What every operation that may block or be traced receives from its caller: the cancellation
// token of the worker it runs on and the span it runs under. Copying a Context is cheap.
#pragma once

#include <memory>
#include <stop_token>

namespace ostrel {

namespace tracing {
class Span;
}

struct Context {
  // Requested when the agent stops; a default token is never requested.
  std::stop_token stop;
  // The current span; null at the root of a trace.
  std::shared_ptr<tracing::Span> span;
};

}  // namespace ostrel
