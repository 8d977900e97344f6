// The engine source: once per collection interval it folds the engine's status file into one
// record and queues its figures (uptime, external commands, and for hosts and for services the
// counts, period counts, min/max/avg triples and state counts) as metrics, then the process
// counts of the engine daemon and of the platform's task daemon.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collectdata/process/process.h"
#include "collectdata/source.h"
#include "eventmanager/sink.h"
#include "parser/ostrelengine/status/status.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "utils/logger/logger.h"
#include "utils/processes.h"
#include "utils/tags.h"

namespace ostrel::collectdata::ostrelengine {

// The readers the source owns.
struct CollectData {
  std::shared_ptr<parser::ostrelengine::status::IStatus> ostrelengine;
};

// Runs on the collector's thread, one call at a time.
class OstrelEngine {
 public:
  // Null logger or clock: discard, real clock. A null event sink drops the metrics.
  OstrelEngine(std::string statFile, std::shared_ptr<logger::Logger> logger,
               std::shared_ptr<platform::Clock> clock, std::shared_ptr<utils::Processes> processes,
               std::shared_ptr<eventmanager::EventSink> eventManager);

  // Builds the status-file reader and the two process counters: "korvend" (the engine daemon,
  // by command name) and "pelgram" (the task daemon, a Perl script, by command line). Never
  // fails.
  Result<> Init();

  // One collection. Nothing is queued when the file cannot be read, process counts included:
  // the figures of one interval come together or not at all. `tags` goes on every metric; the
  // "period", "proc" and "state" tags are added in place and the map is handed back as it came.
  void Collect(const Context& ctx, utils::Tags& tags);

  // After Init: the reader and the counters, for tests to replace.
  CollectData& collectors() { return collectors_; }
  std::vector<std::shared_ptr<process::IProcess>>& processCollector() { return processCollector_; }

 private:
  // Queues one metric with the quote flag off. The event manager reports its own refusals.
  void addMetric(std::string_view name, const eventmonitoring::MetricValue& value,
                 const utils::Tags& tags);

  template <typename Record>
  void AddCheckMetrics(std::string_view prefix, const Record& r,
                       std::initializer_list<std::string_view> stateNames, utils::Tags& tags);
  void AddProcessMetrics(const Context& ctx, utils::Tags& tags);

  // `baseName` once per period with tag "period" = "1m", "5m", "15m", "60m".
  void ostrelEngineAddPeriod(std::string_view baseName,
                             const parser::ostrelengine::status::ByPeriod& values, int cycle,
                             utils::Tags& tags);
  // "<base>_min<_unit>", "<base>_max<_unit>", "<base>_avg<_unit>"; no suffix for an empty unit.
  void ostrelEngineAddMinMaxAvg(std::string_view baseName,
                                const parser::ostrelengine::status::MinMaxAvg& values,
                                std::string_view unit, utils::Tags& tags);

  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<utils::Processes> processes_;
  std::vector<std::shared_ptr<process::IProcess>> processCollector_;
  std::string statFile_;
  std::shared_ptr<platform::Clock> clock_;
  std::shared_ptr<eventmanager::EventSink> eventManager_;
  CollectData collectors_;
};

std::shared_ptr<OstrelEngine> NewOstrelEngine(
    std::string statFile, std::shared_ptr<logger::Logger> logger,
    std::shared_ptr<platform::Clock> clock, std::shared_ptr<utils::Processes> processes,
    std::shared_ptr<eventmanager::EventSink> eventManager);

// The engine as the collector calls it, over `collect.ostrel.ostrelengine_stats_file`, with the
// base tags and "_morva". The engine's Init runs here.
Result<std::unique_ptr<Source>> NewSource(const Setup& setup);

}  // namespace ostrel::collectdata::ostrelengine
