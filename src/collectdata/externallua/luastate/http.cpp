// The "http" module: requests through the agent's HTTP client, responses as "http.response"
// objects, and batches of requests that run together.
#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "collectdata/externallua/luastate/internal.h"
#include "platform/url.h"

namespace ostrel::collectdata::externallua::luastate {
namespace {

// Turns script arguments into HTTP requests, sends them through the client in the Internals and
// hands the outcome back as Lua values. Argument checks that may raise come first; building,
// sending and pushing then run inside Unlimited, where failures are returned as values. Single
// calls meet in Request and batches collect their requests for one DoAll, but both use
// BuildRequest on the way in and PushResponse on the way out. PushResponse needs the metatable
// that RegisterHTTPResponse sets up, so that has to run before any request.
constexpr const char* kResponseType = "http.response";

// "content-type" -> "Content-Type": each dash-separated word capitalised.
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // toupper and tolower are undefined for negative values, which a plain char above 127 can be.
    // The exact spelling matters later: "SET-COOKIE" must become "Set-Cookie" to match the
    // comparisons in this module.
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

// Returns a view into the caller's text, so that text must outlive it. Blank input gives an empty
// view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The field of the options table at `options` (absolute), pushed; nil when there is none.
void Field(lua_State* L, int options, const char* name) {
  // Pushing nil here means one value is pushed on both paths, so callers can pop one without
  // looking.
  if (options == 0) {
    lua_pushnil(L);
    return;
  }
  lua_pushstring(L, name);
  // A raw read, because an __index metamethod on the script's table could raise past live C++
  // objects.
  lua_rawget(L, options);
}

// Calls fn(name, value) for each pair of the table on top of the stack whose key and value have a
// text form; the table stays.
template <typename Fn>
void ForEachPair(lua_State* L, Fn&& fn) {
  if (!lua_istable(L, -1)) return;
  const int table = lua_gettop(L);
  // Two buffers, since both views are in use at once when key and value are numbers.
  std::string keyScratch, valueScratch;
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    const int keyType = lua_type(L, -2);
    const int valueType = lua_type(L, -1);
    if ((keyType == LUA_TSTRING || keyType == LUA_TNUMBER) &&
        (valueType == LUA_TSTRING || valueType == LUA_TNUMBER)) {
      fn(TextForm(L, -2, keyScratch), TextForm(L, -1, valueScratch));
    }
    // Drops the value but keeps the key, which lua_next needs to find the next pair.
    lua_pop(L, 1);
  }
}

// The request of `method` to the URL at `url` with the options table at `options` (0: none).
// Never raises.
Result<platform::HTTPRequest> BuildRequest(lua_State* L, LuaState::Internals& in,
                                           std::string method, int url, int options) {
  platform::HTTPRequest request;
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  request.method = std::move(method);
  size_t n = 0;
  const char* text = lua_tolstring(L, url, &n);
  // The caller has checked that this is a string, so text is not null.
  request.url.assign(text, n);

  Field(L, options, "query");
  if (lua_type(L, -1) == LUA_TSTRING) {
    Result<platform::URL> parsed = platform::ParseURL(request.url);
    if (!parsed) {
      // The stack must be level on this path too: RequestBatch pops a fixed number of slots
      // afterwards.
      lua_pop(L, 1);
      return std::unexpected(parsed.error());
    }
    // Replaces the URL's own query rather than adding to it: /p?a=1 with query "b=2" asks for
    // /p?b=2.
    parsed->RawQuery = lua_tostring(L, -1);
    parsed->ForceQuery = false;
    request.url = parsed->String();
  }
  lua_pop(L, 1);

  Field(L, options, "headers");
  ForEachPair(L, [&](std::string_view name, std::string_view value) {
    // Canonical names let the form branch below find a Content-Type the script wrote in any case.
    request.headers.push_back({CanonicalHeaderName(name), std::string(value)});
  });
  lua_pop(L, 1);

  Field(L, options, "cookies");
  std::string cookies;
  ForEachPair(L, [&](std::string_view name, std::string_view value) {
    // {a=1, b="x"} becomes "a=1; b=x", in whatever order lua_next yields the pairs; names and
    // values go in unescaped.
    if (!cookies.empty()) cookies += "; ";
    cookies += fmt::format("{}={}", name, value);
  });
  lua_pop(L, 1);
  if (!cookies.empty()) request.headers.push_back({"Cookie", std::move(cookies)});

  Field(L, options, "body");
  // A string body wins, even an empty one: form is only looked at when body is not a string.
  if (lua_type(L, -1) == LUA_TSTRING) {
    const char* body = lua_tolstring(L, -1, &n);
    request.body.assign(body, n);
  } else {
    Field(L, options, "form");
    if (lua_type(L, -1) == LUA_TSTRING) {
      const char* body = lua_tolstring(L, -1, &n);
      request.body.assign(body, n);
      // The form's type replaces any the script set, so the request carries a single Content-Type.
      std::erase_if(request.headers,
                    [](const platform::HTTPHeader& h) { return h.name == "Content-Type"; });
      request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);

  // Never past the run's own deadline: a request is C code, which the run-time check cannot
  // interrupt.
  using std::chrono::milliseconds;
  const auto left = std::chrono::duration_cast<milliseconds>(in.budget.deadline - Steady::now());
  // With 3 s left and a 10 s httpTimeout the request gets 3 s; with nothing left it still gets 1
  // ms. The clamp requires httpTimeout to be at least 1 ms.
  request.timeout = std::clamp(left, milliseconds(1), in.limits.httpTimeout);
  request.max_response_bytes = in.limits.httpMaxResponseBytes;
  return request;
}

// Expects the target table on top of the stack and leaves it there.
void SetString(lua_State* L, const char* field, std::string_view value) {
  lua_pushlstring(L, value.data(), value.size());
  lua_setfield(L, -2, field);
}

// Pushes the response object: a userdata whose fields live in its environment table.
void PushResponse(lua_State* L, const platform::HTTPResponse& response) {
  // Zero bytes: the userdata holds no C++ object, so it needs no finalizer.
  lua_newuserdata(L, 0);
  luaL_getmetatable(L, kResponseType);
  lua_setmetatable(L, -2);
  lua_createtable(L, 0, 6);
  SetString(L, "body", response.body);
  lua_pushnumber(L, static_cast<lua_Number>(response.body.size()));
  lua_setfield(L, -2, "body_size");
  lua_pushnumber(L, response.status);
  lua_setfield(L, -2, "status_code");
  SetString(L, "url", response.url);

  // From here the stack is userdata, fields, headers, cookies; the negative indexes below count on
  // that order.
  lua_newtable(L);
  lua_newtable(L);
  for (const platform::HTTPHeader& header : response.headers) {
    const std::string name = CanonicalHeaderName(header.name);
    // The first value of a header that comes more than once.
    lua_getfield(L, -2, name.c_str());
    const bool seen = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (!seen) {
      lua_pushlstring(L, header.value.data(), header.value.size());
      // With the value pushed, headers has moved from -2 to -3.
      lua_setfield(L, -3, name.c_str());
    }
    if (name == "Set-Cookie") {
      // name=value; attributes...
      std::string_view pair = header.value;
      // Without a semicolon find gives npos, and substr then takes the whole value.
      pair = Trim(pair.substr(0, pair.find(';')));
      const size_t equals = pair.find('=');
      if (equals == std::string_view::npos) continue;
      const std::string_view cookie = Trim(pair.substr(0, equals));
      std::string_view value = Trim(pair.substr(equals + 1));
      // token="xyz" is stored as xyz. The size test keeps a lone quote from counting as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (cookie.empty()) continue;
      lua_pushlstring(L, cookie.data(), cookie.size());
      lua_pushlstring(L, value.data(), value.size());
      // A cookie set twice keeps its last value, unlike a repeated header.
      lua_rawset(L, -3);
    }
  }
  lua_setfield(L, -3, "cookies");
  lua_setfield(L, -2, "headers");
  // Pops the fields table, leaving just the userdata for the caller to return or store.
  lua_setfenv(L, -2);
}

// response.<field>: the field, or nil for any other.
int ResponseIndex(lua_State* L) {
  lua_getfenv(L, 1);
  // lua_getfenv pushes nil for a value that has no environment; returning no results reads as nil
  // in the script.
  if (!lua_istable(L, -1)) return 0;
  lua_pushvalue(L, 2);
  lua_rawget(L, -2);
  return 1;
}

// The url and options indexes must be absolute and already checked, since nothing may raise once
// method exists.
int Request(lua_State* L, std::string method, int url, int options) {
  LuaState::Internals& in = Self(L);
  return Unlimited(L, [&] {
    Result<platform::HTTPRequest> request = BuildRequest(L, in, std::move(method), url, options);
    // A request that could not be built becomes a failed response, so one branch below reports
    // both kinds of error.
    Result<platform::HTTPResponse> response =
        request ? in.http->Do(in.requestContext, *request)
                : Result<platform::HTTPResponse>(std::unexpected(request.error()));
    if (!response) {
      lua_pushnil(L);
      lua_pushlstring(L, response.error().message.data(), response.error().message.size());
      return 2;
    }
    PushResponse(L, *response);
    return 1;
  });
}

// The absolute index of the options argument: 0 when absent or nil.
int CheckOptions(lua_State* L, int index) {
  if (lua_isnoneornil(L, index)) return 0;
  // Raises for a non-table, so callers run this before they create any C++ object.
  luaL_checktype(L, index, LUA_TTABLE);
  return index;
}

// The method is a template argument, so each instantiation is a plain function that fits in a
// luaL_Reg table.
template <const char* kMethod>
int Method(lua_State* L) {
  // Checks the type itself, so a number is refused here although Lua could convert it to a string.
  luaL_checktype(L, 1, LUA_TSTRING);
  const int options = CheckOptions(L, 2);
  return Request(L, kMethod, 1, options);
}

int AnyMethod(lua_State* L) {
  luaL_checktype(L, 1, LUA_TSTRING);
  luaL_checktype(L, 2, LUA_TSTRING);
  const int options = CheckOptions(L, 3);
  return Request(L, lua_tostring(L, 1), 2, options);
}

// http.request_batch({{method, url [, options]}, ...}) -> responses [, errors]
int RequestBatch(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  LuaState::Internals& in = Self(L);
  return Unlimited(L, [&] {
    const int count = static_cast<int>(lua_objlen(L, 1));
    // Per entry: the index of its request in `requests`, or its error.
    std::vector<std::variant<size_t, std::string>> entries;
    std::vector<platform::HTTPRequest> requests;
    for (int i = 1; i <= count; ++i) {
      lua_rawgeti(L, 1, i);
      const int entry = lua_gettop(L);
      // Bad entries are recorded instead of raised: the vectors above are alive, and the other
      // requests should still run.
      if (!lua_istable(L, entry)) {
        entries.emplace_back(std::string("Request must be a table"));
        lua_pop(L, 1);
        continue;
      }
      lua_rawgeti(L, entry, 1);
      lua_rawgeti(L, entry, 2);
      lua_rawgeti(L, entry, 3);
      if (lua_type(L, -3) != LUA_TSTRING) {
        entries.emplace_back(std::string("Request method must be a string"));
      } else if (lua_type(L, -2) != LUA_TSTRING) {
        entries.emplace_back(std::string("Request url must be a string"));
      } else {
        // Options that are not a table are ignored here, where a single request would raise.
        const int options = lua_istable(L, -1) ? lua_gettop(L) : 0;
        Result<platform::HTTPRequest> request =
            BuildRequest(L, in, lua_tostring(L, -3), lua_gettop(L) - 1, options);
        if (request) {
          // The size before the push is the index the request is about to get.
          entries.emplace_back(requests.size());
          requests.push_back(std::move(*request));
        } else {
          entries.emplace_back(request.error().message);
        }
      }
      // The three fields and the entry itself.
      lua_pop(L, 4);
    }

    std::vector<Result<platform::HTTPResponse>> responses;
    if (!requests.empty()) responses = in.http->DoAll(in.requestContext, requests);

    lua_newtable(L);
    const int succeeded = lua_gettop(L);
    lua_newtable(L);
    const int failed = lua_gettop(L);
    int nSucceeded = 0, nFailed = 0;
    auto fail = [&](const std::string& message) {
      lua_pushlstring(L, message.data(), message.size());
      lua_rawseti(L, failed, ++nFailed);
    };
    for (const auto& entry : entries) {
      if (const auto* message = std::get_if<std::string>(&entry)) {
        fail(*message);
        continue;
      }
      // Relies on DoAll giving one result per request, in order. If the second of three entries is
      // malformed, entries holds 0, a message and 1, and responses has two elements.
      const Result<platform::HTTPResponse>& response = responses[std::get<size_t>(entry)];
      if (!response) {
        fail(response.error().message);
        continue;
      }
      PushResponse(L, *response);
      // Successes are numbered on their own, so positions do not match the input: with entry 2
      // failed, entry 3 is responses[2].
      lua_rawseti(L, succeeded, ++nSucceeded);
    }
    if (nFailed > 0) return 2;
    // Removes the empty errors table, so a script can test the second result for nil.
    lua_pop(L, 1);
    return 1;
  });
}

// Named arrays, because a string literal cannot be a template argument.
constexpr char kGet[] = "GET";
constexpr char kDelete[] = "DELETE";
constexpr char kHead[] = "HEAD";
constexpr char kPatch[] = "PATCH";
constexpr char kPost[] = "POST";
constexpr char kPut[] = "PUT";

}  // namespace

void RegisterHTTPResponse(lua_State* L) {
  luaL_newmetatable(L, kResponseType);
  lua_pushcfunction(L, ResponseIndex);
  lua_setfield(L, -2, "__index");
  // getmetatable in a script now yields this string instead of the metatable.
  lua_pushstring(L, kResponseType);
  lua_setfield(L, -2, "__metatable");
  lua_pop(L, 1);
}

int OpenHTTP(lua_State* L) {
  static const luaL_Reg functions[] = {
      {"get", Method<kGet>},     {"delete", Method<kDelete>},     {"head", Method<kHead>},
      {"patch", Method<kPatch>}, {"post", Method<kPost>},         {"put", Method<kPut>},
      {"request", AnyMethod},    {"request_batch", RequestBatch}, {nullptr, nullptr}};
  lua_newtable(L);
  // Hands this opener's Internals upvalue to each function, which is where Self looks for it.
  SetFunctions(L, functions);
  return 1;
}

}  // namespace ostrel::collectdata::externallua::luastate
