/*
 * Tests the validation rules by starting from a configuration that passes, changing a few fields
 * and comparing the whole error message. The large table goes through Validate, so each row also
 * depends on everything checked earlier being valid, and rows with two problems fix which one is
 * reported. Two further tests look at what Validate changes in the configuration, and the last one
 * calls ValidateLogs directly with single entries. File lookups are answered by a callback inside
 * the configuration, so no row needs real scripts or certificates.
 */
#include "configurator/validate.h"

#include <cstdio>
#include <functional>
#include <set>

#include <gtest/gtest.h>

namespace ostrel::configurator {
namespace {

using utils::List;
using utils::Map;
using utils::Value;

// A configuration that passes validation, as Load leaves it (defaults applied).
Configurator Valid() {
  Configurator c;
  c.Output.Token = "token";
  c.Output.SendInterval = "5m";
  c.Collect.Interval = "1m";
  // Applied before a row makes its change, so a bad endpoint or time-out set by the row is what
  // Validate sees, not a default that replaced it.
  DefaultOutput(c.Output);
  // Stands in for the file system: a path exists only if its exact text is listed. "/scripts" and
  // "/scripts/" are both there because rows use both spellings and nothing is normalised here.
  c.FileExists = [](const std::string& path) {
    static const std::set<std::string> existing = {"/scripts", "/scripts/", "/scripts/a.lua",
                                                   "/cert.pem", "/key.pem"};
    return existing.contains(path);
  };
  return c;
}

// The smallest entry ValidateLogs accepts, with a type and a path and none of the optional keys.
Map FileLog(std::string path) {
  return Map{{"type", "file"}, {"path", std::move(path)}};
}

// `change` edits a fresh result of Valid(). `error` must match the complete message, so rewording
// a message in the validator means changing its row here as well.
struct Case {
  std::string name;
  std::function<void(Configurator&)> change;
  std::string error;  // empty: valid
};

TEST(ValidateTest, FirstProblemIsReported) {
  // The groups follow the order in which Validate works. A row for a late check has to leave the
  // earlier ones passing, or it would get their message instead.
  const std::vector<Case> cases = {
      {"valid", [](Configurator&) {}, ""},
      // output
      {"no token no gateway", [](Configurator& c) { c.Output.Token.clear(); },
       "Either a Ostrel Cloud Platform token or a gateway URL must be set"},
      {"bad data endpoint", [](Configurator& c) { c.Output.DataEndpoint = "http://a/%zz"; },
       "The URL of Ostrel Cloud Platform is malformed"},
      {"bad updater endpoint", [](Configurator& c) { c.Output.Updater.Endpoint = "%"; },
       "The URL of Ostrel Agent self-update is malformed"},
      {"bad send timeout", [](Configurator& c) { c.Output.Retention.SendTimeout = "2 m"; },
       "The duration format for retention send timeout is malformed"},
      {"retry with space", [](Configurator& c) { c.Output.Retention.RetryTimeout = "5m, 15m"; },
       "The duration format for retention retry timeout is malformed"},
      {"retry trailing comma", [](Configurator& c) { c.Output.Retention.RetryTimeout = "5m,"; },
       "The duration format for retention retry timeout is malformed"},
      {"retry valid", [](Configurator& c) { c.Output.Retention.RetryTimeout = "5m,15m,1h30m"; },
       ""},
      {"send interval missing", [](Configurator& c) { c.Output.SendInterval.clear(); },
       "The output send interval must be set"},
      {"send interval malformed", [](Configurator& c) { c.Output.SendInterval = "5 minutes"; },
       "The duration format for output send interval is malformed"},
      {"send interval zero", [](Configurator& c) { c.Output.SendInterval = "0s"; },
       "The output send interval must be greater than zero"},
      // collect
      {"collect interval missing", [](Configurator& c) { c.Collect.Interval.clear(); },
       "The collect interval must be set"},
      {"collect interval malformed", [](Configurator& c) { c.Collect.Interval = "often"; },
       "The duration format for collect interval is malformed"},
      {"collect interval checked before map url",
       [](Configurator& c) {
         // Two problems at once: "-1m" is a well-formed duration below zero, and the map URL has
         // no scheme. The expected message proves that the interval is judged first.
         c.Collect.Interval = "-1m";
         c.Collect.Ostrel.OstrelMAP.URL = "localhost:8080/x";
       },
       "The collect interval must be greater than zero"},
      {"map url without scheme",
       [](Configurator& c) { c.Collect.Ostrel.OstrelMAP.URL = "localhost:8080/jolokia"; },
       "The URL for Ostrel MAP is not valid"},
      {"map url ok",
       [](Configurator& c) { c.Collect.Ostrel.OstrelMAP.URL = "http://localhost:8080/jolokia"; },
       ""},
      {"prometheus name", [](Configurator& c) { c.Collect.Prometheus.push_back({.URL = "/m"}); },
       "The name of the Prometheus endpoint is required"},
      {"prometheus url", [](Configurator& c) { c.Collect.Prometheus.push_back({.Name = "n"}); },
       "The URL of the Prometheus endpoint is required"},
      {"prometheus url without scheme",
       [](Configurator& c) {
         // The URL is not empty, so it gets past the check for a missing one and is refused for
         // its form.
         c.Collect.Prometheus.push_back({.Name = "n", .URL = "localhost:9090/metrics"});
       },
       "The URL of the Prometheus endpoint is not valid"},
      {"prometheus url with scheme",
       [](Configurator& c) {
         // The same address as in the row above, with only the scheme added, which is what makes
         // it valid.
         c.Collect.Prometheus.push_back({.Name = "n", .URL = "http://localhost:9090/metrics"});
       },
       ""},
      {"lua without path",
       [](Configurator& c) { c.Collect.ExternalLua.Scripts.push_back({.ScriptName = "a.lua"}); },
       "The scripts path must be defined is you use external lua scripts"},
      {"lua missing path",
       [](Configurator& c) {
         // "/nope" is not in the list of Valid(), so the check ends at the directory and never
         // gets to the script name.
         c.Collect.ExternalLua.ScriptPath = "/nope";
         c.Collect.ExternalLua.Scripts.push_back({.ScriptName = "a.lua"});
       },
       "The external lua script path \"/nope\" doesn't exists"},
      {"lua missing script",
       [](Configurator& c) {
         // The first script exists and the second does not, so the loop must go beyond the first.
         // The message shows the joined path with one slash although the script path already ends
         // in one.
         c.Collect.ExternalLua.ScriptPath = "/scripts/";
         c.Collect.ExternalLua.Scripts.push_back({.ScriptName = "a.lua"});
         c.Collect.ExternalLua.Scripts.push_back({.ScriptName = "b.lua"});
       },
       "The externual lua script \"/scripts/b.lua\" doesn't exists"},
      {"lua absolute script name",
       [](Configurator& c) {
         // The file named here does exist, so the refusal comes from the absolute form of the name
         // and not from a failed lookup.
         c.Collect.ExternalLua.ScriptPath = "/scripts";
         c.Collect.ExternalLua.Scripts.push_back({.ScriptName = "/scripts/a.lua"});
       },
       "The external lua script name \"/scripts/a.lua\" must be a relative path without "
       "\"..\" inside the scripts path"},
      {"lua script name leaving the path",
       [](Configurator& c) {
         // The second name leaves the directory and comes back to the same existing a.lua. It is
         // still refused, because ".." is not allowed even when the target lies inside.
         c.Collect.ExternalLua.ScriptPath = "/scripts";
         c.Collect.ExternalLua.Scripts.push_back({.ScriptName = "a.lua"});
         c.Collect.ExternalLua.Scripts.push_back({.ScriptName = "../scripts/a.lua"});
       },
       "The external lua script name \"../scripts/a.lua\" must be a relative path without "
       "\"..\" inside the scripts path"},
      {"lua empty script name",
       [](Configurator& c) {
         // The directory itself exists in the callback's list, so if an empty name were joined to
         // it, the lookup could succeed. The name check must refuse it first.
         c.Collect.ExternalLua.ScriptPath = "/scripts";
         c.Collect.ExternalLua.Scripts.push_back({.ScriptName = ""});
       },
       "The external lua script name \"\" must be a relative path without \"..\" inside the "
       "scripts path"},
      {"lua script name with a dot part",
       [](Configurator& c) {
         // Passes only if the "./" is removed when joining: the callback knows "/scripts/a.lua"
         // and would not recognise "/scripts/./a.lua".
         c.Collect.ExternalLua.ScriptPath = "/scripts";
         c.Collect.ExternalLua.Scripts.push_back({.ScriptName = "./a.lua"});
       },
       ""},
      {"lua path without scripts is not checked",
       [](Configurator& c) { c.Collect.ExternalLua.ScriptPath = "/nope"; }, ""},
      {"cache ttl malformed", [](Configurator& c) { c.Collect.Processes.CacheTTL = "1 m"; },
       "The TTL format for cache processes list is malformated"},
      {"process without name",
       [](Configurator& c) { c.Collect.Processes.Process.push_back({.User = "u"}); },
       "Bad configuration for a process: missing name"},
      {"process name with space",
       [](Configurator& c) { c.Collect.Processes.Process.push_back({.Name = "my proc"}); },
       "Bad configuration for process my proc: malformated name"},
      {"process name with equals",
       [](Configurator& c) { c.Collect.Processes.Process.push_back({.Name = "a=b"}); },
       "Bad configuration for process a=b: malformated name"},
      {"process two selectors",
       [](Configurator& c) {
         // Two of the four selectors are given, hence the 2 in the message. Designated
         // initialisers must follow the order in which the members are declared.
         c.Collect.Processes.Process.push_back({.Name = "p", .CommandName = "x", .User = "u"});
       },
       "bad configuration for process p: there must be exactly one key (2 found)"},
      {"process no selector",
       [](Configurator& c) { c.Collect.Processes.Process.push_back({.Name = "p"}); },
       "bad configuration for process p: there must be exactly one key (0 found)"},
      {"logs duplicate",
       [](Configurator& c) {
         // The repeated path is separated from its first use by another one, so comparing
         // neighbours alone would miss it.
         c.Collect.Logs = {FileLog("/var/log/a"), FileLog("/var/log/b"), FileLog("/var/log/a")};
       },
       "The collect log file \"/var/log/a\" is already defined"},
      {"logs relative and absolute differ",
       [](Configurator& c) {
         // Both paths end in the same file name but differ as text, and nothing resolves the
         // relative one.
         c.Collect.Logs = {FileLog("log/a"), FileLog("/var/log/a")};
       },
       ""},
      {"logs bad entry stops before duplicates",
       [](Configurator& c) {
         // "Type" with a capital is a different key, so the second entry has no type. It has no
         // path either, and ValidateCollect reads the path with at(), which throws on a missing
         // key; the early return keeps it from getting there.
         c.Collect.Logs = {FileLog("/a"), Map{{"Type", "file"}}};
       },
       "Missing type in logs configuration"},
      // tracer
      {"tracer off ignores driver", [](Configurator& c) { c.Tracer.Exporter.Driver = "x"; }, ""},
      {"tracer bad driver",
       [](Configurator& c) {
         // "zipkins" is close to a real driver name but not equal to it, and names are matched
         // exactly. Tracing must be on, since Validate otherwise skips the driver.
         c.Tracer.Enable = true;
         c.Tracer.Exporter.Driver = "zipkins";
       },
       "Bad exporter driver. (stdout|jaeger|zipkins|otel-colletor)"},
      {"tracer empty driver", [](Configurator& c) { c.Tracer.Enable = true; },
       "Bad exporter driver. (stdout|jaeger|zipkins|otel-colletor)"},
      {"tracer stdout",
       [](Configurator& c) {
         // Passes with no driver options, as this driver requires none.
         c.Tracer.Enable = true;
         c.Tracer.Exporter.Driver = "stdout";
       },
       ""},
      {"jaeger without endpoint",
       [](Configurator& c) {
         // The buffer "x" is wrong too, but the endpoint is looked for first.
         c.Tracer.Enable = true;
         c.Tracer.Exporter.Driver = "jaeger";
         c.Tracer.Exporter.DriverOptions = {{"trace_buffer", "x"}};
       },
       "The Jaeger endpoint is not configured"},
      {"jaeger buffer not integer",
       [](Configurator& c) {
         // The endpoint is present so that the buffer check is reached. "1.5" fails there at the
         // dot.
         c.Tracer.Enable = true;
         c.Tracer.Exporter.Driver = "jaeger";
         c.Tracer.Exporter.DriverOptions = {{"endpoint", "e"}, {"trace_buffer", "1.5"}};
       },
       "The trace buffer is not an integer"},
      {"jaeger user without password",
       [](Configurator& c) {
         // "-10" is a valid integer because a sign is allowed, so the only problem left is the
         // user name without a password.
         c.Tracer.Enable = true;
         c.Tracer.Exporter.Driver = "jaeger";
         c.Tracer.Exporter.DriverOptions = {
             {"endpoint", "e"}, {"trace_buffer", "-10"}, {"username", "u"}};
       },
       "If the username is given, the password is mandatory"},
      {"zipkin without url",
       [](Configurator& c) {
         // The driver name is right and the options are empty, so the failure comes from the
         // missing collector_url.
         c.Tracer.Enable = true;
         c.Tracer.Exporter.Driver = "zipkin";
       },
       "The Zipkin collector url is not configured"},
      {"otel without address",
       [](Configurator& c) {
         // Same shape as the zipkin row; this driver looks for "address" instead.
         c.Tracer.Enable = true;
         c.Tracer.Exporter.Driver = "otel-collector";
       },
       "The OpenTelemetry collector address"},
      // gateway
      {"gateway off", [](Configurator& c) { c.Gateway.TLSCertFile = "/missing"; }, ""},
      {"gateway port", [](Configurator& c) { c.Gateway.Enable = true; },
       "The listen port is not configured"},
      {"gateway cert",
       [](Configurator& c) {
         // The port is needed because a zero port is reported before the files are looked at.
         c.Gateway.Enable = true;
         c.Gateway.ListenPort = 8443;
         c.Gateway.TLSCertFile = "/missing.pem";
       },
       "The certificate file \"/missing.pem\" don't exists"},
      {"gateway key",
       [](Configurator& c) {
         // The certificate is one that exists in the callback's list, so the check goes on to the
         // key file.
         c.Gateway.Enable = true;
         c.Gateway.ListenPort = 8443;
         c.Gateway.TLSCertFile = "/cert.pem";
         c.Gateway.TLSKeyFile = "/missing-key.pem";
       },
       "The certificate file \"/missing-key.pem\" don't exists"},
      {"gateway limits left to their defaults",
       [](Configurator& c) {
         // The port alone is enough for an enabled gateway: file names and limits that are not
         // configured must not cause an error.
         c.Gateway.Enable = true;
         c.Gateway.ListenPort = 8443;
       },
       ""},
      {"gateway limits set",
       [](Configurator& c) {
         // All three time-outs are above zero in different units. "500ms" also shows that
         // fractions of a second count: cut down to whole seconds it would be zero and refused.
         c.Gateway.Enable = true;
         c.Gateway.ListenPort = 8443;
         c.Gateway.MaxBodySize = 1024;
         c.Gateway.MaxConnections = 2;
         c.Gateway.ReadTimeout = "500ms";
         c.Gateway.WriteTimeout = "1s";
         c.Gateway.RequestTimeout = "1m";
       },
       ""},
      {"gateway negative body size",
       [](Configurator& c) {
         // Minus one has no special meaning such as "unlimited"; every negative size is an error.
         c.Gateway.Enable = true;
         c.Gateway.ListenPort = 8443;
         c.Gateway.MaxBodySize = -1;
       },
       "The gateway max body size must not be negative"},
      {"gateway negative connections",
       [](Configurator& c) {
         // The body size is left alone, so the check before this one passes and the connection
         // limit is what fails.
         c.Gateway.Enable = true;
         c.Gateway.ListenPort = 8443;
         c.Gateway.MaxConnections = -1;
       },
       "The gateway max connections must not be negative"},
      {"gateway read timeout malformed",
       [](Configurator& c) {
         // A bare number has no unit, so it is malformed instead of being taken as seconds.
         c.Gateway.Enable = true;
         c.Gateway.ListenPort = 8443;
         c.Gateway.ReadTimeout = "10";
       },
       "The duration format for gateway read timeout is malformed"},
      {"gateway write timeout zero",
       [](Configurator& c) {
         // The empty read time-out is skipped, so the loop gets to this one. "0s" parses, and is
         // then refused for not being above zero.
         c.Gateway.Enable = true;
         c.Gateway.ListenPort = 8443;
         c.Gateway.WriteTimeout = "0s";
       },
       "The gateway write timeout must be greater than zero"},
      {"gateway request timeout negative",
       [](Configurator& c) {
         // The last of the three time-outs, so the loop must run to its end. "-1s" parses as a
         // duration and fails the comparison with zero.
         c.Gateway.Enable = true;
         c.Gateway.ListenPort = 8443;
         c.Gateway.RequestTimeout = "-1s";
       },
       "The gateway request timeout must be greater than zero"},
      {"gateway limits not checked when off",
       [](Configurator& c) { c.Gateway.ReadTimeout = "soon"; }, ""},
  };
  for (const auto& tc : cases) {
    // Built anew for every row, because both the row and Validate change it and nothing may carry
    // over to the next one.
    Configurator c = Valid();
    tc.change(c);
    // Takes any notice, so that it does not mix with the test's output. It is closed before the
    // assertions, as a failing ASSERT returns from the function at once.
    std::FILE* out = std::tmpfile();
    auto r = Validate(c, out);
    std::fclose(out);
    if (tc.error.empty()) {
      // The streamed text is evaluated only if the expectation fails, so error() is not called on
      // a successful result.
      EXPECT_TRUE(r.has_value()) << tc.name << ": " << r.error().message;
    } else {
      // Ends the whole test at the first row that passes by mistake, since the next line reads an
      // error that would not be there. `tc.name` tells which row it was.
      ASSERT_FALSE(r.has_value()) << tc.name;
      EXPECT_EQ(r.error().message, tc.error) << tc.name;
    }
  }
}

TEST(ValidateTest, TokenWithGatewayIsDroppedWithOneNotice) {
  Configurator c = Valid();
  // Valid() has already set a token, so adding the URL gives both destinations.
  c.Output.Gateway.URL = "https://gw:8443";
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(Validate(c, out).has_value());
  // The stream was just written to. C requires a repositioning call before reading from it, and
  // the reading must start at the beginning.
  std::rewind(out);
  char buf[512] = {};
  // Reads at most 511 bytes, more than the notice needs. Since everything read is compared, a
  // second notice or any extra output would fail the test.
  size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  EXPECT_EQ(std::string(buf, n),
            "[INFO] - Both a Ostrel Cloud Platform token and a gateway URL were provided in the "
            "configuration. Notice that in this case the gateway prevails and the token is "
            "ignored.\n");
  // The notice alone is not enough: the token must really be gone from the caller's configuration.
  EXPECT_EQ(c.Output.Token, "");
}

TEST(ValidateTest, CacheLifetimeGetsItsDefault) {
  // Valid() sets no process-cache lifetime, so the value checked below can only come from
  // Validate.
  Configurator c = Valid();
  ASSERT_TRUE(Validate(c).has_value());
  EXPECT_EQ(c.Collect.Processes.CacheTTL, "1m");
}

TEST(ValidateTest, LogEntries) {
  // A key that is present with a null value, as Value() for pattern, is an error, while a missing
  // key is fine. An empty pattern does not conflict with a regexp. The last row has the unknown
  // key "regex" holding a number and still passes, because only known keys are examined.
  const std::vector<std::pair<Map, std::string>> cases = {
      {Map{}, "Missing type in logs configuration"},
      {Map{{"type", 1}}, "Missing type in logs configuration"},
      {Map{{"type", "file"}, {"path", "/a"}, {"tags", "x"}},
       "Bad format for tags, must be an array of string"},
      {Map{{"type", "file"}, {"path", "/a"}, {"tags", List{"a", 1}}},
       "Bad format for tags, must be an array of string"},
      {Map{{"type", "file"}, {"path", "/a"}, {"metadata", List{List{}}}},
       "Bad format for metadata, must be an array of string"},
      // Tags and metadata are checked before the type is.
      {Map{{"type", "journal"}, {"tags", 5}}, "Bad format for tags, must be an array of string"},
      {Map{{"type", "journal"}, {"tags", List{"a"}}}, "The type journal is not supported"},
      {Map{{"type", "file"}}, "The filepath is not set"},
      {Map{{"type", "file"}, {"path", 3}}, "The filepath is not a string"},
      {Map{{"type", "file"}, {"path", "/a"}, {"pattern", Value()}},
       "Bad format for pattern, must be a string"},
      {Map{{"type", "file"}, {"path", "/a"}, {"regexp", true}},
       "Bad format for regexp, must be a string"},
      {Map{{"type", "file"}, {"path", "/a"}, {"pattern", "%{X}"}, {"regexp", "x"}},
       "Regex and pattern cannot be defined as the same time"},
      {Map{{"type", "file"}, {"path", "/a"}, {"pattern", ""}, {"regexp", "x"}}, ""},
      {Map{{"type", "file"}, {"path", "/a"}, {"multiline", "true"}},
       "Bad format for multiline, must be a boolean"},
      {Map{{"type", "file"}, {"path", "/a"}, {"multiline", true}, {"regex", 5}}, ""},
  };
  for (const auto& [entry, error] : cases) {
    auto r = ValidateLogs(entry);
    if (error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      // Stops here for the same reason as in the table test above: the following line needs an
      // error to read.
      ASSERT_FALSE(r.has_value()) << error;
      EXPECT_EQ(r.error().message, error);
    }
  }
}

}  // namespace
}  // namespace ostrel::configurator
