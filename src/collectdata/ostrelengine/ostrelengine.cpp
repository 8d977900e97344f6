/*
 * Turns one parse of the engine's status file into a fixed sequence of queued metrics, followed by
 * process counts by state. Init must run before Collect, which dereferences the reader that Init
 * creates and walks the counters it lists. Host and service records go through one shared
 * template, and every figure leaves through addMetric. The steps share the caller's tag map:
 * ItemTag guards change it for the length of a list and restore it when their scope ends, so where
 * a guard is declared decides which metrics carry its tag.
 */
#include "collectdata/ostrelengine/ostrelengine.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

namespace ostrel::collectdata::ostrelengine {
namespace {

namespace status = parser::ostrelengine::status;

// Paired by index with the ByPeriod values. The loop that reads this table is bounded by the cycle
// and the value count, not by the table, so a longer cycle needs another entry here.
constexpr std::string_view kPeriods[] = {"1m", "5m", "15m", "60m"};
// In the order of the values in a MinMaxAvg, which is indexed in step with this table.
constexpr std::string_view kStatistics[] = {"min", "max", "avg"};

// Sets a tag describing one item of a list and puts back, when done, what the caller's map held
// under that name (usually nothing): a configured tag of the same name then still reaches the
// metrics queued after the list.
class ItemTag {
 public:
  // Keeps a reference to the map, so the guard must not outlive it. A value found under the name
  // is copied now, before the first Set overwrites it.
  ItemTag(utils::Tags& tags, std::string name) : tags_(tags), name_(std::move(name)) {
    if (auto it = tags_.find(name_); it != tags_.end()) saved_ = it->second;
  }
  // An absent tag and an empty one are told apart by the optional: an empty configured value is
  // written back, an absent one is erased. Erasing is harmless if Set was never called.
  ~ItemTag() {
    if (saved_) {
      tags_[name_] = *saved_;
    } else {
      tags_.erase(name_);
    }
  }
  // A copy would restore the tag a second time, at the end of its own scope.
  ItemTag(const ItemTag&) = delete;
  ItemTag& operator=(const ItemTag&) = delete;

  void Set(std::string_view value) { tags_[name_] = value; }

 private:
  utils::Tags& tags_;
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace

OstrelEngine::OstrelEngine(std::string statFile, std::shared_ptr<logger::Logger> logger,
                           std::shared_ptr<platform::Clock> clock,
                           std::shared_ptr<utils::Processes> processes,
                           std::shared_ptr<eventmanager::EventSink> eventManager)
    : logger_(logger ? std::move(logger) : logger::Discard()),
      processes_(std::move(processes)),
      statFile_(std::move(statFile)),
      clock_(clock ? std::move(clock) : platform::RealClock()),
      eventManager_(std::move(eventManager)) {}

void OstrelEngine::addMetric(std::string_view name, const eventmonitoring::MetricValue& value,
                             const utils::Tags& tags) {
  if (eventManager_) (void)eventManager_->AddMetric(name, value, tags);
}

std::shared_ptr<OstrelEngine> NewOstrelEngine(
    std::string statFile, std::shared_ptr<logger::Logger> logger,
    std::shared_ptr<platform::Clock> clock, std::shared_ptr<utils::Processes> processes,
    std::shared_ptr<eventmanager::EventSink> eventManager) {
  return std::make_shared<OstrelEngine>(std::move(statFile), std::move(logger), std::move(clock),
                                        std::move(processes), std::move(eventManager));
}

Result<> OstrelEngine::Init() {
  logger_->Info("Initialize Ostrel Engine data collector");
  collectors_.ostrelengine = status::NewStatus(statFile_, logger_, clock_);
  // Makes a repeated Init replace the counters; without it each daemon would be counted and queued
  // twice.
  processCollector_.clear();
  // The first counter selects by command name, the second by a pattern over the command line,
  // because a Perl script's process can carry the interpreter's name. Their order here is the
  // order of their metrics.
  processCollector_.push_back(std::make_shared<process::Process>(
      processes_, configurator::CollectProcess{.Name = "korvend", .CommandName = "korvend"},
      logger_));
  processCollector_.push_back(std::make_shared<process::Process>(
      processes_,
      configurator::CollectProcess{.Name = "pelgram", .CommandPattern = ".*perl .*pelgramd.*"},
      logger_));
  return {};
}

void OstrelEngine::Collect(const Context& ctx, utils::Tags& tags) {
  Result<status::Information> info = collectors_.ostrelengine->Parse(ctx);
  if (!info) {
    logger_->Failure("Failed to parse Ostrel Engine status file", info.error());
    // Leaving here also skips the process counters, which are not even asked.
    return;
  }

  const status::generalInformation& g = info->General;
  addMetric("ostrelengine_uptime_seconds", g.Uptime, tags);
  // The three slots are used, high and total, in that order.
  addMetric("ostrelengine_command_buffers_used", g.CommandBuffers[0], tags);
  addMetric("ostrelengine_command_buffers_high", g.CommandBuffers[1], tags);
  addMetric("ostrelengine_command_buffers_total", g.CommandBuffers[2], tags);
  // The names are those the platform's dashboards know: only the 5- and 15-minute ones say
  // "general".
  addMetric("ostrelengine_external_command_1m", g.ExternalCommandByPeriod[0], tags);
  addMetric("ostrelengine_general_external_command_5m", g.ExternalCommandByPeriod[1], tags);
  addMetric("ostrelengine_general_external_command_15m", g.ExternalCommandByPeriod[2], tags);

  AddCheckMetrics("ostrelengine_host", info->Host, {"up", "down", "unreachable"}, tags);
  AddCheckMetrics("ostrelengine_service", info->Service, {"ok", "warning", "critical", "unknown"},
                  tags);
  AddProcessMetrics(ctx, tags);
}

// Serves both record types, which need the same field names but may differ in their number of
// states. For example, the prefix "ostrelengine_host" and the part "total" give
// "ostrelengine_host_total".
template <typename Record>
void OstrelEngine::AddCheckMetrics(std::string_view prefix, const Record& r,
                                   std::initializer_list<std::string_view> stateNames,
                                   utils::Tags& tags) {
  auto name = [&](std::string_view what) { return fmt::format("{}_{}", prefix, what); };
  addMetric(name("total"), r.Total, tags);
  addMetric(name("checked"), r.Checked, tags);
  addMetric(name("scheduled"), r.Scheduled, tags);
  addMetric(name("active_checked"), r.ActiveChecked, tags);
  addMetric(name("passive_checked"), r.PassiveChecked, tags);
  addMetric(name("downtime"), r.Downtime, tags);
  addMetric(name("flapping"), r.Flapping, tags);
  ostrelEngineAddPeriod(name("active_checked_by_period"), r.ActiveByPeriod, 4, tags);
  ostrelEngineAddMinMaxAvg(name("active_change_state"), r.ActiveChangeStateTotal, "", tags);
  ostrelEngineAddMinMaxAvg(name("active_execution_time"), r.ActiveExecutionTime, "seconds", tags);
  ostrelEngineAddMinMaxAvg(name("active_latency"), r.ActiveLatency, "seconds", tags);
  ostrelEngineAddPeriod(name("passive_checked_by_period"), r.PassiveByPeriod, 4, tags);
  ostrelEngineAddMinMaxAvg(name("passive_change_state"), r.PassiveChangeStateTotal, "", tags);
  ostrelEngineAddMinMaxAvg(name("passive_execution_time"), r.PassiveExecutionTime, "seconds", tags);
  ostrelEngineAddMinMaxAvg(name("passive_latency"), r.PassiveLatency, "seconds", tags);
  ostrelEngineAddMinMaxAvg(name("change_state_total"), r.ChangeStateTotal, "", tags);
  // State names are matched to counts by position, so each list must follow the numeric state
  // codes and be no longer than State. For services, index 2 is "critical".
  size_t i = 0;
  for (std::string_view state : stateNames) {
    addMetric(name(fmt::format("state_{}", state)), r.State[i++], tags);
  }
}

void OstrelEngine::ostrelEngineAddPeriod(std::string_view baseName, const status::ByPeriod& values,
                                         int cycle, utils::Tags& tags) {
  ItemTag period(tags, "period");
  // The smaller of cycle and the number of values ends the loop, so a large cycle does not read
  // past the values.
  for (int i = 0; i < cycle && i < static_cast<int>(values.size()); ++i) {
    period.Set(kPeriods[i]);
    addMetric(baseName, values[i], tags);
  }
}

void OstrelEngine::ostrelEngineAddMinMaxAvg(std::string_view baseName,
                                            const status::MinMaxAvg& values, std::string_view unit,
                                            utils::Tags& tags) {
  // The unit comes after the statistic: "ostrelengine_host_active_latency" with "seconds" gives
  // "ostrelengine_host_active_latency_min_seconds".
  const std::string suffix = unit.empty() ? std::string() : fmt::format("_{}", unit);
  for (size_t i = 0; i < values.size(); ++i) {
    addMetric(fmt::format("{}_{}{}", baseName, kStatistics[i], suffix), values[i], tags);
  }
}

void OstrelEngine::AddProcessMetrics(const Context& ctx, utils::Tags& tags) {
  ItemTag proc(tags, "proc");
  for (const std::shared_ptr<process::IProcess>& counter : processCollector_) {
    const std::string name = counter->GetName();
    proc.Set(name);
    Result<process::Metrics> m = counter->Collect(ctx);
    if (!m) {
      logger_->Failure(fmt::format("Error during collect process count metrics for {}", name),
                       m.error());
      // One counter's failure costs only its own metrics; the file's figures are already queued
      // and the next counter still runs.
      continue;
    }
    // Declared inside the loop so that "state" is restored before the next counter, while "proc"
    // stays in place around it.
    ItemTag state(tags, "state");
    for (const auto& [label, count] : process::CountsByState(*m)) {
      state.Set(label);
      addMetric("ostrelengine_processes_count", count, tags);
    }
  }
}

}  // namespace ostrel::collectdata::ostrelengine
