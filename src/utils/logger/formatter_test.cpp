/*
 * Checks how Formatter parses a template and renders a record, mostly through tables of layouts
 * and expected text. The fixture supplies a record with fixed fields and pins the time zone to
 * UTC, because %{time} prints local time and would otherwise depend on the machine. The zone is
 * process-wide state, so it is saved before a test and restored after it.
 */
#include "utils/logger/formatter.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "configurator/configurator.h"

namespace ostrel::logger {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Sets the time zone for one test and puts the previous one back.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied at once, because the setenv in SetZone may invalidate the pointer from
    // getenv.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    SetZone("UTC");
  }
  void TearDown() override {
    // An absent TZ has to be removed again. Setting it to an empty string would not bring back the
    // system's default zone.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void SetZone(const char* zone) {
    setenv("TZ", zone, 1);
    // Changing the variable is not enough: localtime_r may keep using the old zone until tzset
    // reads it.
    tzset();
  }

  // 2024-03-18 18:37:06.250 UTC
  static Record MakeRecord(std::string message = "disk full") {
    Record r;
    r.id = 42;
    // The 250 ms are there to show that fractions do not reach the output: the seconds print as
    // 06. The module keeps its default, "agent".
    r.time = sys_days{2024y / March / 18} + 18h + 37min + 6s + 250ms;
    r.level = Level::Warning;
    r.message = std::move(message);
    return r;
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(ZoneTest, RendersTemplates) {
  struct Case {
    std::string layout;
    std::string want;
  };
  // A name ends at the first colon, so "%H:%M:%S" stays whole as the option. A placeholder ends at
  // the first "}", so the second one in "}{%{level}}" is text. "%%" is not an escape. For %j, 31 +
  // 29 + 18 gives day 078 of a leap year.
  const Case cases[] = {
      {configurator::kDefaultLogFormat, "[2024-03-18 18:37:06][WARNING] - disk full"},
      {"%{message}", "disk full"},
      {"%{level}", "WARNING"},
      {"%{time}", "2024-03-18 18:37:06"},
      {"%{time:}", "2024-03-18 18:37:06"},
      {"%{time:%H:%M:%S} %{level}", "18:37:06 WARNING"},
      {"%{time:%d/%m/%y %j}", "18/03/24 078"},
      {"%{module}#%{id}: %{message}", "agent#42: disk full"},
      {"%{message}|%{message}", "disk full|disk full"},
      {"plain text", "plain text"},
      {"", ""},
      // An option only the time uses is ignored elsewhere.
      {"%{level:.4s} %{message:%s}", "WARNING disk full"},
      // Unknown, empty and unterminated placeholders stay as written.
      {"%{color}%{message}%{color:reset}", "%{color}disk full%{color:reset}"},
      {"%{}%{:x}", "%{}%{:x}"},
      {"%{Message}", "%{Message}"},
      {"a %{mess b %{message}", "a %{mess b disk full"},
      {"100% sure %{message", "100% sure %{message"},
      {"%%{level}%", "%WARNING%"},
      {"}{%{level}}", "}{WARNING}"},
  };
  const Record record = MakeRecord();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(Formatter(c.layout).Format(record), c.want);
  }
}

// The template is parsed before any message is seen, and the message is appended unchanged, so
// placeholders in logged text are not expanded.
TEST_F(ZoneTest, MessageIsNotExpandedAgain) {
  EXPECT_EQ(Formatter("[%{level}] %{message}").Format(MakeRecord("%{level} %{time} 50%")),
            "[WARNING] %{level} %{time} 50%");
}

TEST_F(ZoneTest, EveryLevelName) {
  Record record = MakeRecord("m");
  const Formatter formatter("%{level}:%{message}");
  const std::pair<Level, std::string> cases[] = {
      {Level::Critical, "CRITICAL:m"}, {Level::Error, "ERROR:m"}, {Level::Warning, "WARNING:m"},
      {Level::Notice, "NOTICE:m"},     {Level::Info, "INFO:m"},   {Level::Debug, "DEBUG:m"},
  };
  for (const auto& [level, want] : cases) {
    record.level = level;
    EXPECT_EQ(formatter.Format(record), want);
  }
}

TEST_F(ZoneTest, TimeIsTheRecordsLocalTime) {
  struct Case {
    const char* zone;
    std::string want;
  };
  // POSIX zone strings: the offset is the one to add to local time to get UTC.
  const Case cases[] = {
      {"UTC", "2024-03-18 18:37:06"},
      {"EAST-02", "2024-03-18 20:37:06"},
      {"WEST+05:30", "2024-03-18 13:07:06"},
      {"LATE-08", "2024-03-19 02:37:06"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    // The instant stays the same and just the zone moves: 18:37:06 less 5:30 gives 13:07:06, and
    // plus 8 hours it passes midnight into the 19th.
    SetZone(c.zone);
    EXPECT_EQ(Formatter("%{time}").Format(MakeRecord()), c.want);
  }
}

TEST_F(ZoneTest, LongDateLayout) {
  std::string layout = "%{time:";
  std::string want;
  // 300 times "2024-" makes 1500 characters. That overflows the 128-byte stack buffer and the
  // first heap buffer of 1024, and fits the next one of 4096.
  for (int i = 0; i < 300; ++i) {
    layout += "%Y-";
    want += "2024-";
  }
  layout += "}";
  EXPECT_EQ(Formatter(layout).Format(MakeRecord()), want);
}

TEST_F(ZoneTest, FormatToAppends) {
  std::string out = "prefix ";
  Formatter("%{level} %{message}").FormatTo(out, MakeRecord());
  EXPECT_EQ(out, "prefix WARNING disk full");
}

}  // namespace
}  // namespace ostrel::logger
