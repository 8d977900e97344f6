#include "parser/ostrelengine/status/status.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "parser/ostrelengine/status/numbers.h"
#include "platform/tracing.h"

namespace ostrel::parser::ostrelengine::status {
namespace {

// Lines shorter than this are always kept whole, whatever maxLineSize says: the block openers
// and every key the reader uses must never be mistaken for the start of an overlong line.
constexpr size_t kMinLineSize = 256;
// How much of an overlong line its "Line: ..." detail shows.
constexpr size_t kLongLineShown = 256;
// How much of an overlong value its "Bad content" detail shows.
constexpr size_t kLongValueShown = 64;

constexpr bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return s.substr(i);
}

std::string_view TrimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && IsBlank(s[n - 1])) --n;
  return s.substr(0, n);
}

// a - b without overflow: a file may hold any 64-bit number, and an age or an uptime that wraps
// around would land in the wrong period (a check from the far past counted as just done).
int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

enum class Block { kNone, kInfo, kProgram, kHost, kService };

enum class Key {
  kOther,
  // Host and service blocks.
  kCheckType,
  kLastCheck,
  kCurrentState,
  kDowntimeDepth,
  kLatency,
  kExecutionTime,
  kStateChange,
  kHasBeenChecked,
  kIsFlapping,
  kShouldBeScheduled,
  // Program block.
  kProgramStart,
  kExternalCommandStats,
  kUsedSlots,
  kHighSlots,
  kTotalSlots,
};

// Most lines of a host or service block carry a key the reader ignores; the length alone rules
// out nearly all of them before any byte is compared.
Key CheckKey(std::string_view key) {
  switch (key.size()) {
    case 10:
      if (key == "check_type") return Key::kCheckType;
      if (key == "last_check") return Key::kLastCheck;
      break;
    case 11:
      if (key == "is_flapping") return Key::kIsFlapping;
      break;
    case 13:
      if (key == "current_state") return Key::kCurrentState;
      if (key == "check_latency") return Key::kLatency;
      break;
    case 16:
      if (key == "has_been_checked") return Key::kHasBeenChecked;
      break;
    case 19:
      if (key == "should_be_scheduled") return Key::kShouldBeScheduled;
      break;
    case 20:
      if (key == "check_execution_time") return Key::kExecutionTime;
      if (key == "percent_state_change") return Key::kStateChange;
      break;
    case 24:
      if (key == "scheduled_downtime_depth") return Key::kDowntimeDepth;
      break;
    default:
      break;
  }
  return Key::kOther;
}

Key ProgramKey(std::string_view key) {
  switch (key.size()) {
    case 13:
      if (key == "program_start") return Key::kProgramStart;
      break;
    case 22:
      if (key == "external_command_stats") return Key::kExternalCommandStats;
      break;
    case 34:
      if (key == "used_external_command_buffer_slots") return Key::kUsedSlots;
      if (key == "high_external_command_buffer_slots") return Key::kHighSlots;
      break;
    case 35:
      if (key == "total_external_command_buffer_slots") return Key::kTotalSlots;
      break;
    default:
      break;
  }
  return Key::kOther;
}

// Keys whose value is a number, which therefore get "Bad content for <key>" when it is not one.
bool IsNumberKey(Key key) {
  switch (key) {
    case Key::kOther:
    case Key::kHasBeenChecked:
    case Key::kIsFlapping:
    case Key::kShouldBeScheduled:
      return false;
    default:
      return true;
  }
}

// The values read so far in the open block. Cleared only by "}", so a block opened again
// without being closed keeps what the previous opening read.
struct BlockValues {
  int32_t checkType = 0;
  int64_t lastCheck = 0;
  int32_t state = 0;
  int64_t downtimeDepth = 0;
  float latency = 0;
  float executionTime = 0;
  float stateChange = 0;
  bool checked = false;
  bool flapping = false;
  bool scheduled = false;
};

// Whether each triple of one record has received a value in this parse: the first value
// becomes the minimum whatever it is.
struct FirstValues {
  bool changeState = false;
  bool activeLatency = false;
  bool activeExecutionTime = false;
  bool activeChangeState = false;
  bool passiveLatency = false;
  bool passiveExecutionTime = false;
  bool passiveChangeState = false;
};

// A running minimum, maximum and average; `n` counts the values including x. The maximum
// starts at 0 with no first-value rule, so values that are all negative leave it at 0.
void Update(MinMaxAvg& t, bool& seen, float x, int64_t n) {
  const float count = static_cast<float>(n);
  t[2] = ((count - 1.0f) * t[2] + x) / count;
  if (!seen || x < t[0]) t[0] = x;
  seen = true;
  if (x > t[1]) t[1] = x;
}

void CountPeriods(ByPeriod& periods, int64_t age) {
  if (age <= 3600) periods[3] += 1;
  if (age <= 900) periods[2] += 1;
  if (age <= 300) periods[1] += 1;
  if (age <= 60) periods[0] += 1;
}

// Folds lines into the record. Knows the grammar; knows nothing of files and buffers.
class Folder {
 public:
  Folder(logger::Logger& logger, const platform::Clock& clock) : logger_(logger), clock_(clock) {}

  // One line, blanks at both ends removed.
  void Line(std::string_view line) {
    if (line.empty() || line[0] == '#') return;
    if (line.size() == 1 && line[0] == '}') {
      Close();
      return;
    }
    if (line.back() == '{' && Open(line)) return;
    if (block_ == Block::kNone || block_ == Block::kInfo) return;

    const void* eq = std::memchr(line.data(), '=', line.size());
    if (eq == nullptr) {
      Warn("Bad line format", fmt::format("Line: {}", line));
      return;
    }
    const size_t at = static_cast<const char*>(eq) - line.data();
    Value(line.substr(0, at), line.substr(at + 1));
  }

  // A line whose content exceeds what is kept: `head` is its start (blanks removed on the left),
  // `equalsBeyond` whether an "=" follows beyond the head, `size` its length from the head on.
  // It can be neither "}" nor a block opener; otherwise it is an ordinary line.
  void LongLine(std::string_view head, bool equalsBeyond, uint64_t size) {
    if (head.empty() || head[0] == '#') return;
    if (block_ == Block::kNone || block_ == Block::kInfo) return;
    const void* eq = std::memchr(head.data(), '=', head.size());
    if (eq == nullptr) {
      // A key longer than the head: no key the reader uses.
      if (equalsBeyond) return;
      Warn("Bad line format",
           fmt::format("Line: {}... ({} bytes)", head.substr(0, kLongLineShown), size));
      return;
    }
    const size_t at = static_cast<const char*>(eq) - head.data();
    const std::string_view key = head.substr(0, at);
    const Key k = block_ == Block::kProgram ? ProgramKey(key) : CheckKey(key);
    // Flags are set by "1" only, and a value this long is not "1". No number is this long
    // either: a numeric key gets the same message as any value that does not parse, and its
    // value counts as one that does not parse.
    if (!IsNumberKey(k)) return;
    const std::string_view value = head.substr(at + 1);
    Warn(fmt::format("Bad content for {}", key),
         fmt::format("parsing \"{}\"... ({} bytes): value too long",
                     value.substr(0, kLongValueShown), size - at - 1));
    if (block_ != Block::kProgram) SetCheckValue(k, 0, 0);
  }

  // After the last line.
  Information Take() { return std::move(info_); }

  // Problems of the stream itself, logged the same way as those of the content.
  void Warn(std::string_view message, std::string detail) {
    logger_.Warning(std::string(message));
    logger_.Debug(std::move(detail));
  }

 private:
  bool Open(std::string_view line) {
    if (line == "hoststatus {") {
      block_ = Block::kHost;
      ++info_.Host.Total;
    } else if (line == "servicestatus {") {
      block_ = Block::kService;
      ++info_.Service.Total;
    } else if (line == "programstatus {") {
      block_ = Block::kProgram;
    } else if (line == "info {") {
      block_ = Block::kInfo;
    } else {
      // Another kind of block (contacts, comments, downtimes): an ordinary line.
      return false;
    }
    return true;
  }

  void Close() {
    if (block_ == Block::kHost) {
      CloseCheck(info_.Host, hostFirst_);
    } else if (block_ == Block::kService) {
      CloseCheck(info_.Service, serviceFirst_);
    }
    values_ = BlockValues{};
    block_ = Block::kNone;
  }

  template <size_t States>
  void CloseCheck(checkInformation<States>& r, FirstValues& first) {
    const BlockValues& v = values_;
    // The average is over closed blocks, so it counts closed blocks: a block opened again before
    // its "}" (or cut short) is in Total but has no value here.
    const int64_t closed = r.ActiveChecked + r.PassiveChecked + 1;
    Update(r.ChangeStateTotal, first.changeState, v.stateChange, closed);
    if (v.downtimeDepth == 1) ++r.Downtime;
    if (v.checkType == 0) {
      const int64_t n = ++r.ActiveChecked;
      Update(r.ActiveLatency, first.activeLatency, v.latency, n);
      Update(r.ActiveExecutionTime, first.activeExecutionTime, v.executionTime, n);
      Update(r.ActiveChangeStateTotal, first.activeChangeState, v.stateChange, n);
      CountPeriods(r.ActiveByPeriod, SaturatingSub(NowSeconds(), v.lastCheck));
    } else {
      const int64_t n = ++r.PassiveChecked;
      Update(r.PassiveLatency, first.passiveLatency, v.latency, n);
      Update(r.PassiveExecutionTime, first.passiveExecutionTime, v.executionTime, n);
      Update(r.PassiveChangeStateTotal, first.passiveChangeState, v.stateChange, n);
      CountPeriods(r.PassiveByPeriod, SaturatingSub(NowSeconds(), v.lastCheck));
    }
    if (v.checked) ++r.Checked;
    if (v.flapping) ++r.Flapping;
    if (v.scheduled) ++r.Scheduled;
    // A state with no slot (a newer engine's, or a damaged file) must not land in another one.
    if (v.state >= 0 && static_cast<size_t>(v.state) < States) ++r.State[v.state];
  }

  void Value(std::string_view key, std::string_view value) {
    if (block_ == Block::kProgram) {
      ProgramValue(key, value);
      return;
    }
    const Key k = CheckKey(key);
    switch (k) {
      case Key::kOther:
        return;
      case Key::kHasBeenChecked:
        if (value == "1") values_.checked = true;
        return;
      case Key::kIsFlapping:
        if (value == "1") values_.flapping = true;
        return;
      case Key::kShouldBeScheduled:
        if (value == "1") values_.scheduled = true;
        return;
      case Key::kLatency:
      case Key::kExecutionTime:
      case Key::kStateChange: {
        Result<float> f = ParseFloat32(value);
        if (!f) Warn(fmt::format("Bad content for {}", key), f.error().message);
        SetCheckValue(k, 0, f.value_or(0));
        return;
      }
      default: {
        const int bits = (k == Key::kCheckType || k == Key::kCurrentState) ? 32 : 64;
        Result<int64_t> i = ParseInteger(value, bits);
        if (!i) Warn(fmt::format("Bad content for {}", key), i.error().message);
        SetCheckValue(k, i.value_or(0), 0);
        return;
      }
    }
  }

  // Stores a parsed number of a host or service block; a value that did not parse comes here
  // as 0.
  void SetCheckValue(Key k, int64_t i, float f) {
    switch (k) {
      case Key::kCheckType:
        values_.checkType = static_cast<int32_t>(i);
        break;
      case Key::kLastCheck:
        values_.lastCheck = i;
        break;
      case Key::kCurrentState:
        values_.state = static_cast<int32_t>(i);
        break;
      case Key::kDowntimeDepth:
        values_.downtimeDepth = i;
        break;
      case Key::kLatency:
        values_.latency = f;
        break;
      case Key::kExecutionTime:
        values_.executionTime = f;
        break;
      case Key::kStateChange:
        values_.stateChange = f;
        break;
      default:
        break;
    }
  }

  // A value that does not parse leaves its field as it was.
  void ProgramValue(std::string_view key, std::string_view value) {
    generalInformation& g = info_.General;
    switch (ProgramKey(key)) {
      case Key::kProgramStart:
        if (auto start = Integer(key, value, 64)) g.Uptime = SaturatingSub(NowSeconds(), *start);
        return;
      case Key::kExternalCommandStats: {
        // Only three figures have a slot; further ones are left unread.
        size_t slot = 0;
        while (slot < g.ExternalCommandByPeriod.size()) {
          const size_t comma = value.find(',');
          if (auto n = Integer(key, value.substr(0, comma), 64)) {
            g.ExternalCommandByPeriod[slot] = *n;
          }
          ++slot;
          if (comma == std::string_view::npos) break;
          value.remove_prefix(comma + 1);
        }
        return;
      }
      case Key::kUsedSlots:
        if (auto n = Integer(key, value, 32)) g.CommandBuffers[0] = static_cast<int32_t>(*n);
        return;
      case Key::kHighSlots:
        if (auto n = Integer(key, value, 32)) g.CommandBuffers[1] = static_cast<int32_t>(*n);
        return;
      case Key::kTotalSlots:
        if (auto n = Integer(key, value, 32)) g.CommandBuffers[2] = static_cast<int32_t>(*n);
        return;
      default:
        return;
    }
  }

  std::optional<int64_t> Integer(std::string_view key, std::string_view value, int bits) {
    Result<int64_t> n = ParseInteger(value, bits);
    if (n) return *n;
    Warn(fmt::format("Bad content for {}", key), n.error().message);
    return std::nullopt;
  }

  int64_t NowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch())
        .count();
  }

  logger::Logger& logger_;
  const platform::Clock& clock_;
  Information info_;
  Block block_ = Block::kNone;
  BlockValues values_;
  FirstValues hostFirst_;
  FirstValues serviceFirst_;
};

// The part of a line that crossed the end of a read, or that is too long to keep. It keeps at
// most `capacity` bytes, starting at the line's first non-blank byte; of anything beyond, only
// whether it holds an "=" and whether it holds anything but blanks.
class PendingLine {
 public:
  explicit PendingLine(size_t capacity)
      : buffer_(std::make_unique<char[]>(capacity)), capacity_(capacity) {}

  // True while nothing but blanks has been seen: those are trimmed anyway, so the rest of the
  // line can be read straight from the read buffer.
  bool empty() const { return kept_ == 0; }

  void Append(std::string_view part) {
    if (kept_ == 0) part = TrimLeft(part);
    const size_t take = std::min(part.size(), capacity_ - kept_);
    std::memcpy(buffer_.get() + kept_, part.data(), take);
    kept_ += take;
    part.remove_prefix(take);
    if (part.empty()) return;
    beyond_ += part.size();
    if (!overlong_) overlong_ = !TrimLeft(part).empty();
    if (!equalsBeyond_) equalsBeyond_ = std::memchr(part.data(), '=', part.size()) != nullptr;
  }

  // Hands the line to the folder and starts afresh.
  void Finish(Folder& folder) {
    const std::string_view kept(buffer_.get(), kept_);
    if (overlong_) {
      folder.LongLine(kept, equalsBeyond_, kept_ + beyond_);
    } else {
      // Whatever lay beyond the kept part was blanks: the kept part is the whole line.
      folder.Line(TrimRight(kept));
    }
    kept_ = 0;
    beyond_ = 0;
    overlong_ = false;
    equalsBeyond_ = false;
  }

 private:
  std::unique_ptr<char[]> buffer_;
  size_t capacity_;
  size_t kept_ = 0;
  uint64_t beyond_ = 0;
  bool overlong_ = false;  // non-blank bytes beyond the kept part
  bool equalsBeyond_ = false;
};

// Ends the span on every way out of Parse.
struct SpanEnd {
  std::shared_ptr<tracing::Span> span;
  ~SpanEnd() { span->End(); }
};

}  // namespace

Status::Status(std::string filename, std::shared_ptr<logger::Logger> logger,
               std::shared_ptr<platform::Clock> clock)
    : filename_(std::move(filename)),
      logger_(logger ? std::move(logger) : logger::Discard()),
      clock_(clock ? std::move(clock) : platform::RealClock()) {}

std::shared_ptr<Status> NewStatus(std::string filename, std::shared_ptr<logger::Logger> logger,
                                  std::shared_ptr<platform::Clock> clock) {
  return std::make_shared<Status>(std::move(filename), std::move(logger), std::move(clock));
}

Result<Information> Status::Parse(const Context& ctx) {
  tracing::StartedSpan started = tracing::GetTracer(kTracerName)->Start(ctx, "Parse");
  SpanEnd spanEnd{started.span};

  Result<utils::File> file = openFile ? openFile(filename_, kOpenTimeoutSeconds)
                                      : utils::OpenFileWithTimeout(filename_, kOpenTimeoutSeconds);
  if (!file) return std::unexpected(file.error());

  const size_t readSize = std::max<size_t>(this->readSize, 1);
  auto buffer = std::make_unique<char[]>(readSize);
  PendingLine pending(std::max(maxLineSize, kMinLineSize));
  const size_t lineLimit = std::max(maxLineSize, kMinLineSize);
  Folder folder(*logger_, *clock_);

  int failures = 0;
  for (;;) {
    Result<size_t> n = file->Read(buffer.get(), readSize);
    if (!n) {
      folder.Warn("Bad read line", n.error().message);
      // An error that comes back on every read would otherwise keep us here for ever.
      if (++failures >= kMaxReadFailures) return std::unexpected(n.error());
      continue;
    }
    failures = 0;
    if (*n == 0) break;

    const char* p = buffer.get();
    const char* const end = p + *n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (nl == nullptr) {
        pending.Append(std::string_view(p, end - p));
        break;
      }
      const std::string_view raw(p, nl - p);
      if (!pending.empty()) {
        pending.Append(raw);
        pending.Finish(folder);
      } else if (std::string_view line = TrimRight(TrimLeft(raw)); line.size() <= lineLimit) {
        // The common case: the whole line is in the read buffer; nothing is copied.
        folder.Line(line);
      } else {
        pending.Append(raw);
        pending.Finish(folder);
      }
      p = nl + 1;
    }
  }
  // A last line without a line feed.
  if (!pending.empty()) pending.Finish(folder);
  return folder.Take();
}

}  // namespace ostrel::parser::ostrelengine::status
