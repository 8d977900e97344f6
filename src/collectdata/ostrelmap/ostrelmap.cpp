/*
 * Reads one map server in two independent halves, its MySQL database and its Jolokia endpoint, and
 * returns both in one result. Init has to succeed before Collect, because it creates the two
 * clients that Collect calls through. MapMBeans says what is requested and Group sorts what comes
 * back, so an MBean added to the first table also needs an entry in the second, written with its
 * keys in alphabetical order.
 */
#include "collectdata/ostrelmap/ostrelmap.h"

#include <utility>

namespace ostrel::collectdata::ostrelmap {

// Built on the first call and then shared; Init copies it into the Jolokia configuration. A
// `name=*` pattern covers several MBeans, and `.Name` lists the key whose value tells their
// readings apart, such as "Copy" and "MarkSweepCompact" among the collectors.
const std::vector<configurator::CollectJolokiaMBean>& MapMBeans() {
  static const std::vector<configurator::CollectJolokiaMBean> mbeans = {
      {.Mbean = "java.lang:type=Memory", .Attributes = {"HeapMemoryUsage", "NonHeapMemoryUsage"}},
      {.Mbean = "java.lang:name=*,type=GarbageCollector",
       .Attributes = {"CollectionTime", "CollectionCount"},
       .Name = {"name"}},
      {.Mbean = "java.lang:type=Threading",
       .Attributes = {"TotalStartedThreadCount", "ThreadCount", "DaemonThreadCount",
                      "PeakThreadCount"}},
      {.Mbean = "java.lang:type=ClassLoading",
       .Attributes = {"LoadedClassCount", "UnloadedClassCount", "TotalLoadedClassCount"}},
      {.Mbean = "java.lang:name=*,type=MemoryPool",
       .Attributes = {"Usage", "PeakUsage", "CollectionUsage"},
       .Name = {"name"}},
      {.Mbean = "Catalina:name=*,type=GlobalRequestProcessor",
       .Attributes = {"requestCount", "bytesReceived", "bytesSent", "processingTime", "errorCount"},
       .Name = {"name"}},
      {.Mbean = "com.ostrel.studio.map:type=broker,name=statistics",
       .Attributes = {"ReceivedPackets", "ProcessedPackets"}},
      {.Mbean = "com.ostrel.studio.map:type=context,name=statistics",
       .Attributes = {"OpenContextCount"}},
      {.Mbean = "com.ostrel.studio.map:type=engine,name=statistics",
       .Attributes = {"DrilldownCandidatesQueue", "Cutbackcomputation", "Minimalcomputation",
                      "Recursivecomputation"}},
      {.Mbean = "com.ostrel.studio.map:type=session,name=statistics",
       .Attributes = {"AverageEventQueueSize", "SessionCount"}},
      {.Mbean = "com.ostrel.studio.map:name=BusinessElement,type=repo",
       .Attributes = {"LoadedModelRelationCount"}},
  };
  return mbeans;
}

std::string_view Group(std::string_view mbean) {
  // The endpoint names an MBean with its keys in alphabetical order: the map server's own
  // statistics come back as name=statistics,type=..., not as they were requested.
  static constexpr std::pair<std::string_view, std::string_view> kGroups[] = {
      {"java.lang:type=Memory", "jvm"},
      {"java.lang:name=*,type=GarbageCollector", "jvm"},
      {"java.lang:type=Threading", "jvm"},
      {"java.lang:type=ClassLoading", "jvm"},
      {"java.lang:name=*,type=MemoryPool", "jvm"},
      {"Catalina:name=*,type=GlobalRequestProcessor", "tomcat"},
      {"com.ostrel.studio.map:name=statistics,type=broker", "map"},
      {"com.ostrel.studio.map:name=statistics,type=context", "map"},
      {"com.ostrel.studio.map:name=statistics,type=engine", "map"},
      {"com.ostrel.studio.map:name=statistics,type=session", "map"},
      {"com.ostrel.studio.map:name=BusinessElement,type=repo", "map"},
  };
  // A pattern matches only its own text, not the MBeans it covers:
  // `java.lang:name=*,type=GarbageCollector` gives "jvm", while the same text with `name=Copy`
  // falls through to the empty result.
  for (const auto& [text, group] : kGroups) {
    // The view points at a string literal, so it outlives the call.
    if (text == mbean) return group;
  }
  return {};
}

OstrelMap::OstrelMap(configurator::CollectOstrelMAPConfig config,
                     std::shared_ptr<logger::Logger> logger)
    : config_(std::move(config)), logger_(logger ? std::move(logger) : logger::Discard()) {}

Result<> OstrelMap::Init() {
  logger_->Info("Initialize Ostrel MAP data collector");
  db_ = database::NewDatabase({.Type = "mysql", .DSN = config_.DSN, .Metrics = true}, logger_);
  // A failure here returns before the Jolokia client exists, so jmx() stays null.
  if (auto connected = db_->Connect(); !connected) return std::unexpected(connected.error());
  jmx_ = std::make_unique<jolokia::Jolokia>(
      configurator::CollectJolokia{.Endpoint = config_.URL,
                                   .HTTPUsername = config_.HTTPUsername,
                                   .HTTPPassword = config_.HTTPPassword,
                                   .MBeans = MapMBeans()},
      logger_);
  return jmx_->Init();
}

Result<Metrics> OstrelMap::Collect(const Context& ctx) {
  Metrics m;
  // Either branch goes on to the endpoint, so an unreachable database costs only its own half of
  // the result.
  if (auto db = db_->Collect(ctx)) {
    m.Database = std::move(*db);
  } else {
    logger_->Failure("Failed to get Ostrel Map database metrics", db.error());
  }
  if (auto jmx = jmx_->Collect(ctx)) {
    m.JMX = std::move(*jmx);
  } else {
    logger_->Failure("Failed to get Ostrel Map JMX metrics", jmx.error());
  }
  return m;
}

}  // namespace ostrel::collectdata::ostrelmap
