#include "collectdata/externallua/luastate/luastate.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "collectdata/externallua/luastate/internal.h"
#include "platform/file.h"
#include "platform/quote.h"
#include "utils/helpers.h"

namespace ostrel::collectdata::externallua::luastate {
namespace {

// A script is a few kilobytes of text; this only keeps a path naming a device or a runaway file
// from taking the agent's memory.
constexpr size_t kMaxScriptBytes = size_t{16} << 20;

void* Allocate(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* budget = static_cast<Budget*>(ud);
  if (nsize == 0) {
    std::free(ptr);
    budget->used -= osize;
    return nullptr;
  }
  // Only growth is refused: Lua counts on a block that shrinks or is freed never failing.
  if (nsize > osize && !budget->unlimited && budget->used - osize + nsize > budget->limit) {
    budget->memoryHit = true;
    return nullptr;
  }
  void* block = std::realloc(ptr, nsize);
  if (block == nullptr) return nullptr;
  budget->used = budget->used - osize + nsize;
  return block;
}

// The run-time limit. The hook runs every kHookInstructions instructions of any coroutine; past
// the deadline it raises an error, and then again at every instruction, so that a pcall in the
// script catches the stop in vain: the first instruction outside it raises again.
void Hook(lua_State* L, lua_Debug*) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  auto* budget = static_cast<Budget*>(ud);
  if (Steady::now() < budget->deadline) {
    // A coroutine left over from a run that was stopped is back to the usual pace.
    if (lua_gethookcount(L) != kHookInstructions) {
      lua_sethook(L, Hook, LUA_MASKCOUNT, kHookInstructions);
    }
    return;
  }
  budget->timedOut = true;
  if (lua_gethookcount(L) != 1) lua_sethook(L, Hook, LUA_MASKCOUNT, 1);
  lua_pushliteral(L, "run time limit reached");
  lua_error(L);
}

// An error outside every protected call is a bug of ours; Lua's default would exit quietly.
int Panic(lua_State* L) {
  const char* message = lua_tostring(L, -1);
  fmt::print(stderr, "ostrel-agent: unprotected error in the Lua state: {}\n",
             message != nullptr ? message : "(not a string)");
  std::abort();
}

int OpenLibraries(lua_State* L) {
  luaL_openlibs(L);
  OpenChannel(L);
  return 0;
}

int Preload(lua_State* L) {
  auto* in = static_cast<LuaState::Internals*>(lua_touserdata(L, 1));
  RegisterHTTPResponse(L);
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "preload");
  const luaL_Reg modules[] = {
      {"metric", OpenMetric}, {"log", OpenLog}, {"http", OpenHTTP}, {"json", OpenJSON}};
  for (const luaL_Reg& module : modules) {
    lua_pushlightuserdata(L, in);
    lua_pushcclosure(L, module.func, 1);
    lua_setfield(L, -2, module.name);
  }
  return 0;
}

int CollectGarbage(lua_State* L) {
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}

struct RunCall {
  std::string_view source;
  // "@<script name>": messages then name the script as the operator configured it.
  const char* chunkName;
  const char* name;
  const configurator::StringMap* config;
};

// One run, in protected mode: every error, the file's or collect's, ends it.
int RunProtected(lua_State* L) {
  const auto* call = static_cast<const RunCall*>(lua_touserdata(L, 1));
  if (luaL_loadbuffer(L, call->source.data(), call->source.size(), call->chunkName) != 0) {
    return lua_error(L);
  }
  lua_call(L, 0, 0);
  lua_getglobal(L, "collect");
  if (!lua_isfunction(L, -1)) {
    return luaL_error(L, "%s: the global collect is %s, not a function", call->name,
                      luaL_typename(L, -1));
  }
  lua_createtable(L, 0, static_cast<int>(call->config->size()));
  for (const auto& entry : *call->config) {
    lua_pushlstring(L, entry.first.data(), entry.first.size());
    lua_pushlstring(L, entry.second.data(), entry.second.size());
    lua_rawset(L, -3);
  }
  lua_call(L, 1, 0);
  return 0;
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

std::string BytesText(size_t n) {
  if (n % (size_t{1} << 20) == 0) return fmt::format("{} MiB", n >> 20);
  return fmt::format("{} bytes", n);
}

}  // namespace

void SetFunctions(lua_State* L, const luaL_Reg* functions) {
  for (; functions->name != nullptr; ++functions) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushcclosure(L, functions->func, 1);
    lua_setfield(L, -2, functions->name);
  }
}

LuaState::LuaState(std::string path, std::shared_ptr<eventmanager::EventSink> events,
                   std::shared_ptr<logger::Logger> logger, Limits limits)
    : in_(std::make_unique<Internals>()) {
  in_->limits = limits;
  in_->path = std::move(path);
  in_->events = std::move(events);
  in_->logger = logger ? std::move(logger) : logger::Discard();
  // The libraries are opened without a ceiling: they are the floor every script stands on.
  in_->budget.unlimited = true;
  L_ = lua_newstate(Allocate, &in_->budget);
  if (L_ == nullptr) std::abort();
  lua_atpanic(L_, Panic);
  if (lua_cpcall(L_, OpenLibraries, nullptr) != 0) Panic(L_);
  lua_sethook(L_, Hook, LUA_MASKCOUNT, kHookInstructions);
  in_->budget.unlimited = false;
  in_->budget.limit = limits.memoryBytes;
}

LuaState::~LuaState() {
  in_->budget.unlimited = true;
  in_->budget.deadline = Steady::time_point::max();
  lua_close(L_);
}

Result<> LuaState::Init(const configurator::OutputConfig& output) {
  return Init(platform::CreateHTTPClient(
      {.SSLInsecure = output.ProxySSLInsecure, .ProxyURL = output.ProxyURL}));
}

Result<> LuaState::Init(std::shared_ptr<platform::HTTPClient> client) {
  in_->http = std::move(client);
  in_->budget.unlimited = true;
  const int status = lua_cpcall(L_, Preload, in_.get());
  in_->budget.unlimited = false;
  if (status != 0) {
    std::string message = lua_tostring(L_, -1);
    lua_settop(L_, 0);
    return Fail(std::move(message));
  }
  return {};
}

void LuaState::SetBaseTags(utils::Tags tags) {
  in_->tags = std::move(tags);
}

size_t LuaState::MemoryInUse() const {
  return in_->budget.used;
}

Result<> LuaState::Run(const Context& ctx, std::string_view script,
                       const configurator::StringMap& config) {
  // Validation keeps names inside the directory; a name that got past it still may not leave.
  const std::optional<std::string> path = utils::PathInside(in_->path, script);
  if (!path) {
    return Failf("the script name {} is not a relative path inside {}", platform::Quote(script),
                 platform::Quote(in_->path));
  }
  const std::string name(script);
  Result<std::string> file = platform::ReadWholeFile(*path, kMaxScriptBytes);
  if (!file) return std::unexpected(file.error());
  std::string_view source = *file;
  // A first line starting with "#" (#!/usr/bin/lua) is not Lua; its newline stays, so that line
  // numbers hold.
  if (source.starts_with('#')) source.remove_prefix(std::min(source.find('\n'), source.size()));
  const std::string chunkName = "@" + name;
  Budget& budget = in_->budget;
  budget.timedOut = false;
  budget.memoryHit = false;
  budget.unlimited = false;
  budget.deadline = Steady::now() + in_->limits.runTime;
  in_->requestContext = Context{ctx.stop, nullptr};
  lua_sethook(L_, Hook, LUA_MASKCOUNT, kHookInstructions);

  RunCall call{source, chunkName.c_str(), name.c_str(), &config};
  const int status = lua_cpcall(L_, RunProtected, &call);

  budget.deadline = Steady::time_point::max();
  in_->requestContext = Context{};
  budget.unlimited = true;
  std::string message;
  if (status != 0) {
    // A number thrown by error() is converted in place, which allocates: hence unlimited.
    const char* text = lua_tostring(L_, -1);
    message = text != nullptr ? std::string(text)
                              : fmt::format("(error object is a {} value)", luaL_typename(L_, -1));
  }
  lua_settop(L_, 0);
  const bool memoryHit = budget.memoryHit;
  // What a stopped script left behind (up to the ceiling, whichever limit stopped it) goes now,
  // so the next script starts well below the ceiling.
  if (memoryHit || budget.timedOut) lua_cpcall(L_, CollectGarbage, nullptr);
  lua_settop(L_, 0);
  budget.unlimited = false;

  if (status == 0) return {};
  if (budget.timedOut) {
    return Failf("{}: stopped after running for {}", name, DurationText(in_->limits.runTime));
  }
  if (status == LUA_ERRMEM || (memoryHit && message == "not enough memory")) {
    return Failf("{}: stopped at the memory limit of the Lua state ({})", name,
                 BytesText(in_->limits.memoryBytes));
  }
  return Fail(std::move(message));
}

}  // namespace ostrel::collectdata::externallua::luastate
