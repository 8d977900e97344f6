// The Lua interpreter that every user script runs in. One state for all scripts: globals a script
// sets stay for the scripts after it and for later cycles. Each run executes the script's file
// again and then calls its global `collect` with the script's parameters. Scripts report through
// modules the agent preloads ("metric", "log", "http", "json"), and can pass values between their
// coroutines through the global `channel` library.
//
// A script is a guest in the agent's process: a run that goes on too long is stopped, and the
// state's memory has a ceiling, so that one script's mistake costs the cycle that script's
// result, not the agent.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "configurator/configurator.h"
#include "eventmanager/sink.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "utils/logger/logger.h"
#include "utils/tags.h"

struct lua_State;

namespace ostrel::collectdata::externallua::luastate {

struct Limits {
  // Wall-clock time of one run (the file's top level and its `collect`). Checked every
  // kHookInstructions Lua instructions, and bounding every HTTP request of the run.
  std::chrono::milliseconds runTime{30'000};
  // Bytes held by the whole state, scripts' globals included.
  size_t memoryBytes = size_t{64} << 20;
  // One HTTP request of the "http" module (less when the run has less time left).
  std::chrono::milliseconds httpTimeout{10'000};
  // The longest response body an "http" request takes.
  size_t httpMaxResponseBytes = size_t{16} << 20;
};

// How often the run-time check looks at the clock: rarely enough to cost nothing measurable,
// often enough that a busy loop is stopped within microseconds of its deadline.
inline constexpr int kHookInstructions = 10'000;

// Used from one thread at a time (the collector's).
class LuaState {
 public:
  // A fresh interpreter with the standard libraries and `channel`. A null logger discards.
  LuaState(std::string path, std::shared_ptr<eventmanager::EventSink> events,
           std::shared_ptr<logger::Logger> logger, Limits limits = {});
  ~LuaState();
  LuaState(const LuaState&) = delete;
  LuaState& operator=(const LuaState&) = delete;

  // Preloads the modules; the "http" module's client comes from CreateHTTPClient with the
  // output's `proxy_ssl_insecure` and `proxy_url`.
  Result<> Init(const configurator::OutputConfig& output);
  // The same with a given client (tests).
  Result<> Init(std::shared_ptr<platform::HTTPClient> client);

  // The tags every metric of the next runs starts from.
  void SetBaseTags(utils::Tags tags);

  // Runs `script` (a path inside the script directory) and its `collect` with `config` as a
  // table of strings. Errors: the file's load or run error, an error raised in `collect`, a
  // `collect` that is not a function, a run stopped at the time or memory limit. The script's
  // HTTP requests end when `ctx.stop` is requested; they carry no trace context.
  Result<> Run(const Context& ctx, std::string_view script, const configurator::StringMap& config);

  // Bytes the interpreter holds now.
  size_t MemoryInUse() const;

  // The raw interpreter, for tests that look inside.
  lua_State* State() const { return L_; }

  // What the modules reach through their upvalue.
  struct Internals;

 private:
  std::unique_ptr<Internals> in_;
  lua_State* L_ = nullptr;
};

}  // namespace ostrel::collectdata::externallua::luastate
