// The web server source: the Ostrel Web server keeps its state in two MySQL databases, the
// configuration database (users, sessions, groups and categories, options, version) and the
// storage database (performance data and logs in range-partitioned tables, comments,
// downtimes). Once per collection interval this source measures both databases, counts a few
// configuration objects, reads the web server's version, and counts the processes of the
// daemons a web server host runs; collectOstrelWeb queues it all as "ostrelweb_" metrics.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collectdata/database/database.h"
#include "collectdata/process/process.h"
#include "collectdata/source.h"
#include "configurator/configurator.h"
#include "eventmanager/sink.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "utils/logger/logger.h"
#include "utils/processes.h"
#include "utils/tags.h"

namespace ostrel::collectdata::ostrelweb {

inline constexpr std::string_view kTracerName = "ostrel-agent/collector/ostrelweb";

struct Counter {
  uint32_t Session = 0;  // sessions active within the session lifetime
  uint32_t User = 0;
  uint32_t Hostgroup = 0;
  uint32_t Servicegroup = 0;
  uint32_t HostCategory = 0;
  uint32_t ServiceCategory = 0;
  bool operator==(const Counter&) const = default;
};

// One collection's figures; what failed stays zero or empty.
struct Metrics {
  std::string Version;
  database::Metrics ConfigDatabase;
  database::Metrics StorageDatabase;
  ostrelweb::Counter Counter;
  // One entry per daemon counter that answered, in the counters' order.
  std::vector<std::pair<std::string, process::Metrics>> Processes;
};

// Runs on the collector's thread, one call at a time.
class OstrelWeb {
 public:
  // Null logger or clock: discard, real clock.
  OstrelWeb(configurator::CollectOstrelWebConfig config, std::shared_ptr<logger::Logger> logger,
            std::shared_ptr<utils::Processes> processes, std::shared_ptr<platform::Clock> clock);

  // Prepares the databases (without contacting them: only a DSN that does not parse, or an
  // unknown parameter in it, fails) and the daemon counters.
  Result<> Init();

  // One collection. Never fails: each failing step is logged, its figures stay zero.
  Result<Metrics> Collect(const Context& ctx);

  // The object counts, from the configuration database.
  Result<Counter> getCounters(const Context& ctx);
  // The web server's version, from the configuration database.
  Result<std::string> getVersion(const Context& ctx);

  // After Init.
  database::Database* configDbCollector() { return configDbCollector_.get(); }
  database::Database* storageDbCollector() { return storageDbCollector_.get(); }
  std::vector<std::shared_ptr<process::IProcess>>& processCollector() { return processCollector_; }

 private:
  configurator::CollectOstrelWebConfig config_;
  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<utils::Processes> processes_;
  std::shared_ptr<platform::Clock> clock_;
  std::unique_ptr<database::Database> configDbCollector_;
  std::unique_ptr<database::Database> storageDbCollector_;
  std::vector<std::shared_ptr<process::IProcess>> processCollector_;
};

// Queues one collection's figures under the span "collectOstrelWeb", with the base tags and
// "_morva".
void collectOstrelWeb(const Context& ctx, OstrelWeb& web, const utils::Tags& baseTags,
                      eventmanager::EventSink& events, const MemoryAllocReader& memoryAlloc);

// The web server source as the collector calls it, over `collect.ostrel.ostrelweb`; built when
// `config_dsn` is set. Its Init runs here.
Result<std::unique_ptr<Source>> NewSource(const Setup& setup);

}  // namespace ostrel::collectdata::ostrelweb
