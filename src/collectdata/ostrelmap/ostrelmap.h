// The map server source: the Ostrel MAP server is a Java web application with a MySQL database
// of its own and a Jolokia endpoint. Once per collection interval this source measures the
// database and reads a fixed list of MBeans (the JVM's memory, collectors, threads, class
// loading and pools, the servlet container's request processors, the map server's own
// statistics); collectOstrelMap queues them as "ostrelmap_" metrics, the MBeans by group.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "collectdata/database/database.h"
#include "collectdata/jolokia/jolokia.h"
#include "collectdata/source.h"
#include "configurator/configurator.h"
#include "eventmanager/sink.h"
#include "platform/context.h"
#include "platform/error.h"
#include "utils/logger/logger.h"
#include "utils/tags.h"

namespace ostrel::collectdata::ostrelmap {

inline constexpr std::string_view kTracerName = "ostrel-agent/collector/ostrelmap";

// One collection; what failed stays empty.
struct Metrics {
  database::Metrics Database;
  jolokia::Readings JMX;
};

// The MBeans the map server is read with, in request order.
const std::vector<configurator::CollectJolokiaMBean>& MapMBeans();

// The group of a reading's MBean ("jvm", "tomcat", "map"), compared with the MBean text as the
// endpoint returns it; empty for none.
std::string_view Group(std::string_view mbean);

// Runs on the collector's thread, one call at a time.
class OstrelMap {
 public:
  // A null logger drops everything.
  OstrelMap(configurator::CollectOstrelMAPConfig config, std::shared_ptr<logger::Logger> logger);

  // Prepares the database (without contacting it: only a DSN that does not parse fails) and the
  // Jolokia client.
  Result<> Init();

  // One collection. Never fails: the database and the endpoint each log their failure, and
  // their part stays empty.
  Result<Metrics> Collect(const Context& ctx);

  // After Init.
  database::Database* db() { return db_.get(); }
  jolokia::Jolokia* jmx() { return jmx_.get(); }

 private:
  configurator::CollectOstrelMAPConfig config_;
  std::shared_ptr<logger::Logger> logger_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<jolokia::Jolokia> jmx_;
};

// Queues one collection under the span "collectOstrelMap", with the base tags and "_morva".
void collectOstrelMap(const Context& ctx, OstrelMap& map, const utils::Tags& baseTags,
                      eventmanager::EventSink& events, const MemoryAllocReader& memoryAlloc);

// The map server source as the collector calls it, over `collect.ostrel.ostrelmap`; built
// when `dsn` is set. Its Init runs here.
Result<std::unique_ptr<Source>> NewSource(const Setup& setup);

}  // namespace ostrel::collectdata::ostrelmap
