// The `run` command: the agent itself, under the service manager's run loop. It starts the
// program, waits for SIGTERM or SIGINT and stops it; the same loop runs whether the service
// manager or a terminal started the process.
#include <signal.h>

#include "cmd/commands.h"
#include "cmd/load.h"
#include "cmd/program/program.h"
#include "cmd/root.h"
#include "cmd/service.h"
#include "cmd/tracer.h"
#include "configurator/load.h"
#include "platform/service.h"
#include "utils/logger/setup.h"

namespace ostrel::cmd {

namespace {

// Blocks SIGTERM and SIGINT for the calling thread, and so for every thread it creates, until the
// end of the scope. The configuration watcher and the trace exporter start their threads before
// the run loop exists; with the signals open there, a stop signal could land on one of them and
// kill the process instead of stopping the agent in order.
class BlockStopSignals {
 public:
  BlockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~BlockStopSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  BlockStopSignals(const BlockStopSignals&) = delete;
  BlockStopSignals& operator=(const BlockStopSignals&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace

Result<> RunAction(platform::cli::Command& c) {
  BlockStopSignals block;
  program::Program prg(Build().Version);
  // A configuration saved while the agent runs reloads it through prg, so nothing may call back
  // into prg once it is gone, whichever way this function returns.
  struct StopWatching {
    ~StopWatching() { configurator::SharedLoader().StopWatching(); }
  } stopWatching;

  auto config = loadConfiguration(c.GetString("config"), c.GetStringList("config-dir"), &prg);
  if (!config) return std::unexpected(config.error());
  auto logging = logger::initLogger(config->Logger);
  initTracer(config->Tracer, *logging.logger);
  prg.SetConfiguration(*config);
  prg.SetLogging(logging.logger, logging.backend);

  auto service = platform::NewService(ServiceSettings());
  if (!service) return std::unexpected(service.error());
  return service->Run([&] { return prg.Start(); }, [&] { return prg.Stop(); });
}

}  // namespace ostrel::cmd
