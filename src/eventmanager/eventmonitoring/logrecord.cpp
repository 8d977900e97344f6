// The JSON log record of followed log files, and the time forms of events.
#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "eventmanager/eventmonitoring/eventmonitoring.h"
#include "utils/json.h"

namespace ostrel::eventmonitoring {

namespace {

// The record's members, in their order; the two maps are left out when empty.
void AppendRecord(std::string& out, std::string_view loggroup, std::string_view timestamp,
                  std::string_view message, const utils::Tags& tags, const utils::Tags& metadata) {
  out.reserve(out.size() + loggroup.size() + timestamp.size() + message.size() + 64);
  // The keys need no escaping: written as they are.
  out.append(R"({"loggroup":)");
  utils::AppendJSONString(out, loggroup);
  out.append(R"(,"timestamp":)");
  utils::AppendJSONString(out, timestamp);
  out.append(R"(,"message":)");
  utils::AppendJSONString(out, message);
  if (!tags.empty()) {
    out.append(R"(,"tags":)");
    utils::AppendJSONStringMap(out, tags);
  }
  if (!metadata.empty()) {
    out.append(R"(,"metadata":)");
    utils::AppendJSONStringMap(out, metadata);
  }
  out.push_back('}');
}

// Two decimal digits of 0 <= n <= 99.
char* PutTwo(char* at, unsigned n) {
  at[0] = static_cast<char>('0' + n / 10);
  at[1] = static_cast<char>('0' + n % 10);
  return at + 2;
}

}  // namespace

Result<std::string> EncodeLogLine(const logLine& line) {
  // Nothing here can fail to encode (invalid UTF-8 becomes U+FFFD), so the result is always a
  // record; the Result keeps callers ready for record fields that could.
  std::string out;
  AppendRecord(out, line.Loggroup, line.Timestamp, line.Message, line.Tags, line.Metadata);
  return out;
}

void AppendLogRecord(std::string& out, std::string_view loggroup,
                     std::chrono::system_clock::time_point time, std::chrono::seconds utcOffset,
                     std::string_view message, const utils::Tags& tags,
                     const utils::Tags& metadata) {
  char timestamp[64];
  const size_t length = AppendRFC3339(timestamp, time, utcOffset);
  AppendRecord(out, loggroup, std::string_view(timestamp, length), message, tags, metadata);
}

size_t AppendRFC3339(char (&out)[64], std::chrono::system_clock::time_point time,
                     std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  // Whole seconds, rounded down: a time just before a second boundary still shows the second
  // it is in, also before 1970.
  const sys_seconds local = floor<seconds>(time) + utc_offset;
  const sys_days day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss<seconds> clock(local - day);
  // Minutes of offset, truncated toward zero; seconds of an offset are not shown.
  long long minutes = utc_offset.count() / 60;
  const char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;

  const int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999 || minutes / 60 > 99) {
    // Outside the common form: offsets of 100 hours and more, and years before 0 or of more
    // than four digits (beyond the nanosecond clock's range of 1678-2262, but the text does not
    // depend on it).
    auto end =
        fmt::format_to_n(out, sizeof out, "{}{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}",
                         year < 0 ? "-" : "", year < 0 ? -year : year,
                         static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                         clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    size_t length = std::min(end.size, sizeof out);
    if (utc_offset.count() == 0) {
      if (length < sizeof out) out[length++] = 'Z';
      return length;
    }
    end = fmt::format_to_n(out + length, sizeof out - length, "{}{:02d}:{:02d}", sign, minutes / 60,
                           minutes % 60);
    return std::min(length + end.size, sizeof out);
  }
  char* at = out;
  at = PutTwo(at, static_cast<unsigned>(year / 100));
  at = PutTwo(at, static_cast<unsigned>(year % 100));
  *at++ = '-';
  at = PutTwo(at, static_cast<unsigned>(date.month()));
  *at++ = '-';
  at = PutTwo(at, static_cast<unsigned>(date.day()));
  *at++ = 'T';
  at = PutTwo(at, static_cast<unsigned>(clock.hours().count()));
  *at++ = ':';
  at = PutTwo(at, static_cast<unsigned>(clock.minutes().count()));
  *at++ = ':';
  at = PutTwo(at, static_cast<unsigned>(clock.seconds().count()));
  if (utc_offset.count() == 0) {
    *at++ = 'Z';
  } else {
    *at++ = sign;
    at = PutTwo(at, static_cast<unsigned>(minutes / 60));
    *at++ = ':';
    at = PutTwo(at, static_cast<unsigned>(minutes % 60));
  }
  return static_cast<size_t>(at - out);
}

std::string FormatRFC3339(std::chrono::system_clock::time_point time,
                          std::chrono::seconds utc_offset) {
  char text[64];
  return std::string(text, AppendRFC3339(text, time, utc_offset));
}

std::string FormatRFC3339Local(std::chrono::system_clock::time_point time) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm local{};
  long offset = 0;
  if (localtime_r(&seconds, &local) != nullptr) offset = local.tm_gmtoff;
  return FormatRFC3339(time, std::chrono::seconds(offset));
}

int64_t WholeSecondMicros(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count() * 1000000;
}

}  // namespace ostrel::eventmonitoring
