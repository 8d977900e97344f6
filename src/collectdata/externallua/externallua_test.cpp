// The Lua script source over the fixture scripts in testdata: what each kind of script queues and
// logs, and that one script's failure leaves the others to run.
#include "collectdata/externallua/externallua.h"

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collectdata/externallua/luastate/http_testing.h"
#include "eventmanager/sink_testing.h"
#include "platform/tracing.h"
#include "support/testsupport.h"
#include "utils/logger/logger_testing.h"

namespace ostrel::collectdata::externallua {
namespace {

using eventmanager::testing::Metric;
using eventmanager::testing::RecordingSink;
using eventmanager::testing::SameMetrics;
using logger::Level;
using logger::testing::LogLine;
using logger::testing::RecordingBackend;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

const std::string kFixtures = (std::filesystem::path(ostrel::testing::SourceRoot()) / "src" /
                               "collectdata" / "externallua" / "testdata")
                                  .string();

// The "hostname" entry also serves the metrics test, which expects a warning when a script's tag
// collides with it.
const utils::Tags kBase = {{"hostname", "web-01"}, {"os", "linux"}, {"osfamily", "debian"}};

// The tags of every metric of `script`, with its own on top.
utils::Tags TagsOf(const std::string& script, const utils::Tags& own = {}) {
  utils::Tags tags = kBase;
  tags["_collectData"] = "external-lua";
  tags["_collectDataSub"] = script;
  // A script's own tag replaces a base tag of the same name in the expected set.
  for (const auto& [name, value] : own) tags.insert_or_assign(name, value);
  return tags;
}

Metric M(const std::string& script, std::string name, std::string value,
         const utils::Tags& own = {}) {
  return Metric{std::move(name), std::move(value), TagsOf(script, own), false};
}

// Builds a real source around a recording sink and log. Both are shared with the source through
// the setup, so a test can read what the scripts queued and logged after each Collect. Inside this
// namespace the name hides collectdata::Source, which is why the member below spells out its
// namespace.
struct Source {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingBackend> logs = std::make_shared<RecordingBackend>();
  std::unique_ptr<collectdata::Source> source;

  Source(std::vector<configurator::CollectExternalLuaScript> scripts, luastate::Limits limits,
         std::string dir = kFixtures) {
    configurator::CollectConfig config;
    config.ExternalLua.ScriptPath = std::move(dir);
    config.ExternalLua.Scripts = std::move(scripts);
    // The memory reader returns a constant, so the span test can expect exactly 1234 in
    // "memory_alloc".
    Setup setup{.config = config,
                .baseTags = kBase,
                .logger = std::make_shared<logger::Logger>(logs),
                .events = sink,
                .memoryAlloc = [] { return uint64_t{1234}; }};
    auto built = NewSource(setup, limits, nullptr);
    // Throws because GoogleTest's ASSERT macros return from the function and cannot be used in a
    // constructor; the exception fails the test that is building the fixture.
    if (!built) throw std::runtime_error(built.error().message);
    source = std::move(*built);
  }

  // The log without the lines the scripts write themselves.
  std::vector<LogLine> Failures() const {
    std::vector<LogLine> out;
    for (const LogLine& line : logs->Lines()) {
      if (line.message.starts_with("Failed to run") ||
          line.message.find(".lua") != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }
};

// Each value type and tag rule, through a real script file with its parameters.
TEST(ExternalLuaTest, MetricsOfAScript) {
  // The parameter reaches the script as text: "lua_param" below must come back as 10 with the tag
  // kind=string.
  Source s({{"metrics.lua", {{"threshold", "10"}}}}, {});
  s.source->Collect(Context{});
  const std::string m = "metrics.lua";
  EXPECT_TRUE(SameMetrics(
      s.sink->Metrics(),
      {
          M(m, "my_metric", "12", {{"env", "prod"}}),
          M(m, "lua_ratio", "3.25"),
          M(m, "lua_small", "0.0000001"),
          M(m, "lua_negative", "-1"),
          M(m, "lua_flag", ""),
          M(m, "lua_text", "ready"),
          M(m, "42", "1.50"),
          M(m, "lua_param", "10", {{"kind", "string"}}),
          M(m, "lua_tagged", "1", {{"1", "first"}, {"2", "second"}, {"2.5", "7"}, {"flag", ""}}),
      }));
  // Checks the rendered form of the first metric as well: the tags appear in name order, so the
  // script's own "env" lands between the underscore names and "hostname".
  EXPECT_THAT(s.sink->Lines()[0],
              "my_metric{_collectData=external-lua,_collectDataSub=metrics.lua,env=prod,"
              "hostname=web-01,os=linux,osfamily=debian} 12");
  // ElementsAre allows exactly this one line. As every expected metric above carries
  // hostname=web-01, the base value wins over the script's.
  EXPECT_THAT(s.logs->Lines(),
              ElementsAre(LogLine{Level::Warning, "The tag 'hostname' already exists"}));
}

TEST(ExternalLuaTest, LogLinesOfAScript) {
  Source s({{"logs.lua", {}}}, {});
  s.source->Collect(Context{});
  // The %s and %d must come out untouched: a script's message is plain text, not a format string
  // to be filled in.
  EXPECT_THAT(s.logs->Lines(),
              ElementsAre(LogLine{Level::Info, "info from %s %d"}, LogLine{Level::Critical, "12.5"},
                          LogLine{Level::Warning, "warned"}, LogLine{Level::Debug, ""}));
  EXPECT_TRUE(s.sink->Metrics().empty());
}

TEST(ExternalLuaTest, JSONOfAScript) {
  Source s({{"json.lua", {}}}, {});
  s.source->Collect(Context{});
  // The metrics of this script share one name, so the "case" tag tells them apart.
  auto J = [](std::string c, std::string value) {
    return M("json.lua", "lua_json", std::move(value), {{"case", std::move(c)}});
  };
  std::vector<Metric> got = s.sink->Metrics();
  // The parser's own wording of a truncated text is not ours to fix.
  ASSERT_EQ(got.size(), 14u);
  // Relies on "decode_bad" being queued last, and on the size check above, since back() on an
  // empty vector is undefined. Once its form is checked, a fixed text replaces the value so that
  // the full comparison can include it.
  EXPECT_THAT(eventmonitoring::ValueText(got.back().value), MatchesRegex("error: .+"));
  got.back().value = std::string("error: <parser message>");
  EXPECT_TRUE(SameMetrics(
      got, {
               J("encode_array", R"([1,"two",true])"),
               J("encode_object", R"({"a":{"c":"\u003cx\u003e"},"b":1})"),
               J("encode_empty", "[]"),
               J("encode_nil", "null"),
               J("encode_fraction", "0.5"),
               J("encode_sparse", "error: cannot encode sparse array"),
               J("encode_mixed", "error: cannot encode mixed or invalid key types"),
               J("encode_invalid", "error: cannot encode mixed or invalid key types"),
               J("encode_recursive", "error: cannot encode recursively nested tables to JSON"),
               J("encode_function", "error: cannot encode function to JSON"),
               J("encode_nested_function", "error: cannot encode function to JSON"),
               J("decode_fields", "db1 20.5 nil 40 true nil"),
               J("roundtrip", R"({"a":"é\n","b":[1,2,{"c":"d"}]})"),
               J("decode_bad", "error: <parser message>"),
           }));
}

TEST(ExternalLuaTest, HTTPOfAScript) {
  // Declared before the source so that it is destroyed after it and outlives the script's
  // requests.
  testing::ScriptServer server;
  // The script learns the server's address through its "base" parameter. The short timeout is what
  // ends the "slow" request, whose expected message reports a time-out with 0 bytes received.
  Source s({{"http.lua", {{"base", server.Base()}}}},
           {.httpTimeout = std::chrono::milliseconds(300)});
  s.source->Collect(Context{});
  std::vector<Metric> got = s.sink->Metrics();
  // The client's messages carry timings; each is checked by its form, then set aside.
  const std::pair<std::string, std::string> timed[] = {
      {"slow", "error: Get \"" + server.Base() +
                   "/slow\": Operation timed out after [0-9]+ milliseconds with 0 bytes received"},
      {"batch_errors",
       "Request must be a table \\| Get \"http://127.0.0.1:1/\": Failed to "
       "connect to 127.0.0.1 port 1 after [0-9]+ ms: Couldn't connect to server"},
  };
  // Iterates by reference, because the checked values are overwritten in place for the comparison
  // below.
  for (Metric& m : got) {
    for (const auto& [name, pattern] : timed) {
      if (m.tags["case"] != name) continue;
      const std::string value = eventmonitoring::ValueText(m.value);
      EXPECT_TRUE(std::regex_match(value, std::regex(pattern))) << value;
      // Runs even when the pattern did not match, so a wrong message is reported once, by the
      // EXPECT above, and not again by the comparison. A timed case that is missing altogether
      // still fails there.
      m.value = std::string("<checked>");
    }
  }
  auto H = [](std::string c, std::string value) {
    return M("http.lua", "lua_http", std::move(value), {{"case", std::move(c)}});
  };
  // Kept in a variable because two cases depend on it: "get_body" expects the text and
  // "get_body_size" its length, 43.
  const std::string body = "GET /echo?a=1&b=2 h=v1 c=session=abc ct= b=";
  EXPECT_TRUE(SameMetrics(
      got, {
               H("get_status", "200"),
               H("get_body", body),
               H("get_body_size", std::to_string(body.size())),
               H("get_header", "yes"),
               H("get_cookie", "xyz"),
               H("get_url", server.Base() + "/echo?a=1&b=2"),
               H("get_other", "nil"),
               H("post_form", "POST /echo h= c= ct=application/x-www-form-urlencoded b=x=1&y=2"),
               H("request_put", "PUT /echo h= c= ct=text/plain b=raw"),
               H("redirect_url", server.Base() + "/echo?from=redirect"),
               H("not_found", "404"),
               H("slow", "<checked>"),
               H("batch_bodies", "GET /echo h= c= ct= b= | DELETE /echo h= c= ct= b="),
               H("batch_errors", "<checked>"),
           }));
}

// Every way a script can fail is reported under its name; what it queued before stays, and the
// scripts after it run, cycle after cycle.
TEST(ExternalLuaTest, FailingScriptsLeaveTheOthersToRun) {
  // The order matters: "after.lua" must come before "nocollect.lua" for its global to be there.
  // The limits make the first two scripts stop: 1500 ms of running time and 8 << 20 bytes, which
  // the log message words as 8 MiB.
  Source s(
      {
          {"forever.lua", {}},
          {"hog.lua", {}},
          {"syntax.lua", {}},
          {"fails.lua", {}},
          {"missing.lua", {}},
          {"after.lua", {{"n", "1"}}},
          // No collect of its own: after.lua's runs with these parameters.
          {"nocollect.lua", {{"n", "2"}}},
      },
      {.runTime = std::chrono::milliseconds(1500), .memoryBytes = size_t{8} << 20});
  // The second pass shows that the shared state is still usable after a time-out, a memory stop
  // and plain errors: it must give the same metrics and log lines as the first.
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    s.sink->Clear();
    // The sink is cleared for each cycle but the log keeps growing, so this count marks where the
    // current cycle's lines begin.
    const size_t logged = s.logs->Lines().size();
    s.source->Collect(Context{});
    // "syntax.lua" and "missing.lua" contribute no metric, while the three scripts that fail
    // midway keep the one they queued first.
    EXPECT_TRUE(SameMetrics(s.sink->Metrics(), {
                                                   M("forever.lua", "lua_before_loop", "1"),
                                                   M("hog.lua", "lua_before_hog", "1"),
                                                   M("fails.lua", "lua_before_error", "1"),
                                                   M("after.lua", "lua_after", "1"),
                                                   M("nocollect.lua", "lua_after", "2"),
                                               }));
    // Held in one vector so that both iterators on the next line belong to the same sequence.
    const std::vector<LogLine> all = s.logs->Lines();
    const std::vector<LogLine> lines(all.begin() + logged, all.end());
    // Five failing scripts give ten lines, an ERROR with the name followed by a DEBUG with the
    // reason, in configuration order. The two scripts that succeed log nothing.
    EXPECT_THAT(
        lines,
        ElementsAre(
            LogLine{Level::Error, "Failed to run Lua script 'forever.lua'"},
            LogLine{Level::Debug, "forever.lua: stopped after running for 1500ms"},
            LogLine{Level::Error, "Failed to run Lua script 'hog.lua'"},
            LogLine{Level::Debug, "hog.lua: stopped at the memory limit of the Lua state (8 MiB)"},
            LogLine{Level::Error, "Failed to run Lua script 'syntax.lua'"},
            LogLine{Level::Debug, "syntax.lua:3: ')' expected (to close '(' at line 2) near 'end'"},
            LogLine{Level::Error, "Failed to run Lua script 'fails.lua'"},
            LogLine{Level::Debug,
                    "fails.lua:6: bad argument #3 to 'add' (table "
                    "expected, got no value)"},
            LogLine{Level::Error, "Failed to run Lua script 'missing.lua'"},
            LogLine{Level::Debug,
                    "open " + kFixtures + "/missing.lua: no such file or directory"}));
  }
}

TEST(ExternalLuaTest, AScriptWithoutCollectFailsWhenNoneRanBefore) {
  // The reverse order of the test above: on a fresh state no earlier script has defined collect,
  // so the first run fails and the second still reports its 3.
  Source s({{"nocollect.lua", {}}, {"after.lua", {{"n", "3"}}}}, {});
  s.source->Collect(Context{});
  EXPECT_TRUE(SameMetrics(s.sink->Metrics(), {M("after.lua", "lua_after", "3")}));
  EXPECT_THAT(s.logs->Lines(),
              ElementsAre(LogLine{Level::Error, "Failed to run Lua script 'nocollect.lua'"},
                          LogLine{Level::Debug,
                                  "nocollect.lua: the global collect is nil, not a function"}));
}

// Installs a process-wide tracing provider for the length of a test. The destructor also runs when
// an ASSERT returns early, so later tests do not record into this exporter; it sets null rather
// than restoring an earlier provider.
struct ScopedProvider {
  explicit ScopedProvider(std::shared_ptr<tracing::Provider> provider) {
    tracing::SetProvider(std::move(provider));
  }
  ~ScopedProvider() { tracing::SetProvider(nullptr); }
};

// One span for the source, one per script, named after it, each with "memory_alloc".
TEST(ExternalLuaTest, OneSpanWithAChildPerScript) {
  auto exporter = std::make_shared<tracing::InMemoryExporter>();
  ScopedProvider scoped(tracing::NewSimpleProvider(tracing::AlwaysOnSampler(), exporter));
  Source s({{"after.lua", {{"n", "1"}}}, {"nocollect.lua", {}}}, {});
  // Starts an outer span under another tracer name and passes its context down, so the source's
  // span has a known parent to be compared with.
  auto [cycle, ctx] = tracing::GetTracer("ostrel-agent/collector")->Start(Context{}, "Collect");
  s.source->Collect(ctx);
  // Ended before the spans are read, as the exporter receives a span when it ends: two scripts,
  // the source and this one make the four expected.
  cycle->End();
  const auto spans = exporter->Spans();
  ASSERT_EQ(spans.size(), 4u);
  const std::string names[] = {"collectExternalLua-after.lua", "collectExternalLua-nocollect.lua",
                               "collectExternalLua"};
  // The spans are listed in the order they ended, children before their parent: 0 and 1 are the
  // scripts, 2 is the source. Index 3, the outer span, is left out of the loop.
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(spans[i].name, names[i]);
    EXPECT_EQ(spans[i].scope, "ostrel-agent/collecter/externallua");
    // For i = 0 and 1 the parent must be the source's span at index 2; for i = 2 it must be the
    // outer span started by the test.
    EXPECT_EQ(spans[i].parent_span_id, i < 2 ? spans[2].context.span_id : cycle->context().span_id);
    const tracing::AttributeValue* value = spans[i].FindAttribute("memory_alloc");
    // Has to stop the test on a missing attribute, because the next line dereferences the pointer.
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, tracing::AttributeValue(int64_t{1234}));
  }
}

}  // namespace
}  // namespace ostrel::collectdata::externallua
