#include "collector/collector.h"

#include <chrono>
#include <utility>

#include "collector/sources.h"
#include "eventmanager/eventmanager.h"
#include "platform/clock.h"
#include "platform/duration.h"
#include "platform/tracing.h"

namespace ostrel::collector {
namespace {

using Steady = std::chrono::steady_clock;

// A collection interval as a ticker period. A zero or negative period would make the ticker fire
// without pause, so it ends the worker like an unreadable one.
Result<Steady::duration> ParsePeriod(std::string_view text) {
  auto period = platform::ParseDuration(text);
  if (!period) return std::unexpected(period.error());
  if (period->count() <= 0) return Failf("non-positive collection interval \"{}\"", text);
  return std::chrono::duration_cast<Steady::duration>(*period);
}

}  // namespace

Collector::Collector(configurator::CollectConfig config, std::shared_ptr<logger::Logger> logger,
                     std::shared_ptr<eventmanager::EventManager> eventManager,
                     std::string retentionPath, std::string version)
    : config_(std::move(config)),
      logger_(logger ? std::move(logger) : logger::Discard()),
      eventManager_(std::move(eventManager)),
      retentionPath_(std::move(retentionPath)),
      version_(std::move(version)) {}

Collector::~Collector() = default;

void Collector::CustomizeSystem(std::function<void(collectdata::system::System&)> customize) {
  customizeSystem_ = std::move(customize);
}

void Collector::CustomizeAgent(std::function<void(collectdata::agent::Agent&)> customize) {
  customizeAgent_ = std::move(customize);
}

bool Collector::SystemEnabled() const {
  std::lock_guard lock(lock_);
  return config_.System;
}

std::string Collector::Interval() const {
  std::lock_guard lock(lock_);
  return config_.Interval;
}

Result<> Collector::Init() {
  logger_->Info("Initialize collector");
  // Init runs before any worker, but a reload may come in as soon as Run starts: work on a copy.
  const configurator::CollectConfig config = [this] {
    std::lock_guard lock(lock_);
    return config_;
  }();

  auto sources = std::make_unique<CollectData>();
  sources->utilProcesses = utils::NewProcesses(config.Processes.CacheTTL);

  utils::Tags tags;
  sources->system = collectdata::system::NewSystem(logger_, config.Hostname);
  if (customizeSystem_) customizeSystem_(*sources->system);
  auto host = sources->system->GetHostInfo();
  if (!host) return std::unexpected(host.error());
  tags["hostname"] = host->Hostname;
  tags["os"] = host->OS;
  tags["osfamily"] = host->OSFamily;
  // After the computed ones, so that a configured "hostname", "os" or "osfamily" wins.
  for (const auto& [name, value] : config.Tags) tags[name] = value;

  sources->agent = collectdata::agent::NewAgent(version_, platform::RealClock());
  if (customizeAgent_) customizeAgent_(*sources->agent);

  // Still to come, before the engine, each under its condition and each failure of its Init
  // returned unchanged: the web server (`collect.ostrel.ostrelweb.config_dsn` set), the map
  // server (`collect.ostrel.ostrelmap.dsn` set).
  if (auto done = initOstrelEngine(*sources, config); !done) return done;
  if (auto done = initOstrelBroker(*sources, config); !done) return done;
  // Still to come, in this order: one database per `collect.databases`
  // entry, one Jolokia endpoint per `collect.jolokia` entry, one Prometheus endpoint per
  // `collect.prometheus` entry, one shared Lua state with one script per
  // `collect.externallua.scripts` entry.

  if (config.Processes.Metrics) {
    sources->processesInfo = collectdata::processes::NewProcesses(sources->utilProcesses, logger_);
  }
  for (const configurator::CollectProcess& entry : config.Processes.Process) {
    sources->processes.push_back(
        collectdata::process::NewProcess(sources->utilProcesses, entry, logger_));
  }

  if (auto done = initLogs(*sources, config); !done) return done;

  baseTags_ = std::move(tags);
  collectors_ = std::move(sources);
  return {};
}

utils::Tags Collector::GetBaseTags() const {
  return baseTags_;
}

void Collector::Collect() {
  // Without Init there is no source to call, not even the agent.
  if (!collectors_) return;
  logger_->Info("Collecting data");
  collectors_->agent->StartTimer();
  // An empty parent: every cycle is a trace of its own.
  tracing::StartedSpan cycle = tracing::GetTracer(kTracerName)->Start(Context{}, "Collect");
  const Context& ctx = cycle.context;

  // Read at every cycle: a reload may switch it.
  if (SystemEnabled()) collectSystem(ctx);
  // Still to come here: collectOstrelWeb.
  if (collectors_->ostrelengine) collectOstrelEngine(ctx);
  if (collectors_->ostrelbroker) collectOstrelBroker(ctx);
  // Still to come, in this order, each when its source exists: collectOstrelMap,
  // collectDatabase, collectJolokia, collectPrometheus, collectExternalLua.
  if (collectors_->processesInfo || !collectors_->processes.empty()) collectProcesses(ctx);
  collectLogs(ctx);
  // Last, so that its cycle time covers every other source.
  collectAgent(ctx);

  cycle.span->SetAttribute("memory_alloc", MemoryAlloc());
  cycle.span->End();
}

uint64_t Collector::MemoryAlloc() const {
  const collectdata::agent::Agent& agent = *collectors_->agent;
  return agent.readMemory ? agent.readMemory().Alloc : collectdata::agent::ReadMemoryStats().Alloc;
}

Result<> Collector::Run(const Context& ctx,
                        utils::Rendezvous<configurator::Configurator>& reloadConfig,
                        utils::Rendezvous<bool>& forceSend) {
  // However this worker ends, a reload offered afterwards must not wait for it.
  struct CloseOnReturn {
    utils::Rendezvous<configurator::Configurator>& reload;
    ~CloseOnReturn() { reload.Close(); }
  } closer{reloadConfig};

  if (ctx.stop.stop_requested()) return Fail("context canceled");
  reloadConfig.SetReceiver(&wakeup_);
  reloadConfig.Reopen();

  logger_->Info("Starting collector");
  std::string interval = Interval();
  auto period = ParsePeriod(interval);
  if (!period) return std::unexpected(period.error());
  // The ticker starts before the first cycle: the second cycle comes one interval after the
  // start, not one interval after the first cycle ended.
  Steady::time_point nextTick = utils::DeadlineAfter(Steady::now(), *period);
  logger_->Infof("Collecting data every {}", interval);
  runLogs(ctx);

  bool first = true;
  bool stopping = false;
  while (!stopping) {
    Collect();
    if (first) {
      first = false;
      // Waits until the event manager's worker takes it. False when we are stopping or the
      // event manager has ended: either way there is nobody to wait for.
      (void)forceSend.Send(true, ctx.stop);
    }

    // Until a tick, a reload or the stop request.
    while (true) {
      auto woke = wakeup_.Wait(nextTick, ctx.stop, [&] { return reloadConfig.Pending(); });
      if (woke == utils::WaitResult::kCancelled) {
        stopping = true;
        break;
      }
      if (woke == utils::WaitResult::kDeadline) {
        // This tick is taken now; if the coming cycle outlasts the period, the tick after it
        // waits, and only that one.
        nextTick = utils::NextTick(nextTick, *period, Steady::now());
        break;
      }
      auto config = reloadConfig.TryReceive();
      // Otherwise the offer was withdrawn before we took it: wait again.
      if (!config) continue;
      {
        std::lock_guard lock(lock_);
        config_ = std::move(config->Collect);
        interval = config_.Interval;
      }
      logger_->Info("Reload collector");
      logger_->Debugf("Events collector every {}", interval);
      period = ParsePeriod(interval);
      if (!period) return std::unexpected(period.error());
      nextTick = utils::DeadlineAfter(Steady::now(), *period);
      // A reload is followed by a cycle at once.
      break;
    }
  }

  logger_->Info("Stopping collector");
  waitLogs();
  return {};
}

}  // namespace ostrel::collector
