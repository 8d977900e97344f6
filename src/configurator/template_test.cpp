/*
 * Pins the exact YAML that each host role's example configuration encodes to, then checks some
 * rules on the record itself. In the table test a row's inputs go through GetTemplate, the
 * hostname is added, and EncodeYAML's result must equal the expected text character for character,
 * so key order and indentation count too. The remaining tests read fields directly, which reaches
 * values the YAML leaves out when they are empty.
 */
#include "configurator/template.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "configurator/yaml_writer.h"
#include "deployment.h"

namespace ostrel::configurator {
namespace {

// Passed with environment first, while the expected texts list datacenter first: the order of the
// arguments does not survive into the YAML.
const std::vector<std::string> kTwoTags = {"environment=prod", "datacenter=dc1"};

// Also the expected text for unknown role names. Hostname and gateway are empty here, so their
// keys are absent rather than written with empty values.
constexpr const char* kSystem = R"(output:
  token: tok-123
  send_interval: 5m
  send_max_events: 1000
collect:
  interval: 5m
  tags:
    datacenter: dc1
    environment: prod
  system: true
logger:
  level: debug
  filename: /var/log/ostrel-agent/ostrel-agent.log
)";

// Neither a token nor tags are given, so both keys disappear and the URL moves into a nested
// gateway block.
constexpr const char* kGateway = R"(output:
  gateway:
    url: https://gw.example:8443
  send_interval: 5m
  send_max_events: 1000
collect:
  interval: 5m
  system: true
logger:
  level: debug
  filename: /var/log/ostrel-agent/ostrel-agent.log
)";

// Differs from kSystem only by the hostname line, which comes first under collect.
constexpr const char* kHostname = R"(output:
  token: tok-123
  send_interval: 5m
  send_max_events: 1000
collect:
  hostname: web-01
  interval: 5m
  tags:
    datacenter: dc1
    environment: prod
  system: true
logger:
  level: debug
  filename: /var/log/ostrel-agent/ostrel-agent.log
)";

constexpr const char* kPoller = R"(output:
  token: tok-123
  send_interval: 5m
  send_max_events: 1000
collect:
  hostname: poller-1
  interval: 5m
  system: true
  ostrel:
    ostrelengine_stats_file: /var/log/ostrel-engine/status.dat
    ostrelbroker_stats_files:
      - /var/lib/ostrel-engine/poller-module-stats.json
logger:
  level: debug
  filename: /var/log/ostrel-agent/ostrel-agent.log
)";

// The database addresses are deployment settings; the expected texts take them from the build.
std::string Central() {
  // The two {} are filled in argument order, configuration database first, then storage. A literal
  // brace added to this text would have to be doubled for fmt.
  return fmt::format(R"(output:
  token: tok-123
  send_interval: 5m
  send_max_events: 1000
collect:
  interval: 5m
  tags:
    datacenter: dc1
    environment: prod
  system: true
  ostrel:
    ostrelengine_stats_file: /var/log/ostrel-engine/status.dat
    ostrelbroker_stats_files:
      - /var/lib/ostrel-broker/central-broker-master-stats.json
      - /var/lib/ostrel-broker/central-rrd-master-stats.json
      - /var/lib/ostrel-engine/central-module-master-stats.json
    ostrelweb:
      config_dsn: {}
      storage_dsn: {}
logger:
  level: debug
  filename: /var/log/ostrel-agent/ostrel-agent.log
)",
                     deployment::kTemplateWebConfigDSN, deployment::kTemplateWebStorageDSN);
}

std::string MapServer() {
  // The endpoint's user name and password are empty in the record, so only dsn and url appear
  // under ostrelmap.
  return fmt::format(R"(output:
  gateway:
    url: http://10.0.0.5:8080
  send_interval: 5m
  send_max_events: 1000
collect:
  interval: 5m
  system: true
  ostrel:
    ostrelmap:
      dsn: {}
      url: http://localhost:8080/ostrel-studio/actuator/jolokia
logger:
  level: debug
  filename: /var/log/ostrel-agent/ostrel-agent.log
)",
                     deployment::kTemplateMapDSN);
}

// Rows fill these fields by position, so a field added in the middle shifts the values of the
// existing rows.
struct TemplateCase {
  std::string type;
  std::string token;
  std::string gateway;
  std::vector<std::string> tags;
  std::string hostname;  // set on the record afterwards, as the config command does
  std::string yaml;
};

TEST(GetTemplate, EncodesToTheExampleText) {
  // The rows with "", "Central" and "mystery" show the fallback to the system example, and
  // "remote" must give the same text as "central".
  const TemplateCase cases[] = {
      {"system", "tok-123", "", kTwoTags, "", kSystem},
      {"", "tok-123", "", kTwoTags, "", kSystem},
      {"Central", "tok-123", "", kTwoTags, "", kSystem},
      {"mystery", "tok-123", "", kTwoTags, "", kSystem},
      {"system", "", "https://gw.example:8443", {}, "", kGateway},
      {"system", "tok-123", "", kTwoTags, "web-01", kHostname},
      {"poller", "tok-123", "", {}, "poller-1", kPoller},
      {"central", "tok-123", "", kTwoTags, "", Central()},
      {"remote", "tok-123", "", kTwoTags, "", Central()},
      {"map", "", "http://10.0.0.5:8080", {}, "", MapServer()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + c.type + " hostname " + c.hostname);
    Configurator config = GetTemplate(c.type, c.token, c.gateway, c.tags);
    config.Collect.Hostname = c.hostname;
    auto got = EncodeYAML(config);
    // Has to stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.yaml);
  }
}

TEST(GetTemplate, MapServerLeavesCredentialsOfItsEndpointEmpty) {
  auto c = GetTemplate("map", "t", "", {});
  EXPECT_EQ(c.Collect.Ostrel.OstrelMAP.DSN, deployment::kTemplateMapDSN);
  EXPECT_EQ(c.Collect.Ostrel.OstrelMAP.HTTPUsername, "");
  EXPECT_EQ(c.Collect.Ostrel.OstrelMAP.HTTPPassword, "");
  EXPECT_TRUE(c.Collect.Ostrel.OstrelWeb.ConfigDatabaseDSN.empty());
}

// With both given, the record holds the token alone. ValidateOutput decides the other way round
// and keeps the gateway, but a template never brings it both.
TEST(GetTemplate, TokenWinsOverGateway) {
  auto c = GetTemplate("system", "tok", "https://gw", {});
  EXPECT_EQ(c.Output.Token, "tok");
  EXPECT_EQ(c.Output.Gateway.URL, "");
}

TEST(GetTemplate, ParsesTags) {
  struct Case {
    std::vector<std::string> tags;
    StringMap want;
  };
  // The split is at the first "=": "z=1=2=" gives name "z" and value "1=2=". An empty name or
  // value is kept, names differ by case, and "a=1" followed by "a=3" leaves "3".
  const Case cases[] = {
      {{}, {}},
      {{"env"}, {}},
      {{"a=b=c"}, {{"a", "b=c"}}},
      {{"a="}, {{"a", ""}}},
      {{"=v"}, {{"", "v"}}},
      {{"Env=Prod", "env=dev"}, {{"Env", "Prod"}, {"env", "dev"}}},
      {{"a=1", "b=2", "a=3"}, {{"a", "3"}, {"b", "2"}}},
      {{"x", "y=", "z=1=2="}, {{"y", ""}, {"z", "1=2="}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetTemplate("system", "t", "", c.tags).Collect.Tags, c.want)
        << fmt::format("{}", fmt::join(c.tags, " "));
  }
}

}  // namespace
}  // namespace ostrel::configurator
