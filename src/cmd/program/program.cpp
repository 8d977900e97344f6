#include "cmd/program/program.h"

#include <pthread.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "cmd/program/profiling.h"
#include "collector/collector.h"
#include "eventmanager/eventmanager.h"
#include "gateway/gateway.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "retention/retention.h"
#include "sender/morva/morva.h"

namespace ostrel::cmd::program {

namespace {

// Names show in the profiling listener's thread list and in debuggers; at most 15 characters.
void NameThread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

void Join(std::optional<std::thread>& thread) {
  if (thread && thread->joinable()) thread->join();
}

}  // namespace

Program::Program(std::string version) : version_(std::move(version)) {}

Program::~Program() {
  (void)Stop();
}

void Program::SetConfiguration(const configurator::Configurator& config) {
  std::lock_guard lock(mu_);
  config_ = config;
}

void Program::SetLogging(std::shared_ptr<logger::Logger> logger,
                         std::shared_ptr<logger::MultiLoggerBackend> backend) {
  std::lock_guard lock(mu_);
  if (!started_) logger_ = std::move(logger);
  backend_ = std::move(backend);
}

void Program::CustomizeCollector(std::function<void(collector::Collector&)> customize) {
  std::lock_guard lock(mu_);
  customizeCollector_ = std::move(customize);
}

std::shared_ptr<logger::Logger> Program::Log() const {
  std::lock_guard lock(mu_);
  return logger_ ? logger_ : logger::Discard();
}

Result<> Program::Start() {
  std::lock_guard stopping(stopMu_);
  std::lock_guard lock(mu_);
  if (started_) return Fail("The agent is already started");
  started_ = true;
  stop_ = std::stop_source();
  // The workers' reload queues exist from now on, so a reload that comes while the run thread
  // is still building them waits for them instead of reaching nobody.
  reload_.clear();
  for (int i = 0; i < kWorkers; ++i) {
    reload_.push_back(std::make_shared<utils::Rendezvous<configurator::Configurator>>());
  }
  runner_ =
      std::thread([this, token = stop_.get_token(), queues = reload_] { run(token, queues); });
  return {};
}

Result<> Program::Stop() {
  std::lock_guard stopping(stopMu_);
  if (!runner_.joinable()) return {};
  Log()->Info("Stopping the service");
  {
    std::lock_guard lock(mu_);
    stop_.request_stop();
  }
  runner_.join();

  // With cloud logging, a backend holds the event manager, which holds the logger, which holds
  // the backend. The event manager has saved its queue and sends nothing any more, so records
  // from now on stay in the local log, and the objects can go once their owners let go.
  std::lock_guard registering(registerMu_);
  std::vector<std::shared_ptr<logger::MultiLoggerBackend>> registered;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    registered.swap(registered_);
  }
  for (const auto& backend : registered) {
    if (backend->cloudBackend) backend->cloudBackend->SetEventManager(nullptr);
  }
  return {};
}

void Program::Register() {
  // The backend prints a notice as it registers: done outside `mu_`, under the registration
  // lock alone, which only registering and unregistering take (so Stop never unregisters a
  // backend before a registration under way has finished).
  std::lock_guard registering(registerMu_);
  std::shared_ptr<logger::MultiLoggerBackend> backend;
  std::shared_ptr<eventmanager::EventManager> events;
  std::optional<utils::Tags> tags;
  {
    std::lock_guard lock(mu_);
    if (!backend_ || !eventManager_ || stopped_) return;
    backend = backend_;
    events = eventManager_;
    tags = baseTags_;
    registered_.push_back(backend);
  }
  backend->SetEventManager(events);
  // A backend built by a reload starts without tags, and stays silent until it has them.
  if (tags) backend->SetDefaultTags(*tags);
}

void Program::Autoreload(const configurator::Configurator& config) {
  const std::shared_ptr<logger::Logger> log = Log();
  log->Info("Reload configuration");
  Register();
  std::vector<std::shared_ptr<utils::Rendezvous<configurator::Configurator>>> queues;
  std::stop_token stop;
  {
    std::lock_guard lock(mu_);
    queues = reload_;
    stop = stop_.get_token();
  }
  // One at a time and in start order. Send gives up when the worker has ended or the program
  // stops, so a reload never hangs on a worker that is gone.
  for (const auto& queue : queues) (void)queue->Send(config, stop);
}

void Program::run(std::stop_token stop, ReloadQueues queues) {
  NameThread("run");
  // Whoever waits to hand a reload over must not wait for workers that will never run.
  struct CloseUnserved {
    ReloadQueues& queues;
    bool served = false;
    ~CloseUnserved() {
      if (served) return;
      for (const auto& queue : queues) queue->Close();
    }
  } unserved{queues};
  configurator::Configurator config;
  std::shared_ptr<logger::Logger> log;
  std::function<void(collector::Collector&)> customize;
  {
    std::lock_guard lock(mu_);
    config = config_;
    log = logger_ ? logger_ : logger::Discard();
    customize = customizeCollector_;
  }

  utils::Rendezvous<bool> forceSend;
  auto sender = std::make_shared<sender::morva::MORVA>(config.Output, log);
  (void)sender->Init();  // never fails: a bad proxy degrades to direct requests
  auto store = retention::NewRetention(config.Output.Retention, log, sender, platform::RealClock());
  auto events = std::make_shared<eventmanager::EventManager>(config.Output, log, sender, store,
                                                             platform::RealClock());
  {
    std::lock_guard lock(mu_);
    eventManager_ = events;
  }
  Register();

  collector::Collector collector(config.Collect, log, events, config.Output.Retention.StorePath,
                                 version_);
  if (customize) customize(collector);
  if (auto init = collector.Init(); !init) {
    // Nothing can be collected; the process stays up until it is stopped, so that the service
    // manager does not restart it in a loop over a problem only the operator can fix.
    log->Error(init.error().message);
    return;
  }
  const utils::Tags tags = collector.GetBaseTags();
  std::shared_ptr<logger::MultiLoggerBackend> backend;
  {
    std::lock_guard lock(mu_);
    baseTags_ = tags;
    backend = backend_;
  }
  if (backend) backend->SetDefaultTags(tags);
  events->SetBaseTags(tags);
  store->SetBaseTags(tags);

  log->Info("Starting the agent");
  // The queue and the store have stop signals of their own, given only once every producer has
  // ended (see the header): a single signal would let the collector queue events after the event
  // manager saved its queue, and the event manager hand a failed batch to a store that already
  // wrote its buffer.
  std::stop_source pipelineStop;
  std::stop_source storeStop;
  Result<> eventsEnd;

  unserved.served = true;
  const auto& reloadStore = queues[0];
  std::optional<std::thread> storeWorker(std::thread([&, reloadStore] {
    NameThread("retention");
    (void)store->Run(Context{.stop = storeStop.get_token()}, *reloadStore);
  }));
  const auto& reloadEvents = queues[1];
  std::optional<std::thread> eventsWorker(std::thread([&, reloadEvents] {
    NameThread("eventmanager");
    eventsEnd = events->Run(Context{.stop = pipelineStop.get_token()}, *reloadEvents, forceSend);
  }));
  const auto& reloadCollector = queues[2];
  std::optional<std::thread> collectorWorker(std::thread([&, reloadCollector] {
    NameThread("collector");
    (void)collector.Run(Context{.stop = stop}, *reloadCollector, forceSend);
  }));
  std::optional<std::thread> profilingWorker;
  if (config.Agent.Profiling && !config.Agent.ProfilingPort.empty()) {
    profilingWorker.emplace([&] {
      NameThread("profiling");
      // A port that cannot be listened on ends this worker, silently; the agent goes on.
      (void)ServeProfiling("localhost", config.Agent.ProfilingPort, stop);
    });
  }
  std::optional<std::thread> gatewayWorker;
  if (config.Gateway.Enable) {
    gatewayWorker.emplace([&] {
      NameThread("gateway");
      // Missing TLS files or a port in use end this worker with an error in the log; the agent
      // goes on without a gateway.
      gateway::Gateway relay(config.Gateway, log, events);
      (void)relay.Run(Context{.stop = stop});
    });
  }
  log->Info("Ostrel Agent is running");

  Join(collectorWorker);
  Join(profilingWorker);
  // The gateway returns once every relayed batch it answered has been queued.
  Join(gatewayWorker);
  // A collector that ended by itself (a malformed interval) leaves the queue and the store
  // running: relayed log events and retention files still need them until the agent stops.
  utils::Wakeup stopped;
  stopped.Wait(std::chrono::steady_clock::time_point::max(), stop, [] { return false; });
  pipelineStop.request_stop();
  Join(eventsWorker);
  storeStop.request_stop();
  Join(storeWorker);

  // An event manager that ended early (a malformed send interval, or a stop before it started)
  // did not save its queue, which may have grown since: save it now.
  if (!eventsEnd) {
    std::vector<eventmonitoring::EventMonitoring> rest = events->GetEvents(true);
    if (!rest.empty()) (void)store->WriteRetentionFile(rest);
  }
  (void)store->Flush();
}

}  // namespace ostrel::cmd::program
