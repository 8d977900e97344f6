// The JSON log record of followed log files, and the time forms of events.
#include <ctime>

#include <fmt/format.h>

#include "eventmanager/eventmonitoring/eventmonitoring.h"
#include "utils/json.h"

namespace ostrel::eventmonitoring {

Result<std::string> EncodeLogLine(const logLine& line) {
  // Nothing here can fail to encode (invalid UTF-8 becomes U+FFFD), so the result is always a
  // record; the Result keeps callers ready for record fields that could.
  std::string out;
  out.reserve(line.Loggroup.size() + line.Timestamp.size() + line.Message.size() + 64);
  out.push_back('{');
  utils::AppendJSONKey(out, "loggroup");
  utils::AppendJSONString(out, line.Loggroup);
  out.push_back(',');
  utils::AppendJSONKey(out, "timestamp");
  utils::AppendJSONString(out, line.Timestamp);
  out.push_back(',');
  utils::AppendJSONKey(out, "message");
  utils::AppendJSONString(out, line.Message);
  if (!line.Tags.empty()) {
    out.push_back(',');
    utils::AppendJSONKey(out, "tags");
    utils::AppendJSONStringMap(out, line.Tags);
  }
  if (!line.Metadata.empty()) {
    out.push_back(',');
    utils::AppendJSONKey(out, "metadata");
    utils::AppendJSONStringMap(out, line.Metadata);
  }
  out.push_back('}');
  return out;
}

std::string FormatRFC3339(std::chrono::system_clock::time_point time,
                          std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  // Whole seconds, rounded down: a time just before a second boundary still shows the second
  // it is in, also before 1970.
  const sys_seconds local = floor<seconds>(time) + utc_offset;
  const sys_days day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss<seconds> clock(local - day);

  std::string out;
  out.reserve(25);
  const int year = static_cast<int>(date.year());
  if (year < 0) {
    fmt::format_to(std::back_inserter(out), "-{:04d}", -year);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04d}", year);
  }
  fmt::format_to(std::back_inserter(out), "-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}",
                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (utc_offset.count() == 0) {
    out.push_back('Z');
    return out;
  }
  // Minutes of offset, truncated toward zero; seconds of an offset are not shown.
  long long minutes = utc_offset.count() / 60;
  out.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  fmt::format_to(std::back_inserter(out), "{:02d}:{:02d}", minutes / 60, minutes % 60);
  return out;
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
