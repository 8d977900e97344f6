/*
 * Checks a loaded configuration section by section and turns the first broken rule into a message
 * for the operator. Validate drives the section checks, and each of them hands a failed Result
 * straight back, so later checks may rely on what earlier ones established. ValidateCollect passes
 * every log entry to ValidateLogs before it compares paths, and ValidateLogs leaves the
 * file-specific keys to ValidateLogsFile. Periods go through ValidatePeriod and file lookups
 * through Exists, which lets a caller replace the file system.
 */
#include "configurator/validate.h"

#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/duration.h"
#include "platform/quote.h"
#include "platform/url.h"
#include "utils/helpers.h"

namespace ostrel::configurator {

namespace {

using platform::Quote;
using utils::Map;
using utils::Value;

// Asks the configuration's own FileExists callback when one is set and the real file system
// otherwise, so the checks can run without touching the disk.
bool Exists(const Configurator& config, const std::string& path) {
  return config.FileExists ? config.FileExists(path) : utils::FileExists(path);
}

// Accepts an optional sign followed by at least one decimal digit, and converts nothing. "-10"
// passes; "1.5" fails at the dot; "" and "+" fail because no digit is left after the sign.
bool IsInteger(const std::string& s) {
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// A period that drives a timer: it must be given, be a duration, and be above zero (a zero
// period would spin the timer).
Result<> ValidatePeriod(const std::string& value, std::string_view name) {
  if (value.empty()) return Failf("The {} must be set", name);
  // Parsing accepts a sign, so "-1m" gets past this step and is refused by the comparison with
  // zero, while "10" has no unit and is malformed.
  auto d = platform::ParseDuration(value);
  if (!d) return Failf("The duration format for {} is malformed", name);
  if (d->count() <= 0) return Failf("The {} must be greater than zero", name);
  return {};
}

// Null means the key is absent. A key that is present with a null value still gives a pointer, so
// callers' type checks reject it. The pointer refers into `entry` and must not outlive it.
const Value* Find(const Map& entry, const char* key) {
  auto it = entry.find(key);
  return it == entry.end() ? nullptr : &it->second;
}

Result<> ValidateLogsFile(const Map& entry) {
  const Value* path = Find(entry, "path");
  if (path == nullptr) return Fail("The filepath is not set");
  if (!path->IsString()) return Fail("The filepath is not a string");
  const Value* pattern = Find(entry, "pattern");
  if (pattern && !pattern->IsString()) return Fail("Bad format for pattern, must be a string");
  const Value* regexp = Find(entry, "regexp");
  if (regexp && !regexp->IsString()) return Fail("Bad format for regexp, must be a string");
  // An empty text counts as not given, so pattern "" together with regexp "x" is accepted. Both
  // types were checked above, which AsString relies on.
  if (pattern && regexp && !pattern->AsString().empty() && !regexp->AsString().empty()) {
    return Fail("Regex and pattern cannot be defined as the same time");
  }
  const Value* multiline = Find(entry, "multiline");
  if (multiline && !multiline->IsBool()) return Fail("Bad format for multiline, must be a boolean");
  return {};
}

// Options are looked up by presence; trace_buffer alone also has its value checked. It may be
// missing, and a password without a username is accepted.
Result<> ValidateJaeger(const StringMap& options) {
  if (!options.contains("endpoint")) return Fail("The Jaeger endpoint is not configured");
  if (auto it = options.find("trace_buffer"); it != options.end() && !IsInteger(it->second)) {
    return Fail("The trace buffer is not an integer");
  }
  if (options.contains("username") && !options.contains("password")) {
    return Fail("If the username is given, the password is mandatory");
  }
  return {};
}

}  // namespace

Result<> ValidateOutput(Configurator& config, std::FILE* out) {
  auto& output = config.Output;
  // From here on at least one destination is set; the next step reduces two to one.
  if (output.Token.empty() && output.Gateway.URL.empty()) {
    return Fail("Either a Ostrel Cloud Platform token or a gateway URL must be set");
  }
  if (!output.Token.empty() && !output.Gateway.URL.empty()) {
    // Changes the caller's configuration at once, so the token stays dropped and the notice stays
    // printed even if a later check fails.
    output.Token.clear();
    fmt::print(out,
               "[INFO] - Both a Ostrel Cloud Platform token and a gateway URL were provided in "
               "the configuration. Notice that in this case the gateway prevails and the token "
               "is ignored.\n");
  }
  if (!platform::ParseURL(output.DataEndpoint)) {
    return Fail("The URL of Ostrel Cloud Platform is malformed");
  }
  if (!platform::ParseURL(output.Updater.Endpoint)) {
    return Fail("The URL of Ostrel Agent self-update is malformed");
  }
  if (!platform::IsDuration(output.Retention.SendTimeout)) {
    return Fail("The duration format for retention send timeout is malformed");
  }
  // Pieces are not trimmed: "5m, 15m" is an error, as a space is no part of a duration.
  const std::string& retry = output.Retention.RetryTimeout;
  // Walks the comma-separated list piece by piece. For "5m,15m" the pieces are [0,2) and [3,end).
  // In the last one `comma` is npos, and substr cuts the oversized length at the end of the text.
  // A trailing comma, as in "5m,", leaves an empty last piece, which is malformed.
  for (size_t start = 0;;) {
    size_t comma = retry.find(',', start);
    if (!platform::IsDuration(std::string_view(retry).substr(start, comma - start))) {
      return Fail("The duration format for retention retry timeout is malformed");
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Without a valid send period the event manager never sends and its queue grows without
  // bound, so the agent must not start with one.
  return ValidatePeriod(output.SendInterval, "output send interval");
}

Result<> ValidateCollect(Configurator& config) {
  auto& collect = config.Collect;
  // Same reason as the send period: without a collection period nothing is ever collected.
  if (auto r = ValidatePeriod(collect.Interval, "collect interval"); !r) return r;

  const std::string& map_url = collect.Ostrel.OstrelMAP.URL;
  // Empty means the map server is not used. ParseRequestURL is stricter than the ParseURL used for
  // the output endpoints: "localhost:8080/jolokia" has no scheme and fails.
  if (!map_url.empty() && !platform::ParseRequestURL(map_url)) {
    return Fail("The URL for Ostrel MAP is not valid");
  }
  for (const auto& prom : collect.Prometheus) {
    if (prom.Name.empty()) return Fail("The name of the Prometheus endpoint is required");
    if (prom.URL.empty()) return Fail("The URL of the Prometheus endpoint is required");
    if (!platform::ParseRequestURL(prom.URL)) {
      return Fail("The URL of the Prometheus endpoint is not valid");
    }
  }

  const auto& lua = collect.ExternalLua;
  // Without scripts the path is not looked at, so a path to a missing directory does no harm
  // there.
  if (!lua.Scripts.empty()) {
    if (lua.ScriptPath.empty()) {
      return Fail("The scripts path must be defined is you use external lua scripts");
    }
    if (!Exists(config, lua.ScriptPath)) {
      return Failf("The external lua script path {} doesn't exists", Quote(lua.ScriptPath));
    }
    for (const auto& script : lua.Scripts) {
      // Scripts run with the agent's rights: only those under the script path, which the
      // operator set aside for them.
      const std::optional<std::string> path = utils::PathInside(lua.ScriptPath, script.ScriptName);
      // No value means the name is empty, absolute or contains "..", even when it would lead back
      // inside, as "../scripts/a.lua" does under /scripts. This has to come before the existence
      // check, which needs the joined path.
      if (!path) {
        return Failf(
            "The external lua script name {} must be a relative path without \"..\" inside the "
            "scripts path",
            Quote(script.ScriptName));
      }
      if (!Exists(config, *path)) {
        return Failf("The externual lua script {} doesn't exists", Quote(*path));
      }
    }
  }

  auto& processes = collect.Processes;
  // The default must be filled in before the format check, which would otherwise see an empty
  // text.
  if (processes.CacheTTL.empty()) processes.CacheTTL = "1m";
  if (!platform::IsDuration(processes.CacheTTL)) {
    return Fail("The TTL format for cache processes list is malformated");
  }
  for (const auto& p : processes.Process) {
    if (p.Name.empty()) return Fail("Bad configuration for a process: missing name");
    // A space, comma or equals sign anywhere in the name is refused.
    if (p.Name.find_first_of(" ,=") != std::string::npos) {
      return Failf("Bad configuration for process {}: malformated name", p.Name);
    }
    // Each comparison counts as 0 or 1, so the sum is the number of selectors given. CommandName
    // and User together give 2, none gives 0, and both are errors whose message shows the count.
    int selectors =
        !p.Pidfile.empty() + !p.CommandPattern.empty() + !p.CommandName.empty() + !p.User.empty();
    if (selectors != 1) {
      return Failf("bad configuration for process {}: there must be exactly one key ({} found)",
                   p.Name, selectors);
    }
  }

  // Paths are compared as written, without resolving them: "log/a" and "/var/log/a" are two
  // different files here. The set covers all entries, so duplicates need not be neighbours.
  std::set<std::string> paths;
  for (const auto& entry : collect.Logs) {
    if (auto r = ValidateLogs(entry); !r) return r;
    // ValidateLogs accepts only file entries, whose path is a text.
    const std::string& path = entry.at("path").AsString();
    if (!paths.insert(path).second) {
      return Failf("The collect log file {} is already defined", Quote(path));
    }
  }
  return {};
}

Result<> ValidateLogs(const Map& entry) {
  const Value* type = Find(entry, "type");
  if (type == nullptr || !type->IsString()) return Fail("Missing type in logs configuration");
  // The converted list is thrown away; only whether the conversion succeeds matters. A single
  // element that is not a string fails the whole list.
  if (const Value* tags = Find(entry, "tags"); tags && !utils::ToArrayOfString(*tags)) {
    return Fail("Bad format for tags, must be an array of string");
  }
  if (const Value* metadata = Find(entry, "metadata");
      metadata && !utils::ToArrayOfString(*metadata)) {
    return Fail("Bad format for metadata, must be an array of string");
  }
  // The type's value is judged last, so an unsupported type with bad tags is reported for its
  // tags. Keys and type names are matched exactly: "Type" does not count as "type".
  if (type->AsString() == "file") return ValidateLogsFile(entry);
  return Failf("The type {} is not supported", type->AsString());
}

// Does not look at the Enable flag, which Validate tests before calling. Driver names are compared
// exactly, and an empty one ends at the final error.
Result<> ValidateTracer(const TracerConfig& tracer) {
  const auto& driver = tracer.Exporter.Driver;
  const auto& options = tracer.Exporter.DriverOptions;
  if (driver == "stdout") return {};
  if (driver == "jaeger") return ValidateJaeger(options);
  if (driver == "zipkin") {
    if (!options.contains("collector_url"))
      return Fail("The Zipkin collector url is not configured");
    return {};
  }
  if (driver == "otel-collector") {
    if (!options.contains("address")) return Fail("The OpenTelemetry collector address");
    return {};
  }
  return Fail("Bad exporter driver. (stdout|jaeger|zipkins|otel-colletor)");
}

Result<> ValidateGateway(const Configurator& config) {
  const auto& gateway = config.Gateway;
  // A disabled gateway is not checked at all, so its other settings may hold anything.
  if (!gateway.Enable) return {};
  if (gateway.ListenPort == 0) return Fail("The listen port is not configured");
  // An empty file name is skipped here and for the key below; a name that is given must exist.
  if (!gateway.TLSCertFile.empty() && !Exists(config, gateway.TLSCertFile)) {
    return Failf("The certificate file {} don't exists", Quote(gateway.TLSCertFile));
  }
  if (!gateway.TLSKeyFile.empty() && !Exists(config, gateway.TLSKeyFile)) {
    return Failf("The certificate file {} don't exists", Quote(gateway.TLSKeyFile));
  }
  // The relay's limits: empty or zero takes the default, anything else must be usable, as a
  // zero time-out would refuse every request and a negative size makes no sense.
  if (gateway.MaxBodySize < 0) return Fail("The gateway max body size must not be negative");
  if (gateway.MaxConnections < 0) {
    return Fail("The gateway max connections must not be negative");
  }
  // The pairs refer to the strings inside `gateway` and copy nothing. The second member is the
  // name ValidatePeriod puts into its message.
  const std::pair<const std::string&, std::string_view> timeouts[] = {
      {gateway.ReadTimeout, "gateway read timeout"},
      {gateway.WriteTimeout, "gateway write timeout"},
      {gateway.RequestTimeout, "gateway request timeout"},
  };
  for (const auto& [value, name] : timeouts) {
    // ValidatePeriod treats an empty text as an error, so a time-out left to its default must be
    // skipped before the call.
    if (value.empty()) continue;
    if (auto r = ValidatePeriod(value, name); !r) return r;
  }
  return {};
}

Result<> Validate(Configurator& config, std::FILE* out) {
  // Runs first because it settles the destination, and it passes `out` on as the only check that
  // prints.
  if (auto r = ValidateOutput(config, out); !r) return r;
  if (auto r = ValidateCollect(config); !r) return r;
  if (config.Tracer.Enable) {
    if (auto r = ValidateTracer(config.Tracer); !r) return r;
  }
  return ValidateGateway(config);
}

}  // namespace ostrel::configurator
