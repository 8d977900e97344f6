#include "utils/timeparse.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <string_view>

#include <date/date.h>

namespace ostrel::utils {
namespace {

using std::chrono::system_clock;

constexpr bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool IsUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
constexpr bool IsAlpha(char c) {
  return IsUpper(c) || (c >= 'a' && c <= 'z');
}
constexpr char Lower(char c) {
  return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `lower` is written in lower case.
bool EqualsIgnoreCase(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (Lower(word[i]) != lower[i]) return false;
  }
  return true;
}

bool AllUpper(std::string_view word) {
  for (char c : word) {
    if (!IsUpper(c)) return false;
  }
  return !word.empty();
}

constexpr std::array<std::string_view, 12> kMonths = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};
constexpr std::array<std::string_view, 7> kWeekdays = {
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};

// 1-12, or 0 when the word is no month name (full or three-letter, any case; also "Sept").
int MonthFromName(std::string_view word) {
  if (word.size() < 3) return 0;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (EqualsIgnoreCase(word, kMonths[i]) || EqualsIgnoreCase(word, kMonths[i].substr(0, 3))) {
      return static_cast<int>(i) + 1;
    }
  }
  return EqualsIgnoreCase(word, "sept") ? 9 : 0;
}

bool IsWeekdayName(std::string_view word) {
  if (word.size() < 3) return false;
  for (std::string_view day : kWeekdays) {
    if (EqualsIgnoreCase(word, day) || EqualsIgnoreCase(word, day.substr(0, 3))) return true;
  }
  return false;
}

struct NamedZone {
  std::string_view name;
  int offset_minutes;
};

// Abbreviations that are unambiguous enough in log files to be trusted. The North American set
// is what the TZ grok pattern accepts; the European ones are common in server logs.
constexpr std::array<NamedZone, 18> kZones = {{
    {"UTC", 0},
    {"GMT", 0},
    {"UT", 0},
    {"Z", 0},
    {"EST", -5 * 60},
    {"EDT", -4 * 60},
    {"CST", -6 * 60},
    {"CDT", -5 * 60},
    {"MST", -7 * 60},
    {"MDT", -6 * 60},
    {"PST", -8 * 60},
    {"PDT", -7 * 60},
    {"WET", 0},
    {"WEST", 60},
    {"CET", 60},
    {"CEST", 120},
    {"EET", 120},
    {"EEST", 180},
}};

// One date broken into its readings.
struct Fields {
  int year = 0;
  bool has_year = false;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int64_t nanos = 0;
  bool has_zone = false;  // false: a wall-clock reading in the host's zone
  int offset = 0;         // seconds east of UTC when has_zone
};

int TwoDigitYear(int yy) {
  return yy >= 69 ? 1900 + yy : 2000 + yy;
}

// Largest number of whole seconds a time point can hold either side of the epoch.
constexpr int64_t kMaxSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count() - 1;

std::optional<TimePoint> FromSeconds(int64_t seconds, int64_t nanos) {
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds) return std::nullopt;
  return TimePoint{} +
         std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(seconds)) +
         std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos));
}

std::tm LocalTm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Offset east of UTC, in seconds, that the host's zone applies at instant `t`.
int64_t LocalOffset(int64_t t) {
  return LocalTm(static_cast<std::time_t>(t)).tm_gmtoff;
}

// The instant at which the host's clock shows `wall` (a wall-clock reading counted like UTC
// seconds since the epoch).
//
// mktime would do this, but with TZ unset glibc re-checks /etc/localtime on every call, which
// costs several microseconds per log line; localtime_r reads the zone once. The offset depends
// on the instant being sought, so guess, check, and correct once: that settles everywhere but
// around a change of offset. A reading skipped when clocks go forward is taken with the offset
// from before the change (02:30 becomes 03:30 summer time, as mktime does); a reading repeated
// when they go back gives the later of its two instants.
int64_t LocalToUtc(int64_t wall) {
  const int64_t first = LocalOffset(wall);
  const int64_t second = LocalOffset(wall - first);
  if (second == first) return wall - first;
  const int64_t third = LocalOffset(wall - second);
  if (third == second) return wall - second;
  return wall - std::min(second, third);
}

std::optional<TimePoint> Build(const Fields& f) {
  if (f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  const date::year_month_day ymd{date::year{f.year}, date::month{static_cast<unsigned>(f.month)},
                                 date::day{static_cast<unsigned>(f.day)}};
  if (!ymd.ok()) return std::nullopt;  // 31 April is an error, not 1 May
  const int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  const int64_t wall = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
  return FromSeconds(f.has_zone ? wall - f.offset : LocalToUtc(wall), f.nanos);
}

class Parser {
 public:
  Parser(std::string_view text, const TimePoint* now)
      : p_(text.data()), end_(text.data() + text.size()), now_(now) {}

  // The zone of the text last parsed, when it named one.
  std::optional<std::chrono::seconds> Offset() const {
    if (!f_.has_zone) return std::nullopt;
    return std::chrono::seconds(f_.offset);
  }

  std::optional<TimePoint> Parse() {
    const char c = Peek();
    bool ok = false;
    if (IsDigit(c)) {
      const size_t n = DigitRun();
      const char next = Peek(n);
      const bool fraction = next == '.' && DigitRun(n + 1) > 0 && n + 1 + DigitRun(n + 1) == Left();
      if (n == Left() || fraction) {
        return Epoch(n);
      }
      if (n == 4 && (next == '-' || next == '/' || next == '.')) {
        ok = IsoDate();
      } else if (n <= 2 && next == '/') {
        ok = SlashDate();
      } else if (n <= 2 && next == '.') {
        ok = DottedDate();
      } else if (n <= 2 && (next == ' ' || next == '-')) {
        ok = DayMonthYear();
      }
    } else if (IsAlpha(c)) {
      const char* mark = p_;
      if (IsWeekdayName(TakeAlpha())) {
        Eat(',');
        if (SkipSpaces() == 0) return std::nullopt;
        ok = IsDigit(Peek()) ? DayMonthYear() : MonthFirst();
      } else {
        p_ = mark;
        ok = MonthFirst();
      }
    }
    if (!ok || !AtEnd()) return std::nullopt;
    return Resolve();
  }

  // 02/Jan/2006:15:04:05 -0700, nothing more or less (a fraction after the seconds is allowed).
  std::optional<TimePoint> AccessLog() {
    if (!Int(2, 2, f_.day) || !Eat('/')) return std::nullopt;
    const std::string_view month = TakeAlpha();
    if (month.size() != 3 || (f_.month = MonthFromName(month)) == 0) return std::nullopt;
    if (!Eat('/') || !Int(4, 4, f_.year) || !Eat(':') || !Int(2, 2, f_.hour) || !Eat(':') ||
        !Int(2, 2, f_.minute) || !Eat(':') || !Int(2, 2, f_.second)) {
      return std::nullopt;
    }
    Fraction(false);
    if (!Eat(' ')) return std::nullopt;
    const char sign = Peek();
    if (sign != '+' && sign != '-') return std::nullopt;
    ++p_;
    int hhmm = 0;
    if (!Int(4, 4, hhmm) || !AtEnd() || !SetOffset(sign, hhmm / 100, hhmm % 100)) {
      return std::nullopt;
    }
    f_.has_year = true;
    return Build(f_);
  }

 private:
  // --- scanning ---
  bool AtEnd() const { return p_ == end_; }
  size_t Left() const { return static_cast<size_t>(end_ - p_); }
  char Peek(size_t ahead = 0) const { return Left() > ahead ? p_[ahead] : '\0'; }
  bool Eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  size_t SkipSpaces() {
    size_t n = 0;
    for (; p_ != end_ && *p_ == ' '; ++p_) ++n;
    return n;
  }
  size_t DigitRun(size_t from = 0) const {
    size_t n = from;
    while (n < Left() && IsDigit(p_[n])) ++n;
    return n - from;
  }
  std::string_view TakeAlpha() {
    const char* start = p_;
    while (p_ != end_ && IsAlpha(*p_)) ++p_;
    return {start, static_cast<size_t>(p_ - start)};
  }
  // Consumes `n` digits (at most 19, so the value fits).
  uint64_t Take(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + static_cast<uint64_t>(*p_++ - '0');
    return v;
  }
  // Consumes a whole run of digits if its length is within [min, max]; a longer run is refused
  // rather than split, so "123" is never read as a day followed by junk.
  bool Int(size_t min, size_t max, int& out) {
    const size_t n = DigitRun();
    if (n < min || n > max) return false;
    out = static_cast<int>(Take(n));
    return true;
  }

  TimePoint Now() {
    if (now_ == nullptr) {
      cachedNow_ = system_clock::now();
      now_ = &cachedNow_;
    }
    return *now_;
  }

  // --- pieces ---

  // Digits after the seconds: a fraction introduced by ".", "," (log4j, Python) or, when
  // allowed, ":"; digits beyond nanoseconds are dropped.
  void Fraction(bool allow_colon) {
    const char c = Peek();
    if (!(c == '.' || c == ',' || (allow_colon && c == ':')) || !IsDigit(Peek(1))) return;
    ++p_;
    int64_t nanos = 0;
    int digits = 0;
    for (; p_ != end_ && IsDigit(*p_); ++p_) {
      if (digits < 9) {
        nanos = nanos * 10 + (*p_ - '0');
        ++digits;
      }
    }
    for (; digits < 9; ++digits) nanos *= 10;
    f_.nanos = nanos;
  }

  // h:mm, hh:mm, hh:mm:ss with an optional fraction, then an optional AM/PM.
  bool Clock() {
    if (!Int(1, 2, f_.hour) || !Eat(':') || !Int(2, 2, f_.minute)) return false;
    if (Eat(':')) {
      if (!Int(2, 2, f_.second)) return false;
      Fraction(true);
    }
    return Meridiem();
  }

  // hhmm or hhmmss, as ISO 8601's basic format writes the time.
  bool CompactClock() {
    const size_t n = DigitRun();
    if (n != 4 && n != 6) return false;
    f_.hour = static_cast<int>(Take(2));
    f_.minute = static_cast<int>(Take(2));
    if (n == 6) {
      f_.second = static_cast<int>(Take(2));
      Fraction(false);
    }
    return true;
  }

  bool Meridiem() {
    const char* mark = p_;
    SkipSpaces();
    const std::string_view word = TakeAlpha();
    const bool am = EqualsIgnoreCase(word, "am");
    const bool pm = EqualsIgnoreCase(word, "pm");
    if (!am && !pm) {
      p_ = mark;
      return true;
    }
    if (f_.hour < 1 || f_.hour > 12) return false;
    f_.hour = f_.hour % 12 + (pm ? 12 : 0);
    return true;
  }

  bool SetOffset(char sign, int hours, int minutes) {
    if (hours > 23 || minutes > 59) return false;
    const int offset = hours * 3600 + minutes * 60;
    f_.has_zone = true;
    f_.offset = sign == '-' ? -offset : offset;
    return true;
  }

  // +hh, +hhmm, +hh:mm (or with "-").
  bool NumericOffset() {
    const char sign = Peek();
    if (sign != '+' && sign != '-') return false;
    ++p_;
    int hours = 0;
    int minutes = 0;
    const size_t n = DigitRun();
    if (n == 4) {
      const int hhmm = static_cast<int>(Take(4));
      hours = hhmm / 100;
      minutes = hhmm % 100;
    } else if (n == 2) {
      hours = static_cast<int>(Take(2));
      if (Eat(':') && !Int(2, 2, minutes)) return false;
    } else {
      return false;
    }
    return SetOffset(sign, hours, minutes);
  }

  // The host zone's own abbreviations (winter and summer) are the only unknown names we can
  // interpret, as the local zone itself.
  bool IsLocalZoneName(std::string_view name) {
    const date::year year = date::year_month_day{date::floor<date::days>(Now())}.year();
    for (const date::month month : {date::January, date::July}) {
      const date::sys_days probe{year / month / 1};
      const std::tm local =
          LocalTm(static_cast<std::time_t>(probe.time_since_epoch().count() * 86400));
      if (local.tm_zone != nullptr && name == local.tm_zone) return true;
    }
    return false;
  }

  // A zone at the current position; false, with nothing consumed, when there is none.
  bool Zone() {
    const char* mark = p_;
    if (Peek() == '+' || Peek() == '-') {
      if (!NumericOffset()) {
        p_ = mark;
        return false;
      }
      OffsetName();
      return true;
    }
    const std::string_view name = TakeAlpha();
    if (name == "z") {  // RFC 3339 allows the lower-case form
      f_.has_zone = true;
      f_.offset = 0;
      return true;
    }
    for (const NamedZone& zone : kZones) {
      if (name != zone.name) continue;
      f_.has_zone = true;
      f_.offset = zone.offset_minutes * 60;
      // GMT+0200 and the like: the offset that follows the universal zone is the real one.
      const bool universal = name == "UTC" || name == "GMT" || name == "UT";
      if (universal && (Peek() == '+' || Peek() == '-') && !NumericOffset()) {
        p_ = mark;
        return false;
      }
      return true;
    }
    if (AllUpper(name) && IsLocalZoneName(name)) return true;
    p_ = mark;
    return false;
  }

  // The zone name that may follow a numeric offset ("-0700 MST", "+0100 (CET)"): the offset
  // already says everything, so the name is skipped.
  void OffsetName() {
    const char* mark = p_;
    SkipSpaces();
    const bool paren = Eat('(');
    const std::string_view name = TakeAlpha();
    if (AllUpper(name) && (!paren || Eat(')'))) return;
    p_ = mark;
  }

  // Optional blanks and zone, then the end of the text.
  bool ZoneThenEnd() {
    SkipSpaces();
    if (AtEnd()) return true;
    return Zone() && AtEnd();
  }

  // End of the text, or blanks, a time and an optional zone.
  bool OptionalTime() {
    if (AtEnd()) return true;
    if (SkipSpaces() == 0 || !Clock()) return false;
    return ZoneThenEnd();
  }

  // --- layouts ---

  std::optional<TimePoint> Epoch(size_t n) {
    if (n > 19) return std::nullopt;
    if (n == Left() && (n == 8 || n == 14)) {  // YYYYMMDD[hhmmss]
      f_.year = static_cast<int>(Take(4));
      f_.month = static_cast<int>(Take(2));
      f_.day = static_cast<int>(Take(2));
      if (n == 14) {
        f_.hour = static_cast<int>(Take(2));
        f_.minute = static_cast<int>(Take(2));
        f_.second = static_cast<int>(Take(2));
      }
      f_.has_year = true;
      return Build(f_);
    }
    const uint64_t v = Take(n);
    if (!AtEnd()) {  // seconds with a fraction
      if (n > 11) return std::nullopt;
      Fraction(false);
      return FromSeconds(static_cast<int64_t>(v), f_.nanos);
    }
    if (n <= 11) return FromSeconds(static_cast<int64_t>(v), 0);
    if (n <= 13) return FromSeconds(static_cast<int64_t>(v / 1000), (v % 1000) * 1000000);
    if (n <= 16) return FromSeconds(static_cast<int64_t>(v / 1000000), (v % 1000000) * 1000);
    return FromSeconds(static_cast<int64_t>(v / 1000000000), v % 1000000000);
  }

  // 2006-01-02[(T| )time[zone]], also with "/" or "." between the date's parts.
  bool IsoDate() {
    f_.year = static_cast<int>(Take(4));
    f_.has_year = true;
    const char sep = *p_++;
    if (!Int(1, 2, f_.month) || !Eat(sep) || !Int(1, 2, f_.day)) return false;
    if (AtEnd()) return true;
    if (!Eat('T') && !Eat('t') && SkipSpaces() == 0) return false;
    const size_t n = DigitRun();
    if (!((n == 4 || n == 6) ? CompactClock() : Clock())) return false;
    return ZoneThenEnd();
  }

  // 01/02/2006 [time] (month first unless the first number cannot be a month), or the log4j
  // form 02/01 15:04:05,000 (day first, no year).
  bool SlashDate() {
    int a = 0;
    int b = 0;
    if (!Int(1, 2, a) || !Eat('/') || !Int(1, 2, b)) return false;
    if (Eat('/')) {
      if (!Int(4, 4, f_.year)) return false;
      f_.has_year = true;
      f_.month = a > 12 ? b : a;
      f_.day = a > 12 ? a : b;
      return OptionalTime();
    }
    f_.day = a;
    f_.month = b;
    if (SkipSpaces() == 0 || !Clock()) return false;
    return ZoneThenEnd();
  }

  // 02.01.2006 [time]: the dotted form is day first everywhere it is used.
  bool DottedDate() {
    if (!Int(1, 2, f_.day) || !Eat('.') || !Int(1, 2, f_.month) || !Eat('.') ||
        !Int(4, 4, f_.year)) {
      return false;
    }
    f_.has_year = true;
    return OptionalTime();
  }

  // 02 Jan 2006 [time [zone]] and 02-Jan-06 [time [zone]] (RFC 822/1123/850 after the weekday).
  bool DayMonthYear() {
    if (!Int(1, 2, f_.day)) return false;
    const bool dashed = Eat('-');
    if (!dashed && SkipSpaces() == 0) return false;
    if ((f_.month = MonthFromName(TakeAlpha())) == 0) return false;
    if (dashed ? !Eat('-') : SkipSpaces() == 0) return false;
    const size_t n = DigitRun();
    if (n == 2) {
      f_.year = TwoDigitYear(static_cast<int>(Take(2)));
    } else if (n == 4) {
      f_.year = static_cast<int>(Take(4));
    } else {
      return false;
    }
    f_.has_year = true;
    return OptionalTime();
  }

  // Jan _2 15:04:05 [zone] [2006] (syslog, ANSI C, Unix date, Ruby), Jan 2[,] 2006 [time [zone]].
  bool MonthFirst() {
    if ((f_.month = MonthFromName(TakeAlpha())) == 0) return false;
    if (SkipSpaces() == 0 || !Int(1, 2, f_.day)) return false;
    Eat(',');
    if (SkipSpaces() == 0) return false;  // a month and a day alone are too vague
    if (DigitRun() == 4 && Peek(4) != ':') {
      f_.year = static_cast<int>(Take(4));
      f_.has_year = true;
      return OptionalTime();
    }
    if (!Clock()) return false;
    bool zone_seen = false;
    while (!AtEnd()) {
      if (SkipSpaces() == 0) return false;
      if (!f_.has_year && DigitRun() == 4) {
        f_.year = static_cast<int>(Take(4));
        f_.has_year = true;
      } else if (zone_seen || !Zone()) {
        return false;
      } else {
        zone_seen = true;
      }
    }
    return true;
  }

  std::optional<TimePoint> Resolve() {
    if (f_.has_year) return Build(f_);
    const TimePoint now = Now();
    f_.year = LocalTm(system_clock::to_time_t(now)).tm_year + 1900;
    std::optional<TimePoint> t = Build(f_);
    if (t && *t > now + std::chrono::hours(24)) {
      --f_.year;
      t = Build(f_);
    }
    return t;
  }

  const char* p_;
  const char* end_;
  const TimePoint* now_;
  TimePoint cachedNow_;
  Fields f_;
};

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

Result<ZonedTime> ConvertZoned(std::string_view datetime, const TimePoint* now) {
  const std::string_view text = Trim(datetime);
  Parser permissive(text, now);
  if (auto t = permissive.Parse()) return ZonedTime{*t, permissive.Offset()};
  Parser accessLog(text, now);
  if (auto t = accessLog.AccessLog()) return ZonedTime{*t, accessLog.Offset()};
  return Failf("Bad date format: {}", datetime);
}

Result<TimePoint> Convert(std::string_view datetime, const TimePoint* now) {
  auto zoned = ConvertZoned(datetime, now);
  if (!zoned) return std::unexpected(zoned.error());
  return zoned->At;
}

}  // namespace

std::optional<TimePoint> ParseDateTime(std::string_view text, TimePoint now) {
  return Parser(text, &now).Parse();
}

std::optional<TimePoint> ParseAccessLogTime(std::string_view text) {
  return Parser(text, nullptr).AccessLog();
}

Result<TimePoint> StringToTime(std::string_view datetime, TimePoint now) {
  return Convert(datetime, &now);
}

// The clock is read only for dates without a year, so most lines never pay for it.
Result<TimePoint> StringToTime(std::string_view datetime) {
  return Convert(datetime, nullptr);
}

Result<ZonedTime> StringToZonedTime(std::string_view datetime) {
  return ConvertZoned(datetime, nullptr);
}

}  // namespace ostrel::utils
