// The engine as the collector calls it.
#include <utility>

#include "collectdata/ostrelengine/ostrelengine.h"

namespace ostrel::collectdata::ostrelengine {
namespace {

// No span of its own: the reader's "Parse" span hangs straight under the cycle's.
class EngineSource final : public Source {
 public:
  EngineSource(std::shared_ptr<OstrelEngine> engine, utils::Tags baseTags)
      : engine_(std::move(engine)), baseTags_(std::move(baseTags)) {}

  void Collect(const Context& ctx) override {
    utils::Tags tags = utils::WithMorvaTag(baseTags_);
    engine_->Collect(ctx, tags);
  }

 private:
  const std::shared_ptr<OstrelEngine> engine_;
  const utils::Tags baseTags_;
};

}  // namespace

Result<std::unique_ptr<Source>> NewSource(const Setup& setup) {
  auto engine = NewOstrelEngine(setup.config.Ostrel.OstrelEngineStatsFile, setup.logger,
                                setup.clock, setup.processes, setup.events);
  if (auto done = engine->Init(); !done) return std::unexpected(done.error());
  return std::make_unique<EngineSource>(std::move(engine), setup.baseTags);
}

}  // namespace ostrel::collectdata::ostrelengine
