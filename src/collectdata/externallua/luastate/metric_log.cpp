// The "metric" and "log" modules, and the text forms of values they share.
#include <charconv>
#include <cmath>
#include <vector>

#include "collectdata/externallua/luastate/internal.h"

namespace ostrel::collectdata::externallua::luastate {

std::string NumberText(double n) {
  // Shortest round-trip digits in fixed notation: 42, 0.5, 3.25, 0.0000001.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buffer, end);
}

std::string_view TextForm(lua_State* L, int index, std::string& scratch) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING: {
      size_t n = 0;
      const char* s = lua_tolstring(L, index, &n);
      return std::string_view(s, n);
    }
    case LUA_TNUMBER:
      scratch = NumberText(lua_tonumber(L, index));
      return scratch;
    default:
      return {};
  }
}

namespace {

// metric.add(name, value, tags)
int MetricAdd(lua_State* L) {
  luaL_checktype(L, 3, LUA_TTABLE);
  LuaState::Internals& in = Self(L);
  return Unlimited(L, [&] {
    std::vector<std::string> added;
    std::vector<std::string> existing;
    std::string keyScratch, valueScratch;
    lua_pushnil(L);
    // Array part first, in index order, then the other keys: lua_next's own order.
    while (lua_next(L, 3) != 0) {
      std::string key(TextForm(L, -2, keyScratch));
      if (in.tags.contains(key)) {
        existing.push_back(std::move(key));
      } else {
        in.tags.emplace(key, TextForm(L, -1, valueScratch));
        added.push_back(std::move(key));
      }
      lua_pop(L, 1);
    }
    const std::string_view name = TextForm(L, 1, in.nameText);
    const std::string_view value = TextForm(L, 2, in.valueText);
    (void)in.events->AddMetric(name, value, in.tags, false);
    for (const std::string& key : added) in.tags.erase(key);
    // After the map is back as it was: the logger may call into the event manager.
    for (const std::string& key : existing) {
      in.logger->Warningf("The tag '{}' already exists", key);
    }
    return 0;
  });
}

template <logger::Level level>
int Log(lua_State* L) {
  LuaState::Internals& in = Self(L);
  return Unlimited(L, [&] {
    std::string scratch;
    in.logger->Log(level, std::string(TextForm(L, 1, scratch)));
    return 0;
  });
}

}  // namespace

int OpenMetric(lua_State* L) {
  static const luaL_Reg functions[] = {{"add", MetricAdd}, {nullptr, nullptr}};
  lua_newtable(L);
  SetFunctions(L, functions);
  return 1;
}

int OpenLog(lua_State* L) {
  static const luaL_Reg functions[] = {{"info", Log<logger::Level::Info>},
                                       {"crit", Log<logger::Level::Critical>},
                                       {"warn", Log<logger::Level::Warning>},
                                       {"debug", Log<logger::Level::Debug>},
                                       {nullptr, nullptr}};
  lua_newtable(L);
  SetFunctions(L, functions);
  return 1;
}

}  // namespace ostrel::collectdata::externallua::luastate
