// A real event manager for the benchmarks that never sends or stores: its sender and store take
// everything and do nothing, its threshold is the highest and its interval an hour, so what a
// benchmark measures is the adding, not the delivery.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "eventmanager/eventmanager.h"

namespace ostrel::bench {

class NullSender final : public sender::Sender {
 public:
  Result<> SendEvents(const Context&,
                      const std::vector<eventmonitoring::EventMonitoring>&) override {
    return {};
  }
  sender::PingResult Ping() override { return {200, std::nullopt}; }
};

class NullStore final : public retention::EventStore {
 public:
  void AddEvents(std::vector<eventmonitoring::EventMonitoring>) override {}
  Result<> WriteRetentionFile(const std::vector<eventmonitoring::EventMonitoring>&) override {
    return {};
  }
};

inline std::shared_ptr<eventmanager::EventManager> QuietManager() {
  configurator::OutputConfig config;
  config.SendInterval = "1h";
  config.SendMaxEvents = 65535;
  return std::make_shared<eventmanager::EventManager>(
      config, logger::Discard(), std::make_shared<NullSender>(), std::make_shared<NullStore>(),
      platform::RealClock());
}

}  // namespace ostrel::bench
