// The Lua script source: once per collection cycle, every configured script runs in the shared
// interpreter (luastate) and reports through its "metric" and "log" modules. collectExternalLua
// runs them in configuration order; one script's failure is logged and the next one runs.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "collectdata/externallua/luastate/luastate.h"
#include "collectdata/source.h"
#include "configurator/configurator.h"
#include "platform/context.h"
#include "platform/error.h"
#include "utils/logger/logger.h"
#include "utils/tags.h"

namespace ostrel::collectdata::externallua {

inline constexpr std::string_view kTracerName = "ostrel-agent/collecter/externallua";

// One configured script.
class ExternalLua {
 public:
  ExternalLua(std::string scriptName, configurator::StringMap config,
              std::shared_ptr<luastate::LuaState> client);

  // Runs the script with `tags` as the tags its metrics start from.
  Result<> Collect(const Context& ctx, const utils::Tags& tags);

  const std::string& ScriptName() const { return scriptName_; }

 private:
  std::string scriptName_;
  configurator::StringMap config_;
  std::shared_ptr<luastate::LuaState> client_;
};

// One cycle under the span "collectExternalLua", with a child span "collectExternalLua-<name>"
// per script. Every metric carries the base tags, "_collectData" = "external-lua" and
// "_collectDataSub" = the script's name. A script that fails logs "Failed to run Lua script
// '<name>'" at ERROR and its error at DEBUG; the metrics it queued before stay queued.
void collectExternalLua(const Context& ctx, std::span<ExternalLua> scripts,
                        const utils::Tags& baseTags, logger::Logger& logger,
                        const MemoryAllocReader& memoryAlloc);

// The scripts of `collect.externallua` as the collector calls them, all in one interpreter
// created here; built when the list is not empty.
Result<std::unique_ptr<Source>> NewSource(const Setup& setup);

// The same with the interpreter's limits and HTTP client chosen (tests, benchmarks).
Result<std::unique_ptr<Source>> NewSource(const Setup& setup, luastate::Limits limits,
                                          std::shared_ptr<platform::HTTPClient> client);

}  // namespace ostrel::collectdata::externallua
