/*
 * Builds a starting configuration in memory for a given type of installation. GetTemplate fills in
 * settings common to all types, then the token or gateway URL, then the files and DSNs that depend
 * on the type, and finally the tags. An unrecognized type is no error: it simply gets no
 * type-specific settings.
 */
#include "configurator/template.h"

#include "deployment.h"

namespace ostrel::configurator {

namespace {

constexpr const char* kEngineStatusFile = "/var/log/ostrel-engine/status.dat";

// Splits at the first '=', so "k=a=b" stores "a=b" under k. Entries without '=' are skipped, and a
// repeated key keeps its last value.
void AddTags(StringMap& into, const std::vector<std::string>& tags) {
  for (const auto& tag : tags) {
    auto eq = tag.find('=');
    if (eq == std::string::npos) continue;
    into[tag.substr(0, eq)] = tag.substr(eq + 1);
  }
}

}  // namespace

Configurator GetTemplate(const std::string& type, const std::string& token,
                         const std::string& gatewayURL, const std::vector<std::string>& tags) {
  Configurator c;
  c.Output.SendInterval = "5m";
  c.Output.SendMaxEvents = 1000;
  c.Collect.Interval = "5m";
  c.Collect.System = true;
  c.Logger.Level = "debug";
  c.Logger.Filename = "/var/log/ostrel-agent/ostrel-agent.log";

  // The token takes precedence: when both are given, gatewayURL is not used.
  if (!token.empty()) {
    c.Output.Token = token;
  } else {
    c.Output.Gateway.URL = gatewayURL;
  }

  auto& ostrel = c.Collect.Ostrel;
  if (type == "poller") {
    ostrel.OstrelEngineStatsFile = kEngineStatusFile;
    ostrel.OstrelBrokerStatsFiles = {"/var/lib/ostrel-engine/poller-module-stats.json"};
  } else if (type == "central" || type == "remote") {
    ostrel.OstrelEngineStatsFile = kEngineStatusFile;
    ostrel.OstrelBrokerStatsFiles = {
        "/var/lib/ostrel-broker/central-broker-master-stats.json",
        "/var/lib/ostrel-broker/central-rrd-master-stats.json",
        "/var/lib/ostrel-engine/central-module-master-stats.json",
    };
    ostrel.OstrelWeb.ConfigDatabaseDSN = deployment::kTemplateWebConfigDSN;
    ostrel.OstrelWeb.StorageDatabaseDSN = deployment::kTemplateWebStorageDSN;
  } else if (type == "map") {
    ostrel.OstrelMAP.DSN = deployment::kTemplateMapDSN;
    ostrel.OstrelMAP.URL = "http://localhost:8080/ostrel-studio/actuator/jolokia";
  }

  AddTags(c.Collect.Tags, tags);
  return c;
}

}  // namespace ostrel::configurator
