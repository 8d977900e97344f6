// The "json" module: decode builds Lua values from a JSON text, encode writes a value as compact
// JSON with the agent's own string escaping.
#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "collectdata/externallua/luastate/internal.h"
#include "utils/json.h"

namespace ostrel::collectdata::externallua::luastate {
namespace {

// Slots one nesting level takes on the Lua stack while decoding or encoding.
constexpr int kSlotsPerLevel = 4;

// Pushes the value; false (with `error` set, nothing pushed) when the stack cannot grow deeper.
bool Push(lua_State* L, simdjson::dom::element element, std::string& error) {
  // Each level reserves its own slots before pushing. lua_checkstack reports the limit by
  // returning 0, so deep input becomes an ordinary error.
  if (!lua_checkstack(L, kSlotsPerLevel)) {
    error = "cannot decode: nested too deeply";
    return false;
  }
  switch (element.type()) {
    case simdjson::dom::element_type::ARRAY: {
      simdjson::dom::array array = element.get_array().value_unsafe();
      lua_createtable(L, static_cast<int>(array.size()), 0);
      int index = 0;
      for (simdjson::dom::element item : array) {
        ++index;
        // [1,null,3] gives a table with 1 at index 1 and 3 at index 3.
        if (item.is_null()) continue;  // nil: the index stays empty
        if (!Push(L, item, error)) {
          // The failed call pushed nothing, so only this level's table is left to remove.
          lua_pop(L, 1);
          return false;
        }
        lua_rawseti(L, -2, index);
      }
      return true;
    }
    case simdjson::dom::element_type::OBJECT: {
      simdjson::dom::object object = element.get_object().value_unsafe();
      lua_createtable(L, 0, static_cast<int>(object.size()));
      for (simdjson::dom::key_value_pair field : object) {
        // A null never overwrites: {"a":1,"a":null} keeps a = 1, while a repeated key with another
        // value takes the last one.
        if (field.value.is_null()) continue;
        lua_pushlstring(L, field.key.data(), field.key.size());
        if (!Push(L, field.value, error)) {
          // Here the pending key goes as well as the table.
          lua_pop(L, 2);
          return false;
        }
        lua_rawset(L, -3);
      }
      return true;
    }
    case simdjson::dom::element_type::INT64:
      // Lua numbers are doubles, so integers beyond 2^53 may round: 9007199254740993 arrives as
      // 9007199254740992.
      lua_pushnumber(L, static_cast<lua_Number>(element.get_int64().value_unsafe()));
      return true;
    case simdjson::dom::element_type::UINT64:
      lua_pushnumber(L, static_cast<lua_Number>(element.get_uint64().value_unsafe()));
      return true;
    case simdjson::dom::element_type::DOUBLE:
      lua_pushnumber(L, element.get_double().value_unsafe());
      return true;
    case simdjson::dom::element_type::STRING: {
      std::string_view s = element.get_string().value_unsafe();
      lua_pushlstring(L, s.data(), s.size());
      return true;
    }
    case simdjson::dom::element_type::BOOL:
      lua_pushboolean(L, element.get_bool().value_unsafe());
      return true;
    case simdjson::dom::element_type::NULL_VALUE:
      // Reached only for a text that is null as a whole, since arrays and objects skip their
      // nulls. decode then returns nil without a message.
      lua_pushnil(L);
      return true;
  }
  lua_pushnil(L);
  return true;
}

// json.decode(text) -> value | nil, message
int Decode(lua_State* L) {
  size_t n = 0;
  // Raises on a bad argument, so it stays ahead of the parser and strings below.
  const char* text = luaL_checklstring(L, 1, &n);
  return Unlimited(L, [&] {
    simdjson::dom::parser parser;
    // simdjson reads a little past the end of its input, so the text is copied into a buffer with
    // room for that.
    simdjson::padded_string padded(text, n);
    simdjson::dom::element root;
    std::string error;
    // root points into the parser's memory, so the parser must live until Push is done.
    if (auto parsed = parser.parse(padded).get(root); parsed != simdjson::SUCCESS) {
      error = simdjson::error_message(parsed);
    } else if (Push(L, root, error)) {
      return 1;
    }
    lua_pushnil(L);
    lua_pushlstring(L, error.data(), error.size());
    return 2;
  });
}

// Writes one value by recursive descent, with Encode and Table calling each other through Array
// and Object. After an error the output holds a partial text that the caller must discard.
class Encoder {
 public:
  explicit Encoder(lua_State* L) : L_(L) {}

  // Appends the value at `index` (absolute); the error message when it cannot be written.
  std::optional<std::string> Encode(int index, std::string& out) {
    switch (lua_type(L_, index)) {
      case LUA_TNIL:
      case LUA_TNONE:
        out += "null";
        return std::nullopt;
      case LUA_TBOOLEAN:
        out += lua_toboolean(L_, index) ? "true" : "false";
        return std::nullopt;
      case LUA_TNUMBER: {
        const double n = lua_tonumber(L_, index);
        if (std::isnan(n)) return "cannot encode NaN to JSON";
        if (std::isinf(n)) return "cannot encode infinity to JSON";
        // Below 1e21 plain digits are written; from there on the exponent form is used, so 1e21
        // gives 1e+21 rather than 22 digits.
        out += std::abs(n) < 1e21 ? NumberText(n) : fmt::format("{}", n);
        return std::nullopt;
      }
      case LUA_TSTRING: {
        size_t n = 0;
        const char* s = lua_tolstring(L_, index, &n);
        utils::AppendJSONString(out, std::string_view(s, n));
        return std::nullopt;
      }
      case LUA_TTABLE:
        return Table(index, out);
      default:
        // Functions, threads and userdata end here, including http.response objects.
        return fmt::format("cannot encode {} to JSON", luaL_typename(L_, index));
    }
  }

 private:
  std::optional<std::string> Table(int index, std::string& out) {
    const void* table = lua_topointer(L_, index);
    // Only the enclosing tables are compared: t.self = t is an error, but a table used by two
    // siblings is simply written twice.
    if (std::find(path_.begin(), path_.end(), table) != path_.end()) {
      return "cannot encode recursively nested tables to JSON";
    }
    if (!lua_checkstack(L_, kSlotsPerLevel)) return "cannot encode: tables nested too deeply";

    size_t count = 0, numbers = 0, strings = 0;
    bool whole = true;
    double highest = 0;
    lua_pushnil(L_);
    while (lua_next(L_, index) != 0) {
      ++count;
      if (lua_type(L_, -2) == LUA_TNUMBER) {
        ++numbers;
        const double key = lua_tonumber(L_, -2);
        // Keys such as 0, -1 or 1.5 rule out an array.
        if (key < 1 || key != std::floor(key)) whole = false;
        highest = std::max(highest, key);
      } else if (lua_type(L_, -2) == LUA_TSTRING) {
        // A string key "1" counts as a string, so it makes an object. Boolean keys and the like
        // count as neither and end in the mixed-keys error.
        ++strings;
      }
      lua_pop(L_, 1);
    }
    if (count == 0) {
      // An empty Lua table does not show whether it was meant as a list or an object; it is
      // written as a list.
      out += "[]";
      return std::nullopt;
    }
    path_.push_back(table);
    std::optional<std::string> error;
    if (numbers == count && whole) {
      // Distinct whole keys from 1 up whose highest equals their count must be exactly 1 to count.
      // Keys 1, 2 and 4 give count 3 but highest 4, hence sparse.
      if (highest != static_cast<double>(count)) {
        error = "cannot encode sparse array";
      } else {
        error = Array(index, count, out);
      }
    } else if (strings == count) {
      error = Object(index, out);
    } else {
      error = "cannot encode mixed or invalid key types";
    }
    // Every branch comes through here, so a finished table may appear again elsewhere.
    path_.pop_back();
    return error;
  }

  std::optional<std::string> Array(int index, size_t count, std::string& out) {
    out += '[';
    for (size_t i = 1; i <= count; ++i) {
      if (i > 1) out += ',';
      lua_rawgeti(L_, index, static_cast<int>(i));
      std::optional<std::string> error = Encode(lua_gettop(L_), out);
      // Popped before the error check, so the stack is level either way.
      lua_pop(L_, 1);
      if (error) return error;
    }
    out += ']';
    return std::nullopt;
  }

  // Keys in ascending byte order, so that one table always gives one text.
  std::optional<std::string> Object(int index, std::string& out) {
    std::vector<std::string_view> keys;
    lua_pushnil(L_);
    while (lua_next(L_, index) != 0) {
      size_t n = 0;
      // The key string stays alive: the table holds it while we look.
      const char* key = lua_tolstring(L_, -2, &n);
      keys.emplace_back(key, n);
      lua_pop(L_, 1);
    }
    // {b=1, a=2, B=3} is written in the order B, a, b.
    std::sort(keys.begin(), keys.end());
    out += '{';
    bool first = true;
    for (std::string_view key : keys) {
      if (!first) out += ',';
      first = false;
      utils::AppendJSONKey(out, key);
      lua_pushlstring(L_, key.data(), key.size());
      // Replaces the pushed key with its value, without running metamethods.
      lua_rawget(L_, index);
      std::optional<std::string> error = Encode(lua_gettop(L_), out);
      lua_pop(L_, 1);
      if (error) return error;
    }
    out += '}';
    return std::nullopt;
  }

  // Borrowed, not owned. Each Encode leaves its stack at the height it found.
  lua_State* L_;
  // The tables being written, outermost first.
  std::vector<const void*> path_;
};

// json.encode(value) -> text | nil, message
int Encode(lua_State* L) {
  // Drops extra arguments and fills in a missing one with nil, so encode() gives null.
  lua_settop(L, 1);
  return Unlimited(L, [&] {
    std::string out;
    Encoder encoder(L);
    if (std::optional<std::string> error = encoder.Encode(1, out)) {
      lua_pushnil(L);
      lua_pushlstring(L, error->data(), error->size());
      return 2;
    }
    lua_pushlstring(L, out.data(), out.size());
    return 1;
  });
}

}  // namespace

int OpenJSON(lua_State* L) {
  static const luaL_Reg functions[] = {{"decode", Decode}, {"encode", Encode}, {nullptr, nullptr}};
  lua_newtable(L);
  // Needs the opener's first upvalue even though decode and encode do not read it.
  SetFunctions(L, functions);
  return 1;
}

}  // namespace ostrel::collectdata::externallua::luastate
