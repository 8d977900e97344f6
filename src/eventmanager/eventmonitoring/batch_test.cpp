/*
 * Checks event batches in both directions: events are encoded to an exact JSON body, and bodies
 * are decoded, leniently or with a precise error. Lenient, wrong-kind and malformed inputs go
 * through both DecodeBatch and one long-lived BatchReader, which must agree on events and
 * messages. The reader is shared across tests, so its buffers carry state from one input to the
 * next on purpose. Round trips then join the two sides through EncodeBatch and DecodeEvents, which
 * also runs MakeEvent's validation.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "eventmanager/eventmonitoring/eventmonitoring.h"

namespace ostrel::eventmonitoring {
namespace {

using namespace std::string_literals;
using ::testing::StartsWith;

// Leaves Version at its default, which is why expected bodies built from this helper show
// "version":"1.0.0" although no test sets it.
EventMonitoring Metric(std::string content) {
  return EventMonitoring{.TypeEvent = EventType::kMetric,
                         .ContentType = ContentKind::kWarp10Plain,
                         .Content = std::move(content)};
}

// RawEvent has no equality of its own. This one sits in the unnamed namespace, where
// argument-dependent lookup from gtest's or std::vector's templates does not find it, so the tests
// compare events one by one with EXPECT_TRUE(a == b) instead of EXPECT_EQ on events or whole
// vectors.
bool operator==(const RawEvent& a, const RawEvent& b) {
  return a.Type == b.Type && a.Version == b.Version && a.ContentType == b.ContentType &&
         a.Content == b.Content;
}

TEST(NameTest, WireNames) {
  EXPECT_EQ(Name(EventType::kMetric), "metric");
  EXPECT_EQ(Name(EventType::kLog), "log");
  // Name spells these texts in its switch, while MakeEvent matches against separate tables. This
  // list holds the first spelling and the MakeEvent cases hold the second, so a change to one
  // alone fails a test.
  const std::pair<ContentKind, std::string_view> kinds[] = {
      {ContentKind::kOpenMetricPlain, "openmetric/plaintext"},
      {ContentKind::kOpenMetricBinary, "openmetric/binary"},
      {ContentKind::kWarp10Plain, "warp10/plaintext"},
      {ContentKind::kOstrelLogVnd, "application/vnd.ostrel+log"},
      {ContentKind::kOstrelLogJson, "ostrellog/json"},
  };
  for (const auto& [kind, name] : kinds) EXPECT_EQ(Name(kind), name);
}

// The warp10/plaintext text is accepted for both types and must give the same kind under each. The
// version "0.9" differs from the default, which shows that it is carried over and not checked.
TEST(MakeEventTest, AcceptsTheAllowedContentTypes) {
  const struct {
    std::string_view type;
    std::string_view content_type;
    EventType want_type;
    ContentKind want_kind;
  } cases[] = {
      {"metric", "openmetric/plaintext", EventType::kMetric, ContentKind::kOpenMetricPlain},
      {"metric", "openmetric/binary", EventType::kMetric, ContentKind::kOpenMetricBinary},
      {"metric", "warp10/plaintext", EventType::kMetric, ContentKind::kWarp10Plain},
      {"log", "application/vnd.ostrel+log", EventType::kLog, ContentKind::kOstrelLogVnd},
      {"log", "ostrellog/json", EventType::kLog, ContentKind::kOstrelLogJson},
      {"log", "warp10/plaintext", EventType::kLog, ContentKind::kWarp10Plain},
  };
  for (const auto& c : cases) {
    Result<EventMonitoring> got = MakeEvent(c.type, "0.9", c.content_type, "body");
    // Must be an ASSERT: the next statement dereferences the result, which holds no event on
    // failure.
    ASSERT_TRUE(got.has_value()) << c.type << " " << c.content_type;
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ(*got, (EventMonitoring{.TypeEvent = c.want_type,
                                     .ContentType = c.want_kind,
                                     .Version = "0.9",
                                     .Content = "body"}));
  }
}

// Matching is exact: upper case or a trailing space is enough to fail. The type is looked at
// first, so an empty type with an empty content type reports "Bad event type", while an empty
// content type under "metric" reports the content type.
TEST(MakeEventTest, RejectsOtherTypesAndContentTypes) {
  const struct {
    std::string_view type;
    std::string_view content_type;
    std::string_view error;
  } cases[] = {
      {"metric", "ostrellog/json", "Bad content-type for type metric"},
      {"metric", "application/vnd.ostrel+log", "Bad content-type for type metric"},
      {"log", "openmetric/plaintext", "Bad content-type for type log"},
      {"log", "WARP10/plaintext", "Bad content-type for type log"},
      {"log", "warp10/plaintext ", "Bad content-type for type log"},
      {"metric", "", "Bad content-type for type metric"},
      {"Metric", "warp10/plaintext", "Bad event type"},
      {"logs", "warp10/plaintext", "Bad event type"},
      {"", "", "Bad event type"},
  };
  for (const auto& c : cases) {
    Result<EventMonitoring> got = MakeEvent(c.type, "1.0.0", c.content_type, "x");
    ASSERT_FALSE(got.has_value()) << c.type << " " << c.content_type;
    EXPECT_EQ(got.error().message, c.error);
  }
}

TEST(EncodeBatchTest, ExactBody) {
  const std::vector<EventMonitoring> events = {
      Metric("1710787026000000// ostrelagent_uptime{_morva=tavo,hostname=web1} 12.500000"),
      {.TypeEvent = EventType::kLog,
       .ContentType = ContentKind::kOstrelLogJson,
       .Content = R"({"loggroup":"/var/log/a.log","message":"x\u003c"})"},
      {.TypeEvent = EventType::kLog,
       .ContentType = ContentKind::kWarp10Plain,
       .Version = "2.0<beta>",
       .Content = "1// app{} \"a\\\"b\"\t\xff"},
      {.TypeEvent = EventType::kMetric,
       .ContentType = ContentKind::kOpenMetricBinary,
       .Version = "",
       .Content = ""},
  };
  // Passed by pointer beside the batch, so it is not an element of `events`; it must come out as
  // the last item of "data".
  const EventMonitoring count = Metric("1710787026000000// ostrelagent_sent_events{} 5");

  EXPECT_EQ(
      EncodeBatch(events, &count),
      R"({"version":"1.0.0","data":[)"
      R"({"type":"metric","version":"1.0.0","contentType":"warp10/plaintext","content":"1710787026000000// ostrelagent_uptime{_morva=tavo,hostname=web1} 12.500000"},)"
      R"({"type":"log","version":"1.0.0","contentType":"ostrellog/json","content":"{\"loggroup\":\"/var/log/a.log\",\"message\":\"x\\u003c\"}"},)"
      R"({"type":"log","version":"2.0\u003cbeta\u003e","contentType":"warp10/plaintext","content":"1// app{} \"a\\\"b\"\t\ufffd"},)"
      R"({"type":"metric","version":"","contentType":"openmetric/binary","content":""},)"
      R"({"type":"metric","version":"1.0.0","contentType":"warp10/plaintext","content":"1710787026000000// ostrelagent_sent_events{} 5"}]})");
}

// The extra event must bring a comma only when something precedes it: with no events the list
// opens directly with it.
TEST(EncodeBatchTest, EmptyListsAndTheExtraEvent) {
  const EventMonitoring count = Metric("1// c{} 1");
  EXPECT_EQ(EncodeBatch({}), R"({"version":"1.0.0","data":[]})");
  EXPECT_EQ(
      EncodeBatch({}, &count),
      R"({"version":"1.0.0","data":[{"type":"metric","version":"1.0.0","contentType":"warp10/plaintext","content":"1// c{} 1"}]})");
  std::vector<EventMonitoring> one = {Metric("a")};
  EXPECT_EQ(
      EncodeBatch(one),
      R"({"version":"1.0.0","data":[{"type":"metric","version":"1.0.0","contentType":"warp10/plaintext","content":"a"}]})");
}

// AppendBatch must keep what the caller already has in the string, so the result is the prefix
// followed by exactly what EncodeBatch returns.
TEST(EncodeBatchTest, AppendsAfterExistingText) {
  std::string out = "prefix:";
  std::vector<EventMonitoring> one = {Metric("a")};
  AppendBatch(out, one);
  EXPECT_EQ(out, "prefix:" + EncodeBatch(one));
}

// An input body with what it must decode to. `version` is compared only for DecodeBatch, since
// BatchReader::Read returns the events alone.
struct DecodeCase {
  const char* label;
  std::string input;
  std::string version;
  std::vector<RawEvent> data;
};

// gtest picks this up when it prints a parameter; without it a failure would show the raw bytes of
// the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.label;
}

class DecodeBatchTest : public ::testing::TestWithParam<DecodeCase> {};

// One reader for every case, as a gateway thread keeps one: what a read leaves in its buffers
// must not show in the next.
BatchReader& SharedReader() {
  // Built on first use and kept until the program ends, so every test that calls this continues
  // with the buffers the previous one left. That relies on the tests of one process running one
  // after the other, as a reader is not for concurrent use.
  static BatchReader reader;
  return reader;
}

TEST_P(DecodeBatchTest, Decodes) {
  const DecodeCase& c = GetParam();
  Result<RawBatch> got = DecodeBatch(c.input);
  ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error().message;
  EXPECT_EQ(got->Version, c.version) << c.label;
  // Stops on a different count, because the loop indexes both lists with the same i.
  ASSERT_EQ(got->Data.size(), c.data.size()) << c.label;
  for (size_t i = 0; i < c.data.size(); ++i) {
    const RawEvent& e = got->Data[i];
    EXPECT_TRUE(e == c.data[i]) << c.label << " event " << i << ": " << e.Type << "|" << e.Version
                                << "|" << e.ContentType << "|" << e.Content;
  }

  // Read in place, the same events.
  auto read = SharedReader().Read(c.input);
  ASSERT_TRUE(read.has_value()) << c.label << ": " << read.error().message;
  // Guards the indexing below, as for DecodeBatch.
  ASSERT_EQ(read->size(), c.data.size()) << c.label;
  for (size_t i = 0; i < c.data.size(); ++i) {
    const EventView& v = (*read)[i];
    // Copies the views into strings so that the same operator== serves both readers. The views
    // last only until the next Read, which here comes in a later test.
    const RawEvent e{std::string(v.Type), std::string(v.Version), std::string(v.ContentType),
                     std::string(v.Content)};
    EXPECT_TRUE(e == c.data[i]) << c.label << " event " << i << ": " << e.Type << "|" << e.Version
                                << "|" << e.ContentType << "|" << e.Content;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lenient, DecodeBatchTest,
    ::testing::Values(
        DecodeCase{"our own form",
                   R"({"version":"1.0.0","data":[{"type":"metric","version":"1.0.0",)"
                   R"("contentType":"warp10/plaintext","content":"1// a{} 1"}]})",
                   "1.0.0",
                   {{"metric", "1.0.0", "warp10/plaintext", "1// a{} 1"}}},
        DecodeCase{"keys in any case",
                   R"({"VERSION":"1.0.0","Data":[{"TYPE":"log","Version":"2",)"
                   R"("CONTENTTYPE":"ostrellog/json","coNTent":"c"}]})",
                   "1.0.0",
                   {{"log", "2", "ostrellog/json", "c"}}},
        DecodeCase{"folded non-ASCII letters", "{\"ver\xc5\xbfion\":\"v\"}", "v", {}},
        DecodeCase{"unknown keys ignored",
                   R"({"extra":{"a":[1,{"b":null}]},"version":"1.0.0","data":[)"
                   R"({"type":"log","x":1,"content":"c","y":[true]}],"z":false})",
                   "1.0.0",
                   {{"log", "", "", "c"}}},
        DecodeCase{"missing keys leave empty texts",
                   R"({"data":[{},{"type":"metric"}]})",
                   "",
                   {{}, {"metric", "", "", ""}}},
        DecodeCase{"empty object", "{}", "", {}},
        DecodeCase{"empty list", R"({"version":"1.0.0","data":[]})", "1.0.0", {}},
        DecodeCase{"null members are missing members",
                   R"({"version":null,"data":[null,{"type":null,"content":"c"}]})",
                   "",
                   {{}, {"", "", "", "c"}}},
        DecodeCase{"null list", R"({"version":"1","data":null})", "1", {}},
        DecodeCase{"null body", "null", "", {}},
        DecodeCase{"the last of repeated keys wins",
                   R"({"version":"a","VERSION":"b","data":[{"type":"x"}],"data":[{"type":"y"}]})",
                   "b",
                   {{"y", "", "", ""}}},
        DecodeCase{"white space around", " \n\t{ \"version\" : \"1\" } \n", "1", {}},
        DecodeCase{"trailing garbage after the first value",
                   R"({"version":"1","data":[]} trailing "unclosed {[)",
                   "1",
                   {}},
        DecodeCase{"a second body is not read", R"({"version":"1"}{"version":"2"})", "1", {}},
        DecodeCase{"escapes are decoded",
                   R"({"data":[{"content":"a\u003cb\n\u00e9\ud83d\ude00\"\\\/"}]})",
                   "",
                   {{"", "", "", "a<b\n\u00e9\U0001F600\"\\/"}}}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) {
      // gtest allows only letters, digits and underscores in these names, and the labels contain
      // spaces, so the zero-based index is used. Inserting a case renumbers those after it;
      // failure messages carry the label.
      return "Case" + std::to_string(info.index);
    });

// Whole messages are compared, article included. Event indexes count from zero, and a field is
// named in its standard spelling whatever the input used: "CONTENT" is reported as content,
// "contenttype" as contentType. A body cut off in its second event fails as a whole, even though
// the first event was complete.
TEST(DecodeBatchErrorTest, ClearErrors) {
  const struct {
    std::string input;
    std::string error;
  } cases[] = {
      {"", "Invalid JSON: empty input"},
      {"  \n", "Invalid JSON: empty input"},
      {R"({"version":"1.0.0","data":[{"type":"metric","content":"1// a{} 1"},{"ty)",
       "Invalid JSON: unexpected end of input"},
      {R"({"version":"1.0.0")", "Invalid JSON: unexpected end of input"},
      {"garbage", "Invalid JSON: invalid character 'g' looking for beginning of value"},
      {"[]", "Invalid batch: the body is an array, not an object"},
      {R"("text")", "Invalid batch: the body is a string, not an object"},
      {"42", "Invalid batch: the body is a number, not an object"},
      {"true", "Invalid batch: the body is a boolean, not an object"},
      {R"({"data":{}})", "Invalid batch: data is an object, not an array"},
      {R"({"data":"x"})", "Invalid batch: data is a string, not an array"},
      {R"({"version":1})", "Invalid batch: version is a number, not a string"},
      {R"({"data":[{"type":"log"},1]})", "Invalid batch: data[1] is a number, not an object"},
      {R"({"data":[{"type":5}]})", "Invalid batch: data[0].type is a number, not a string"},
      {R"({"data":[{},{"CONTENT":["x"]}]})",
       "Invalid batch: data[1].content is an array, not a string"},
      {R"({"data":[{"contenttype":{}}]})",
       "Invalid batch: data[0].contentType is an object, not a string"},
  };
  for (const auto& c : cases) {
    Result<RawBatch> got = DecodeBatch(c.input);
    ASSERT_FALSE(got.has_value()) << c.input;
    EXPECT_EQ(got.error().message, c.error) << c.input;
    // A good read first, so that a failed one is seen to leave nothing of it behind.
    ASSERT_TRUE(SharedReader().Read(R"({"data":[{"type":"log"}]})"));
    // Runs on the reader that has just succeeded; it must give the same message as DecodeBatch and
    // not the earlier "log" event.
    auto read = SharedReader().Read(c.input);
    ASSERT_FALSE(read.has_value()) << c.input;
    EXPECT_EQ(read.error().message, c.error) << c.input;
  }
}

// Malformed text inside the first value is the parser's to report; the message names it.
TEST(DecodeBatchErrorTest, SyntaxErrors) {
  const std::string inputs[] = {
      R"({"version":})",
      R"({"version" "1"})",
      R"({"data":[{"type":"a",}]})",
      R"({"data":[1 2]})",
      R"({"a":tru})",
      "{\"version\":\"a\nb\"}",   // raw control character in a string
      "{\"version\":\"\xff\"}",   // invalid UTF-8 is refused, not repaired
      R"({"version":"\ud800"})",  // lone surrogate escape
      "nul",
  };
  for (const std::string& input : inputs) {
    Result<RawBatch> got = DecodeBatch(input);
    ASSERT_FALSE(got.has_value()) << input;
    // Only the prefix is fixed, since the rest is the parser's wording. The size check that
    // follows makes sure there is some text after it.
    EXPECT_THAT(got.error().message, StartsWith("Invalid JSON: ")) << input;
    EXPECT_GT(got.error().message.size(), std::string("Invalid JSON: ").size());
    auto read = SharedReader().Read(input);
    ASSERT_FALSE(read.has_value()) << input;
    // Whatever the wording is, both ways of reading must give the same one.
    EXPECT_EQ(read.error().message, got.error().message) << input;
  }
}

// The good batch mixes both types, and the second event's version "0.1" must survive validation
// unchanged.
TEST(DecodeEventsTest, ValidatesEveryEvent) {
  Result<std::vector<EventMonitoring>> good = DecodeEvents(
      R"({"version":"1.0.0","data":[)"
      R"({"type":"metric","version":"1.0.0","contentType":"warp10/plaintext","content":"m"},)"
      R"({"type":"log","version":"0.1","contentType":"ostrellog/json","content":"{}"}]})");
  ASSERT_TRUE(good.has_value()) << good.error().message;
  EXPECT_EQ(*good, (std::vector<EventMonitoring>{Metric("m"),
                                                 {.TypeEvent = EventType::kLog,
                                                  .ContentType = ContentKind::kOstrelLogJson,
                                                  .Version = "0.1",
                                                  .Content = "{}"}}));

  // One bad event fails the whole batch: in the first case a valid metric comes before the unknown
  // type "trace", and no events are returned. An event without a type decodes to an empty text
  // first and is then refused by MakeEvent as "Bad event type". The empty input shows a decoding
  // error passed on as it is.
  const struct {
    std::string input;
    std::string error;
  } bad[] = {
      {R"({"data":[{"type":"metric","contentType":"warp10/plaintext"},{"type":"trace"}]})",
       "Bad event type"},
      {R"({"data":[{"type":"log","contentType":"openmetric/binary"}]})",
       "Bad content-type for type log"},
      {R"({"data":[{}]})", "Bad event type"},
      {"", "Invalid JSON: empty input"},
  };
  for (const auto& c : bad) {
    Result<std::vector<EventMonitoring>> got = DecodeEvents(c.input);
    ASSERT_FALSE(got.has_value()) << c.input;
    EXPECT_EQ(got.error().message, c.error) << c.input;
  }
}

TEST(BatchRoundTripTest, TrickyContentsSurvive) {
  // A long content with two characters that need escaping, far apart, so that long plain stretches
  // lie before, between and after them.
  std::string big(200000, 'x');
  big[1000] = '"';
  big[150000] = '\n';
  // The s suffix on the control characters matters: it makes a std::string of the full literal,
  // whereas a plain literal would end at the embedded NUL. The last event has a quote in its
  // version, so that field's escaping is tested too.
  const std::vector<EventMonitoring> events = {
      Metric(R"(1// m{a=b} "quote \" backslash \\")"),
      Metric("controls \x01\x08\x0c\x1f\x7f and NUL \0 end"s),
      Metric("html <script>&amp;</script>"),
      Metric("separators \u2028 \u2029 and \u00e9\u20ac\U0001F600"),
      Metric(""),
      Metric(big),
      {.TypeEvent = EventType::kLog,
       .ContentType = ContentKind::kOstrelLogVnd,
       .Version = "Ver\"sion",
       .Content = "tabs\tand\r\nlines"},
  };
  Result<std::vector<EventMonitoring>> back = DecodeEvents(EncodeBatch(events));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // The defaulted operator== compares type, content type, version and content, so a loss in any of
  // them fails here.
  EXPECT_EQ(*back, events);
}

// The one lossy case. The decoder refuses invalid UTF-8, so the encoder has to replace it for the
// batch to be readable again, and the content comes back changed.
TEST(BatchRoundTripTest, InvalidUtf8ComesBackReplaced) {
  // The literal is split because a hex escape takes every hex digit that follows, and b would be
  // read as part of \xff.
  const std::vector<EventMonitoring> events = {
      Metric("a\xff"
             "b\xe2\x82")};
  Result<std::vector<EventMonitoring>> back = DecodeEvents(EncodeBatch(events));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  ASSERT_EQ(back->size(), 1u);
  // Each invalid byte becomes its own U+FFFD, written \xef\xbf\xbd: one for \xff, and two for
  // \xe2\x82, the first two bytes of an unfinished three-byte character. The letters around them
  // stay.
  EXPECT_EQ((*back)[0].Content,
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace ostrel::eventmonitoring
