// The log sources of the agent: one followed file per `collect.logs` entry, each on a thread of
// its own, and the position file that lets them resume after an orderly restart.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "collectdata/log/file.h"
#include "collectdata/log/position.h"
#include "collectdata/source.h"
#include "platform/context.h"
#include "platform/error.h"
#include "utils/logger/logger.h"
#include "utils/value.h"

namespace ostrel::collectdata::log {

struct ManagerOptions {
  FileOptions file;
  // Empty: platform::HeapInUse.
  MemoryAllocReader memoryAlloc;
};

// Concurrency: Run, Wait and Collect are called from the collector's thread; each file's Run
// has a thread of its own. `mu_` guards the threads.
class Manager {
 public:
  Manager(std::vector<std::unique_ptr<Log>> logs, std::shared_ptr<PositionFile> position,
          std::shared_ptr<logger::Logger> logger, MemoryAllocReader memoryAlloc);
  // Stops the followers still running and waits for them, without saving the offsets (only an
  // orderly stop through Wait does that).
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Logs "Starting log manager" and starts one thread per file, which follows it until ctx.stop
  // is requested (or Wait or the destructor stop it). Returns at once. A second call while the
  // threads run does nothing.
  void Run(const Context& ctx);

  // Logs "Stopping log manager", waits until every follower has ended (asking them to stop if
  // ctx.stop has not done so already), then saves the position file. The only place where the
  // position file is written.
  void Wait();

  // Every file's lines read since the last call, file after file in configuration order, each
  // file under a span "CollectProcesses_<path>" of the tracer "ostrel-agent/collector". Never
  // fails.
  Result<std::vector<Line>> Collect(const Context& ctx);

  const std::vector<std::unique_ptr<Log>>& logs() const { return logs_; }
  PositionFile& position() { return *filePosition_; }

 private:
  void StopThreads();

  const std::vector<std::unique_ptr<Log>> logs_;
  const std::shared_ptr<PositionFile> filePosition_;
  const std::shared_ptr<logger::Logger> logger_;
  const MemoryAllocReader memoryAlloc_;

  std::mutex mu_;
  std::vector<std::thread> wg_;
  std::stop_source stop_;
  // Forwards the context's stop request to `stop_`. Declared after it: destroyed first.
  std::optional<std::stop_callback<std::function<void()>>> forward_;
};

// Loads the position file "<retentionPath>/position" and builds one File per entry of type
// "file", in order. An entry that cannot be set up logs "Cannot initialize the log file <path>"
// (warning, then the reason at debug) and is left out; another type logs "Bad log type <type>"
// (warning).
std::shared_ptr<Manager> NewManager(const std::vector<utils::Map>& logConfig,
                                    const std::string& retentionPath,
                                    std::shared_ptr<logger::Logger> logger,
                                    ManagerOptions options = {});

}  // namespace ostrel::collectdata::log
