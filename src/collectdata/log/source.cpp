// The followed log files as the collector calls them.
#include <utility>

#include "collectdata/log/collect.h"

namespace ostrel::collectdata::log {
namespace {

class LogSource final : public Source {
 public:
  LogSource(std::shared_ptr<Manager> manager, const Setup& setup)
      : manager_(std::move(manager)),
        baseTags_(setup.baseTags),
        events_(setup.events),
        logger_(setup.logger),
        memoryAlloc_(setup.memoryAlloc) {}

  // The followers read on threads of their own from the start of the collector's worker on;
  // each cycle takes the lines they have read.
  void Run(const Context& ctx) override { manager_->Run(ctx); }
  // They save their read offsets when they end.
  void Wait() override { manager_->Wait(); }

  void Collect(const Context& ctx) override {
    collectLogs(ctx, *manager_, baseTags_, *events_, *logger_, memoryAlloc_);
  }

 private:
  const std::shared_ptr<Manager> manager_;
  const utils::Tags baseTags_;
  const std::shared_ptr<eventmanager::EventSink> events_;
  const std::shared_ptr<logger::Logger> logger_;
  const MemoryAllocReader memoryAlloc_;
};

}  // namespace

Result<std::unique_ptr<Source>> NewSource(const Setup& setup) {
  auto manager = NewManager(setup.config.Logs, setup.retentionPath, setup.logger,
                            {.memoryAlloc = setup.memoryAlloc});
  return std::make_unique<LogSource>(std::move(manager), setup);
}

}  // namespace ostrel::collectdata::log
