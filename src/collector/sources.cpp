// The collection order: one line per source. A new source takes its line here, and nothing else
// of the collector changes.
#include "collector/sources.h"

#include "collectdata/database/collect.h"
#include "collectdata/externallua/externallua.h"
#include "collectdata/jolokia/jolokia.h"
#include "collectdata/log/collect.h"
#include "collectdata/ostrelbroker/ostrelbroker.h"
#include "collectdata/ostrelengine/ostrelengine.h"
#include "collectdata/ostrelmap/ostrelmap.h"
#include "collectdata/ostrelweb/ostrelweb.h"
#include "collectdata/processes/collect.h"
#include "collectdata/prometheus/collect.h"

namespace ostrel::collector {
namespace {

using configurator::CollectConfig;

// The row order is both the build order and the call order, so moving a row changes the cycle.
// Each test looks at the one setting its source cannot do without: a storage_dsn without
// config_dsn does not ask for ostrelweb, and a scriptpath without scripts does not ask for
// externallua. Processes has two triggers: with metrics off, one named process is enough. The
// lambdas capture nothing, so they convert to the plain function pointers of OrderedSource and the
// table can be constexpr.
constexpr OrderedSource kCollectionOrder[] = {
    {"collect.ostrel.ostrelweb",
     [](const CollectConfig& c) { return !c.Ostrel.OstrelWeb.ConfigDatabaseDSN.empty(); },
     collectdata::ostrelweb::NewSource},
    {"collect.ostrel.ostrelengine_stats_file",
     [](const CollectConfig& c) { return !c.Ostrel.OstrelEngineStatsFile.empty(); },
     collectdata::ostrelengine::NewSource},
    {"collect.ostrel.ostrelbroker_stats_files",
     [](const CollectConfig& c) { return !c.Ostrel.OstrelBrokerStatsFiles.empty(); },
     collectdata::ostrelbroker::NewSource},
    {"collect.ostrel.ostrelmap",
     [](const CollectConfig& c) { return !c.Ostrel.OstrelMAP.DSN.empty(); },
     collectdata::ostrelmap::NewSource},
    {"collect.databases", [](const CollectConfig& c) { return !c.Database.empty(); },
     collectdata::database::NewSource},
    {"collect.jolokia", [](const CollectConfig& c) { return !c.Jolokia.empty(); },
     collectdata::jolokia::NewSource},
    {"collect.prometheus", [](const CollectConfig& c) { return !c.Prometheus.empty(); },
     collectdata::prometheus::NewSource},
    {"collect.externallua", [](const CollectConfig& c) { return !c.ExternalLua.Scripts.empty(); },
     collectdata::externallua::NewSource},
    {"collect.processes",
     [](const CollectConfig& c) { return c.Processes.Metrics || !c.Processes.Process.empty(); },
     collectdata::processes::NewSource},
    // Always, even without entries: a cycle still runs the log collection.
    {"collect.logs", [](const CollectConfig&) { return true; }, collectdata::log::NewSource},
};

}  // namespace

// The span views the static table, so it stays valid for the whole run and callers need no copy.
// Its length comes from the array type, so there is no count to update when a row is added.
std::span<const OrderedSource> CollectionOrder() {
  return kCollectionOrder;
}

}  // namespace ostrel::collector
