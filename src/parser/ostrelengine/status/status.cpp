#include "parser/ostrelengine/status/status.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Space, tab, line feed, carriage return, vertical tab, form feed.
constexpr uint64_t kBlanks = (uint64_t{1} << ' ') | (uint64_t{1} << '\t') | (uint64_t{1} << '\n') |
                             (uint64_t{1} << '\r') | (uint64_t{1} << '\v') | (uint64_t{1} << '\f');

constexpr bool IsBlank(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= ' ' && ((kBlanks >> u) & 1) != 0;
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

// The keys of host and service blocks. Most lines of those blocks carry a key the reader
// ignores, dozens per block, so telling them apart is the hot path of a parse: a key is looked
// up in a small table by its length and second byte, then compared as three 8-byte words.
constexpr std::pair<std::string_view, Key> kCheckKeys[] = {
    {"check_type", Key::kCheckType},
    {"last_check", Key::kLastCheck},
    {"current_state", Key::kCurrentState},
    {"scheduled_downtime_depth", Key::kDowntimeDepth},
    {"check_latency", Key::kLatency},
    {"check_execution_time", Key::kExecutionTime},
    {"percent_state_change", Key::kStateChange},
    {"has_been_checked", Key::kHasBeenChecked},
    {"is_flapping", Key::kIsFlapping},
    {"should_be_scheduled", Key::kShouldBeScheduled},
};
constexpr size_t kMinCheckKey = 10;  // the three words cover keys of 8 to 24 bytes
constexpr size_t kMaxCheckKey = 24;

constexpr size_t CheckSlot(size_t size, char second) {
  return (size * 2 + static_cast<unsigned char>(second)) & 15;
}

// The word at p[at, at + 8) as a load from memory gives it on this machine.
constexpr uint64_t WordOf(std::string_view s, size_t at) {
  uint64_t w = 0;
  for (size_t i = 0; i < 8; ++i) {
    const uint64_t byte = static_cast<unsigned char>(s[at + i]);
    w |= std::endian::native == std::endian::little ? byte << (8 * i) : byte << (8 * (7 - i));
  }
  return w;
}

// Where the three words of a key of `size` bytes start: they overlap for short keys.
constexpr std::array<size_t, 3> WordOffsets(size_t size) {
  return {0, std::min<size_t>(8, size - 8), size - 8};
}

struct CheckKeyEntry {
  size_t size = 0;  // 0: no key here
  Key key = Key::kOther;
  std::array<uint64_t, 3> words{};
};

constexpr std::array<CheckKeyEntry, 16> MakeCheckKeyTable() {
  std::array<CheckKeyEntry, 16> table{};
  for (const auto& [name, key] : kCheckKeys) {
    CheckKeyEntry& e = table[CheckSlot(name.size(), name[1])];
    e.size = name.size();
    e.key = key;
    const auto offsets = WordOffsets(name.size());
    for (size_t i = 0; i < 3; ++i) e.words[i] = WordOf(name, offsets[i]);
  }
  return table;
}
constexpr std::array<CheckKeyEntry, 16> kCheckKeyTable = MakeCheckKeyTable();

// Every key has a slot of its own, and lies within the sizes the words cover.
constexpr bool CheckKeyTableIsSound() {
  for (const auto& [name, key] : kCheckKeys) {
    if (name.size() < kMinCheckKey || name.size() > kMaxCheckKey) return false;
    if (kCheckKeyTable[CheckSlot(name.size(), name[1])].key != key) return false;
  }
  return true;
}
static_assert(CheckKeyTableIsSound());

inline uint64_t LoadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

[[gnu::always_inline]] inline Key CheckKey(std::string_view key) {
  const size_t n = key.size();
  if (n < 2) return Key::kOther;
  // An entry's size is that of a table key, so a match also means the words can be loaded.
  const CheckKeyEntry& e = kCheckKeyTable[CheckSlot(n, key[1])];
  if (e.size != n) return Key::kOther;
  const auto offsets = WordOffsets(n);
  for (size_t i = 0; i < 3; ++i) {
    if (LoadWord(key.data() + offsets[i]) != e.words[i]) return Key::kOther;
  }
  return e.key;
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

  // One line, blanks at both ends removed. `eq` is where its first "=" is, or npos for none,
  // when the caller already knows; kFindEquals when it does not.
  void Line(std::string_view line, size_t eq = kFindEquals) {
    if (line.empty() || line[0] == '#') return;
    if (line.size() == 1 && line[0] == '}') {
      Close();
      return;
    }
    if (line.back() == '{' && Open(line)) return;
    if (block_ == Block::kNone || block_ == Block::kInfo) return;

    if (eq == kFindEquals) {
      const void* found = std::memchr(line.data(), '=', line.size());
      eq = found == nullptr ? std::string_view::npos
                            : static_cast<size_t>(static_cast<const char*>(found) - line.data());
    }
    if (eq == std::string_view::npos) {
      Warn("Bad line format", fmt::format("Line: {}", line));
      return;
    }
    Value(line.substr(0, eq), line.substr(eq + 1));
  }

  static constexpr size_t kFindEquals = std::string_view::npos - 1;

  // Most lines hold an "=" and a key the reader has no use for. Given the key of such a line
  // (from its first non-blank byte to its "="), answers whether the line is surely ignored: a
  // comment, a line outside the blocks read, or a key not read in the open block. A line with
  // an "=" can be neither "}" nor a block opener, so nothing else about it matters.
  bool Ignored(std::string_view key) const {
    if (block_ == Block::kHost || block_ == Block::kService) {
      return (!key.empty() && key[0] == '#') || CheckKey(key) == Key::kOther;
    }
    if (block_ == Block::kProgram) {
      return (!key.empty() && key[0] == '#') || ProgramKey(key) == Key::kOther;
    }
    return true;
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
      ProgramValue(ProgramKey(key), key, value);
    } else {
      CheckValue(CheckKey(key), key, value);
    }
  }

  void CheckValue(Key k, std::string_view key, std::string_view value) {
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
  void ProgramValue(Key k, std::string_view key, std::string_view value) {
    generalInformation& g = info_.General;
    switch (k) {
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

// Where the line feeds and the equals signs of 64 bytes are, one bit per byte. Status files are
// mostly short lines (two dozen bytes on average), for which a memchr per line costs more in
// set-up than in search; finding both characters for a whole block at once does not.
struct BlockMasks {
  uint64_t newline;
  uint64_t equals;
};

inline BlockMasks ScanBlock(const char* p) {
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i equals = _mm_set1_epi8('=');
  uint64_t nl = 0;
  uint64_t eq = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    nl |=
        static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, newline))))
        << (16 * i);
    eq |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, equals))))
          << (16 * i);
  }
  return {nl, eq};
#else
  uint64_t nl = 0;
  uint64_t eq = 0;
  for (int i = 0; i < 64; ++i) {
    nl |= static_cast<uint64_t>(p[i] == '\n') << i;
    eq |= static_cast<uint64_t>(p[i] == '=') << i;
  }
  return {nl, eq};
#endif
}

// Bits at positions `from` and above.
inline uint64_t BitsFrom(size_t from) {
  return from >= 64 ? 0 : ~uint64_t{0} << from;
}

// Calls line(start, end, eq) for each line [start, end) of data[0, size) that ends with a line
// feed, where eq is the offset of the line's first "=" or npos; then rest(start) with the start
// of the unfinished last line, if any.
template <typename OnLine, typename OnRest>
void ScanLines(const char* data, size_t size, OnLine&& line, OnRest&& rest) {
  size_t start = 0;                    // of the current line
  size_t eq = std::string_view::npos;  // its first "=", once seen
  for (size_t base = 0; base < size; base += 64) {
    BlockMasks m;
    if (size - base >= 64) {
      m = ScanBlock(data + base);
    } else {
      // The tail, padded with bytes that are neither a line feed nor an equals sign.
      char tail[64] = {};
      std::memcpy(tail, data + base, size - base);
      m = ScanBlock(tail);
    }
    uint64_t newlines = m.newline;
    while (newlines != 0) {
      const size_t at = static_cast<size_t>(__builtin_ctzll(newlines));
      if (eq == std::string_view::npos) {
        const uint64_t candidates =
            m.equals & BitsFrom(start > base ? start - base : 0) & ~BitsFrom(at);
        if (candidates != 0) eq = base + static_cast<size_t>(__builtin_ctzll(candidates));
      }
      line(start, base + at, eq);
      start = base + at + 1;
      eq = std::string_view::npos;
      newlines &= newlines - 1;
    }
    if (eq == std::string_view::npos) {
      const uint64_t candidates = m.equals & BitsFrom(start > base ? start - base : 0);
      if (candidates != 0) eq = base + static_cast<size_t>(__builtin_ctzll(candidates));
    }
  }
  if (start < size) rest(start);
}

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
  const size_t lineLimit = std::max(maxLineSize, kMinLineSize);
  PendingLine pending(lineLimit);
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

    const char* const data = buffer.get();
    const size_t size = *n;
    // Everything but the common case, kept out of the loop so that the loop stays small.
    auto slow = [&](size_t start, size_t end, size_t eq) __attribute__((noinline)) {
      const std::string_view raw(data + start, end - start);
      if (!pending.empty()) {
        // The rest of a line begun in an earlier read.
        pending.Append(raw);
        pending.Finish(folder);
        return;
      }
      // The whole line is in the read buffer; nothing is copied.
      size_t first = 0;
      while (first < raw.size() && IsBlank(raw[first])) ++first;
      size_t last = raw.size();
      while (last > first && IsBlank(raw[last - 1])) --last;
      if (last - first > lineLimit) {
        pending.Append(raw);
        pending.Finish(folder);
        return;
      }
      folder.Line(raw.substr(first, last - first),
                  eq == std::string_view::npos ? eq : eq - start - first);
    };
    ScanLines(
        data, size,
        [&](size_t start, size_t end, size_t eq) {
          // The common case: a line with an "=" whose key the reader has no use for.
          if (eq != std::string_view::npos && pending.empty()) {
            const char* p = data + start;
            while (p < data + eq && IsBlank(*p)) ++p;
            if (folder.Ignored(std::string_view(p, data + eq - p))) return;
          }
          slow(start, end, eq);
        },
        [&](size_t start) { pending.Append(std::string_view(data + start, size - start)); });
  }
  // A last line without a line feed.
  if (!pending.empty()) pending.Finish(folder);
  return folder.Take();
}

}  // namespace ostrel::parser::ostrelengine::status
