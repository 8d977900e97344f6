/*
 * Turns the configured log entries into followed files and runs them. NewManager loads the stored
 * offsets first and then hands the same position object to each file it sets up. Run starts the
 * followers, Collect drains them on the caller's thread, and Wait joins them before the offsets
 * are saved. An entry or file that fails is logged and skipped, so one bad log does not hold back
 * the others.
 */
#include "collectdata/log/manager.h"

#include <utility>

#include <fmt/format.h>

namespace ostrel::collectdata::log {
namespace {

// A null pointer or a value of another kind gives "", so callers can pass the result of a failed
// lookup. The integer 5 gives "5".
std::string Text(const utils::Value* value) {
  if (value == nullptr) return "";
  if (value->IsString()) return value->AsString();
  if (value->IsBool()) return value->AsBool() ? "true" : "false";
  if (value->IsInt()) return std::to_string(value->AsInt());
  if (value->IsDouble()) return fmt::format("{}", value->AsDouble());
  return "";
}

}  // namespace

std::shared_ptr<Manager> NewManager(const std::vector<utils::Map>& logConfig,
                                    const std::string& retentionPath,
                                    std::shared_ptr<logger::Logger> logger,
                                    ManagerOptions options) {
  if (!logger) logger = logger::Discard();
  auto position = std::make_shared<PositionFile>(PositionFileName(retentionPath), logger);
  // Load replaces the whole map, so it has to come before the files get the object: an offset set
  // earlier would be lost.
  position->Load();

  std::vector<std::unique_ptr<Log>> logs;
  for (const utils::Map& entry : logConfig) {
    auto type = entry.find("type");
    // An entry without a type gives "" here, which is not "file", so it takes the same warning
    // path as an unknown type.
    const std::string typeText = Text(type == entry.end() ? nullptr : &type->second);
    if (typeText != "file") {
      logger->Warningf("Bad log type {}", typeText);
      continue;
    }
    auto file = NewFile(entry, position, logger, options.file);
    if (!file) {
      auto path = entry.find("path");
      logger->Failure(fmt::format("Cannot initialize the log file {}",
                                  Text(path == entry.end() ? nullptr : &path->second)),
                      file.error(), logger::Level::Warning);
      continue;
    }
    logs.push_back(std::move(*file));
  }
  return std::make_shared<Manager>(std::move(logs), std::move(position), std::move(logger),
                                   std::move(options.memoryAlloc));
}

Manager::Manager(std::vector<std::unique_ptr<Log>> logs, std::shared_ptr<PositionFile> position,
                 std::shared_ptr<logger::Logger> logger, MemoryAllocReader memoryAlloc)
    : logs_(std::move(logs)),
      filePosition_(std::move(position)),
      logger_(logger ? std::move(logger) : logger::Discard()),
      memoryAlloc_(OrHeapInUse(std::move(memoryAlloc))) {}

Manager::~Manager() {
  StopThreads();
}

void Manager::StopThreads() {
  // Taking the threads out under the lock lets the joins happen without holding it. A later call
  // finds `wg_` empty and joins nothing, so the destructor may follow Wait.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stop_.request_stop();
    threads.swap(wg_);
  }
  for (std::thread& t : threads) t.join();
  std::lock_guard lock(mu_);
  // Unregisters the callback, so a later stop request of the context no longer reaches `stop_`.
  // The callback takes no lock, so doing this under `mu_` cannot deadlock.
  forward_.reset();
}

void Manager::Run(const Context& ctx) {
  logger_->Info("Starting log manager");
  std::lock_guard lock(mu_);
  if (!wg_.empty()) return;
  // A stop source stays stopped once requested; a new one lets Run start the files again after
  // Wait.
  stop_ = std::stop_source();
  // If the context is already stopped, the callback runs right here, and the threads below start
  // with a stopped token.
  forward_.emplace(ctx.stop, [source = stop_]() mutable { source.request_stop(); });
  const Context followCtx{.stop = stop_.get_token(), .span = ctx.span};
  for (const std::unique_ptr<Log>& file : logs_) {
    Log* log = file.get();
    // The raw pointer stays valid: `logs_` is const, and the destructor joins the threads before
    // the members go.
    wg_.emplace_back([this, log, followCtx] {
      logger_->Infof("Starting log background {}", log->GetName());
      log->Run(followCtx);
      logger_->Infof("Stopping log background {}", log->GetName());
    });
  }
}

void Manager::Wait() {
  logger_->Info("Stopping log manager");
  StopThreads();
  filePosition_->Save();
}

Result<std::vector<Line>> Manager::Collect(const Context& ctx) {
  std::vector<Line> all;
  for (const std::unique_ptr<Log>& file : logs_) {
    const std::string& name = file->GetName();
    // On the collector's own tracer, under the "collectLogs" step.
    Step step(ctx, kCollectorTracerName, fmt::format("CollectProcesses_{}", name), memoryAlloc_);
    auto lines = file->Collect(step.context());
    if (!lines) {
      logger_->Failure(fmt::format("Error retrieving log lines for {}", name), lines.error());
    } else {
      logger_->Infof("Retrieve {} log lines from {}", lines->size(), name);
      // The first lines to arrive are taken over as a whole vector; later ones are moved in behind
      // them.
      if (all.empty()) {
        all = std::move(*lines);
      } else {
        all.insert(all.end(), std::make_move_iterator(lines->begin()),
                   std::make_move_iterator(lines->end()));
      }
    }
  }
  return all;
}

}  // namespace ostrel::collectdata::log
