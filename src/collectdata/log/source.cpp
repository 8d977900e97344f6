// The followed log files as the collector calls them.
#include <utility>

#include "collectdata/log/collect.h"

namespace ostrel::collectdata::log {
namespace {

class LogSource final : public Source {
 public:
  LogSource(std::shared_ptr<Manager> manager, const Setup& setup)
      : manager_(std::move(manager)), kept_(setup) {}

  // The followers read on threads of their own from the start of the collector's worker on;
  // each cycle takes the lines they have read.
  void Run(const Context& ctx) override { manager_->Run(ctx); }
  // They save their read offsets when they end.
  void Wait() override { manager_->Wait(); }

  void Collect(const Context& ctx) override {
    collectLogs(ctx, *manager_, kept_.baseTags, *kept_.events, *kept_.logger, kept_.memoryAlloc);
  }

 private:
  const std::shared_ptr<Manager> manager_;
  const Kept kept_;
};

}  // namespace

Result<std::unique_ptr<Source>> NewSource(const Setup& setup) {
  auto manager = NewManager(setup.config.Logs, setup.retentionPath, setup.logger,
                            {.memoryAlloc = setup.memoryAlloc});
  return std::make_unique<LogSource>(std::move(manager), setup);
}

}  // namespace ostrel::collectdata::log
