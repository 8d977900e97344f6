// The script source as the collector creates and calls it: the collector's tags on the scripts'
// metrics, its place in the collection order, and a script's failure kept to that script.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collector/collector.h"
#include "collector/collector_testing.h"
#include "support/testsupport.h"

namespace ostrel::collector {
namespace {

using logger::Level;
using ::testing::ElementsAre;

TEST(CollectorExternalLua, ScriptsRunAfterTheOtherSourcesAndBeforeTheProcesses) {
  ostrel::testing::TempDir dir;
  ostrel::testing::WriteFile(dir / "probe.lua", R"(
    local metric = require("metric")
    function collect(config) metric.add("lua_probe", config.value, {site = "lyon"}) end)");
  ostrel::testing::WriteFile(dir / "broken.lua", "function collect() error('boom') end");
  sourcetest::SourceHarness h;
  h.config.Processes.Metrics = true;
  h.config.ExternalLua = {.ScriptPath = dir.path().string(),
                          .Scripts = {{.ScriptName = "broken.lua"},
                                      {.ScriptName = "probe.lua", .Config = {{"value", "7"}}}}};
  ASSERT_TRUE(h.Build());
  h.collector->Collect();
  const std::vector<std::string> lines = h.Take();
  const auto probe = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.starts_with("lua_probe"); });
  ASSERT_NE(probe, lines.end());
  // The configured "site" is a base tag: the script's own does not replace it.
  EXPECT_EQ(*probe,
            "lua_probe{_collectData=external-lua,_collectDataSub=probe.lua,hostname=web-01,"
            "os=linux,osfamily=debian,site=paris} 7");
  const auto processes = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("system_process_count");
  });
  ASSERT_NE(processes, lines.end());
  EXPECT_LT(probe, processes);
  EXPECT_TRUE(h.log->HasRun({{Level::Error, "Failed to run Lua script 'broken.lua'"},
                             {Level::Debug, "broken.lua:1: boom"}}));
  EXPECT_TRUE(h.log->Has(Level::Warning, "The tag 'site' already exists"));
}

}  // namespace
}  // namespace ostrel::collector
