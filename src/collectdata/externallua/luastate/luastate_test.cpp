// The interpreter the scripts share, its modules and its limits, with scripts written by each
// test into a directory of its own.
#include "collectdata/externallua/luastate/luastate.h"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collectdata/externallua/luastate/http_testing.h"
#include "eventmanager/sink_testing.h"
#include "support/testsupport.h"
#include "utils/logger/logger_testing.h"

extern "C" {
#include <lua.h>
}

namespace ostrel::collectdata::externallua::luastate {
namespace {

using eventmanager::testing::RecordingSink;
using logger::Level;
using logger::testing::LogLine;
using logger::testing::RecordingBackend;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;

class LuaStateTest : public ::testing::Test {
 protected:
  void SetUp() override { Make({}); }

  void Make(Limits limits) {
    logs_ = std::make_shared<RecordingBackend>();
    sink_ = std::make_shared<RecordingSink>();
    state_ = std::make_unique<LuaState>(dir_.path().string(), sink_,
                                        std::make_shared<logger::Logger>(logs_), limits);
    ASSERT_TRUE(state_->Init(configurator::OutputConfig{}));
  }

  // Writes `source` as the script `name` and runs it.
  Result<> Run(const std::string& source, const configurator::StringMap& config = {},
               const std::string& name = "s.lua") {
    ostrel::testing::WriteFile(dir_ / name, source);
    return state_->Run(Context{}, name, config);
  }

  // A script whose collect runs `body`.
  static std::string Collect(const std::string& body) {
    return "function collect(config)\n" + body + "\nend";
  }

  // The value the script queued as its only metric "r", with `body` as its collect.
  std::string Queued(const std::string& body) {
    sink_->Clear();
    auto done = Run(Collect(body));
    if (!done) return "run failed: " + done.error().message;
    const auto metrics = sink_->Metrics();
    if (metrics.size() != 1) return fmt::format("{} metrics queued", metrics.size());
    return eventmonitoring::ValueText(metrics[0].value);
  }

  std::string Path(const std::string& name) const { return dir_ / name; }

  ostrel::testing::TempDir dir_;
  std::shared_ptr<RecordingBackend> logs_;
  std::shared_ptr<RecordingSink> sink_;
  std::unique_ptr<LuaState> state_;
};

// The text form of names and values, and how the queued line writes it: bare only for plain
// unsigned decimals.
TEST_F(LuaStateTest, MetricNamesAndValuesTakeTheirTextForm) {
  struct Case {
    std::string name, value, line;
  };
  const Case cases[] = {
      {"'m'", "12", "m{} 12"},
      {"'m'", "3.25", "m{} 3.25"},
      {"'m'", "0.5", "m{} 0.5"},
      {"'m'", "-1", R"(m{} "-1")"},
      {"'m'", "true", R"(m{} "")"},
      {"'m'", "nil", R"(m{} "")"},
      {"'m'", "{}", R"(m{} "")"},
      {"'m'", "'abc'", R"(m{} "abc")"},
      {"'m'", "'007'", "m{} 007"},
      {"'m'", "2^53", "m{} 9007199254740992"},
      {"'m'", "1e21", "m{} 1000000000000000000000"},
      {"'m'", "0.0000001", "m{} 0.0000001"},
      {"'m'", "10/4", "m{} 2.5"},
      {"7", "1", "7{} 1"},
      {"1.5", "1", "1.5{} 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    sink_->Clear();
    ASSERT_TRUE(Run(Collect(fmt::format("require('metric').add({}, {}, {{}})", c.name, c.value))));
    EXPECT_THAT(sink_->Lines(), ElementsAre(c.line));
    ASSERT_EQ(sink_->Metrics().size(), 1u);
    EXPECT_FALSE(sink_->Metrics()[0].quoted);
  }
}

// Base tags first; the call's tags by their text form, never over an existing one; nothing of
// one call is left for the next.
TEST_F(LuaStateTest, TagsOfACallJoinTheBaseTags) {
  state_->SetBaseTags({{"hostname", "web-01"}, {"_collectData", "external-lua"}});
  ASSERT_TRUE(Run(Collect(R"(
    local metric = require("metric")
    metric.add("a", 1, {"first", 3.5, hostname = "elsewhere", env = "prod", flag = true,
                        [2.5] = 7})
    metric.add("b", 2, {})
  )")));
  const utils::Tags base = {{"hostname", "web-01"}, {"_collectData", "external-lua"}};
  utils::Tags a = base;
  a.insert({{"1", "first"}, {"2", "3.5"}, {"env", "prod"}, {"flag", ""}, {"2.5", "7"}});
  EXPECT_TRUE(eventmanager::testing::SameMetrics(
      sink_->Metrics(), {{"a", std::string("1"), a, false}, {"b", std::string("2"), base, false}}));
  EXPECT_THAT(logs_->Lines(),
              ElementsAre(LogLine{Level::Warning, "The tag 'hostname' already exists"}));
}

// Without its tag table, add raises: the run ends there, what came before stays queued.
TEST_F(LuaStateTest, AddWithoutTagsEndsTheRun) {
  auto done = Run(R"(
    local metric = require("metric")
    function collect()
      metric.add("before", 1, {})
      metric.add("without_tags", 1)
      metric.add("after", 1, {})
    end)");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            std::string("s.lua:5: bad argument #3 to 'add' (table expected, got no value)"));
  EXPECT_THAT(sink_->Lines(), ElementsAre("before{} 1"));
}

TEST_F(LuaStateTest, LogWritesItsTextUnchangedAtEachLevel) {
  ASSERT_TRUE(Run(Collect(R"(
    local log = require("log")
    log.info("info %s %d")
    log.crit(12.5)
    log.warn(-3)
    log.debug({})
  )")));
  EXPECT_THAT(logs_->Lines(),
              ElementsAre(LogLine{Level::Info, "info %s %d"}, LogLine{Level::Critical, "12.5"},
                          LogLine{Level::Warning, "-3"}, LogLine{Level::Debug, ""}));
}

// One state for every script and cycle: globals stay, the file runs again each time, collect
// gets the parameters as strings, a script without collect calls the one left before it.
TEST_F(LuaStateTest, ScriptsShareTheStateAndItsGlobals) {
  ostrel::testing::WriteFile(Path("first.lua"), R"(
    runs = (runs or 0) + 1
    function collect(config)
      require("metric").add("first", runs, {n = config.n, type = type(config.n),
                                           same = tostring(require("metric") == require("metric"))})
    end)");
  ostrel::testing::WriteFile(Path("second.lua"), "seconds = (seconds or 0) + 1");
  for (int cycle = 0; cycle < 2; ++cycle) {
    ASSERT_TRUE(state_->Run(Context{}, "first.lua", {{"n", "10"}}));
    ASSERT_TRUE(state_->Run(Context{}, "second.lua", {{"n", "20"}}));
  }
  EXPECT_THAT(
      sink_->Lines(),
      ElementsAre("first{n=10,same=true,type=string} 1", "first{n=20,same=true,type=string} 1",
                  "first{n=10,same=true,type=string} 2", "first{n=20,same=true,type=string} 2"));
  // The modules are for require, not globals.
  EXPECT_EQ(Queued("require('metric').add('r', type(metric) .. type(json) .. type(channel), {})"),
            "nilniltable");
}

TEST_F(LuaStateTest, RunFailures) {
  struct Case {
    std::string script;  // empty: no file
    std::string error;
  };
  const Case cases[] = {
      {"", "open " + Path("s.lua") + ": no such file or directory"},
      {"function collect(", "s.lua:1: <name> or '...' expected near '<eof>'"},
      {"error('at load')", "s.lua:1: at load"},
      {"#!/usr/bin/lua\nerror('second line')", "s.lua:2: second line"},
      {"x = 1", "s.lua: the global collect is nil, not a function"},
      {"collect = 5", "s.lua: the global collect is number, not a function"},
      {"function collect() error({}) end", "(error object is a table value)"},
      {"function collect() error(42) end", "s.lua:1: 42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Make({});
    std::filesystem::remove(Path("s.lua"));
    auto done = c.script.empty() ? state_->Run(Context{}, "s.lua", {}) : Run(c.script);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, c.error);
  }
  auto outside = state_->Run(Context{}, "../s.lua", {});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message,
            fmt::format("the script name \"../s.lua\" is not a relative path inside \"{}\"",
                        dir_.path().string()));
}

TEST_F(LuaStateTest, JSONEncode) {
  struct Case {
    std::string value, want;
  };
  const Case cases[] = {
      {"{1, 'two', true, false}", R"([1,"two",true,false])"},
      {"{b = 1, a = {c = '<x>'}, [''] = 0.5}", R"({"":0.5,"a":{"c":"\u003cx\u003e"},"b":1})"},
      {"{}", "[]"},
      {"nil", "null"},
      {"-2.5", "-2.5"},
      {"1e300", "1e+300"},
      {"'line\\n\\255'", R"("line\n\ufffd")"},
      {"(function() local s = {1}; return {s, s} end)()", "[[1],[1]]"},
      {"{[1] = 'a', [3] = 'c'}", "error: cannot encode sparse array"},
      {"{[2] = 'b'}", "error: cannot encode sparse array"},
      {"{1, 2, x = 3}", "error: cannot encode mixed or invalid key types"},
      {"{[0.5] = 1}", "error: cannot encode mixed or invalid key types"},
      {"{[true] = 1}", "error: cannot encode mixed or invalid key types"},
      {"print", "error: cannot encode function to JSON"},
      {"{f = print}", "error: cannot encode function to JSON"},
      {"coroutine.create(function() end)", "error: cannot encode thread to JSON"},
      {"io.stdout", "error: cannot encode userdata to JSON"},
      {"(function() local t = {}; t.a = {t}; return t end)()",
       "error: cannot encode recursively nested tables to JSON"},
      {"0/0", "error: cannot encode NaN to JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Queued(fmt::format(R"(
      local out, err = require("json").encode({})
      require("metric").add("r", out or ("error: " .. err), {{}}))",
                                 c.value)),
              c.want);
  }
}

TEST_F(LuaStateTest, JSONDecode) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {R"({"b":[1,2,{"c":"d"}],"a":"\u00e9"})", R"({"a":"é","b":[1,2,{"c":"d"}]})"},
      {R"([1,null,3])", "1 nil 3 3"},
      {R"({"a":null,"b":false})", "nil false"},
      {"12345678901234567890", "12345678901234567168"},
      {R"("text")", "text"},
      {R"({"a":)", "error: "},
      {"[1] [2]", "error: "},
      {"", "error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = Queued(fmt::format(R"(
      local json = require("json")
      local v, err = json.decode([==[{}]==])
      local out
      if err then out = "error: "
      elseif type(v) ~= "table" then out = v
      elseif v.b == false then out = tostring(v.a) .. " " .. tostring(v.b)
      elseif v[2] == nil and v[3] then out = v[1] .. " " .. tostring(v[2]) .. " " .. v[3] .. " " .. #v
      else out = json.encode(v) end
      if err and #err == 0 then out = "empty error" end
      require("metric").add("r", out, {{}}))",
                                               c.text));
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(LuaStateTest, Channels) {
  struct Case {
    std::string script, want;
  };
  const std::string pump = R"(
    local function pump(...)
      local all = {...}
      local busy = true
      while busy do
        busy = false
        for _, co in ipairs(all) do
          if coroutine.status(co) ~= "dead" then
            assert(coroutine.resume(co))
            busy = true
          end
        end
      end
    end
  )";
  const Case cases[] = {
      // A hand-over between two coroutines, nil included, then the close.
      {pump + R"(
        local ch = channel.make()
        local got = {}
        local consumer = coroutine.create(function()
          while true do
            local ok, v = ch:receive()
            if not ok then break end
            got[#got + 1] = tostring(v)
          end
        end)
        local producer = coroutine.create(function()
          for i = 1, 3 do ch:send(i) end
          ch:send(nil)
          ch:close()
        end)
        pump(consumer, producer)
        r = table.concat(got, ",")
      )",
       "1,2,3,nil"},
      // A buffered channel takes sends without a receiver, up to its capacity.
      {R"(
        local ch = channel.make(2)
        ch:send("a")
        ch:send("b")
        local _, a = ch:receive()
        local _, b = ch:receive()
        r = a .. b
      )",
       "ab"},
      // select: the default when nothing is ready, else the first ready case with its handler.
      {R"(
        local a, b = channel.make(1), channel.make(1)
        local first = channel.select({"|<-", a}, {"|<-", b}, {"default"})
        b:send("x")
        local seen
        local index, value, ok = channel.select({"|<-", a}, {"|<-", b, function(ok, v) seen = v end})
        local sent = channel.select({"<-|", a, "y"}, {"default"})
        local _, y = a:receive()
        r = first .. " " .. index .. " " .. value .. " " .. tostring(ok) .. " " .. seen .. " " ..
            sent .. " " .. y
      )",
       "3 2 x true x 1 y"},
      // A select in a coroutine waits until another coroutine sends.
      {pump + R"(
        local a, b = channel.make(), channel.make()
        local got
        local waiter = coroutine.create(function()
          local index, value = channel.select({"|<-", a}, {"|<-", b})
          got = index .. "=" .. value
        end)
        local sender = coroutine.create(function() b:send("late") end)
        pump(waiter, sender)
        r = got
      )",
       "2=late"},
      {R"(
        local ch = channel.make(1)
        ch:close()
        local ok, v = ch:receive()
        r = tostring(ok) .. " " .. tostring(v) .. " " .. select(2, pcall(ch.send, ch, 1)) ..
            " / " .. select(2, pcall(ch.close, ch))
      )",
       "false nil send on a closed channel / close of a closed channel"},
      {"r = select(2, pcall(function() channel.make():receive() end))",
       std::string(
           "s.lua:2: receive from an empty channel outside a coroutine would wait for ever")},
      {"r = select(2, pcall(function() channel.make():send(1) end))",
       std::string("s.lua:2: send on a full channel outside a coroutine would wait for ever")},
      {"local ch = channel.make(1) ch:close() r = select(2, pcall(function() ch:send(1) end))",
       "s.lua:2: send on a closed channel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(Queued(c.script + "\nrequire('metric').add('r', r, {})"), c.want);
  }
}

// A run that never ends, swallowing errors or hiding in a coroutine, is stopped at its time;
// one that allocates without end, at the memory ceiling. The state serves the next run.
TEST_F(LuaStateTest, RunsAreStoppedAtTheLimits) {
  Make({.runTime = std::chrono::milliseconds(1500), .memoryBytes = size_t{8} << 20});
  struct Case {
    std::string script;
    ::testing::Matcher<const std::string&> error;
  };
  const std::string kStopped = "s.lua: stopped after running for 1500ms";
  const std::string kMemory = "s.lua: stopped at the memory limit of the Lua state (8 MiB)";
  const Case cases[] = {
      {"function collect() while true do end end", kStopped},
      {"function collect() while true do pcall(function() while true do end end) end end",
       kStopped},
      {"function collect() while true do xpcall(function() while true do end end, "
       "function(e) return e end) end end",
       kStopped},
      {"function collect() coroutine.wrap(function() while true do end end)() end", kStopped},
      {"local t = {} function collect() while true do end end", kStopped},
      // Stopped by the clock with megabytes of garbage held: they go too. (Tables, not long
      // strings that differ in a few characters: Lua 5.1 hashes a long string from a sample of
      // its characters, and thousands of such strings in one hash chain take seconds to intern.)
      {"function collect() local t = {} for i = 1, 25000 do t[i] = {i, i, i, i, i, i, i, i} end "
       "while true do end end",
       kStopped},
      {"function collect() local t = {} for i = 1, 1e9 do t[i] = {i, i, i, i, i, i, i, i} end end",
       kMemory},
      {"function collect() local s = ('x'):rep(16 * 1024 * 1024) end", kMemory},
      // Catching the memory error does not help: either an allocation outside the pcall fails,
      // or the garbage of the failed ones is collected and the loop goes on until the clock
      // stops it (which comes first depends on where the collector stands).
      {"function collect() local t = {} while true do pcall(function() t[#t + 1] = ('y'):rep(1e5) "
       ".. #t end) end end",
       ::testing::AnyOf(kMemory, kStopped)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    sink_->Clear();
    const auto start = std::chrono::steady_clock::now();
    auto done = Run(c.script);
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error().message, c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The leftovers are gone and the next run is not stopped.
    EXPECT_LT(state_->MemoryInUse(), size_t{1} << 20);
    ASSERT_TRUE(
        Run("function collect() for i = 1, 1000 do local t = {i} end "
            "require('metric').add('next', 1, {}) end",
            {}, "next.lua"));
    EXPECT_THAT(sink_->Lines(), ElementsAre("next{} 1"));
  }
}

// A run shorter than its limit is left alone, however many instructions it takes.
TEST_F(LuaStateTest, BusyRunsWithinTheLimitComplete) {
  Make({.runTime = std::chrono::seconds(20)});
  EXPECT_EQ(Queued("local n = 0 for i = 1, 3e6 do n = n + i % 7 end "
                   "require('metric').add('r', n, {})"),
            "8999997");
}

TEST_F(LuaStateTest, HTTPRequestBatchRunsTogether) {
  testing::ScriptServer server(/*gate=*/3);
  const std::string got = Queued(fmt::format(R"(
    local http = require("http")
    local base = "{}"
    local responses, errors = http.request_batch({{
      {{"GET", base .. "/gate"}}, {{"get", base .. "/gate"}}, {{"GET", base .. "/gate"}}}})
    local bodies = {{}}
    for i, r in ipairs(responses) do bodies[i] = r.body end
    require("metric").add("r", table.concat(bodies, ",") .. " " .. tostring(errors), {{}}))",
                                             server.Base()));
  EXPECT_EQ(got, "together,together,together nil");
}

// A request ends with the run's time, whatever its own limit, and the failure is the script's to
// handle; an unreachable address gives nil and the message.
TEST_F(LuaStateTest, HTTPFailuresAreReturnedToTheScript) {
  testing::ScriptServer server;
  Make({.runTime = std::chrono::milliseconds(300), .httpTimeout = std::chrono::seconds(10)});
  const auto start = std::chrono::steady_clock::now();
  const std::string got = Queued(fmt::format(R"(
    local http = require("http")
    local r, err = http.get("{}/slow")
    local r2, err2 = http.get("http://127.0.0.1:1/")
    require("metric").add("r", tostring(r) .. " " .. err .. " / " .. tostring(r2) .. " " .. err2,
                          {{}}))",
                                             server.Base()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_THAT(got, MatchesRegex("nil Get \"" + server.Base() +
                                "/slow\": Operation timed out after [0-9]+ milliseconds.* / "
                                "nil Get \"http://127.0.0.1:1/\": Failed to connect to "
                                "127.0.0.1 port 1.*"));
}

// The state's memory does not grow from one cycle to the next.
TEST_F(LuaStateTest, MemoryStaysFlatOverManyRuns) {
  ostrel::testing::WriteFile(Path("cycle.lua"), R"(
    local metric, json, log = require("metric"), require("json"), require("log")
    function collect(config)
      local doc = json.decode('{"items":[1,2,3],"name":"x"}')
      for i, v in ipairs(doc.items) do metric.add("m" .. i, v, {name = doc.name}) end
      log.debug(json.encode(doc))
      local ch = channel.make(1)
      ch:send(config.n)
    end)");
  auto cycles = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(state_->Run(Context{}, "cycle.lua", {{"n", "1"}}));
    lua_gc(state_->State(), LUA_GCCOLLECT, 0);
  };
  cycles(200);
  const size_t settled = state_->MemoryInUse();
  cycles(2000);
  EXPECT_LE(state_->MemoryInUse(), settled + 4096);
}

}  // namespace
}  // namespace ostrel::collectdata::externallua::luastate
