/*
 * Pins down how broker statistics files become an Information, from whole files on disk to single
 * figures. Most documents skip the disk: ParseText gives Status a reader that returns fixed bytes,
 * so Parse runs its real path of read, name and decode. Results are compared as whole structs, so
 * a field left out of an expected value must be 0, empty or false. The string-form figure decoders
 * are also called directly, over tables of texts. The BadFiles tests leave the reader out, so
 * ReadStatsFile meets real missing, oversized and stalled paths.
 */
#include "parser/ostrelbroker/status/status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace ostrel::parser::ostrelbroker::status {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stand in the namespace
// of Endpoint; inside the unnamed namespace below it would not be found and failures would lose
// this readable form. The {:?} format quotes and escapes the name, which makes an empty name or a
// leading blank visible.
void PrintTo(const Endpoint& e, std::ostream* os) {
  *os << fmt::format(
      "{{Name={:?} speed={} attempt={} success={} lastEvent={} queued={} unacked={} "
      "disconnected={} fileEnd={} filePercent={}}}",
      e.Name, e.EventProcessingSpeed, e.LastConnectionAttempt, e.LastConnectionSuccess,
      e.LastEventAt, e.QueuedEvents, e.UnacknowledgedEvents, e.Disconnected,
      e.FileExpectedTerminateAt, e.FilePercentProcessed);
}

// Prints the scalar members first and then hands each endpoint to the overload above, so a failed
// comparison of two Information values shows every field that operator== looks at.
void PrintTo(const Information& info, std::ostream* os) {
  *os << fmt::format("{{Version={:?} Name={:?} Endpoint=[", info.Version, info.Name);
  for (const Endpoint& e : info.Endpoint) {
    // A blank follows each endpoint, the last one too, so a filled list ends in " ]" and an empty
    // one prints as "[]".
    PrintTo(e, os);
    *os << " ";
  }
  *os << "]}";
}

namespace {

using ::testing::ElementsAre;

// Set up before main runs, like other namespace-scope objects with a run-time constructor, so
// SourceRoot() must not depend on anything that main or a fixture prepares.
const std::filesystem::path kTestdata = std::filesystem::path(ostrel::testing::SourceRoot()) /
                                        "src" / "parser" / "ostrelbroker" / "status" / "testdata";

// A reader over the given bytes, whatever the path.
ReadFileFunc Serving(std::string content) {
  // The bytes are captured by value, so the reader may outlive the argument of Serving. Each call
  // returns a copy and leaves the captured text whole, which lets one Status parse more than once.
  return [content](const std::string&, int) -> Result<std::string> { return content; };
}

// The information of one document, read as the file /var/lib/quarn/stats/rrd.json.
Result<Information> ParseText(const std::string& content) {
  // The fixed path settles two things the tests rely on: GetName() turns rrd.json into "rrd", and
  // decode errors start with "decode /var/lib/quarn/stats/rrd.json: ". No file is needed there,
  // since the served reader ignores the path.
  return Status("/var/lib/quarn/stats/rrd.json", Serving(content)).Parse();
}

// Version "19.10.0" does not start with '2', so every figure must come from a JSON string. The
// second endpoint is disconnected because its attempt, 1700000055, is later than its success,
// 1699999000.
TEST(Status, StringFormFileBefore2004) {
  Status status((kTestdata / "central-broker-master-stats.json").string());
  auto info = status.Parse();
  ASSERT_TRUE(info) << info.error().message;
  // Exact equality works on the float fields because 12.75 and 42.5 have exact binary forms. The
  // first endpoint lists no queue file figures, so the comparison also demands that both are 0.
  EXPECT_EQ(*info, (Information{
                       .Version = "19.10.0",
                       .Name = "central-broker-master-stats",
                       .Endpoint =
                           {
                               {.Name = "central-broker-master-input",
                                .EventProcessingSpeed = 12.75f,
                                .LastConnectionAttempt = 1700000000,
                                .LastConnectionSuccess = 1700000000,
                                .LastEventAt = 1700000059,
                                .QueuedEvents = 12,
                                .UnacknowledgedEvents = 31,  // "0x1f"
                                .Disconnected = false},
                               {.Name = "central-rrd-master-output",
                                .EventProcessingSpeed = 0,
                                .LastConnectionAttempt = 1700000055,
                                .LastConnectionSuccess = 1699999000,
                                .LastEventAt = 1699998990,
                                .QueuedEvents = 0,           // a JSON number in the string form
                                .UnacknowledgedEvents = 15,  // "017", octal
                                .Disconnected = true,
                                .FileExpectedTerminateAt = 1700003600,
                                .FilePercentProcessed = 42.5f},
                           },
                   }));
}

// The counterpart for the number form: "20.10.2" starts with '2', so the figures are read from
// JSON number literals. The second endpoint has no queue file figures, and those of the first must
// not leak into it.
TEST(Status, NumberFormFileFrom2004) {
  Status status((kTestdata / "central-module-master-stats.json").string());
  auto info = status.Parse();
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(*info, (Information{
                       .Version = "20.10.2",
                       .Name = "central-module-master-stats",
                       .Endpoint =
                           {
                               {.Name = "central-broker-master-sql",
                                .EventProcessingSpeed = 250.5f,
                                .LastConnectionAttempt = 1700000000,
                                .LastConnectionSuccess = 1700000000,
                                .LastEventAt = 1700000060,
                                .QueuedEvents = 12,
                                .UnacknowledgedEvents = 7,
                                .Disconnected = false,
                                .FileExpectedTerminateAt = 1700003600,
                                .FilePercentProcessed = 42.5f},
                               {.Name = "central-broker-master-rrd",
                                .EventProcessingSpeed = 0,
                                .LastConnectionAttempt = 1700000040,
                                .LastConnectionSuccess = 1699990000,
                                .LastEventAt = 1699990100,
                                .QueuedEvents = 1200,
                                .UnacknowledgedEvents = 3,
                                .Disconnected = true},
                           },
                   }));
}

// One document that must decode, with the version and endpoints it must give. The expected module
// name is not part of the case, because ParseText fixes it.
struct DocumentCase {
  // Doubles as the test's name once punctuation and blanks are replaced, so it must stay unique
  // after that replacement: "a b" and "a:b" would both become "a_b".
  const char* what;
  std::string json;
  std::string version;
  std::vector<Endpoint> endpoints;
};

// Holds no state; it only ties the DocumentCase parameter to the TEST_P below, which fetches it
// with GetParam().
class Documents : public ::testing::TestWithParam<DocumentCase> {};

// The assertion on success has to come first: reading *info from a failed Result would be invalid.
// Documents that must fail belong in MalformedDocumentsAreErrors instead.
TEST_P(Documents, Decode) {
  const DocumentCase& c = GetParam();
  auto info = ParseText(c.json);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(*info, (Information{.Version = c.version, .Name = "rrd", .Endpoint = c.endpoints}));
}

// Some results follow from less obvious steps. A repeated endpoint is replaced as a whole, so "a"
// loses its queued count of 1 when the second value only gives unacknowledged events. A repeated
// queue file resets both of its figures, so the 5% is gone. In the number form 12.0 and 1e3 leave
// characters unread after the integer and give 0; 9223372036854775808 is one above the 64-bit
// maximum and gives 0, while its negative is exactly the minimum and is kept. 1e39 exceeds the
// 32-bit float range and gives 0.
INSTANTIATE_TEST_SUITE_P(
    Status, Documents,
    ::testing::Values(
        DocumentCase{
            "no version: string form",
            R"({"endpoint a": {"queued_events": "12"}, "endpoint b": {"queued_events": 12}})",
            "",
            {{.Name = "a", .QueuedEvents = 12}, {.Name = "b"}}},
        DocumentCase{"version 20.10.2: number form",
                     R"({"version": "20.10.2", "endpoint a": {"queued_events": 12},
                         "endpoint b": {"queued_events": "12"}})",
                     "20.10.2",
                     {{.Name = "a", .QueuedEvents = 12}, {.Name = "b"}}},
        DocumentCase{"version 19.10.0: percent string",
                     R"({"version": "19.10.0",
                         "endpoint a": {"queue_file": {"file_percent_processed": "42.5%"}}})",
                     "19.10.0",
                     {{.Name = "a", .FilePercentProcessed = 42.5f}}},
        DocumentCase{"the version counts wherever it stands",
                     R"({"endpoint a": {"queued_events": 5}, "version": "20.04.0"})",
                     "20.04.0",
                     {{.Name = "a", .QueuedEvents = 5}}},
        DocumentCase{"a version that is not a string: string form",
                     R"({"version": 20, "endpoint a": {"queued_events": "5"}})",
                     "",
                     {{.Name = "a", .QueuedEvents = 5}}},
        DocumentCase{"an empty version: string form",
                     R"({"version": "", "endpoint a": {"queued_events": "5"}})",
                     "",
                     {{.Name = "a", .QueuedEvents = 5}}},
        DocumentCase{"a later version replaces an earlier one",
                     R"({"version": "20.10.2", "version": "19.04.1",
                         "endpoint a": {"queued_events": "5"}})",
                     "19.04.1",
                     {{.Name = "a", .QueuedEvents = 5}}},
        DocumentCase{"an escaped version",
                     R"({"version": "\u0032\u0030.04", "endpoint a": {"queued_events": 5}})",
                     "20.04",
                     {{.Name = "a", .QueuedEvents = 5}}},
        DocumentCase{
            "disconnected only when the attempt is later than the success",
            R"({"endpoint later": {"last_connection_attempt": "11",
                                            "last_connection_success": "10"},
                         "endpoint equal": {"last_connection_attempt": "10",
                                            "last_connection_success": "10"},
                         "endpoint earlier": {"last_connection_attempt": "9",
                                              "last_connection_success": "10"}})",
            "",
            {{.Name = "later",
              .LastConnectionAttempt = 11,
              .LastConnectionSuccess = 10,
              .Disconnected = true},
             {.Name = "equal", .LastConnectionAttempt = 10, .LastConnectionSuccess = 10},
             {.Name = "earlier", .LastConnectionAttempt = 9, .LastConnectionSuccess = 10}}},
        DocumentCase{"only the first endpoint has a queue file",
                     R"({"version": "20.10.2",
                         "endpoint a": {"queue_file": {"file_percent_processed": 10.25,
                                                       "file_expected_terminated_at": 99}},
                         "endpoint b": {"queued_events": 1}})",
                     "20.10.2",
                     {{.Name = "a", .FileExpectedTerminateAt = 99, .FilePercentProcessed = 10.25f},
                      {.Name = "b", .QueuedEvents = 1}}},
        DocumentCase{"members that only look like endpoints",
                     R"({"endpoint": {"queued_events": "1"}, "endpointx": {"queued_events": "2"},
                         "endpoint\tx": {"queued_events": "3"}, "Endpoint x": {"queued_events": "4"},
                         " endpoint x": {"queued_events": "5"}, "endpoint ": {"queued_events": "6"},
                         "endpoint  two blanks": {"queued_events": "7"}})",
                     "",
                     {{.Name = "", .QueuedEvents = 6}, {.Name = " two blanks", .QueuedEvents = 7}}},
        DocumentCase{"an escaped blank in the member name",
                     R"({"endpoint\u0020a": {"queued_events": "1"}})",
                     "",
                     {{.Name = "a", .QueuedEvents = 1}}},
        DocumentCase{"endpoint values that are not objects have every figure 0",
                     R"({"endpoint a": [1, 2], "endpoint b": "12", "endpoint c": null})",
                     "",
                     {{.Name = "a"}, {.Name = "b"}, {.Name = "c"}}},
        DocumentCase{"a queue file that is not an object",
                     R"({"endpoint a": {"queue_file": "42.5%", "queued_events": "3"}})",
                     "",
                     {{.Name = "a", .QueuedEvents = 3}}},
        DocumentCase{"a name given twice keeps its place and its last value",
                     R"({"endpoint a": {"queued_events": "1"}, "endpoint b": {},
                         "endpoint a": {"unacknowledged_events": "2"}})",
                     "",
                     {{.Name = "a", .UnacknowledgedEvents = 2}, {.Name = "b"}}},
        DocumentCase{"a figure given twice keeps its last value, even a broken one",
                     R"({"endpoint a": {"queued_events": "1", "queued_events": "2",
                                        "last_event_at": "3", "last_event_at": "x"}})",
                     "",
                     {{.Name = "a", .QueuedEvents = 2}}},
        DocumentCase{"a later queue file replaces an earlier one",
                     R"({"endpoint a": {"queue_file": {"file_percent_processed": "5%",
                                                       "file_expected_terminated_at": "6"},
                                        "queue_file": {"file_expected_terminated_at": "7"}}})",
                     "",
                     {{.Name = "a", .FileExpectedTerminateAt = 7}}},
        DocumentCase{"number form: integers must be whole and fit 64 bits",
                     R"({"version": "20.04.0",
                         "endpoint fraction": {"queued_events": 12.0, "last_event_at": 1e3},
                         "endpoint range": {"queued_events": 9223372036854775808,
                                            "last_event_at": -9223372036854775808,
                                            "unacknowledged_events": 99999999999999999999999}})",
                     "20.04.0",
                     {{.Name = "fraction"},
                      {.Name = "range", .LastEventAt = std::numeric_limits<int64_t>::min()}}},
        DocumentCase{"number form: floats out of the 32-bit range are 0",
                     R"({"version": "20.04.0",
                         "endpoint a": {"event_processing_speed": 1e39,
                                        "queue_file": {"file_percent_processed": 1e400}},
                         "endpoint b": {"event_processing_speed": -0.5e1}})",
                     "20.04.0",
                     {{.Name = "a"}, {.Name = "b", .EventProcessingSpeed = -5.0f}}},
        DocumentCase{"number form: other JSON types are 0",
                     R"({"version": "20.04.0",
                         "endpoint a": {"queued_events": true, "last_event_at": null,
                                        "unacknowledged_events": {"n": 1},
                                        "event_processing_speed": [1]}})",
                     "20.04.0",
                     {{.Name = "a"}}},
        DocumentCase{"string form: strings that are no numbers are 0",
                     R"({"endpoint a": {"queued_events": " 12", "last_event_at": "12 ",
                                        "unacknowledged_events": "",
                                        "event_processing_speed": "fast",
                                        "queue_file": {"file_percent_processed": "42.5",
                                                       "file_expected_terminated_at": "1.5"}}})",
                     "",
                     {{.Name = "a", .FilePercentProcessed = 42.5f}}},
        DocumentCase{"members other than endpoints are ignored",
                     R"({"pid": "12", "mysql manager": {"queued_events": "3"},
                         "list": [{"endpoint x": {}}], "flag": false, "nothing": null})",
                     "",
                     {}},
        DocumentCase{"an empty object", "{}", "", {}},
        DocumentCase{"blanks around the object", " \n\t{}\r\n ", "", {}}),
    [](const ::testing::TestParamInfo<DocumentCase>& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameterised test name and
      // refuses duplicates. "no version: string form" becomes "no_version__string_form", the colon
      // and the blank giving one underscore each.
      std::string name;
      for (const char* p = info.param.what; *p; ++p) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can hold for bytes above 127.
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return name;
    });

// An expected 0 is ambiguous by design of the decoder: it is the value of "0" as well as the
// answer to any text that is refused.
struct IntegerCase {
  std::string text;
  int64_t value;
};

// Follows the decoder's order: underscores are checked and dropped, then the sign, then the
// prefix, then the digits. "0x_1f" passes because a prefix counts as a digit before an underscore,
// and reads as 31. "017" loses its leading zero and is read in base 8 as 1*8+7 = 15, while "08"
// has no valid octal digit after the zero and gives 0.
TEST(StringFormInteger, BaseFromPrefixSignAndUnderscores) {
  // The limits are tested on both sides. The magnitude is read unsigned, so 9223372036854775808
  // fits while parsing; with a minus sign it is the 64-bit minimum, without one it is out of
  // range. The last text uses non-ASCII digits, whose bytes from_chars does not take.
  const IntegerCase cases[] = {
      {"12", 12},
      {"-12", -12},
      {"+12", 12},
      {"0", 0},
      {"-0", 0},
      {"0x1f", 31},
      {"0X1F", 31},
      {"-0x10", -16},
      {"017", 15},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_1f", 31},
      {"0_7", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<int64_t>::max()},
      // Not numbers, or out of range: 0.
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"0x8000000000000000", 0},
      {"", 0},
      {"-", 0},
      {"0x", 0},
      {"08", 0},
      {"0b2", 0},
      {"12abc", 0},
      {" 12", 0},
      {"12 ", 0},
      {"1.5", 0},
      {"1e3", 0},
      {"--1", 0},
      {"0x-1", 0},
      {"_1", 0},
      {"1_", 0},
      {"1__0", 0},
      {"١٢", 0},
  };
  for (const IntegerCase& c : cases) {
    // EXPECT rather than ASSERT lets the remaining texts run after a failure, and the quotes in
    // the message show leading and trailing blanks.
    EXPECT_EQ(StringFormInteger(c.text), c.value) << "\"" << c.text << "\"";
  }
}

// Shared by the float and the percent tables, since StringFormPercent hands its text on to
// StringFormFloat.
struct FloatCase {
  std::string text;
  float value;
};

// Covers what the decoder adds around from_chars: signs, underscores, infinities and hexadecimal
// floats. "0x1.8p1" is 1.5 * 2 = 3, while "0x1.8" has no exponent and gives 0. "nan(1)" is not
// exactly "nan" and is stopped by its first letter.
TEST(StringFormFloat, DecimalNumbersTo32Bits) {
  // 16777217 is 2^24 + 1, halfway between two neighbouring 32-bit floats, and rounds to the even
  // one, 16777216. 3.5e38 lies above the largest finite float, about 3.4e38, so it gives 0 and not
  // infinity; only the spelled-out words give infinity.
  const FloatCase cases[] = {
      {"12.75", 12.75f},
      {"-12.75", -12.75f},
      {"+1.5", 1.5f},
      {"0.1", 0.1f},
      {"1e2", 100.0f},
      {"1E-2", 0.01f},
      {".5", 0.5f},
      {"5.", 5.0f},
      {"16777217", 16777216.0f},  // rounded to 32 bits
      {"1_000.5", 1000.5f},
      {"0x1.8p1", 3.0f},
      {"inf", std::numeric_limits<float>::infinity()},
      {"-Infinity", -std::numeric_limits<float>::infinity()},
      // Not numbers, or out of the 32-bit range: 0.
      {"3.5e38", 0},
      {"1e400", 0},
      {"", 0},
      {"fast", 0},
      {"12,5", 0},
      {" 1", 0},
      {"1 ", 0},
      {"42.5%", 0},
      {"0x1.8", 0},
      {"nan(1)", 0},
      {"+-1", 0},
      {"1__0", 0},
  };
  for (const FloatCase& c : cases) {
    // Exact comparison is intended: 0.1f and the decoded "0.1" are both rounded to the nearest
    // 32-bit float, so a decoder that went through another rounding could show up here.
    EXPECT_EQ(StringFormFloat(c.text), c.value) << "\"" << c.text << "\"";
  }
  // Kept out of the table because NaN is not equal to itself, so EXPECT_EQ would fail even on the
  // right result.
  EXPECT_TRUE(std::isnan(StringFormFloat("NaN")));
}

// Only the first "%" goes, wherever it stands: "4%2.5" closes up to "42.5", whereas "42.5%%" keeps
// one sign, which from_chars leaves unread, so the result is 0. "%" alone becomes an empty text
// and gives 0.
TEST(StringFormPercent, FirstPercentSignRemoved) {
  const FloatCase cases[] = {
      {"42.5%", 42.5f}, {"42.5", 42.5f}, {"%42.5", 42.5f}, {"4%2.5", 42.5f},
      {"100%", 100.0f}, {"42.5%%", 0},   {"%", 0},         {"", 0},
  };
  for (const FloatCase& c : cases) {
    EXPECT_EQ(StringFormPercent(c.text), c.value) << "\"" << c.text << "\"";
  }
}

// The directory part is cut before the extension is looked for, so the dot in "stats.d" does not
// count. In "a.json.bak.json" the extension is ".json", found first right after the "a", which
// leaves "a.bak.json". An empty path is taken as ".", whose only character is then its extension,
// so the name is empty; "/" returns before that step.
TEST(Status, GetNameIsTheLastElementWithoutItsExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"/var/lib/quarn/stats/central-broker-master-stats.json", "central-broker-master-stats"},
      {"central-broker-master-stats.json", "central-broker-master-stats"},
      {"/var/lib/quarn/stats/central-broker-master", "central-broker-master"},
      {"/var/lib/quarn/stats/rrd.json/", "rrd"},
      {"/var/lib/quarn/stats.d/rrd", "rrd"},
      {"rrd.stats.json", "rrd.stats"},
      // The first place the extension's text appears is what goes.
      {"a.json.bak.json", "a.bak.json"},
      {"rrd.", "rrd"},
      {".hidden", ""},
      {"", ""},
      {"/", "/"},
      {"///", "/"},
  };
  for (const auto& [path, name] : cases) {
    // GetName works on the stored path alone, so none of these files has to exist.
    EXPECT_EQ(Status(path).GetName(), name) << "\"" << path << "\"";
  }
}

// Checks what Parse passes to an injected reader and that the reader's error comes back unchanged,
// without the "decode" prefix that is kept for content that was read.
TEST(Status, ReaderGetsThePathAndTheTimeLimit) {
  std::string gotPath;
  // Starts at a value that is no valid limit, so a reader that was not called cannot look like one
  // that got the right number.
  int gotTimeout = -1;
  Status status("/var/lib/quarn/stats/rrd.json",
                [&](const std::string& path, int timeout) -> Result<std::string> {
                  // The captures are references to locals of this test; they are declared before
                  // the Status and so outlive the reader stored in it.
                  gotPath = path;
                  gotTimeout = timeout;
                  return Fail("stalled");
                });
  auto info = status.Parse();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message, "stalled");
  EXPECT_EQ(gotPath, "/var/lib/quarn/stats/rrd.json");
  // Written as a number, not as kReadTimeoutSeconds, so a change of that constant has to be made
  // here too.
  EXPECT_EQ(gotTimeout, 5);
}

// The expected error leaves out the prefix common to all cases, which the loop puts back.
struct BadTextCase {
  const char* what;
  std::string content;
  std::string error;  // after "decode /var/lib/quarn/stats/rrd.json: "
};

// Each document must fail as a whole, even where the broken part belongs to a member that is
// otherwise ignored: the first round validates every value before any endpoint is decoded. "not a
// JSON object" is the decoder's own text; the other messages come from simdjson's error_message,
// so a library release that rewords them changes what has to stand here.
TEST(Status, MalformedDocumentsAreErrors) {
  const BadTextCase cases[] = {
      {"empty", "", "Empty: no JSON found"},
      {"blanks only", " \n ", "Empty: no JSON found"},
      {"an array", R"([{"endpoint a": {}}])", "not a JSON object"},
      {"a string", R"("endpoint a")", "not a JSON object"},
      {"null", "null", "not a JSON object"},
      {"a number", "12", "not a JSON object"},
      {"truncated inside a string", R"({"version": "20.1)",
       "A string is opened, but never closed."},
      {"truncated after a member", R"({"version": "20.10.2", "endpoint a": {"queued_events": 1})",
       "The JSON document has an improper structure: missing or superfluous commas, braces, "
       "missing keys, etc."},
      {"truncated after a comma", R"({"version": "20.10.2",)",
       "JSON document ended early in the middle of an object or array."},
      {"broken inside an ignored member", R"({"list": [1,,2], "endpoint a": {}})",
       "The JSON document has an improper structure: missing or superfluous commas, braces, "
       "missing keys, etc."},
      {"a bad number inside an ignored member", R"({"pid": 01, "endpoint a": {}})",
       "Problem while parsing a number"},
      {"a bad atom inside an endpoint", R"({"endpoint a": {"up": tru}})",
       "Problem while parsing an atom starting with the letter 't'"},
      {"trailing content", R"({"endpoint a": {}} {})",
       "Unexpected trailing content in the JSON input."},
      {"a trailing comma", R"({"endpoint a": {},})",
       "The JSON document has an improper structure: missing or superfluous commas, braces, "
       "missing keys, etc."},
      {"invalid UTF-8", "{\"endpoint \xff\": {}}", "The input is not valid UTF-8"},
      {"a bad escape", R"({"endpoint \x": {}})", "Problem while parsing a string"},
  };
  for (const BadTextCase& c : cases) {
    auto info = ParseText(c.content);
    ASSERT_FALSE(info) << c.what;
    EXPECT_EQ(info.error().message, "decode /var/lib/quarn/stats/rrd.json: " + c.error) << c.what;
  }
}

// The value of a root member is checked at depth 1, so the n-th nested array is checked at depth
// n. With 1001 levels the innermost array exceeds kMaxDepth by one. With 100000 the recursion must
// stop at the same point instead of using stack for each level of the input.
TEST(Status, DeepNestingIsRefused) {
  for (size_t levels : {1001, 100000}) {
    // The brackets are balanced, so depth is the only reason for refusal and a syntax error cannot
    // take its place.
    const std::string deep =
        R"({"x": )" + std::string(levels, '[') + std::string(levels, ']') + "}";
    auto info = ParseText(deep);
    ASSERT_FALSE(info) << levels;
    EXPECT_EQ(info.error().message,
              "decode /var/lib/quarn/stats/rrd.json: The JSON document was too deep (too many "
              "nested objects and arrays)")
        << levels;
  }

  // Exactly 1000 levels is the deepest nesting accepted. The endpoint stands after the nested
  // member, so the second round must also get past that member to reach it.
  const std::string fine = R"({"x": )" + std::string(1000, '[') + std::string(1000, ']') +
                           R"(, "endpoint a": {"queued_events": "1"}})";
  auto ok = ParseText(fine);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_THAT(ok->Endpoint, ElementsAre(Endpoint{.Name = "a", .QueuedEvents = 1}));
}

// Bad files on disk, read by the default reader.
class BadFiles : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so tests reusing the name rrd.json do not share
  // a directory object. Unqualified testing means ostrel::testing here; GoogleTest's own namespace
  // needs the leading "::".
  testing::TempDir dir;
};

TEST_F(BadFiles, BinaryGarbage) {
  std::string garbage;
  // The bytes are the same on every run. Because 151 is odd, each stretch of 256 steps yields
  // every byte value once, so the 4096 bytes hold 16 full rounds, control characters and quotes
  // included.
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 151 + 7) % 256));
  const std::string path = dir / "garbage.json";
  testing::WriteFile(path, garbage);
  auto info = Status(path).Parse();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message,
            "decode " + path +
                ": Within strings, some characters must be escaped, we found unescaped characters");
}

// The path is never created. The message starts with "open", as the reader gave it, because Parse
// returns before decoding.
TEST_F(BadFiles, MissingFile) {
  const std::string path = dir / "rrd.json";
  auto info = Status(path).Parse();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message, "open " + path + ": no such file or directory");
}

// Uses one Status for both calls, which shows that Parse reads afresh each time: a kept result
// would let the second call succeed after the file is gone.
TEST_F(BadFiles, FileThatDisappearsBetweenReadings) {
  const std::string path = dir / "rrd.json";
  testing::WriteFile(path, R"({"endpoint a": {"queued_events": "3"}})");
  Status status(path);
  auto first = status.Parse();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_THAT(first->Endpoint, ElementsAre(Endpoint{.Name = "a", .QueuedEvents = 3}));

  std::filesystem::remove(path);
  auto second = status.Parse();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "open " + path + ": no such file or directory");
}

// On Linux a directory can be opened for reading and fails only when read, which is why the error
// names "read" and not "open".
TEST_F(BadFiles, Directory) {
  const std::string path = dir / "rrd.json";
  std::filesystem::create_directory(path);
  auto info = Status(path).Parse();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message, "read " + path + ": is a directory");
}

TEST_F(BadFiles, HugeFileIsRefusedBeforeItIsRead) {
  // Sparse: one byte over the limit without writing the bytes.
  const std::string path = dir / "rrd.json";
  // resize_file works on an existing file only, so an empty one is created first.
  testing::WriteFile(path, "");
  std::filesystem::resize_file(path, kMaxFileBytes + 1);
  auto info = Status(path).Parse();
  ASSERT_FALSE(info);
  // The limit is spelled out, 16 * 2^20 = 16777216, so changing kMaxFileBytes also means changing
  // this text.
  EXPECT_EQ(info.error().message, fmt::format("read {}: larger than 16777216 bytes", path));
}

// Together with the test before, this fixes the limit as inclusive: kMaxFileBytes bytes are read,
// one more is refused.
TEST_F(BadFiles, FileAtTheLimitIsRead) {
  // The largest accepted file: an object padded with blanks up to the limit.
  const std::string head = R"({"endpoint a": {"queued_events": "3"}})";
  const std::string path = dir / "rrd.json";
  // The object takes 38 bytes, so 16777178 blanks fill the file to exactly 16777216. The decoder
  // accepts them because only blanks follow the object.
  testing::WriteFile(path, head + std::string(kMaxFileBytes - head.size(), ' '));
  auto info = Status(path).Parse();
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_THAT(info->Endpoint, ElementsAre(Endpoint{.Name = "a", .QueuedEvents = 3}));
}

// A device reports no useful size in advance, so the limit must hold for the bytes actually read;
// otherwise this read would not end by itself.
TEST_F(BadFiles, EndlessDeviceIsCutAtTheLimit) {
  auto info = Status("/dev/zero").Parse();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message, "read /dev/zero: larger than 16777216 bytes");
}

// Calls ReadStatsFile directly because Parse passes kReadTimeoutSeconds; a limit of 0 lets the
// test see the timeout without waiting five seconds.
TEST_F(BadFiles, StalledOpenTimesOut) {
  // A FIFO without writer: opening it for reading blocks until a writer comes.
  const std::string path = dir / "rrd.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto content = ReadStatsFile(path, 0);
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().message, "Failed to read file " + path + ", timed out");
  // Release the abandoned reader: it gets a writer, then the end of the file.
  const int writer = ::open(path.c_str(), O_WRONLY);
  // Opening a FIFO for writing blocks until a reader has it open, so this also works when the
  // abandoned thread gets to its open late. Without a writer that thread would stay blocked.
  ASSERT_GE(writer, 0);
  ::close(writer);
}

}  // namespace
}  // namespace ostrel::parser::ostrelbroker::status
