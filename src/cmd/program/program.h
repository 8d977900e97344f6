// The long-running agent as the service manager sees it: Start when the service starts, Stop when
// it is asked to stop. In between, its own thread builds the event pipeline (sender, retention
// store, event manager) and the collector from the configuration, and runs one worker thread each
// for the retention store, the event manager and the collector, plus the gateway and the
// profiling listener when they are asked for.
//
// Stopping loses nothing that was handed to the agent. The workers are stopped in the order the
// data flows: first the producers (the collector, the gateway, the profiling listener), so that
// no event is queued after the queue has been saved; then the event manager, which writes its
// queue to a retention file; then the retention store, which writes its memory buffer, where the
// event manager's last failed batch may have gone. Only then does Stop return.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cmd/program/reloadable.h"
#include "configurator/configurator.h"
#include "platform/error.h"
#include "utils/logger/logger.h"
#include "utils/logger/multi.h"
#include "utils/rendezvous.h"
#include "utils/tags.h"

namespace ostrel::eventmanager {
class EventManager;
}
namespace ostrel::collector {
class Collector;
}

namespace ostrel::cmd::program {

// Concurrency: `mu_` guards every member below it in the class; the service manager's thread
// (Start, Stop), the run thread and the reload thread (SetConfiguration, SetLogging, Autoreload)
// meet there. It is never held while logging or calling into another component. `stopMu_`
// serialises Stop, so two stops never join the same thread; `registerMu_` serialises the
// registrations of the event manager with logging backends and their undoing at stop.
class Program final : public Reloadable {
 public:
  explicit Program(std::string version);
  // Stops a program that is still running.
  ~Program() override;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  const std::string& Version() const { return version_; }

  // The configuration the next Start builds from; a reload replaces it.
  void SetConfiguration(const configurator::Configurator& config) override;
  // Before Start: the logger every component gets, and its backend. After Start, only the backend
  // is replaced (a reload builds a new one); the components keep the logger they were given.
  void SetLogging(std::shared_ptr<logger::Logger> logger,
                  std::shared_ptr<logger::MultiLoggerBackend> backend) override;
  // Logs "Reload configuration" and a warning for each source config sets that this version
  // does not build (as Start does), registers the event manager (and the base tags) with the
  // current backend, then hands a copy of config to the retention store, the event manager and
  // the collector, in that order. A worker that has ended, or a stop, ends the wait for it.
  void Autoreload(const configurator::Configurator& config) override;

  // Starts the run thread and returns at once. A program starts once.
  Result<> Start();
  // Logs "Stopping the service", stops every worker (producers first, see above) and returns when
  // all have ended. Does nothing for a program that is not running.
  Result<> Stop();

  // For tests: runs on the collector right after it is built, before its Init.
  void CustomizeCollector(std::function<void(collector::Collector&)> customize);

 private:
  using ReloadQueues = std::vector<std::shared_ptr<utils::Rendezvous<configurator::Configurator>>>;
  // The retention store's, the event manager's and the collector's, in that order.
  static constexpr int kWorkers = 3;
  void run(std::stop_token stop, ReloadQueues queues);
  std::shared_ptr<logger::Logger> Log() const;
  // Registers the event manager (and the tags, when known) with the current logging backend, so
  // that log records can become log events; remembered so that Stop can undo it.
  void Register();

  const std::string version_;

  std::mutex stopMu_;
  std::thread runner_;  // touched by Start, then by Stop under stopMu_
  std::mutex registerMu_;

  mutable std::mutex mu_;
  configurator::Configurator config_;
  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<logger::MultiLoggerBackend> backend_;
  std::shared_ptr<eventmanager::EventManager> eventManager_;
  std::optional<utils::Tags> baseTags_;
  std::stop_source stop_;
  bool started_ = false;
  bool stopped_ = false;
  std::vector<std::shared_ptr<logger::MultiLoggerBackend>> registered_;
  std::vector<std::shared_ptr<utils::Rendezvous<configurator::Configurator>>> reload_;
  std::function<void(collector::Collector&)> customizeCollector_;
};

}  // namespace ostrel::cmd::program
