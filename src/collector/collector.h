// The scheduler of the agent's collection: it builds one source object per configured source,
// fixes the base tags every event of the agent carries, and runs a collection cycle at start,
// after every reload and at every tick of the collection interval. A cycle calls the sources one
// after the other on the collector's own thread, in the collection order (sources.cpp); each
// turns its readings into metrics queued on the event manager.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "configurator/configurator.h"
#include "platform/context.h"
#include "platform/error.h"
#include "utils/logger/logger.h"
#include "utils/rendezvous.h"
#include "utils/tags.h"

namespace ostrel::eventmanager {
class EventManager;
}
namespace ostrel::collectdata::system {
struct System;
}
namespace ostrel::collectdata::agent {
struct Agent;
}

namespace ostrel::collector {

// The source objects. Defined where the sources are known, so that this header (which the
// program and the sample command include) does not pull in every source's dependencies.
struct CollectData;

// Concurrency: Run, every cycle and every source call happen on one thread. `mu_` guards
// `config_`, the only state a reload replaces; everything else is written by Init before any
// worker starts and read-only afterwards.
class Collector {
 public:
  // Stores the values; creates nothing else (that is Init's job).
  Collector(configurator::CollectConfig config, std::shared_ptr<logger::Logger> logger,
            std::shared_ptr<eventmanager::EventManager> eventManager, std::string retentionPath,
            std::string version);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Creates the sources and the base tags. Called once, before Run or Collect. The first failure
  // of a source's creation (the host reading above all) is returned unchanged, and the collector
  // is then unusable.
  Result<> Init();

  // "hostname", "os" and "osfamily" of the host reading, overlaid by `collect.tags`. Valid after
  // a successful Init.
  utils::Tags GetBaseTags() const;

  // One collection cycle: every configured source in the fixed order, the agent's own metrics
  // last. Never fails: a failing source logs and the cycle goes on.
  void Collect();

  // The worker: a cycle at once, one force-send request after that first cycle, then a cycle per
  // tick of `collect.interval` and one after each reload. Returns "context canceled" when
  // ctx.stop is already requested, the parse error of a malformed interval (at start or at a
  // reload), and otherwise no error once ctx.stop is requested. This thread is the receiver of
  // reloadConfig: whenever Run returns, it closes it, so a later reload returns at once instead
  // of waiting for a worker that is gone. A Run started again reopens it.
  Result<> Run(const Context& ctx, utils::Rendezvous<configurator::Configurator>& reloadConfig,
               utils::Rendezvous<bool>& forceSend);

  // Seams for tests, called before Init: each receives its source right after creation, before
  // the source is first used, so a test can replace the source's readers and clock.
  void CustomizeSystem(std::function<void(collectdata::system::System&)> customize);
  void CustomizeAgent(std::function<void(collectdata::agent::Agent&)> customize);

 private:
  // The threads some sources keep (the log followers): started by Run before the first cycle,
  // waited for when Run ends (they save their read offsets).
  void RunSources(const Context& ctx);
  void WaitSources();

  // The configuration values a cycle or the worker read after Init, under `mu_`.
  bool SystemEnabled() const;
  std::string Interval() const;

  mutable std::mutex mu_;  // guards config_
  configurator::CollectConfig config_;
  const std::shared_ptr<logger::Logger> logger_;
  const std::shared_ptr<eventmanager::EventManager> eventManager_;
  const std::string retentionPath_;
  const std::string version_;

  utils::Tags baseTags_;
  std::unique_ptr<CollectData> collectors_;

  std::function<void(collectdata::system::System&)> customizeSystem_;
  std::function<void(collectdata::agent::Agent&)> customizeAgent_;

  // What Run sleeps on. A member rather than a local of Run: a reload that was being offered
  // just as Run returned may still notify it.
  utils::Wakeup wakeup_;
};

}  // namespace ostrel::collector
