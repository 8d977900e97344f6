// The `sample` command: one collection of every configured source, printed as the events a cycle
// would queue, and optionally sent as one batch. The event manager here is never run, so it
// queues what the sources give it and sends nothing by itself.
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/load.h"
#include "cmd/root.h"
#include "cmd/tracer.h"
#include "collector/collector.h"
#include "eventmanager/eventmanager.h"
#include "platform/clock.h"
#include "sender/morva/morva.h"
#include "utils/logger/setup.h"

namespace ostrel::cmd {

namespace {

// Longer than the export period of the batching span processor, so that the spans of the
// collection reach the tracing backend before the process ends.
constexpr std::chrono::seconds kTraceExportWait{6};

}  // namespace

Result<> SampleAction(platform::cli::Command& c) {
  std::FILE* out = c.Out();
  auto config = loadConfiguration(c.GetString("config"), c.GetStringList("config-dir"), nullptr);
  if (!config) return std::unexpected(config.error());
  auto log = logger::initConsoleLogger(c.GetBool("verbose"), out);
  initTracer(config->Tracer, *log);

  const bool send = c.GetBool("send");
  std::shared_ptr<sender::morva::MORVA> sender;
  if (send) {
    sender = std::make_shared<sender::morva::MORVA>(config->Output, log);
    (void)sender->Init();  // never fails: a bad proxy degrades to direct requests
  }
  auto events = std::make_shared<eventmanager::EventManager>(config->Output, log, nullptr, nullptr,
                                                             platform::RealClock());
  collector::Collector collector(config->Collect, log, events, config->Output.Retention.StorePath,
                                 Build().Version);
  if (auto init = collector.Init(); !init) return std::unexpected(init.error());
  collector.Collect();

  const auto queued = events->GetEvents(false);
  if (send) {
    if (auto sent = sender->SendEvents(Context{}, queued); !sent) {
      log->Info("Error sending data to Ostrel Cloud Platform");
      log->Debug(sent.error().message);
    }
  }
  for (const auto& event : queued) fmt::print(out, "{}\n", event.Content);
  std::fflush(out);

  if (config->Tracer.Enable) std::this_thread::sleep_for(kTraceExportWait);
  return {};
}

}  // namespace ostrel::cmd
