// What the interpreter's modules share. Private to this folder.
//
// Lua reports errors with longjmp, which skips C++ destructors. So every C function here follows
// one rule: whatever may raise a Lua error (argument checks, mostly) comes before the first C++
// object with a destructor; after that point only calls that cannot raise are made, inside
// Unlimited, which keeps an allocation from failing at the state's memory ceiling (the only
// other way the Lua API raises). The script's next allocation meets the ceiling instead.
#pragma once

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "collectdata/externallua/luastate/luastate.h"
#include "eventmanager/sink.h"
#include "platform/http_client.h"
#include "utils/logger/logger.h"
#include "utils/tags.h"

namespace ostrel::collectdata::externallua::luastate {

using Steady = std::chrono::steady_clock;

// The allocator's and the hook's bookkeeping; the state's allocator user data, so the hook finds
// it with lua_getallocf.
struct Budget {
  size_t used = 0;
  size_t limit = std::numeric_limits<size_t>::max();
  // Set while the agent's own code builds values for a script.
  bool unlimited = false;
  // An allocation was refused at the ceiling during the current run.
  bool memoryHit = false;
  Steady::time_point deadline = Steady::time_point::max();
  // The current run was stopped at its deadline.
  bool timedOut = false;
};

struct LuaState::Internals {
  Budget budget;
  Limits limits;
  std::string path;
  std::shared_ptr<eventmanager::EventSink> events;
  std::shared_ptr<logger::Logger> logger;
  std::shared_ptr<platform::HTTPClient> http;
  // The base tags, plus for the length of one `metric.add` the tags of its call: cheaper than
  // a copy of the map per metric.
  utils::Tags tags;
  // The stop token of the current run, for HTTP requests.
  Context requestContext;
  // Scratch for text forms of numbers.
  std::string nameText, valueText;
};

// Runs `fn` with the memory ceiling lifted; `fn` must not raise a Lua error.
template <typename Fn>
auto Unlimited(lua_State* L, Fn&& fn) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  auto* budget = static_cast<Budget*>(ud);
  const bool was = budget->unlimited;
  budget->unlimited = true;
  struct Restore {
    Budget* budget;
    bool was;
    ~Restore() { budget->unlimited = was; }
  } restore{budget, was};
  return fn();
}

// The Internals every module function has as its first upvalue.
inline LuaState::Internals& Self(lua_State* L) {
  return *static_cast<LuaState::Internals*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// The text form of a value: a string unchanged, a number as an integer when it has no
// fractional part and otherwise in its shortest decimal form, anything else empty. Reads the
// value without converting it in place (a key under lua_next must stay as it is). The view
// points into the Lua string or into `scratch`.
std::string_view TextForm(lua_State* L, int index, std::string& scratch);

// Shortest decimal text of a number, without exponent: 42, 0.5, -1, 1e21 as 1000000000000000000000.
std::string NumberText(double n);

// Sets the functions into the table on top of the stack, each a closure with the calling
// function's first upvalue (the Internals) as its own.
void SetFunctions(lua_State* L, const luaL_Reg* functions);

// The module openers, each leaving its module table on the stack, for package.preload.
int OpenMetric(lua_State* L);
int OpenLog(lua_State* L);
int OpenHTTP(lua_State* L);
int OpenJSON(lua_State* L);

// Defines the global `channel` library.
void OpenChannel(lua_State* L);

// Registers the metatable of HTTP responses (once, before any request).
void RegisterHTTPResponse(lua_State* L);

}  // namespace ostrel::collectdata::externallua::luastate
