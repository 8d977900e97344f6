/*
 * Checks the YAML writer in two ways: against the exact expected text, and by loading the output
 * with yaml-cpp to see that the values survive. One table of texts serves both the test of single
 * scalars and the later test that uses them as tag keys and values. A fully filled configuration
 * is compared with one long expected document, while the omission cases each start from an empty
 * configuration, change a few fields and compare the whole output again.
 */
#include "configurator/yaml_writer.h"

#include <limits>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace ostrel::configurator {
namespace {

using namespace std::string_literals;
using utils::List;
using utils::Map;
using utils::Value;

// `yaml` must not be empty, because the test looks at its first character to tell quoted output
// from plain.
struct ScalarCase {
  std::string text;
  std::string yaml;
};

// Every text must come out either plain or double-quoted exactly as listed, and a YAML reader
// must read it back as the same text.
const ScalarCase kScalars[] = {
    {"5m", "5m"},
    {"1h30m", "1h30m"},
    {"/var/log/ostrel-agent/ostrel-agent.log", "/var/log/ostrel-agent/ostrel-agent.log"},
    {"https://gw.example:8443/p?q=1&r=2", "https://gw.example:8443/p?q=1&r=2"},
    {"ostrel:pw@/db", "ostrel:pw@/db"},
    {"a:b", "a:b"},
    {"a#b", "a#b"},
    {"it's", "it's"},
    {"say \"hi\"", "say \"hi\""},
    {"back\\slash", "back\\slash"},
    {"héllo wörld", "héllo wörld"},
    {"", "\"\""},
    {"true", "\"true\""},
    {"True", "\"True\""},
    {"yes", "\"yes\""},
    {"off", "\"off\""},
    {"N", "\"N\""},
    {"null", "\"null\""},
    {"~", "\"~\""},
    {"<<", "\"<<\""},
    {"123", "\"123\""},
    {"-1", "\"-1\""},
    {"+7", "\"+7\""},
    {"1.5", "\"1.5\""},
    {"1e3", "\"1e3\""},
    {"0x1F", "\"0x1F\""},
    {"0o17", "\"0o17\""},
    {".inf", "\".inf\""},
    {"-.Inf", "\"-.Inf\""},
    {".NaN", "\".NaN\""},
    {"2024-03-18", "\"2024-03-18\""},
    {"2024-03-18T18:37:06Z", "\"2024-03-18T18:37:06Z\""},
    {"12:30", "\"12:30\""},
    {"a: b", "\"a: b\""},
    {"ends:", "\"ends:\""},
    {"a #b", "\"a #b\""},
    {"#x", "\"#x\""},
    {" lead", "\" lead\""},
    {"trail ", "\"trail \""},
    {"-dash", "\"-dash\""},
    {"- item", "\"- item\""},
    {"---", "\"---\""},
    {"...", "\"...\""},
    {"? q", "\"? q\""},
    {":x", "\":x\""},
    {"{a}", "\"{a}\""},
    {"[a]", "\"[a]\""},
    {",a", "\",a\""},
    {"*ref", "\"*ref\""},
    {"&anchor", "\"&anchor\""},
    {"!tag", "\"!tag\""},
    {"|", "\"|\""},
    {">", "\">\""},
    {"%d", "\"%d\""},
    {"@x", "\"@x\""},
    {"`x`", "\"`x`\""},
    {"'single'", "\"'single'\""},
    {"\"double\"", "\"\\\"double\\\"\""},
    {"C:\\dir\\\"x\"", "C:\\dir\\\"x\""},
    {"\"a\\b\"", "\"\\\"a\\\\b\\\"\""},
    {"line\nbreak", "\"line\\nbreak\""},
    {"tab\there", "\"tab\\there\""},
    {"cr\r", "\"cr\\r\""},
    {"nul\0x"s, "\"nul\\0x\""},
    {"bell\a", "\"bell\\a\""},
    {"esc\x1b", "\"esc\\e\""},
    {"ctl\x01", "\"ctl\\x01\""},
    {"del\x7f", "\"del\\x7F\""},
    {"nel\u0085", "\"nel\\u0085\""},
    {"c1\u0090", "\"c1\\u0090\""},
    {"ls\u2028", "\"ls\\L\""},
    {"ps\u2029", "\"ps\\P\""},
    {"\ufeffbom", "\"\\uFEFFbom\""},
    {"é\n€", "\"é\\n€\""},
};

TEST(YAMLScalar, WritesPlainOrQuotedAndReadsBack) {
  for (const auto& c : kScalars) {
    // Names the table row in a failure message, since all rows run through the same assertions.
    SCOPED_TRACE(c.yaml);
    auto got = YAMLScalar(c.text);
    // Has to be an ASSERT: the lines below dereference `got`, which holds no text after a failure.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.yaml);

    // As a map value and as a map key, a YAML reader gives back the original text, and only
    // plain output is left to the reader's type resolution.
    YAML::Node doc = YAML::Load("v: " + *got + "\n" + *got + ": k\n");
    ASSERT_TRUE(doc["v"].IsScalar());
    EXPECT_EQ(doc["v"].as<std::string>(), c.text);
    // yaml-cpp reports the tag "!" for a quoted scalar, which stays a string, and "?" for a plain
    // one. This shows how the reader itself saw the scalar, which the converted text alone would
    // not reveal.
    EXPECT_EQ(doc["v"].Tag(), c.yaml.front() == '"' ? "!" : "?");
    // Two entries are expected, the fixed key v and the text used as a key. A table row whose text
    // is just "v" would repeat the key and upset this check.
    ASSERT_EQ(doc.size(), 2u);
    bool keyFound = false;
    // The keys are compared one by one as strings, so the check does not depend on how a lookup by
    // key would match them.
    for (const auto& kv : doc) keyFound |= kv.first.as<std::string>() == c.text;
    EXPECT_TRUE(keyFound);
  }
}

// Each text fails at a different check in the decoder: FF is no lead byte, C3 lacks its second
// byte, C0 AF is an overlong slash, ED A0 80 decodes to the surrogate D800, and F4 90 80 80 to
// 110000, just past the last code point.
TEST(YAMLScalar, RejectsInvalidUTF8) {
  const std::string kInvalid[] = {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
  for (const auto& text : kInvalid) {
    auto got = YAMLScalar(text);
    // The message dereferences `got`, which is fine because gtest evaluates it only when the
    // expectation fails, that is, when there is a value.
    EXPECT_FALSE(got.has_value()) << *got;
  }
  Configurator c;
  // Puts the bad byte three maps deep, so the error has to pass unchanged from YAMLScalar through
  // the nested Emit calls. The message names the text but not the key it belongs to.
  c.Collect.Tags["k"] = "\xfe";
  auto got = EncodeYAML(c);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "invalid UTF-8 in text \"\\xfe\"");
}

// Every field of the tree, each with a value that is not empty, in the order of the record tree.
Configurator EveryField() {
  Configurator c;
  // Designated initializers must follow the declaration order of the struct, here and below;
  // swapping two of them does not compile.
  c.Agent = {.Profiling = true, .ProfilingPort = "6060", .AutoReload = true};
  auto& o = c.Output;
  o.Token = "tok";
  o.Gateway = {.URL = "https://gw:8443", .AuthToken = "gwtok", .CertCA = "/etc/ca.pem"};
  o.DataEndpoint = "https://api.example/v1/observability";
  o.SendInterval = "30s";
  o.SendMaxEvents = 65535;
  o.ProxyURL = "http://proxy:3128";
  o.ProxySSLInsecure = true;
  // The limit of -1 shows that a negative number is not taken for an empty one and is printed
  // without quotes.
  o.Retention = {.StorePath = "/var/lib/a",
                 .MaxEvent = 50,
                 .RetryTimeout = "1m,2m",
                 .SendTimeout = "10s",
                 .FileNumberLimit = -1};
  o.Updater.Endpoint = "https://up.example";
  // The keys are given as public, alt but expected as alt, public, which shows that map entries
  // come out sorted and not in the order written here.
  o.Updater.Keys = {{.KeyType = "ed25519", .KeyVal = {{"public", "abcd"}, {"alt", "ef"}}}};
  auto& col = c.Collect;
  col.Hostname = "web-01";
  col.Interval = "1m";
  col.Tags = {{"env", "prod"}};
  col.System = true;
  col.Ostrel.OstrelEngineStatsFile = "/e/status.dat";
  col.Ostrel.OstrelBrokerStatsFiles = {"/b/1.json", "/b/2.json"};
  col.Ostrel.OstrelWeb = {.ConfigDatabaseDSN = "u:p@/c", .StorageDatabaseDSN = "u:p@/s"};
  col.Ostrel.OstrelMAP = {
      .DSN = "m:p@/m", .URL = "http://l:8080/j", .HTTPUsername = "mu", .HTTPPassword = "mp"};
  // The second partition leaves TypeRange unset, so its item must come out with the table name
  // alone while the first shows both keys.
  col.Database = {{.Type = "mysql",
                   .DSN = "r:p@tcp(db:3306)/x",
                   .Metrics = true,
                   .Partitions = {{.TableName = "t1", .TypeRange = true}, {.TableName = "t2"}},
                   .TableSize = {"x", "x.t1"},
                   .Tags = {{"Role", "primary"}}}};
  col.Jolokia = {{.Name = "jvm",
                  .Endpoint = "http://j:8778/jolokia",
                  .HTTPUsername = "ju",
                  .HTTPPassword = "jp",
                  .MBeans = {{.Mbean = "java.lang:type=Memory",
                              .Attributes = {"HeapMemoryUsage"},
                              .Name = {"type"},
                              .PrefixName = "mem"}},
                  .Tags = {{"app", "a"}}}};
  // The tag value "n" is chosen because a YAML 1.1 reader takes it for a boolean; the expected
  // text has it in quotes.
  col.Prometheus = {{.Name = "node",
                     .URL = "http://n:9100/metrics",
                     .SslSkipVerify = true,
                     .BearerToken = "bt",
                     .Tags = {{"job", "n"}}}};
  // Each process sets its name and one other field, a different one each time, so every key
  // appears once and the omission of the rest is visible in each item.
  col.Processes = {.Metrics = true,
                   .CacheTTL = "2m",
                   .Process = {{.Name = "sshd", .Pidfile = "/run/sshd.pid"},
                               {.Name = "cron", .CommandName = "cron"},
                               {.Name = "j", .CommandPattern = "java .*"},
                               {.Name = "o", .User = "ostrel"}}};
  col.ExternalLua = {.ScriptPath = "/lua",
                     .Scripts = {{.ScriptName = "a.lua", .Config = {{"k", "v"}}}}};
  // Covers the kinds of free-form value in one map: null and the empty map and list must be
  // written, not dropped as they would be in a record. The nested list holds a list and a map, the
  // two cases where a dash shares its line with the first line of a collection.
  col.Logs = {Map{{"type", "file"},
                  {"path", "/var/log/x.log"},
                  {"multiline", true},
                  {"tags", List{"a", "b"}},
                  {"n", 3},
                  {"f", 2.5},
                  {"z", Value()},
                  {"nested", Map{{"l", List{List{1, 2}, Map{{"k", "v"}, {"e", List{}}}}}}},
                  {"empty", Map{}}}};
  c.Logger = {.Level = "info",
              .Filename = "/l.log",
              .Format = "%{message}",
              .SendToCloud = true,
              .LevelCloud = "debug"};
  // 0.25 has an exact binary form, so the expected digits leave no room for rounding.
  c.Tracer = {.Enable = true,
              .Always = true,
              .ProbabilitySample = 0.25,
              .Exporter = {.Driver = "zipkin", .DriverOptions = {{"collector_url", "http://z"}}}};
  c.Gateway = {.Enable = true,
               .ListenPort = 8443,
               .TLSCertFile = "/c.pem",
               .TLSKeyFile = "/k.pem",
               .AuthToken = "gt",
               .MaxBodySize = 1048576,
               .MaxConnections = 4,
               .ReadTimeout = "5s",
               .WriteTimeout = "6s",
               .RequestTimeout = "30s"};
  return c;
}

// Compared byte for byte, so indentation and the final line break count; the text starts right
// after the opening parenthesis to avoid a blank first line. A new field needs a value in
// EveryField and a line here at the matching place. The format value is quoted because it starts
// with a percent sign.
constexpr const char* kEveryField = R"(agent:
  profiling: true
  profiling_port: "6060"
  auto_reload: true
output:
  token: tok
  gateway:
    url: https://gw:8443
    auth_token: gwtok
    cert_ca: /etc/ca.pem
  data_endpoint: https://api.example/v1/observability
  send_interval: 30s
  send_max_events: 65535
  proxy_url: http://proxy:3128
  proxy_ssl_insecure: true
  retention:
    store_path: /var/lib/a
    max_event: 50
    retry_timeout: 1m,2m
    send_timeout: 10s
    file_number_limit: -1
  updater:
    endpoint: https://up.example
    keys:
      - keytype: ed25519
        keyval:
          alt: ef
          public: abcd
collect:
  hostname: web-01
  interval: 1m
  tags:
    env: prod
  system: true
  ostrel:
    ostrelengine_stats_file: /e/status.dat
    ostrelbroker_stats_files:
      - /b/1.json
      - /b/2.json
    ostrelweb:
      config_dsn: u:p@/c
      storage_dsn: u:p@/s
    ostrelmap:
      dsn: m:p@/m
      url: http://l:8080/j
      http_username: mu
      http_password: mp
  databases:
    - type: mysql
      dsn: r:p@tcp(db:3306)/x
      metrics: true
      partitions:
        - tablename: t1
          type_range: true
        - tablename: t2
      table_size:
        - x
        - x.t1
      tags:
        Role: primary
  jolokia:
    - name: jvm
      endpoint: http://j:8778/jolokia
      http_username: ju
      http_password: jp
      mbeans:
        - mbean: java.lang:type=Memory
          attributes:
            - HeapMemoryUsage
          name:
            - type
          prefixname: mem
      tags:
        app: a
  prometheus:
    - name: node
      url: http://n:9100/metrics
      ssl_skip_verify: true
      bearer_token: bt
      tags:
        job: "n"
  processes:
    metrics: true
    cache_ttl: 2m
    process:
      - name: sshd
        pidfile: /run/sshd.pid
      - name: cron
        cmd_name: cron
      - name: j
        cmd_pattern: java .*
      - name: o
        user: ostrel
  externallua:
    scriptpath: /lua
    scripts:
      - name: a.lua
        config:
          k: v
  logs:
    - empty: {}
      f: 2.5
      multiline: true
      "n": 3
      nested:
        l:
          - - 1
            - 2
          - e: []
            k: v
      path: /var/log/x.log
      tags:
        - a
        - b
      type: file
      z: null
logger:
  level: info
  filename: /l.log
  format: "%{message}"
  send_to_cloud: true
  level_cloud: debug
tracer:
  enable: true
  always: true
  probability_sample: 0.25
  exporter:
    driver: zipkin
    driveroptions:
      collector_url: http://z
gateway:
  enable: true
  listen_port: 8443
  tls_cert: /c.pem
  tls_key: /k.pem
  auth_token: gt
  max_body_size: 1048576
  max_connections: 4
  read_timeout: 5s
  write_timeout: 6s
  request_timeout: 30s
)";

TEST(EncodeYAML, WritesEveryFieldInRecordOrder) {
  auto got = EncodeYAML(EveryField());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, kEveryField);

  // The layout is one a YAML reader accepts, with the nesting intended.
  YAML::Node doc = YAML::Load(*got);
  // These lookups pick values from deep inside nested lists and maps, where one wrong column would
  // attach an entry to another parent or stop the text from loading.
  EXPECT_EQ(doc["output"]["updater"]["keys"][0]["keyval"]["public"].as<std::string>(), "abcd");
  EXPECT_EQ(doc["collect"]["databases"][0]["partitions"][1]["tablename"].as<std::string>(), "t2");
  const YAML::Node log = doc["collect"]["logs"][0];
  EXPECT_EQ(log["nested"]["l"][0][1].as<int>(), 2);
  EXPECT_EQ(log["nested"]["l"][1]["k"].as<std::string>(), "v");
  EXPECT_EQ(log["nested"]["l"][1]["e"].size(), 0u);
  // A plain null must load as a real null and not as a text of four letters.
  EXPECT_TRUE(log["z"].IsNull());
  EXPECT_EQ(doc["gateway"]["listen_port"].as<int>(), 8443);
}

// `set` changes an empty Configurator in place, and `yaml` is the whole expected document, not
// only the part that changed.
struct OmitCase {
  std::string name;
  std::function<void(Configurator&)> set;
  std::string yaml;
};

// Ends with the logger block, so a case that only adds tracer fields can append to it. Changes
// within output or collect land in the middle and need their document written out in full.
constexpr const char* kAlwaysWritten =
    "output:\n  send_interval: \"\"\n  send_max_events: 0\ncollect:\n  system: false\n"
    "logger:\n  level: \"\"\n";

TEST(EncodeYAML, LeavesOutEmptyFieldsAndRecords) {
  const OmitCase cases[] = {
      {"empty tree keeps the four keys that are always written", [](Configurator&) {},
       kAlwaysWritten},
      {"a record with one set field is written with that field only",
       [](Configurator& c) { c.Output.Gateway.AuthToken = "x"; },
       "output:\n  gateway:\n    auth_token: x\n  send_interval: \"\"\n  send_max_events: 0\n"
       "collect:\n  system: false\nlogger:\n  level: \"\"\n"},
      {"a record whose sub-records are all empty is left out",
       [](Configurator& c) {
         // Assigns empty values explicitly, to show that a field set to empty and one never
         // touched give the same output.
         c.Collect.Ostrel.OstrelWeb = {};
         c.Output.Updater.Keys.clear();
         // The zero is printed as "0.0" before it is judged, so this exercises the comparison with
         // that exact spelling.
         c.Tracer.ProbabilitySample = 0.0;
         c.Gateway.ListenPort = 0;
       },
       kAlwaysWritten},
      {"a floating number that is whole keeps a fraction",
       [](Configurator& c) { c.Tracer.ProbabilitySample = 1; },
       std::string(kAlwaysWritten) + "tracer:\n  probability_sample: 1.0\n"},
      {"not-a-number and infinities",
       [](Configurator& c) {
         // Uses a log entry because free-form maps take any double without dropping it. 1e-7 comes
         // out as 1e-07, with a two-digit exponent and, as it already holds an 'e', no added ".0".
         c.Collect.Logs = {Map{{"a", std::numeric_limits<double>::quiet_NaN()},
                               {"b", -std::numeric_limits<double>::infinity()},
                               {"c", 1e-7}}};
       },
       "output:\n  send_interval: \"\"\n  send_max_events: 0\ncollect:\n  system: false\n"
       "  logs:\n    - a: .nan\n      b: -.inf\n      c: 1e-07\nlogger:\n  level: \"\"\n"},
      {"list entries are written even when empty",
       [](Configurator& c) {
         // One process with no field set still makes a list of one item, so the enclosing records
         // are not empty and the item prints as {}.
         c.Collect.Processes.Process = {{}};
         c.Collect.Logs = {Map{}};
         c.Collect.Ostrel.OstrelBrokerStatsFiles = {""};
       },
       "output:\n  send_interval: \"\"\n  send_max_events: 0\ncollect:\n  system: false\n"
       "  ostrel:\n    ostrelbroker_stats_files:\n      - \"\"\n"
       "  processes:\n    process:\n      - {}\n  logs:\n    - {}\nlogger:\n  level: \"\"\n"},
      {"map entries with empty values are written",
       [](Configurator& c) {
         // The empty key sorts before "a", and both it and the empty value must be quoted, since a
         // blank would not read back as an empty text.
         c.Collect.Tags = {{"a", ""}, {"", "b"}};
       },
       "output:\n  send_interval: \"\"\n  send_max_events: 0\ncollect:\n  tags:\n    \"\": b\n"
       "    a: \"\"\n  system: false\nlogger:\n  level: \"\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case keeps the changes of one case from reaching the next.
    Configurator config;
    c.set(config);
    auto got = EncodeYAML(config);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.yaml);
  }
}

TEST(EncodeYAML, TrickyTagsReadBackUnchanged) {
  Configurator c;
  // The expected YAML form after a "k" gives each row its own key and puts quotes, backslashes and
  // indicators in the middle of a key, where other rules apply than at its start.
  for (const auto& s : kScalars) c.Collect.Tags["k" + s.yaml] = s.text;
  // The prefix hides words such as true from type resolution, so this one key is added without it
  // to check that a whole key is quoted too.
  c.Collect.Tags["true"] = "key that reads as a boolean";
  auto got = EncodeYAML(c);
  ASSERT_TRUE(got.has_value()) << got.error().message;

  YAML::Node tags = YAML::Load(*got)["collect"]["tags"];
  // Equal sizes show that no two keys became the same text on reading and that no tag broke into
  // further entries.
  ASSERT_EQ(tags.size(), c.Collect.Tags.size());
  for (const auto& [k, v] : c.Collect.Tags) {
    SCOPED_TRACE(k);
    // Stops at a missing key, so the failure names the key and not a failed conversion on the next
    // line.
    ASSERT_TRUE(tags[k].IsDefined());
    EXPECT_EQ(tags[k].as<std::string>(), v);
  }
}

}  // namespace
}  // namespace ostrel::configurator
