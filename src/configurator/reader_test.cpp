#include "configurator/reader.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "configurator/decode.h"
#include "support/testsupport.h"

namespace ostrel::configurator {
namespace {

using utils::List;
using utils::Map;
using utils::Value;

Value Parse(const std::string& yaml) {
  auto v = ParseYAML(yaml, "test.yml");
  EXPECT_TRUE(v.has_value()) << v.error().message;
  return v.value_or(Value());
}

TEST(ReaderTest, ScalarsAreTypedLikeYAML) {
  Value v = Parse(
      "a: 5m\nb: 1000\nc: '1000'\nd: true\ne: \"false\"\nf: 0.25\ng: ~\nh:\ni: 0x10\n"
      "j: -7\nk: 1e3\nl: .inf\nm: yes\nn: 12abc\n");
  const Map expected = {{"a", "5m"},     {"b", 1000},          {"c", "1000"},    {"d", true},
                        {"e", "false"},  {"f", 0.25},          {"g", Value()},   {"h", Value()},
                        {"i", 16},       {"j", -7},            {"k", 1000.0},    {"l", HUGE_VAL},
                        {"m", "yes"},    {"n", "12abc"}};
  EXPECT_EQ(v, Value(expected));
}

TEST(ReaderTest, KeysAreLowerCasedOutsideLists) {
  Value v = Parse(
      "Collect:\n  Tags:\n    Env: prod\n  Logs:\n    - Type: file\n      Tags: [A]\n"
      "  Databases:\n    - DSN: x\n      Tags:\n        Team: a\n");
  const Map expected = {
      {"collect",
       Map{{"tags", Map{{"env", "prod"}}},
           {"logs", List{Map{{"Type", "file"}, {"Tags", List{"A"}}}}},
           {"databases", List{Map{{"DSN", "x"}, {"Tags", Map{{"Team", "a"}}}}}}}}};
  EXPECT_EQ(v, Value(expected));
}

TEST(ReaderTest, LastOfEqualKeysWins) {
  EXPECT_EQ(Parse("collect:\n  interval: 1m\ncollect:\n  system: true\n"),
            Value(Map{{"collect", Map{{"system", true}}}}));
}

TEST(ReaderTest, BadYAMLIsAnErrorNamingTheFile) {
  auto v = ParseYAML("a: [1,\n", "/etc/x.yml");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message.rfind("While parsing config /etc/x.yml: ", 0), 0u)
      << v.error().message;
  EXPECT_FALSE(ParseYAML("- a\n- b\n", "list.yml").has_value());
  EXPECT_EQ(Parse("# only a comment\n"), Value(Map{}));
}

TEST(ReaderTest, MergeRules) {
  std::FILE* diag = std::tmpfile();
  Reader reader(diag);
  reader.Merge(Parse("collect:\n  interval: 5m\n  tags: {a: '1', b: '2'}\n"
                     "output:\n  retention:\n    max_event: 10\n  send_max_events: 5\n"),
               "main.yml");
  reader.Merge(Parse("collect:\n  interval: 60\n  tags: {b: '3', c: '4'}\n"
                     "output:\n  retention:\n    max_event: 20\n  send_max_events:\n"),
               "drop.yml");
  const Map expected = {
      {"collect", Map{{"interval", "5m"}, {"tags", Map{{"a", "1"}, {"b", "3"}, {"c", "4"}}}}},
      {"output", Map{{"retention", Map{{"max_event", 20}}}, {"send_max_events", 5}}}};
  EXPECT_EQ(reader.AllSettings(), Value(expected));

  std::fflush(diag);
  std::rewind(diag);
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, diag);
  std::fclose(diag);
  EXPECT_EQ(std::string(buf, n),
            "Configuration: ignoring collect.interval in drop.yml: its kind (integer) differs "
            "from the value already set (text)\n");
}

TEST(ReaderTest, LayersExplicitThenFilesThenDefaults) {
  Reader reader(nullptr);
  reader.SetDefault("output.retention.file_number_limit", 200);
  reader.Merge(Parse("collect:\n  logs: [{path: a}]\n"), "main.yml");
  EXPECT_EQ(reader.Get("output.retention.file_number_limit"), Value(200));
  EXPECT_EQ(reader.Get("collect.logs"), Value(List{Map{{"path", "a"}}}));
  reader.SetExplicit("collect.logs", List{Map{{"path", "a"}}, Map{{"path", "b"}}});
  EXPECT_EQ(reader.Get("collect.logs"), Value(List{Map{{"path", "a"}}, Map{{"path", "b"}}}));
  EXPECT_EQ(reader.AllSettings(),
            Value(Map{{"collect", Map{{"logs", List{Map{{"path", "a"}}, Map{{"path", "b"}}}}}},
                      {"output", Map{{"retention", Map{{"file_number_limit", 200}}}}}}));

  // Clearing keeps only the defaults.
  reader.Clear();
  EXPECT_FALSE(reader.Get("collect.logs").has_value());
  EXPECT_EQ(reader.Get("output.retention.file_number_limit"), Value(200));

  // A file that sets the key, even to 0, hides the default.
  reader.Merge(Parse("output:\n  retention:\n    file_number_limit: 0\n"), "main.yml");
  EXPECT_EQ(reader.Get("output.retention.file_number_limit"), Value(0));
}

TEST(DecodeTest, LenientDecoding) {
  auto c = Decode(Parse(
      "agent:\n  auto_reload: 'true'\n  profiling_port: 6060\n"
      "output:\n  token: 12345\n  send_max_events: '1000'\n  proxy_ssl_insecure: 1\n"
      "  retention:\n    max_event: 2.9\n"
      "collect:\n  system: 'f'\n  hostname: true\n"
      "  ostrel:\n    ostrelbroker_stats_files: a.json,b.json\n"
      "  databases:\n    - DSN: x\n      TABLE_SIZE: [db1, 3]\n      tags: {Team: a, n: 1}\n"
      "  logs:\n    - type: file\n      path: /x\n      tags: [a]\n"
      "tracer:\n  probability_sample: '0.25'\n  exporter:\n    driveroptions: {Endpoint: e}\n"
      "gateway:\n  listen_port: '0x1F90'\n"
      "unknown_key: whatever\n"));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_TRUE(c->Agent.AutoReload);
  EXPECT_EQ(c->Agent.ProfilingPort, "6060");
  EXPECT_EQ(c->Output.Token, "12345");
  EXPECT_EQ(c->Output.SendMaxEvents, 1000);
  EXPECT_TRUE(c->Output.ProxySSLInsecure);
  EXPECT_EQ(c->Output.Retention.MaxEvent, 2);
  EXPECT_FALSE(c->Collect.System);
  EXPECT_EQ(c->Collect.Hostname, "1");
  EXPECT_EQ(c->Collect.Ostrel.OstrelBrokerStatsFiles,
            (std::vector<std::string>{"a.json", "b.json"}));
  ASSERT_EQ(c->Collect.Database.size(), 1u);
  EXPECT_EQ(c->Collect.Database[0].DSN, "x");
  EXPECT_EQ(c->Collect.Database[0].TableSize, (std::vector<std::string>{"db1", "3"}));
  EXPECT_EQ(c->Collect.Database[0].Tags, (StringMap{{"Team", "a"}, {"n", "1"}}));
  ASSERT_EQ(c->Collect.Logs.size(), 1u);
  EXPECT_EQ(c->Collect.Logs[0],
            (Map{{"type", "file"}, {"path", "/x"}, {"tags", List{"a"}}}));
  EXPECT_DOUBLE_EQ(c->Tracer.ProbabilitySample, 0.25);
  // Free maps outside lists have lower-case keys.
  EXPECT_EQ(c->Tracer.Exporter.DriverOptions, (StringMap{{"endpoint", "e"}}));
  EXPECT_EQ(c->Gateway.ListenPort, 8080);
}

TEST(DecodeTest, UndecodableValuesAreErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"output:\n  send_max_events: abc\n",
       "Failed to decode the configuration: 'output.send_max_events' expects an integer from 0 "
       "to 65535, got the text \"abc\""},
      {"output:\n  send_max_events: 70000\n",
       "Failed to decode the configuration: 'output.send_max_events' expects an integer from 0 "
       "to 65535, got the integer 70000"},
      {"collect:\n  system: maybe\n",
       "Failed to decode the configuration: 'collect.system' expects a boolean, got the text "
       "\"maybe\""},
      {"collect:\n  tags: [a]\n",
       "Failed to decode the configuration: 'collect.tags' expects a mapping, got a list"},
      {"collect:\n  logs:\n    - just text\n",
       "Failed to decode the configuration: 'collect.logs[0]' expects a mapping, got the text "
       "\"just text\""},
      {"output: 5\n",
       "Failed to decode the configuration: 'output' expects a mapping, got the integer 5"},
      {"output:\n  token: [a]\n",
       "Failed to decode the configuration: 'output.token' expects a text, got a list"},
  };
  for (const auto& [yaml, error] : cases) {
    auto c = Decode(Parse(yaml));
    ASSERT_FALSE(c.has_value()) << yaml;
    EXPECT_EQ(c.error().message, error);
  }
}

}  // namespace
}  // namespace ostrel::configurator
