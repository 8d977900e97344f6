/*
 * Writes small status files to a temporary directory, parses them, and compares the whole
 * Information record and the full list of log lines with what is expected. Table cases pass
 * through RunCases, or come from LongLineCases and run under two line limits; every such run
 * builds a new Reader, so no file or log carries over. The clock stands at one fixed second, which
 * turns ages and uptimes into exact numbers. Later tests cover failing opens and reads, clock
 * readings, spans and random bytes, and end with a large generated file whose averages alone are
 * compared within a tolerance.
 */
#include "parser/ostrelengine/status/status.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parser/ostrelengine/status/generator_testing.h"
#include "platform/procfs_testing.h"
#include "platform/tracing.h"
#include "support/testsupport.h"
#include "utils/logger/logger_testing.h"

namespace ostrel::parser::ostrelengine::status {

// GoogleTest finds PrintTo by argument-dependent lookup, so it must sit in the namespace of
// checkInformation and outside the unnamed one below. One template serves hosts and services, as
// both are instances of checkInformation.
template <size_t N>
void PrintTo(const checkInformation<N>& r, std::ostream* os) {
  *os << fmt::format(
      "{{Total {} Checked {} Scheduled {} Active {} Passive {} ChangeState {} ActiveLatency {} "
      "ActiveExecution {} ActiveChangeState {} ActiveByPeriod {} PassiveLatency {} "
      "PassiveExecution {} PassiveChangeState {} PassiveByPeriod {} State {} Flapping {} "
      "Downtime {}}}",
      r.Total, r.Checked, r.Scheduled, r.ActiveChecked, r.PassiveChecked, r.ChangeStateTotal,
      r.ActiveLatency, r.ActiveExecutionTime, r.ActiveChangeStateTotal, r.ActiveByPeriod,
      r.PassiveLatency, r.PassiveExecutionTime, r.PassiveChangeStateTotal, r.PassiveByPeriod,
      r.State, r.Flapping, r.Downtime);
}

// Must follow the template above: this is no template itself, so its two inner PrintTo calls are
// resolved against what is declared by this point.
void PrintTo(const Information& info, std::ostream* os) {
  *os << fmt::format("\n  General {{Uptime {} CommandBuffers {} ExternalCommandByPeriod {}}}",
                     info.General.Uptime, info.General.CommandBuffers,
                     info.General.ExternalCommandByPeriod);
  *os << "\n  Host ";
  PrintTo(info.Host, os);
  *os << "\n  Service ";
  PrintTo(info.Service, os);
}

namespace {

using logger::Level;
using logger::testing::LogLine;
using ::testing::ElementsAreArray;

// Every age in a test file is subtracted from this value: LastCheck(30) writes
// last_check=1699999970. The reader's clock has to stand at the same second, or the period counts
// would shift.
constexpr int64_t kNow = 1'700'000'000;

// A reader over a file of the test's making, on a clock that stands at kNow.
struct Reader {
  // The order of the members matters, since they are initialised as declared: path is built from
  // dir, and status takes path, log and clock. Moving status up would hand it members that do not
  // exist yet.
  ostrel::testing::TempDir dir;
  std::string path = dir / "status.dat";
  std::shared_ptr<logger::testing::RecordingBackend> log =
      std::make_shared<logger::testing::RecordingBackend>();
  // Nothing moves this clock during a parse, so two blocks with the same last_check have the same
  // age however long the run takes.
  std::shared_ptr<platform::testing::FakeClock> clock =
      std::make_shared<platform::testing::FakeClock>(platform::testing::AtSeconds(kNow));
  // The logger wraps the backend that log also points to, which is how a test reads the lines
  // after the parse.
  Status status{path, std::make_shared<logger::Logger>(log), clock};

  // Until this is called, path is only a name. Tests that need a missing file, or a directory in
  // its place, call status.Parse directly.
  Result<Information> Parse(const std::string& content) {
    ostrel::testing::WriteFile(path, content);
    return status.Parse(Context{});
  }
};

// Block("hoststatus", {"check_type=1"}) gives "hoststatus {", a tab and "check_type=1", then a tab
// and "}", each ended by a line feed. The tabs mean that every test built on it also depends on
// blanks being trimmed, for the closing brace too.
std::string Block(std::string_view opener, const std::vector<std::string>& lines) {
  std::string out = std::string(opener) + " {\n";
  for (const std::string& line : lines) out += "\t" + line + "\n";
  return out + "\t}\n";
}
// Host({}) is a block that opens and closes with nothing in it. It still counts: in Total, as
// active, and in state 0.
std::string Host(const std::vector<std::string>& lines) {
  return Block("hoststatus", lines);
}
std::string Service(const std::vector<std::string>& lines) {
  return Block("servicestatus", lines);
}
std::string Program(const std::vector<std::string>& lines) {
  return Block("programstatus", lines);
}
// A negative age puts the check after the clock's now: LastCheck(-100) writes
// last_check=1700000100.
std::string LastCheck(int64_t age) {
  return fmt::format("last_check={}", kNow - age);
}

// One problem in the content makes two log lines, the warning first and its detail right after it.
// The order counts, as the tests compare the logs position by position.
std::vector<LogLine> Bad(const std::string& message, const std::string& detail) {
  return {{Level::Warning, message}, {Level::Debug, detail}};
}
// Joins the pairs made by Bad in the order given, which has to be the order of the faulty lines in
// the file.
std::vector<LogLine> Concat(std::initializer_list<std::vector<LogLine>> parts) {
  std::vector<LogLine> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// One row of a table: the text of the file, the record it gives and the lines it logs.
struct Case {
  std::string name;
  std::string file;
  // Applied to an all-zero record: what the file must give.
  std::function<void(Information&)> want;
  // The complete log, not a selection: an empty list demands that nothing at all was logged.
  std::vector<LogLine> logs;
};

// Every case is read through several read sizes, down to one byte at a time, so that every line
// also arrives cut at every possible place.
const size_t kReadSizes[] = {Status::kDefaultReadSize, 1, 2, 5, 64};

// Runs each case once per read size with the same expectation, so a result that depended on where
// a read ends would fail for some sizes and pass for others. The trace names the case and the
// size.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    for (size_t readSize : kReadSizes) {
      SCOPED_TRACE(fmt::format("{} (reads of {} bytes)", c.name, readSize));
      // A new Reader for each size, because the recorded log would otherwise still hold the lines
      // of the run before.
      Reader r;
      r.status.readSize = readSize;
      Information want;
      // Cases that expect an all-zero record give nullptr, and calling an empty std::function
      // throws.
      if (c.want) c.want(want);
      // Wrapping want in a Result checks in one comparison that the parse succeeded and that every
      // field matches, including those a case does not mention.
      EXPECT_EQ(r.Parse(c.file), Result<Information>(want));
      EXPECT_THAT(r.log->Lines(), ElementsAreArray(c.logs));
    }
  }
}

// Each case leaves out the fields it expects to be zero. The designated initialisers set those to
// zero, so an unexpected count in any of them fails the case.
TEST(StatusParse, HostAndServiceFigures) {
  // Uses every key that the host figures are made from, plus two the reader ignores. The second
  // "=" in plugin_output must cause no complaint. The fractions 0.25, 0.5 and 12.5 are exact in
  // binary, so floats can be compared for equality.
  const std::vector<std::string> fullHost = {
      "host_name=db-01",
      "has_been_checked=1",
      "should_be_scheduled=1",
      "check_execution_time=0.25",
      "check_latency=0.5",
      "check_type=0",
      "current_state=1",
      LastCheck(30),
      "plugin_output=PING OK - rta=1ms",
      "is_flapping=1",
      "percent_state_change=12.5",
      "scheduled_downtime_depth=1",
  };
  RunCases({
      {"an empty file", "", nullptr, {}},
      {"only comments and blank lines",
       "# status file\n\n   # indented comment\n\t#\tcheck_type=1\n   \n",
       nullptr,
       {}},
      {"an active host checked 30 seconds ago",
       Host(fullHost),
       [](Information& w) {
         // With a single block, minimum, maximum and average are the same value. An age of 30 is
         // within 60, and so within the three longer periods as well.
         w.Host = {.Total = 1,
                   .Checked = 1,
                   .Scheduled = 1,
                   .ActiveChecked = 1,
                   .ChangeStateTotal = {12.5f, 12.5f, 12.5f},
                   .ActiveLatency = {0.5f, 0.5f, 0.5f},
                   .ActiveExecutionTime = {0.25f, 0.25f, 0.25f},
                   .ActiveChangeStateTotal = {12.5f, 12.5f, 12.5f},
                   .ActiveByPeriod = {1, 1, 1, 1},
                   .State = {0, 1, 0},
                   .Flapping = 1,
                   .Downtime = 1};
       },
       {}},
      {"a passive service in state unknown checked 400 seconds ago",
       Service({"service_description=Cpu", "check_type=1", "current_state=3", LastCheck(400),
                "check_latency=0.125", "check_execution_time=2", "percent_state_change=50",
                "has_been_checked=1", "should_be_scheduled=0"}),
       [](Information& w) {
         // 400 seconds is past 60 and 300 but within 900 and 3600, hence {0, 0, 1, 1}. Everything
         // lands in the passive fields, and should_be_scheduled=0 leaves Scheduled at 0.
         w.Service = {.Total = 1,
                      .Checked = 1,
                      .PassiveChecked = 1,
                      .ChangeStateTotal = {50, 50, 50},
                      .PassiveLatency = {0.125f, 0.125f, 0.125f},
                      .PassiveExecutionTime = {2, 2, 2},
                      .PassiveChangeStateTotal = {50, 50, 50},
                      .PassiveByPeriod = {0, 0, 1, 1},
                      .State = {0, 0, 0, 1}};
       },
       {}},
      {"indentation, carriage returns and blanks around lines change nothing",
       "  hoststatus {  \r\n\t\t check_type=1\t\r\n   \t}\r\n\r\n",
       [](Information& w) {
         // The opener, the key and the brace are all recognised once blanks and the carriage
         // return are removed.
         w.Host = {.Total = 1, .PassiveChecked = 1, .State = {1, 0, 0}};
       },
       {}},
      {"a block without check_type is active; any other check type is passive",
       Host({}) + Host({"check_type=1"}) + Host({"check_type=7"}) + Host({"check_type=-1"}) +
           Host({"check_type=0x0"}),
       [](Information& w) {
         // Active are the block without the line and 0x0, which is read as hexadecimal zero. 1, 7
         // and -1 are passive, so any value but 0 is, negative ones included.
         w.Host = {.Total = 5, .ActiveChecked = 2, .PassiveChecked = 3, .State = {5, 0, 0}};
       },
       {}},
      {"periods are inclusive and nest",
       Host({"last_check=0"}) + Host({LastCheck(60)}) + Host({LastCheck(61)}) +
           Host({LastCheck(300)}) + Host({LastCheck(301)}) + Host({LastCheck(900)}) +
           Host({LastCheck(901)}) + Host({LastCheck(3600)}) + Host({LastCheck(3601)}) +
           Host({LastCheck(-100)}) +  // a check "in the future": clocks disagree
           Host({"last_check=-9223372036854775808"}),
       [](Information& w) {
         // Ages 60 and -100 are within the first period; 61 and 300 join in the second, 301 and
         // 900 in the third, 901 and 3600 in the fourth, giving 2, 4, 6, 8. 3601 and last_check=0
         // are too old for all four. So is the smallest 64-bit value, whose age exceeds 64 bits
         // and must not wrap round to a negative, recent-looking one.
         w.Host = {
             .Total = 11, .ActiveChecked = 11, .ActiveByPeriod = {2, 4, 6, 8}, .State = {11, 0, 0}};
       },
       {}},
      {"passive periods are counted apart",
       Host({"check_type=1", LastCheck(10)}) + Host({"check_type=1", LastCheck(1000)}) +
           Host({LastCheck(10)}),
       [](Information& w) {
         // The passive ages are 10 and 1000: the first counts in all four periods, the second only
         // in the last, hence {1, 1, 1, 2}. The active block of age 10 must not add to them.
         w.Host = {.Total = 3,
                   .ActiveChecked = 1,
                   .PassiveChecked = 2,
                   .ActiveByPeriod = {1, 1, 1, 1},
                   .PassiveByPeriod = {1, 1, 1, 2},
                   .State = {3, 0, 0}};
       },
       {}},
      {"only a downtime depth of exactly 1 counts",
       Host({"scheduled_downtime_depth=2"}) + Host({"scheduled_downtime_depth=1"}) +
           Host({"scheduled_downtime_depth=0b1"}) + Host({"scheduled_downtime_depth=0"}),
       [](Information& w) {
         // Depth 2 is left out although it is a downtime too. The depth is read as a number, so
         // 0b1, binary one, counts beside the plain 1.
         w.Host = {.Total = 4, .ActiveChecked = 4, .State = {4, 0, 0}, .Downtime = 2};
       },
       {}},
      {"the first value becomes the minimum; the maximum starts at 0",
       Host({"check_latency=0.4", "check_execution_time=-1"}) +
           Host({"check_latency=0.6", "check_execution_time=-3"}),
       [](Information& w) {
         // The execution times are -1 and -3. The minimum takes the first value and drops to -3,
         // and the average is -2, but the maximum stays 0, since neither value exceeds its
         // starting point.
         w.Host = {.Total = 2,
                   .ActiveChecked = 2,
                   .ActiveLatency = {0.4f, 0.6f, 0.5f},
                   .ActiveExecutionTime = {-3, 0, -2},
                   .State = {2, 0, 0}};
       },
       {}},
      {"two state changes of 10 and 20",
       Host({"percent_state_change=10"}) + Host({"percent_state_change=20"}),
       [](Information& w) {
         // A block without check_type is active, so both values enter the overall triple and the
         // active one alike.
         w.Host = {.Total = 2,
                   .ActiveChecked = 2,
                   .ChangeStateTotal = {10, 20, 15},
                   .ActiveChangeStateTotal = {10, 20, 15},
                   .State = {2, 0, 0}};
       },
       {}},
      {"active and passive triples and the two records keep their own first values",
       Host({"check_latency=2", "percent_state_change=30"}) +
           Host({"check_type=1", "check_latency=4", "percent_state_change=6"}) +
           Host({"check_latency=1", "percent_state_change=0"}) +
           Service({"check_latency=7", "percent_state_change=8"}),
       [](Information& w) {
         // The overall triple takes 30, 6 and 0: minimum 0, maximum 30, average 12. The active one
         // takes only 30 and 0, average 15, and the passive one only 6. The passive latency of 4
         // starts its own minimum, although a lower active value came before it.
         w.Host = {.Total = 3,
                   .ActiveChecked = 2,
                   .PassiveChecked = 1,
                   .ChangeStateTotal = {0, 30, 12},
                   .ActiveLatency = {1, 2, 1.5f},
                   .ActiveChangeStateTotal = {0, 30, 15},
                   .PassiveLatency = {4, 4, 4},
                   .PassiveChangeStateTotal = {6, 6, 6},
                   .State = {3, 0, 0}};
         // The service minimum starts from the first service value, 7 or 8. Sharing the host's
         // minimum would have kept 1 or 0 here.
         w.Service = {.Total = 1,
                      .ActiveChecked = 1,
                      .ChangeStateTotal = {8, 8, 8},
                      .ActiveLatency = {7, 7, 7},
                      .ActiveChangeStateTotal = {8, 8, 8},
                      .State = {1, 0, 0, 0}};
       },
       {}},
      {"states without a slot are counted nowhere else",
       Host({"current_state=2"}) + Host({"current_state=3"}) + Host({"current_state=-1"}) +
           Service({"current_state=3"}) + Service({"current_state=4"}),
       [](Information& w) {
         // Only current_state=2 has a slot. The blocks with 3 and -1 still count in Total and
         // ActiveChecked, so the sum of State can be smaller than Total.
         w.Host = {.Total = 3, .ActiveChecked = 3, .State = {0, 0, 1}};
         // State 3 has a slot for services but not for hosts; 4 has none in either.
         w.Service = {.Total = 2, .ActiveChecked = 2, .State = {0, 0, 0, 1}};
       },
       {}},
      {"flags are set by exactly 1 and stay set until the block closes",
       Host({"has_been_checked=1", "has_been_checked=0", "is_flapping=01",
             "should_be_scheduled= 1"}) +
           Host({"is_flapping=true", "should_be_scheduled=1"}),
       [](Information& w) {
         // The later 0 does not undo has_been_checked=1. "01", "true" and a 1 after a blank are
         // not taken as set, and none of them is logged, unlike a bad value of a number key. Only
         // the second block counts as scheduled.
         w.Host = {
             .Total = 2, .Checked = 1, .Scheduled = 1, .ActiveChecked = 2, .State = {2, 0, 0}};
       },
       {}},
      {"values are cleared at the end of a block",
       Host({"check_type=1", "current_state=2", "is_flapping=1", "check_latency=3"}) + Host({}),
       [](Information& w) {
         // The empty second block is active, in state 0, with no flapping. Were any value carried
         // over from the first, it would show up as passive or in state 2.
         w.Host = {.Total = 2,
                   .ActiveChecked = 1,
                   .PassiveChecked = 1,
                   .PassiveLatency = {3, 3, 3},
                   .State = {1, 0, 1},
                   .Flapping = 1};
       },
       {}},
      {"a block opened again before its end keeps its values and is averaged once",
       "hoststatus {\ncheck_type=1\nhoststatus {\npercent_state_change=10\n}\n",
       [](Information& w) {
         // Two openers make Total 2, but the single brace closes one block. check_type=1 from
         // before the second opener still holds, so that block is passive. The average is taken
         // over closed blocks: 10 divided by 1, not by Total.
         w.Host = {.Total = 2,
                   .PassiveChecked = 1,
                   .ChangeStateTotal = {10, 10, 10},
                   .PassiveChangeStateTotal = {10, 10, 10},
                   .State = {1, 0, 0}};
       },
       {}},
      {"a service block opened inside a host block takes the host's values",
       "hoststatus {\ncheck_type=1\nservicestatus {\n}\n",
       [](Information& w) {
         // The brace closes the block as a service, passive because of the check_type read under
         // the host opener. The host was opened but never closed, so only its Total moves.
         w.Host = {.Total = 1};
         w.Service = {.Total = 1, .PassiveChecked = 1, .State = {1, 0, 0, 0}};
       },
       {}},
      {"a host block cut short by the end of the file only counts in Total",
       Host({"check_type=0"}) + "hoststatus {\n\tcheck_type=1\n\tcurrent_state=1\n",
       [](Information& w) {
         // The second block has its type and state read, yet both are added only when a block
         // closes, so they leave no trace here.
         w.Host = {.Total = 2, .ActiveChecked = 1, .State = {1, 0, 0}};
       },
       {}},
      {"a last line without a line feed is read",
       "hoststatus {\ncheck_type=1\n}",
       [](Information& w) {
         // The final "}" is ended by the end of the file alone. If that remainder were dropped,
         // the block would count in Total only.
         w.Host = {.Total = 1, .PassiveChecked = 1, .State = {1, 0, 0}};
       },
       {}},
      {"only an exact opener opens a block",
       "hoststatus{\ncheck_type=1\n}\nHOSTSTATUS {\n}\nhoststatus  {\n}\nservicestatus {}\n",
       nullptr,
       {}},
      {"only a lone closing brace closes a block", "hoststatus {\n} x\n}}\ncheck_type=1\n  }  \n",
       [](Information& w) {
         // "} x" and "}}" are reported as lines without an equals sign and leave the block open,
         // which is why the check_type after them still counts. The indented brace then closes it.
         w.Host = {.Total = 1, .PassiveChecked = 1, .State = {1, 0, 0}};
       },
       Concat({Bad("Bad line format", "Line: } x"), Bad("Bad line format", "Line: }}")})},
      {"contact, comment and downtime blocks and the info block are ignored",
       "info {\n\tcreated=1\n\tcheck_type=1\n\tgarbage\n\t}\n" +
           Block("contactstatus",
                 {"contact_name=admin", "check_type=1", "current_state=2", "garbage"}) +
           Block("hostcomment", {"host_name=a", "comment_data=check_type=1"}) +
           Block("servicedowntime", {"host_name=a", "scheduled_downtime_depth=1"}),
       nullptr,
       {}},
      {"a block of another kind opened inside a host block is an ordinary line",
       "hoststatus {\ncontactstatus {\ncheck_type=1\n}\n",
       [](Information& w) {
         // The host block stays the current one, so check_type=1 belongs to it and the first brace
         // closes it.
         w.Host = {.Total = 1, .PassiveChecked = 1, .State = {1, 0, 0}};
       },
       Bad("Bad line format", "Line: contactstatus {")},
      {"keys match exactly; values are split at the first equals sign",
       Host({"check_type = 1", "Check_Type=1", "plugin_output=a=b=c", "check_latency=0.5=x"}),
       [](Information& w) {
         // "check_type " with its trailing blank and "Check_Type" are other keys, ignored without
         // a log line, so the block stays active. The latency value is everything after the first
         // "=", "0.5=x", which is no number.
         w.Host = {.Total = 1, .ActiveChecked = 1, .State = {1, 0, 0}};
       },
       Bad("Bad content for check_latency", "parsing \"0.5=x\": invalid syntax")},
      {"a value that does not parse counts as 0",
       Host({"check_type=1", "check_type=passive", "current_state=2", "current_state=x",
             "last_check=yesterday", "scheduled_downtime_depth=one", "check_execution_time=fast",
             "percent_state_change=1e39", "current_state=2147483648"}),
       [](Information& w) {
         // The good check_type=1 and current_state=2 are overwritten with 0, not kept, so the
         // block ends active in state 0. 1e39 is beyond the largest float, about 3.4e38, and
         // 2147483648 is one more than a 32-bit signed integer holds.
         w.Host = {.Total = 1, .ActiveChecked = 1, .State = {1, 0, 0}};
       },
       Concat(
           {Bad("Bad content for check_type", "parsing \"passive\": invalid syntax"),
            Bad("Bad content for current_state", "parsing \"x\": invalid syntax"),
            Bad("Bad content for last_check", "parsing \"yesterday\": invalid syntax"),
            Bad("Bad content for scheduled_downtime_depth", "parsing \"one\": invalid syntax"),
            Bad("Bad content for check_execution_time", "parsing \"fast\": invalid syntax"),
            Bad("Bad content for percent_state_change", "parsing \"1e39\": value out of range"),
            Bad("Bad content for current_state", "parsing \"2147483648\": value out of range")})},
      {"lines without an equals sign in a block",
       Host({"garbage"}) + Service({"more garbage"}) + Program({"even more"}) + "outside\n",
       [](Information& w) {
         // A bad line costs its block nothing: both blocks close and count. "outside" is not
         // logged, since lines outside a block are not examined.
         w.Host = {.Total = 1, .ActiveChecked = 1, .State = {1, 0, 0}};
         w.Service = {.Total = 1, .ActiveChecked = 1, .State = {1, 0, 0, 0}};
       },
       Concat({Bad("Bad line format", "Line: garbage"),
               Bad("Bad line format", "Line: more garbage"),
               Bad("Bad line format", "Line: even more")})},
      {"host keys outside host and service blocks are ignored",
       Program({"check_type=x", "current_state=1"}) + "check_type=1\n",
       nullptr,
       {}},
  });
}

// Program figures differ from host figures in that a bad value leaves the earlier one standing
// instead of setting 0. The last case needs a difference larger than 64 bits can hold, and expects
// the maximum rather than a wrapped, negative uptime.
TEST(StatusParse, ProgramFigures) {
  RunCases({
      {"uptime, external commands and command buffers",
       Program({fmt::format("program_start={}", kNow - 1000), "external_command_stats=3,7,12",
                "used_external_command_buffer_slots=5", "high_external_command_buffer_slots=0x20",
                "total_external_command_buffer_slots=4_096"}),
       [](Information& w) {
         // 0x20 is read as 32, and the underscore in 4_096 is accepted as a digit separator.
         w.General = {.Uptime = 1000,
                      .CommandBuffers = {5, 32, 4096},
                      .ExternalCommandByPeriod = {3, 7, 12}};
       },
       {}},
      {"a value that does not parse leaves the figure as it was",
       Program({fmt::format("program_start={}", kNow - 1000), "program_start=yesterday",
                "external_command_stats=3,7,12", "external_command_stats=4,x,",
                "used_external_command_buffer_slots=5",
                "used_external_command_buffer_slots=2147483648",
                "high_external_command_buffer_slots=-", "total_external_command_buffer_slots=1.5"}),
       [](Information& w) {
         // "4,x," has three parts: 4 replaces 3, "x" fails and leaves 7, and the empty part after
         // the last comma fails and leaves 12. Each failing part gets its own pair of log lines.
         // The two buffer figures at 0 never had a good value.
         w.General = {
             .Uptime = 1000, .CommandBuffers = {5, 0, 0}, .ExternalCommandByPeriod = {4, 7, 12}};
       },
       Concat({Bad("Bad content for program_start", "parsing \"yesterday\": invalid syntax"),
               Bad("Bad content for external_command_stats", "parsing \"x\": invalid syntax"),
               Bad("Bad content for external_command_stats", "parsing \"\": invalid syntax"),
               Bad("Bad content for used_external_command_buffer_slots",
                   "parsing \"2147483648\": value out of range"),
               Bad("Bad content for high_external_command_buffer_slots",
                   "parsing \"-\": invalid syntax"),
               Bad("Bad content for total_external_command_buffer_slots",
                   "parsing \"1.5\": invalid syntax")})},
      {"fewer external command figures fill the first slots; further ones are left unread",
       Program({"external_command_stats=5"}) + Program({"external_command_stats=1,2,3,x,5"}) +
           Program({"external_command_stats=9"}),
       [](Information& w) {
         // The blocks give {5, 0, 0}, then {1, 2, 3}, then {9, 2, 3}: slots not named by a later
         // block keep what they had. The "x" in fourth place is past the last slot, so it is
         // neither parsed nor logged.
         w.General.ExternalCommandByPeriod = {9, 2, 3};
       },
       {}},
      {"an empty list of external commands", Program({"external_command_stats="}), nullptr,
       Bad("Bad content for external_command_stats", "parsing \"\": invalid syntax")},
      {"a start in the future gives a negative uptime",
       Program({fmt::format("program_start={}", kNow + 5)}),
       [](Information& w) { w.General.Uptime = -5; },
       {}},
      {"an uptime beyond 64 bits stops at the largest",
       Program({"program_start=-9223372036854775808"}),
       [](Information& w) { w.General.Uptime = std::numeric_limits<int64_t>::max(); },
       {}},
  });
}

// Lines longer than the reader keeps, built for a given content length, so that the same cases
// run with a small limit (many reads per line) and with the default one and lines of 10 MB.
std::vector<Case> LongLineCases(size_t length) {
  // Holds no "=", so it can serve as a long value, as a key, or as a line that is no key and value
  // at all.
  const std::string filler(length, 'x');
  // Consists of digits only, so it is refused for its length and not for a bad character.
  const std::string digits(length, '7');
  const std::string blanks(length, ' ');
  return {
      {"an ignored key with a long value",
       "hoststatus {\nlong_plugin_output=" + filler + "\ncheck_type=1\n}\n",
       [](Information& w) {
         // Most cases here put check_type=1 after the long line. The block being passive proves
         // that the reader found the end of that line and went on with the next.
         w.Host = {.Total = 1, .PassiveChecked = 1, .State = {1, 0, 0}};
       },
       {}},
      {"a long line without an equals sign in a block",
       "hoststatus {\n\t" + filler + "\ncheck_type=1\n}\n",
       [](Information& w) {
         // The log shows the first 256 bytes and the full length, under either line limit. The
         // length is that of the content, without the leading tab.
         w.Host = {.Total = 1, .PassiveChecked = 1, .State = {1, 0, 0}};
       },
       Bad("Bad line format",
           fmt::format("Line: {}... ({} bytes)", std::string(256, 'x'), length))},
      {"a long value of a number key",
       "hoststatus {\ncheck_type=1\ncheck_latency=" + digits + "\n}\n",
       [](Information& w) {
         // The zero triple is also the default; it is spelled out to say that the latency counts
         // as 0. The logged length is that of the value alone, without its key.
         w.Host = {
             .Total = 1, .PassiveChecked = 1, .PassiveLatency = {0, 0, 0}, .State = {1, 0, 0}};
       },
       Bad("Bad content for check_latency",
           fmt::format("parsing \"{}\"... ({} bytes): value too long", std::string(64, '7'),
                       length))},
      {"a long value of a number key counts as 0",
       "hoststatus {\ncheck_type=1\ncheck_type=" + digits + "\n}\n",
       [](Information& w) {
         // The refused value replaces the earlier 1 with 0, exactly as a short bad value does,
         // which turns the block active.
         w.Host = {.Total = 1, .ActiveChecked = 1, .State = {1, 0, 0}};
       },
       Bad("Bad content for check_type", fmt::format("parsing \"{}\"... ({} bytes): value too long",
                                                     std::string(64, '7'), length))},
      {"a long value of a program key leaves the figure as it was",
       "programstatus {\nprogram_start=" + std::to_string(kNow - 10) + "\nprogram_start=" + digits +
           "\n}\n",
       [](Information& w) { w.General.Uptime = 10; },
       Bad("Bad content for program_start",
           fmt::format("parsing \"{}\"... ({} bytes): value too long", std::string(64, '7'),
                       length))},
      {"a long flag value is not 1",
       "hoststatus {\nhas_been_checked=" + std::string(length, '1') + "\n}\n",
       [](Information& w) {
         // The value starts with 1 but is not exactly 1, so Checked stays 0. Flags are not parsed
         // as numbers, so there is no log line either.
         w.Host = {.Total = 1, .ActiveChecked = 1, .State = {1, 0, 0}};
       },
       {}},
      {"a key longer than what is kept",
       "hoststatus {\n" + filler + "=1\ncheck_type=1\n}\n",
       [](Information& w) {
         // The "=" comes after all that is kept: with a length of 1024 and a limit of 256 it is
         // byte 1025. The reader must still notice it while skipping, or the line would be logged
         // as badly formed.
         w.Host = {.Total = 1, .PassiveChecked = 1, .State = {1, 0, 0}};
       },
       {}},
      {"trailing blanks do not make a line long",
       "hoststatus {\ncheck_type=1" + blanks + "\n}" + blanks + "\n",
       [](Information& w) {
         // The content is just "check_type=1", 12 bytes, however many blanks follow. Whether
         // blanks are trailing is only known at the line feed, so they must not count against the
         // limit before that.
         w.Host = {.Total = 1, .PassiveChecked = 1, .State = {1, 0, 0}};
       },
       {}},
      {"leading blanks do not make a line long",
       blanks + "hoststatus {\n" + blanks + "check_type=1\n" + blanks + "}\n",
       [](Information& w) {
         // Blanks before the first other byte are dropped and not stored, so the opener, the key
         // and the brace are each recognised after any number of them.
         w.Host = {.Total = 1, .PassiveChecked = 1, .State = {1, 0, 0}};
       },
       {}},
      {"a long comment",
       "hoststatus {\n#" + filler + "\ncheck_type=1\n}\n",
       [](Information& w) {
         // The line has no "=" and lies inside a block, yet the leading "#" keeps it from being
         // reported.
         w.Host = {.Total = 1, .PassiveChecked = 1, .State = {1, 0, 0}};
       },
       {}},
      {"long lines outside blocks and in the info block",
       filler + "\ninfo {\n" + filler + "\n}\n" + filler + "\n",
       nullptr,
       {}},
      {"a long last line without a line feed",
       "hoststatus {\ncheck_type=1\n}\n" + filler,
       [](Information& w) {
         // The block is closed before the long remainder, so that is a line outside any block and
         // nothing is logged for it.
         w.Host = {.Total = 1, .PassiveChecked = 1, .State = {1, 0, 0}};
       },
       {}},
  };
}

TEST(StatusParse, LinesLongerThanWhatIsKept) {
  // The smallest limit the reader accepts, lines four times as long, reads of every size.
  for (const Case& c : LongLineCases(1024)) {
    // 7 and 100 are below the limit of 256, so even the kept part is pieced together from several
    // reads; 300 is just above it, and 5000 holds a whole line and parts of others.
    for (size_t readSize : {size_t{7}, size_t{100}, size_t{300}, size_t{5000}}) {
      SCOPED_TRACE(fmt::format("{} (reads of {} bytes)", c.name, readSize));
      Reader r;
      r.status.readSize = readSize;
      r.status.maxLineSize = 1;  // raised to the minimum
      Information want;
      if (c.want) c.want(want);
      EXPECT_EQ(r.Parse(c.file), Result<Information>(want));
      EXPECT_THAT(r.log->Lines(), ElementsAreArray(c.logs));
    }
  }
}

// The same expectations with the default settings: each line of 10,485,760 bytes is 160 times the
// 65,536 bytes kept and spans at least 80 reads.
TEST(StatusParse, LinesOfTenMegabytes) {
  for (const Case& c : LongLineCases(10 << 20)) {
    SCOPED_TRACE(c.name);
    Reader r;
    Information want;
    if (c.want) c.want(want);
    EXPECT_EQ(r.Parse(c.file), Result<Information>(want));
    EXPECT_THAT(r.log->Lines(), ElementsAreArray(c.logs));
  }
}

TEST(StatusParse, LinesUpToTheLimitAreKeptWhole) {
  // A value padded with zeros to exactly the limit still parses; one byte more does not.
  Reader r;
  // Above the minimum of 256, so it is used as it stands.
  r.status.maxLineSize = 300;
  const std::string key = "check_type=";
  // The key with its "=" takes 11 bytes; 288 zeros and the 1 make it 300. The next line has one
  // zero more: 301 bytes in all, with a value of 290, the length the log reports.
  const std::string exact = key + std::string(300 - key.size() - 1, '0') + "1";
  const std::string over = key + std::string(300 - key.size(), '0') + "1";
  // The line of 300 bytes gives check type 1, a passive block. The one of 301 is refused and
  // counts as 0, an active block.
  EXPECT_EQ(
      r.Parse("hoststatus {\n" + exact + "\n}\nhoststatus {\n" + over + "\n}\n"),
      Result<Information>(Information{
          .Host = {.Total = 2, .ActiveChecked = 1, .PassiveChecked = 1, .State = {2, 0, 0}}}));
  EXPECT_THAT(r.log->Lines(),
              ElementsAreArray(Bad("Bad content for check_type",
                                   fmt::format("parsing \"{}\"... (290 bytes): value too long",
                                               std::string(64, '0')))));
}

TEST(StatusParse, BinaryGarbage) {
  // The fixed seed makes the bytes the same in every run, so the outcome cannot vary by chance.
  testing::detail::Random random(7);
  std::string garbage(1 << 20, '\0');
  for (char& c : garbage) c = static_cast<char>(random.Next());

  {
    SCOPED_TRACE("outside any block: nothing to read, nothing to say");
    Reader r;
    EXPECT_EQ(r.Parse(garbage), Result<Information>(Information{}));
    EXPECT_THAT(r.log->Lines(), ::testing::IsEmpty());
  }
  {
    SCOPED_TRACE("inside a host block: each line is reported, the block still counts");
    Reader r;
    // The line feed before the brace ends the last line of garbage. Without it the brace would be
    // part of that line and the block would stay open.
    Result<Information> info = r.Parse("hoststatus {\n" + garbage + "\n}\n");
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ(info->Host.Total, 1);
    // The sum shows that the block closed exactly once, whatever check type it ended up with.
    EXPECT_EQ(info->Host.ActiveChecked + info->Host.PassiveChecked, 1);
    const std::vector<LogLine> lines = r.log->Lines();
    // A random byte is a line feed about once in 256, so a megabyte has some 4,096 lines. The
    // bound makes sure that the loop below has something to check.
    ASSERT_GT(lines.size(), 100u);
    // Problems are logged in pairs, and the loop reads lines[i + 1], which an odd count would put
    // past the end.
    ASSERT_EQ(lines.size() % 2, 0u);
    for (size_t i = 0; i < lines.size(); i += 2) {
      ASSERT_EQ(lines[i].level, Level::Warning);
      ASSERT_EQ(lines[i + 1].level, Level::Debug);
      if (lines[i].message == "Bad line format") {
        ASSERT_TRUE(lines[i + 1].message.starts_with("Line: ")) << lines[i + 1].message;
      } else {
        ASSERT_TRUE(lines[i].message.starts_with("Bad content for ")) << lines[i].message;
      }
    }
  }
}

TEST(StatusParse, AFileThatDoesNotExist) {
  Reader r;
  Result<Information> info = r.status.Parse(Context{});
  // A failed open is returned as the error and not logged; the caller gets the only report of it.
  EXPECT_EQ(info, Result<Information>(
                      std::unexpected(Error{"open " + r.path + ": no such file or directory"})));
  EXPECT_THAT(r.log->Lines(), ::testing::IsEmpty());
}

TEST(StatusParse, AFileRemovedOnceOpenIsReadToTheEnd) {
  Reader r;
  ostrel::testing::WriteFile(r.path, Host({"check_type=1"}));
  // Deletes the file after the open and before the first read. On POSIX systems an open file keeps
  // its content until it is closed, even when its name is gone.
  r.status.openFile = [](const std::string& path, int timeout) {
    Result<utils::File> file = utils::OpenFileWithTimeout(path, timeout);
    std::filesystem::remove(path);
    return file;
  };
  EXPECT_EQ(r.status.Parse(Context{}),
            Result<Information>(
                Information{.Host = {.Total = 1, .PassiveChecked = 1, .State = {1, 0, 0}}}));
  EXPECT_FALSE(std::filesystem::exists(r.path));
  // And the next parse finds nothing.
  r.status.openFile = nullptr;
  EXPECT_EQ(r.status.Parse(Context{}), Result<Information>(std::unexpected(Error{
                                           "open " + r.path + ": no such file or directory"})));
}

TEST(StatusParse, ADirectoryFailsAfterRepeatedReadErrors) {
  Reader r;
  // A directory can be opened for reading, so the open succeeds and it is each read that fails.
  std::filesystem::create_directory(r.path);
  const std::string error = "read " + r.path + ": is a directory";
  EXPECT_EQ(r.status.Parse(Context{}), Result<Information>(std::unexpected(Error{error})));
  // Three pairs, as kMaxReadFailures is 3: the last failure is logged like the others and then
  // also returned as the error.
  EXPECT_THAT(r.log->Lines(),
              ElementsAreArray(Concat({Bad("Bad read line", error), Bad("Bad read line", error),
                                       Bad("Bad read line", error)})));
}

TEST(StatusParse, OpensWithAFiveSecondLimitAndReturnsItsError) {
  Reader r;
  std::vector<std::pair<std::string, int>> calls;
  r.status.openFile = [&](const std::string& path, int timeout) -> Result<utils::File> {
    calls.emplace_back(path, timeout);
    return Fail("Failed to read file " + path + ", timed out");
  };
  EXPECT_EQ(
      r.status.Parse(Context{}),
      Result<Information>(std::unexpected(Error{"Failed to read file " + r.path + ", timed out"})));
  // A single call with a limit of 5 seconds: unlike a failed read, a failed open is not tried
  // again.
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, int>>{{r.path, 5}}));
}

// Counts its readings.
class CountingClock final : public platform::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    ++readings;
    return platform::testing::AtSeconds(kNow);
  }
  // Now() is const in the interface, so the counter has to be mutable for it to change.
  mutable std::atomic<int> readings = 0;
};

TEST(StatusParse, TheClockIsReadOncePerClosedBlockAndForTheStart) {
  Reader r;
  auto clock = std::make_shared<CountingClock>();
  // Built directly, since Reader always brings its own fake clock. The null logger drops all log
  // lines.
  Status status(r.path, nullptr, clock);
  ostrel::testing::WriteFile(r.path, Program({"program_start=1"}) + Host({}) +
                                         Host({"check_type=1"}) + Service({}) +
                                         Block("contactstatus", {}) + "hoststatus {\n");
  ASSERT_TRUE(status.Parse(Context{}).has_value());
  // One reading for program_start and one for each of the two hosts and the service. The contact
  // block and the host block left open add none.
  EXPECT_EQ(clock->readings.load(), 4);
}

// Parses the same file twice with one Status object, which must carry no counts or minimums from
// one call to the next.
TEST(StatusParse, EveryParseStartsAfresh) {
  Reader r;
  ostrel::testing::WriteFile(r.path, Host({"check_latency=5"}));
  ASSERT_TRUE(r.status.Parse(Context{}).has_value());
  Result<Information> second = r.status.Parse(Context{});
  ASSERT_TRUE(second.has_value());
  // Not {5, 5, 5} averaged with itself twice, and the minimum is the first value again.
  EXPECT_EQ(second->Host,
            (hostInformation{
                .Total = 1, .ActiveChecked = 1, .ActiveLatency = {5, 5, 5}, .State = {1, 0, 0}}));
}

TEST(StatusParse, RunsInASpanOfItsOwn) {
  auto exporter = std::make_shared<tracing::InMemoryExporter>();
  // The provider is shared by the whole process, so it is set before the first parse and taken
  // away again before the checks.
  tracing::SetProvider(tracing::NewSimpleProvider(tracing::AlwaysOnSampler(), exporter));
  Reader r;
  tracing::StartedSpan parent = tracing::GetTracer("test")->Start(Context{}, "Collect");
  // Reader::Parse passes an empty context, so this span has no parent.
  ASSERT_TRUE(r.Parse("").has_value());
  // With the file gone the next parse fails, which shows that a span is ended on the error path
  // too.
  std::filesystem::remove(r.path);
  ASSERT_FALSE(r.status.Parse(parent.context).has_value());
  tracing::SetProvider(nullptr);

  // Both ended, the failed one too; the second under the caller's span, in its trace.
  std::vector<tracing::SpanData> spans = exporter->Spans();
  // The "Collect" span is still open here and is not among the ended spans, so two are expected
  // and not three.
  ASSERT_EQ(spans.size(), 2u);
  for (const tracing::SpanData& span : spans) {
    EXPECT_EQ(span.name, "Parse");
    EXPECT_EQ(span.scope, "ostrel-agent/parser/ostrelengine/status");
  }
  EXPECT_EQ(spans[0].parent_span_id, tracing::SpanId{});
  EXPECT_EQ(spans[1].parent_span_id, parent.span->context().span_id);
  EXPECT_EQ(spans[1].context.trace_id, parent.span->context().trace_id);
}

// Checks a parse of a generated file against what the generator wrote: every count exactly,
// averages to within float rounding of the exact means.
void ExpectGenerated(const Information& got, const testing::Generated& g) {
  // The tolerance is relative for means above 1 and absolute below: 0.005 for a mean of 50, 0.0001
  // for one of 0.2. It leaves room for the rounding of a running float average over thousands of
  // blocks.
  auto near = [](const char* name, float got, double want) {
    EXPECT_NEAR(got, want, 1e-4 * std::max(1.0, std::abs(want))) << name;
  };
  // Generic because host and service records are different types that share their member names.
  auto averages = [&](const auto& r, const testing::Means& m) {
    near("ChangeStateTotal", r.ChangeStateTotal[2], m.changeState);
    near("ActiveLatency", r.ActiveLatency[2], m.activeLatency);
    near("ActiveExecutionTime", r.ActiveExecutionTime[2], m.activeExecutionTime);
    near("ActiveChangeStateTotal", r.ActiveChangeStateTotal[2], m.activeChangeState);
    near("PassiveLatency", r.PassiveLatency[2], m.passiveLatency);
    near("PassiveExecutionTime", r.PassiveExecutionTime[2], m.passiveExecutionTime);
    near("PassiveChangeStateTotal", r.PassiveChangeStateTotal[2], m.passiveChangeState);
  };
  averages(got.Host, g.hostMeans);
  averages(got.Service, g.serviceMeans);
  // With the averages checked, take them over and compare everything else exactly.
  Information rest = got;
  // Only index 2, the average, is overwritten. Minimum and maximum stay as parsed, so the
  // comparison at the end still checks them exactly.
  auto copy = [](auto& to, const auto& from) {
    to.ChangeStateTotal[2] = from.ChangeStateTotal[2];
    to.ActiveLatency[2] = from.ActiveLatency[2];
    to.ActiveExecutionTime[2] = from.ActiveExecutionTime[2];
    to.ActiveChangeStateTotal[2] = from.ActiveChangeStateTotal[2];
    to.PassiveLatency[2] = from.PassiveLatency[2];
    to.PassiveExecutionTime[2] = from.PassiveExecutionTime[2];
    to.PassiveChangeStateTotal[2] = from.PassiveChangeStateTotal[2];
  };
  copy(rest.Host, g.expected.Host);
  copy(rest.Service, g.expected.Service);
  EXPECT_EQ(rest, g.expected);
}

TEST(StatusParse, AGeneratedFileGivesExactlyWhatWasWritten) {
  Reader r;
  // The generator gets the same now as the reader's clock. With another value the ages, and with
  // them the counts by period, would not agree.
  Result<testing::Generated> g = testing::GenerateStatusFile(
      r.path, {.hosts = 400, .services = 4000, .now = kNow, .seed = 42});
  ASSERT_TRUE(g.has_value()) << g.error().message;
  // At this size the file takes more than 38 default reads, so many lines are cut by the end of a
  // read.
  ASSERT_GT(g->bytes, 5'000'000);
  // The draw covers every kind of figure, so the comparison means something.
  ASSERT_GT(g->expected.Service.PassiveChecked, 0);
  ASSERT_GT(g->expected.Service.Downtime, 0);
  ASSERT_GT(g->expected.Service.Flapping, 0);
  ASSERT_GT(g->expected.Service.State[3], 0);
  ASSERT_GT(g->expected.Host.State[2], 0);
  ASSERT_GT(g->expected.Service.ActiveByPeriod[0], 0);

  // 4093 is odd and a little under 4096, so the cuts fall at ever different places in the lines.
  for (size_t readSize : {Status::kDefaultReadSize, size_t{4093}}) {
    SCOPED_TRACE(fmt::format("reads of {} bytes", readSize));
    r.status.readSize = readSize;
    Result<Information> info = r.status.Parse(Context{});
    ASSERT_TRUE(info.has_value()) << info.error().message;
    ExpectGenerated(*info, *g);
    // Both passes share one recorded log, so any line from either of them would show up here.
    EXPECT_THAT(r.log->Lines(), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace ostrel::parser::ostrelengine::status
