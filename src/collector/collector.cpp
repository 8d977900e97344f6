#include "collector/collector.h"

#include <chrono>
#include <utility>

#include "collectdata/system/system.h"
#include "collector/sources.h"
#include "eventmanager/eventmanager.h"
#include "platform/clock.h"
#include "platform/duration.h"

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
  std::lock_guard lock(mu_);
  return config_.System;
}

std::string Collector::Interval() const {
  std::lock_guard lock(mu_);
  return config_.Interval;
}

Result<> Collector::Init() {
  logger_->Info("Initialize collector");
  // Init runs before any worker, but a reload may come in as soon as Run starts: work on a copy.
  const configurator::CollectConfig config = [this] {
    std::lock_guard lock(mu_);
    return config_;
  }();

  auto sources = std::make_unique<CollectData>();
  sources->utilProcesses = utils::NewProcesses(config.Processes.CacheTTL);

  utils::Tags tags;
  collectdata::system::System system = collectdata::system::NewSystem(logger_, config.Hostname);
  if (customizeSystem_) customizeSystem_(system);
  auto host = system.GetHostInfo();
  if (!host) return std::unexpected(host.error());
  tags["hostname"] = host->Hostname;
  tags["os"] = host->OS;
  tags["osfamily"] = host->OSFamily;
  // After the computed ones, so that a configured "hostname", "os" or "osfamily" wins.
  for (const auto& [name, value] : config.Tags) tags[name] = value;

  collectdata::agent::Agent agent = collectdata::agent::NewAgent(version_, platform::RealClock());
  if (customizeAgent_) customizeAgent_(agent);
  sources->agent =
      std::make_unique<collectdata::agent::AgentSource>(std::move(agent), tags, eventManager_);
  // Every span of a cycle takes its "memory_alloc" from the agent's own reading: the figures of
  // one cycle agree with each other and with the agent's metrics, and a test fakes them all at
  // once.
  sources->memoryAlloc = [agent = sources->agent.get()] { return agent->MemoryAlloc(); };
  sources->system = std::make_unique<collectdata::system::SystemSource>(
      std::move(system), tags, eventManager_, sources->memoryAlloc);

  const collectdata::Setup setup{.config = config,
                                 .baseTags = tags,
                                 .logger = logger_,
                                 .events = eventManager_,
                                 .processes = sources->utilProcesses,
                                 .clock = platform::RealClock(),
                                 .retentionPath = retentionPath_,
                                 .memoryAlloc = sources->memoryAlloc};
  // Each configured source in the collection order; the first failure of a source's preparation
  // is returned unchanged and leaves the collector unusable.
  for (const OrderedSource& entry : CollectionOrder()) {
    if (!entry.configured(config)) continue;
    auto source = entry.build(setup);
    if (!source) return std::unexpected(source.error());
    sources->sources.push_back(std::move(*source));
  }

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
  collectdata::Step cycle(Context{}, collectdata::kCollectorTracerName, "Collect",
                          collectors_->memoryAlloc);
  const Context& ctx = cycle.context();

  // Read at every cycle: a reload may switch it.
  if (SystemEnabled()) collectors_->system->Collect(ctx);
  for (const auto& source : collectors_->sources) source->Collect(ctx);
  // Last, so that its cycle time covers every other source.
  collectors_->agent->Collect(ctx);
}

void Collector::RunSources(const Context& ctx) {
  if (!collectors_) return;
  for (const auto& source : collectors_->sources) source->Run(ctx);
}

void Collector::WaitSources() {
  if (!collectors_) return;
  for (const auto& source : collectors_->sources) source->Wait();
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
  RunSources(ctx);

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
        std::lock_guard lock(mu_);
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
  WaitSources();
  return {};
}

}  // namespace ostrel::collector
