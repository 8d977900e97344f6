/*
 * Checks ParseDelimited, which turns a body of length-prefixed protobuf messages into an
 * Exposition, against bodies assembled field by field. Bodies that must parse are rendered to text
 * lines and compared with the expected lines, while bodies that must fail are compared by their
 * exact error message. A last test cuts one good body at every byte offset and checks where
 * parsing may still succeed. The summary and histogram builders serve both the first and the last
 * test, and the tests share no mutable state, so they can run in any order.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collectdata/prometheus/encode_testing.h"
#include "collectdata/prometheus/exposition.h"
#include "platform/quote.h"

namespace ostrel::collectdata::prometheus {

// Declared outside the unnamed namespace because the definition lives in another translation unit;
// inside it, this would name a separate internal function and fail to link. The result has a line
// "name TYPE" for each family, followed by an indented line per series with labels, values and,
// after "@", the timestamp.
std::vector<std::string> Render(const Exposition& exposition);  // text_test.cpp

namespace {

using testing::Delimited;
using testing::FamilyMessage;
using testing::LabelPairMessage;
using testing::Message;
using testing::MetricMessage;
using testing::ValueMessage;
using Lines = std::vector<std::string>;

// Field numbers of the value messages inside a metric, not the numbers of MetricType. The two
// differ: a gauge family carries type 1 on the wire, as Varint(3, 1) shows, while its value sits
// in field 2. MetricMessage takes these constants and FamilyMessage takes the MetricType.
constexpr uint32_t kGauge = 2, kCounter = 3, kUntyped = 5;

// A summary and a histogram with everything their messages can hold, sparse buckets included.
std::string SummaryMetric() {
  const std::string quantile = Message().Double(1, 0.5).Double(2, 0.01).str();
  // Field 1 is a varint and field 2 a double. The refusal table swaps such wire types one at a
  // time and expects an error, so this builder has to keep them right.
  const std::string summary = Message().Varint(1, 10).Double(2, 2.5).Bytes(3, quantile).str();
  return Message().Bytes(1, LabelPairMessage("path", "/")).Bytes(4, summary).str();
}
// Built from the inside out, because a nested message is written behind its length and so must be
// complete before its parent can hold it.
std::string HistogramMetric() {
  const std::string timestamp = Message().Varint(1, 1700000000).Varint(2, 5).str();
  // The label pair and time in here are checked but not kept: the rendered series shows no
  // trace_id, and its only time is the metric's own.
  const std::string exemplar = Message()
                                   .Bytes(1, LabelPairMessage("trace_id", "abc"))
                                   .Double(2, 0.2)
                                   .Bytes(3, timestamp)
                                   .str();
  const std::string bucket =
      Message().Varint(1, 3).Double(2, 0.25).Bytes(3, exemplar).Double(4, 3.0).str();
  // The second field is 2, matching the two entries that each of the sparse messages below
  // carries.
  const std::string span = Message().Varint(1, 0).Varint(2, 2).str();
  // A packed run is bare varints back to back under a single tag and length, so it is written to a
  // plain string first. The values 2 and 1 become the two bytes 02 01.
  std::string packedDeltas;
  protozero::add_varint_to_buffer(&packedDeltas, 2);
  protozero::add_varint_to_buffer(&packedDeltas, 1);
  const std::string sparse = Message().Bytes(1, span).Bytes(2, packedDeltas).str();
  // The same kind of repeated number in its other legal form: each double has its own tag for
  // field 3. The reader has to accept both forms; a packed run of doubles appears in the refusal
  // table, with a length that is not a multiple of 8.
  const std::string unpacked = Message().Bytes(1, span).Double(3, 1.0).Double(3, 2.0).str();
  // Fields 1 to 10 each appear once, across varint, 64-bit and length-delimited wire types. If the
  // reader expected the wrong type for one of them, the well-formed case would stop parsing.
  const std::string histogram = Message()
                                    .Varint(1, 3)
                                    .Double(2, 0.6)
                                    .Bytes(3, bucket)
                                    .Varint(4, 3)
                                    .Double(5, 0.001)
                                    .Varint(6, 0)
                                    .Bytes(7, sparse)
                                    .Bytes(8, unpacked)
                                    .Double(9, 3.0)
                                    .Double(10, 0.0)
                                    .str();
  // With no labels and a timestamp in field 6, this renders as "  {} @1700000000123", under a
  // histogram and a gauge histogram alike.
  return Message().Bytes(7, histogram).Int64(6, 1700000000123).str();
}

// Every body here must parse. Beyond plain values, the cases pin down how repeats combine. Gauge
// messages 1, 2 and an empty one merge to 2, because the empty one brings no value to overwrite
// with; an empty gauge message alone still counts as present and reads as 0. For families a, b, a,
// the last one replaces the first but keeps its place, so the output order is a, b.
TEST(ParseDelimited, ReadsWellFormedBodies) {
  // NaN compares unequal to itself, so these values can only be checked as rendered text, here
  // "untyped=nan".
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string what;
    std::string body;
    // Lines in order, families and series alike. An empty list means the body parsed and held no
    // family.
    Lines want;
  };
  const Case cases[] = {
      {"an empty body", "", {}},
      {"the three kinds of value, labels, times",
       Delimited({
           FamilyMessage("requests_total", MetricType::kCounter,
                         {MetricMessage({{"code", "200"}, {"method", "get"}}, kCounter, 1027),
                          MetricMessage({{"code", "500"}}, kCounter, 3, 1395066363000)},
                         "The requests."),
           FamilyMessage("temperature", MetricType::kGauge,
                         {MetricMessage({{"room", "K\xc3\xb8kken"}}, kGauge, -2.5, -5)}),
           FamilyMessage("raw", MetricType::kUntyped,
                         {MetricMessage({}, kUntyped, nan), MetricMessage({}, kUntyped, inf),
                          MetricMessage({}, kUntyped, -inf)}),
       }),
       {"requests_total COUNTER", "  {code=\"200\",method=\"get\"} counter=1027",
        "  {code=\"500\"} counter=3 @1395066363000", "temperature GAUGE",
        "  {room=\"K\xc3\xb8kken\"} gauge=-2.5 @-5", "raw UNTYPED", "  {} untyped=nan",
        "  {} untyped=inf", "  {} untyped=-inf"}},
      {"summaries and histograms are checked whole and keep no value",
       Delimited({FamilyMessage("rpc", MetricType::kSummary, {SummaryMetric()}),
                  FamilyMessage("lat", MetricType::kHistogram, {HistogramMetric()}),
                  FamilyMessage("glat", MetricType::kGaugeHistogram, {HistogramMetric()})}),
       {"rpc SUMMARY", "  {path=\"/\"}", "lat HISTOGRAM", "  {} @1700000000123",
        "glat GAUGE_HISTOGRAM", "  {} @1700000000123"}},
      {"no type field: a counter, as the enumeration's default",
       Delimited({Message().String(1, "a").Bytes(4, MetricMessage({}, kCounter, 1)).str()}),
       {"a COUNTER", "  {} counter=1"}},
      {"a type number unknown to us leaves the default",
       Delimited({Message().String(1, "a").Varint(3, 9).str()}),
       {"a COUNTER"}},
      {"fields of unknown numbers are skipped, whatever their wire type",
       Delimited(
           {Message()
                .String(1, "a")
                .Varint(15, 7)
                .Fixed32(16, 7)
                .Double(17, 7)
                .String(18, "new")
                .Varint(3, 1)
                .Bytes(4, Message()
                              .Bytes(1, Message().String(1, "x").Varint(9, 1).String(2, "1").str())
                              .String(20, "new")
                              .Bytes(2, Message().Varint(2, 1).Double(1, 4).str())
                              .str())
                .str()}),
       {"a GAUGE", "  {x=\"1\"} gauge=4"}},
      {"a value field met twice merges; an occurrence without its value keeps the earlier one",
       Delimited({FamilyMessage(
           "a", MetricType::kGauge,
           {Message().Bytes(2, ValueMessage(1)).Bytes(2, ValueMessage(2)).Bytes(2, "").str(),
            Message().Bytes(2, "").str()})}),
       {"a GAUGE", "  {} gauge=2", "  {} gauge=0"}},
      {"a metric may carry several kinds of value",
       Delimited({FamilyMessage("a", MetricType::kGauge,
                                {Message()
                                     .Bytes(3, ValueMessage(1))
                                     .Bytes(5, ValueMessage(3))
                                     .Bytes(2, ValueMessage(2))
                                     .str()})}),
       {"a GAUGE", "  {} gauge=2 counter=1 untyped=3"}},
      {"a family of a name seen before replaces the earlier one, in its place",
       Delimited(
           {FamilyMessage("a", MetricType::kGauge, {MetricMessage({}, kGauge, 1)}),
            FamilyMessage("b", MetricType::kGauge, {MetricMessage({}, kGauge, 2)}),
            FamilyMessage("a", MetricType::kCounter, {MetricMessage({{"x", "1"}}, kCounter, 3)})}),
       {"a COUNTER", "  {x=\"1\"} counter=3", "b GAUGE", "  {} gauge=2"}},
      {"an empty label value",
       Delimited({FamilyMessage("a", MetricType::kGauge, {MetricMessage({{"x", ""}}, kGauge, 1)})}),
       {"a GAUGE", "  {x=\"\"} gauge=1"}},
  };
  // The table owns each body for the whole loop, so the names and label values that a parsed
  // result refers to remain valid while it is rendered.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = ParseDelimited(c.body);
    // ASSERT rather than EXPECT, since the next line dereferences the result and that needs a
    // value. The error text is only evaluated when the check fails, which is also the only time an
    // error exists to read.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(Render(*parsed), c.want);
  }
}

// A family body that is well-formed up to the part a case breaks.
std::string Family(const std::string& metric) {
  // Only the metric bytes are left to the caller. They get a correct length of their own, so a
  // fault in them is met inside the metric and not in the framing around it.
  return Message().String(1, "m").Varint(3, 1).Bytes(4, metric).str();
}

// Each body must fail with exactly the given message. The message number counts from 1, and the
// byte offset is where that message's length begins, not where the broken field lies, so faults
// deep in the first message still report byte 0. Fields inside summaries and histograms are named
// by number alone, the others by number and name.
TEST(ParseDelimited, RefusesMalformedBodies) {
  const std::string good = FamilyMessage("ok", MetricType::kGauge, {MetricMessage({}, kGauge, 1)});
  // One complete message with its length. Its size is therefore the offset expected in errors
  // about whatever follows it.
  const std::string goodBody = Delimited({good});
  // Byte 0x80 announces a varint byte that never comes; eleven 0xff bytes are a varint too long.
  const std::string cutVarint = "\x80";
  // Eleven bytes, so that the 10-byte limit is passed before the input ends. With just two 0xff
  // bytes the error is the other one, that the body ends inside the length.
  const std::string longVarint(11, '\xff');
  struct Case {
    std::string what;
    // Holds raw bytes. A literal containing a zero byte needs an explicit length, as in the field
    // number 0 case, or it would stop at the zero.
    std::string body;
    std::string error;
  };
  // A tag byte is the field number times 8 plus the wire type: 0x0a is field 1 length-delimited,
  // 0x18 is field 3 varint, and 0x0e is field 1 with wire type 6. Literals such as "\x05" "ab" are
  // split because a hex escape takes every hex digit after it, and a and b are hex digits.
  const Case cases[] = {
      {"the body ends inside a length", "\x80",
       "delimited MetricFamily #1 at byte 0: the body ends inside the length of the message"},
      {"the body ends inside the second length", goodBody + "\xff\xff",
       fmt::format("delimited MetricFamily #2 at byte {}: the body ends inside the length of "
                   "the message",
                   goodBody.size())},
      {"a length longer than 10 bytes", longVarint,
       "delimited MetricFamily #1 at byte 0: a varint longer than 10 bytes"},
      {"a length past the end",
       "\x05"
       "ab",
       "delimited MetricFamily #1 at byte 0: length 5 runs past the end of the body (2 bytes "
       "left)"},
      {"a length past the end, after a good message", goodBody + "\x7f" + good,
       fmt::format("delimited MetricFamily #2 at byte {}: length 127 runs past the end of the "
                   "body ({} bytes left)",
                   goodBody.size(), good.size())},
      {"a field length past the end of its message",
       Delimited({Message()
                      .Raw("\x0a\x09"
                           "ab")
                      .str()}),
       "delimited MetricFamily #1 at byte 0: a field runs past the end of its message"},
      {"a varint cut at the end of its message",
       Delimited({Message().Raw("\x18" + cutVarint).str()}),
       "delimited MetricFamily #1 at byte 0: a field runs past the end of its message"},
      {"a varint too long inside a message",
       Delimited({Message().String(1, "m").Raw("\x18" + longVarint).str()}),
       "delimited MetricFamily #1 at byte 0: a varint longer than 10 bytes"},
      {"a message nested in a metric runs past it",
       Delimited({Family(Message().Raw("\x12\x09\x09").str())}),
       "delimited MetricFamily #1 at byte 0: a field runs past the end of its message"},
      {"wire type 6", Delimited({Message().Raw("\x0e").str()}),
       "delimited MetricFamily #1 at byte 0: a field of an unknown or unsupported wire type "
       "(groups included)"},
      {"a group", Delimited({Message().Raw("\x0b\x0c").str()}),
       "delimited MetricFamily #1 at byte 0: a field of an unknown or unsupported wire type "
       "(groups included)"},
      {"field number 0", Delimited({Message().Raw(std::string("\x00\x01", 2)).str()}),
       "delimited MetricFamily #1 at byte 0: a field number of 0 or in the reserved range "
       "19000-19999"},
      // A known field of another wire type than declared.
      {"name as a varint", Delimited({Message().Varint(1, 1).str()}),
       "delimited MetricFamily #1 at byte 0: field 1 (name) is varint, not length-delimited"},
      {"help as a 64-bit number", Delimited({Message().String(1, "m").Double(2, 1).str()}),
       "delimited MetricFamily #1 at byte 0: field 2 (help) is 64-bit, not length-delimited"},
      {"type as a string", Delimited({Message().String(1, "m").String(3, "GAUGE").str()}),
       "delimited MetricFamily #1 at byte 0: field 3 (type) is length-delimited, not varint"},
      {"metric as a varint", Delimited({Message().String(1, "m").Varint(4, 1).str()}),
       "delimited MetricFamily #1 at byte 0: field 4 (metric) is varint, not length-delimited"},
      {"label as a 32-bit number", Delimited({Family(Message().Fixed32(1, 1).str())}),
       "delimited MetricFamily #1 at byte 0: field 1 (label) is 32-bit, not length-delimited"},
      {"label name as a varint",
       Delimited({Family(Message().Bytes(1, Message().Varint(1, 1).str()).str())}),
       "delimited MetricFamily #1 at byte 0: field 1 (name) is varint, not length-delimited"},
      {"gauge as a varint", Delimited({Family(Message().Varint(2, 1).str())}),
       "delimited MetricFamily #1 at byte 0: field 2 (gauge) is varint, not length-delimited"},
      {"a gauge value as a varint",
       Delimited({Family(Message().Bytes(2, Message().Varint(1, 1).str()).str())}),
       "delimited MetricFamily #1 at byte 0: field 1 (value) is varint, not 64-bit"},
      {"a counter value as a 32-bit number",
       Delimited({Family(Message().Bytes(3, Message().Fixed32(1, 1).str()).str())}),
       "delimited MetricFamily #1 at byte 0: field 1 (value) is 32-bit, not 64-bit"},
      {"an untyped value as a string",
       Delimited({Family(Message().Bytes(5, Message().String(1, "1").str()).str())}),
       "delimited MetricFamily #1 at byte 0: field 1 (value) is length-delimited, not 64-bit"},
      {"timestamp_ms as a 64-bit number", Delimited({Family(Message().Double(6, 1).str())}),
       "delimited MetricFamily #1 at byte 0: field 6 (timestamp_ms) is 64-bit, not varint"},
      {"summary as a varint", Delimited({Family(Message().Varint(4, 1).str())}),
       "delimited MetricFamily #1 at byte 0: field 4 (summary) is varint, not length-delimited"},
      {"a summary's sample_count as a 64-bit number",
       Delimited({Family(Message().Bytes(4, Message().Double(1, 1).str()).str())}),
       "delimited MetricFamily #1 at byte 0: field 1 is 64-bit, not varint"},
      {"a quantile's value as a varint",
       Delimited({Family(
           Message().Bytes(4, Message().Bytes(3, Message().Varint(2, 1).str()).str()).str())}),
       "delimited MetricFamily #1 at byte 0: field 2 is varint, not 64-bit"},
      {"a bucket's upper bound as a varint",
       Delimited({Family(
           Message().Bytes(7, Message().Bytes(3, Message().Varint(2, 1).str()).str()).str())}),
       "delimited MetricFamily #1 at byte 0: field 2 is varint, not 64-bit"},
      {"a packed run of doubles of 12 bytes",
       Delimited({Family(
           Message()
               .Bytes(7, Message().Bytes(8, Message().Bytes(3, std::string(12, '\0')).str()).str())
               .str())}),
       "delimited MetricFamily #1 at byte 0: field 3: packed 64-bit run of 12 bytes"},
      {"a packed run of varints cut short",
       Delimited(
           {Family(Message()
                       .Bytes(7, Message().Bytes(7, Message().Bytes(2, "\x01\x80").str()).str())
                       .str())}),
       "delimited MetricFamily #1 at byte 0: a field runs past the end of its message"},
      {"an exemplar's label broken",
       Delimited({Family(
           Message()
               .Bytes(3,
                      Message().Double(1, 1).Bytes(2, Message().Bytes(1, "\x0a\x05").str()).str())
               .str())}),
       "delimited MetricFamily #1 at byte 0: a field runs past the end of its message"},
      // What the wire format allows but our metric lines could not carry.
      {"a label value that is not UTF-8",
       Delimited(
           {FamilyMessage("m", MetricType::kGauge, {MetricMessage({{"x", "a\xff"}}, kGauge, 1)})}),
       "delimited MetricFamily #1 at byte 0: invalid label value \"a\\xff\""},
      {"a label value cut inside a character",
       Delimited(
           {FamilyMessage("m", MetricType::kGauge, {MetricMessage({{"x", "\xc3"}}, kGauge, 1)})}),
       "delimited MetricFamily #1 at byte 0: invalid label value \"\\xc3\""},
      {"a label name twice",
       Delimited(
           {good, FamilyMessage("m", MetricType::kGauge,
                                {MetricMessage({{"x", "1"}, {"y", "2"}, {"x", "3"}}, kGauge, 1)})}),
       fmt::format("delimited MetricFamily #2 at byte {}: duplicate label names for metric \"m\"",
                   goodBody.size())},
      {"a label name that breaks a metric line",
       Delimited(
           {FamilyMessage("m", MetricType::kGauge, {MetricMessage({{"a=b", "1"}}, kGauge, 1)})}),
       "delimited MetricFamily #1 at byte 0: invalid label name \"a=b\""},
      {"a label without a name",
       Delimited({FamilyMessage("m", MetricType::kGauge, {MetricMessage({{"", "1"}}, kGauge, 1)})}),
       "delimited MetricFamily #1 at byte 0: invalid label name \"\""},
      {"the reserved label name",
       Delimited({FamilyMessage("m", MetricType::kGauge,
                                {MetricMessage({{"__name__", "x"}}, kGauge, 1)})}),
       "delimited MetricFamily #1 at byte 0: label name \"__name__\" is reserved"},
      {"a metric name with a blank",
       Delimited({FamilyMessage("m x", MetricType::kGauge, {MetricMessage({}, kGauge, 1)})}),
       "delimited MetricFamily #1 at byte 0: invalid metric name \"m x\""},
      {"a family without a name", Delimited({Message().Varint(3, 1).str()}),
       "delimited MetricFamily #1 at byte 0: invalid metric name \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = ParseDelimited(c.body);
    // If a body is wrongly accepted, the failure prints what was read from it. The leading :: is
    // needed because plain testing means this project's own nested namespace here, not
    // GoogleTest's.
    ASSERT_FALSE(parsed.has_value()) << ::testing::PrintToString(Render(*parsed));
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

// Any cut of a well-formed body either reads whole messages or fails; it never reads past the
// end (the sanitizers watch) nor invents a family.
TEST(ParseDelimited, EveryTruncationFailsOrEndsOnAMessage) {
  // The names must stay distinct: a repeated name replaces the earlier family, and the family
  // count would then no longer equal the number of whole messages.
  const std::vector<std::string> messages = {
      FamilyMessage("a", MetricType::kCounter,
                    {MetricMessage({{"code", "200"}}, kCounter, 1, 1700000000000)}),
      FamilyMessage("rpc", MetricType::kSummary, {SummaryMetric()}),
      FamilyMessage("lat", MetricType::kHistogram, {HistogramMetric()}),
  };
  const std::string body = Delimited(messages);
  std::vector<size_t> ends;  // where each message ends
  size_t at = 0;
  for (const std::string& m : messages) {
    // Measures each message together with its length prefix, which takes two bytes once a message
    // reaches 128 bytes. Sizes of 40, 30 and 200 would give the ends 40, 70 and 270.
    at += Delimited({m}).size();
    ends.push_back(at);
  }
  // Runs from the empty body up to and including the full one, so both extremes are checked as
  // successes.
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    auto parsed = ParseDelimited(std::string_view(body).substr(0, cut));
    // Counts the messages that fit entirely before the cut. With ends at 40, 70 and 270, a cut at
    // 70 gives 2 and a cut at 69 gives 1.
    const size_t whole =
        std::count_if(ends.begin(), ends.end(), [&](size_t e) { return e <= cut; });
    // Offset 0 is not in ends but is a boundary too: an empty body is valid and has no families.
    const bool onBoundary = cut == 0 || std::find(ends.begin(), ends.end(), cut) != ends.end();
    // Checks both directions. A cut inside a message must fail the whole parse even when complete
    // messages precede it, and a cut between messages must succeed.
    EXPECT_EQ(parsed.has_value(), onBoundary) << "cut at " << cut;
    if (parsed) {
      EXPECT_EQ(parsed->families.size(), whole) << "cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace ostrel::collectdata::prometheus
