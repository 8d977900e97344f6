// The reader of the engine's status file. The file describes the scheduler (its "info" and
// "programstatus" blocks) and every monitored host ("hoststatus") and service ("servicestatus"),
// one block each, plus blocks the reader has no use for (contacts, comments, downtimes). Parse
// reads it as a stream and folds it, block by block, into one Information record: counts,
// minimum/maximum/average triples, counts by recent period and counts by state. Nothing is kept
// per host or service, and memory does not depend on the size of the file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "utils/helpers.h"
#include "utils/logger/logger.h"

namespace ostrel::parser::ostrelengine::status {

inline constexpr std::string_view kTracerName = "ostrel-agent/parser/ostrelengine/status";
// How long opening the file may take: a stalled file system must not stall the whole cycle.
inline constexpr int kOpenTimeoutSeconds = 5;

// [0] minimum, [1] maximum, [2] average.
using MinMaxAvg = std::array<float, 3>;
// Blocks whose last check is at most [0] 60, [1] 300, [2] 900, [3] 3600 seconds old. The periods
// nest: a block checked 30 seconds ago counts in all four.
using ByPeriod = std::array<float, 4>;

struct generalInformation {
  int64_t Uptime = 0;                                // now minus program_start, in seconds
  std::array<int32_t, 3> CommandBuffers{};           // external-command slots: used, high, total
  std::array<int64_t, 3> ExternalCommandByPeriod{};  // external_command_stats, in file order

  bool operator==(const generalInformation&) const = default;
};

// The figures of the host blocks or of the service blocks. "Closed" blocks are those whose "}"
// was read; a block cut short by the end of the file counts in Total only.
template <size_t States>
struct checkInformation {
  int64_t Total = 0;             // blocks opened
  int64_t Checked = 0;           // closed with has_been_checked=1
  int64_t Scheduled = 0;         // closed with should_be_scheduled=1
  int64_t ActiveChecked = 0;     // closed with check type 0 (no check_type line counts as 0)
  int64_t PassiveChecked = 0;    // closed with any other check type
  MinMaxAvg ChangeStateTotal{};  // percent_state_change of every closed block
  MinMaxAvg ActiveLatency{};     // check_latency of the active blocks, seconds
  MinMaxAvg ActiveExecutionTime{};
  MinMaxAvg ActiveChangeStateTotal{};
  ByPeriod ActiveByPeriod{};
  MinMaxAvg PassiveLatency{};
  MinMaxAvg PassiveExecutionTime{};
  MinMaxAvg PassiveChangeStateTotal{};
  ByPeriod PassiveByPeriod{};
  // By current_state; a state with no slot here is not counted anywhere.
  std::array<int64_t, States> State{};
  int64_t Flapping = 0;  // closed with is_flapping=1
  int64_t Downtime = 0;  // closed with scheduled_downtime_depth exactly 1

  bool operator==(const checkInformation&) const = default;
};

// State: 0 up, 1 down, 2 unreachable.
using hostInformation = checkInformation<3>;
// State: 0 ok, 1 warning, 2 critical, 3 unknown.
using serviceInformation = checkInformation<4>;

struct Information {
  generalInformation General;
  hostInformation Host;
  serviceInformation Service;

  bool operator==(const Information&) const = default;
};

class IStatus {
 public:
  virtual ~IStatus() = default;
  // On error the record is all zero.
  virtual Result<Information> Parse(const Context& ctx) = 0;
};

// How the file is opened: (path, time-out in seconds) -> open file or error.
using OpenFile = std::function<Result<utils::File>(const std::string& path, int timeoutSeconds)>;

class Status final : public IStatus {
 public:
  // Bytes asked of each read of the file.
  static constexpr size_t kDefaultReadSize = 128 * 1024;
  // The longest line kept whole, blanks at both ends not counted. Every line the reader uses is
  // a few dozen bytes; longer ones are plugin outputs and performance data, which it ignores.
  // A longer line is never held in full (see Parse).
  static constexpr size_t kDefaultMaxLineSize = 64 * 1024;

  // A null logger drops everything; a null clock is the real clock.
  Status(std::string filename, std::shared_ptr<logger::Logger> logger,
         std::shared_ptr<platform::Clock> clock);

  // Opens the file (through openFile, or OpenFileWithTimeout with kOpenTimeoutSeconds) and
  // folds it line by line under the span "Parse". A file that cannot be opened is the error.
  //
  // Problems with the content never stop the parse: each is logged at WARNING ("Bad line
  // format", "Bad content for <key>", "Bad read line") with its detail at DEBUG, and reading
  // goes on. A read that fails is retried; kMaxReadFailures failures in a row end the parse with
  // that error (a directory given as the file fails this way).
  //
  // Lines whose content (blanks at both ends removed) exceeds maxLineSize are read through
  // without being stored: the reader keeps their first maxLineSize bytes and whether the rest
  // holds an "=", which is all it needs to treat them as any other line, except that a key it
  // uses with a value that long gets "Bad content for <key>" (no number is that long), and that
  // the "Line: ..." detail of such a line shows its start only.
  Result<Information> Parse(const Context& ctx) override;

  // Consecutive failed reads after which Parse gives up.
  static constexpr int kMaxReadFailures = 3;

  const std::string& filename() const { return filename_; }

  // Replaces how the file is opened (tests: slow or failing opens).
  OpenFile openFile;
  // Bytes asked of each read (at least 1). Memory use is readSize plus maxLineSize, whatever
  // the size of the file or of its lines.
  size_t readSize = kDefaultReadSize;
  // At least 256, so that block openers and keys are never taken for the start of a long line.
  size_t maxLineSize = kDefaultMaxLineSize;

 private:
  std::string filename_;
  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<platform::Clock> clock_;
};

std::shared_ptr<Status> NewStatus(std::string filename, std::shared_ptr<logger::Logger> logger,
                                  std::shared_ptr<platform::Clock> clock);

}  // namespace ostrel::parser::ostrelengine::status
