/*
 * Runs the configured Lua scripts one after another in a single interpreter state and tags what
 * each reports. NewSource initialises the state first, gives every script a shared pointer to it,
 * and wraps them in a LuaSource, whose Collect hands them to collectExternalLua. Because the state
 * is shared, the tags have to be set right before each run, and a global left by one script can be
 * seen by the next.
 */
#include "collectdata/externallua/externallua.h"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ostrel::collectdata::externallua {
namespace {

class LuaSource final : public Source {
 public:
  LuaSource(const Setup& setup, std::vector<ExternalLua> scripts)
      : kept_(setup), scripts_(std::move(scripts)) {}

  void Collect(const Context& ctx) override {
    collectExternalLua(ctx, scripts_, kept_.baseTags, *kept_.logger, kept_.memoryAlloc);
  }

 private:
  const Kept kept_;
  // Not const, because ExternalLua::Collect is a non-const method and the span passed on refers to
  // these elements directly.
  std::vector<ExternalLua> scripts_;
};

}  // namespace

ExternalLua::ExternalLua(std::string scriptName, configurator::StringMap config,
                         std::shared_ptr<luastate::LuaState> client)
    : scriptName_(std::move(scriptName)), config_(std::move(config)), client_(std::move(client)) {}

Result<> ExternalLua::Collect(const Context& ctx, const utils::Tags& tags) {
  client_->SetBaseTags(tags);
  return client_->Run(ctx, scriptName_, config_);
}

void collectExternalLua(const Context& ctx, std::span<ExternalLua> scripts,
                        const utils::Tags& baseTags, logger::Logger& logger,
                        const MemoryAllocReader& memoryAlloc) {
  Step step(ctx, kTracerName, "collectExternalLua", memoryAlloc);
  const MemoryAllocReader reader = OrHeapInUse(memoryAlloc);
  utils::Tags tags = baseTags;
  tags["_collectData"] = "external-lua";
  // Stays empty until a script has run. The last script's reading also closes the outer step, so
  // three scripts take three readings here, not four; with no scripts a fresh one is taken.
  std::optional<uint64_t> lastReading;
  for (ExternalLua& script : scripts) {
    Step child(step.context(), kTracerName,
               fmt::format("collectExternalLua-{}", script.ScriptName()), reader);
    // The map is reused across the loop, so this replaces the previous script's name.
    tags["_collectDataSub"] = script.ScriptName();
    // The script's own requests are not part of the trace: only the cancellation goes down.
    Result<> done = script.Collect(Context{child.context().stop, nullptr}, tags);
    lastReading = reader();
    child.End(*lastReading);
    if (!done)
      logger.Failure(fmt::format("Failed to run Lua script '{}'", script.ScriptName()),
                     done.error());
  }
  step.End(lastReading ? *lastReading : reader());
}

Result<std::unique_ptr<Source>> NewSource(const Setup& setup, luastate::Limits limits,
                                          std::shared_ptr<platform::HTTPClient> client) {
  const configurator::CollectExternalLua& config = setup.config.ExternalLua;
  auto state =
      std::make_shared<luastate::LuaState>(config.ScriptPath, setup.events, setup.logger, limits);
  // The scheduler's client: verified certificates, no proxy.
  Result<> initialised =
      client ? state->Init(std::move(client)) : state->Init(configurator::OutputConfig{});
  // Leaves before any script is built, so no source exists around a state that failed to
  // initialise.
  if (!initialised) return std::unexpected(initialised.error());
  std::vector<ExternalLua> scripts;
  for (const configurator::CollectExternalLuaScript& script : config.Scripts) {
    scripts.emplace_back(script.ScriptName, script.Config, state);
  }
  return std::make_unique<LuaSource>(setup, std::move(scripts));
}

Result<std::unique_ptr<Source>> NewSource(const Setup& setup) {
  // The null client selects the branch that initialises the state from a default OutputConfig.
  return NewSource(setup, luastate::Limits{}, nullptr);
}

}  // namespace ostrel::collectdata::externallua
