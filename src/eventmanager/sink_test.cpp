// The recorder the sources' tests use: it must tell apart what the event manager would write
// differently, and render what it keeps exactly as the event manager queues it.
#include "eventmanager/sink_testing.h"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "eventmanager/eventmanager.h"

namespace ostrel::eventmanager::testing {
namespace {

// The baseline that the comparison cases vary. The int64_t is spelled out because the kind of a
// value counts as much as its number.
const Metric kMetric{"ostrelagent_tasks", int64_t{5}, {{"hostname", "web-01"}}};

TEST(SameMetrics, TellsApartEveryPartOfAMetric) {
  // `what` is printed only when a case fails, to tell which row of the loop it was.
  struct Case {
    std::string what;
    Metric other;
    bool same;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each differing row changes one part and repeats the rest of kMetric, so a wrong result points
  // at the part that was ignored. The last row has to spell out the false quote flag to reach the
  // timestamp behind it.
  const Case cases[] = {
      {"the same metric", kMetric, true},
      {"another name", {"ostrelagent_numgc", int64_t{5}, kMetric.tags}, false},
      {"another tag value", {kMetric.name, int64_t{5}, {{"hostname", "web-02"}}}, false},
      {"a tag left behind empty",
       {kMetric.name, int64_t{5}, {{"hostname", "web-01"}, {"state", ""}}},
       false},
      {"another kind of the same number", {kMetric.name, int32_t{5}, kMetric.tags}, false},
      {"a float of the same number", {kMetric.name, 5.0, kMetric.tags}, false},
      {"another value", {kMetric.name, int64_t{6}, kMetric.tags}, false},
      {"the quote flag", {kMetric.name, int64_t{5}, kMetric.tags, true}, false},
      {"a time of the source's own", {kMetric.name, int64_t{5}, kMetric.tags, false, 1000}, false},
  };
  for (const Case& c : cases) {
    // AssertionResult converts to bool only explicitly, hence the cast; comparing with c.same lets
    // one loop check both outcomes.
    EXPECT_EQ(static_cast<bool>(SameMetrics({c.other}, {kMetric})), c.same) << c.what;
  }
  // A view and a string of the same text are one kind to the event manager; so are two NaNs.
  const Metric text{"v", std::string("2.0.3"), {}};
  EXPECT_TRUE(SameMetrics({{"v", std::string_view("2.0.3"), {}}}, {text}));
  // NaN is unequal to itself under ==, so this passes only through the comparison's separate NaN
  // check, which needs both sides to be NaN.
  EXPECT_TRUE(SameMetrics({{"v", nan, {}}}, {{"v", nan, {}}}));
  EXPECT_FALSE(SameMetrics({{"v", nan, {}}}, {{"v", 0.0, {}}}));
}

TEST(SameMetrics, NamesTheFirstDifference) {
  // Differs from kMetric in kind and by an empty tag, both of which are easy to lose in a rendered
  // message.
  const Metric other{"ostrelagent_tasks", int32_t{5}, {{"hostname", "web-01"}, {"state", ""}}};
  // Positions count from zero: #0 matches, so the scan stops at #1 with a metric on both sides,
  // and both are printed. The counts appear even when they are equal.
  EXPECT_EQ(std::string(SameMetrics({kMetric, other}, {kMetric, kMetric}).message()),
            "queued 2 metrics, expected 2; first difference at #1:\n"
            "  expected ostrelagent_tasks{hostname=web-01} int64 5\n"
            "  queued   ostrelagent_tasks{hostname=web-01,state=} int32 5");
  // The single common position matches, so the scan runs off the shorter list and only the
  // expected side has a metric to show.
  EXPECT_EQ(std::string(SameMetrics({kMetric}, {kMetric, other}).message()),
            "queued 1 metrics, expected 2; the first missing one, #1:\n"
            "  expected ostrelagent_tasks{hostname=web-01,state=} int32 5");
  EXPECT_EQ(
      std::string(SameMetrics({kMetric, {"v", std::string("2"), {}, true}}, {kMetric}).message()),
      "queued 2 metrics, expected 1; the first unexpected one, #1:\n"
      "  queued   v{} string 2 quoted");
}

// A constant time keeps the run independent of the real clock.
class FixedClock final : public platform::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  }
};

TEST(RecordingSink, KeepsEverythingAndRendersLinesAsTheEventManagerQueuesThem) {
  EventManager manager(configurator::OutputConfig{.SendMaxEvents = 60000}, nullptr, nullptr,
                       nullptr, std::make_shared<FixedClock>());
  RecordingSink sink;
  // The separators inside a value and the empty value are where two renderings would most likely
  // part.
  const utils::Tags tags = {{"hostname", "web-01"}, {"path", "a,b=c}"}, {"empty", ""}};
  // Handed over as a view and later overwritten with text of the same length, so a recorder that
  // kept the view would show "xx" instead of "20".
  std::string buffer = "20";
  // Both sinks get identical calls through the base interface, so the default arguments are the
  // same too. Results are dropped because one of the calls is meant to be refused.
  for (EventSink* events : {static_cast<EventSink*>(&manager), static_cast<EventSink*>(&sink)}) {
    (void)events->AddMetric("version", std::string_view(buffer), tags, true);
    (void)events->AddMetric("plain", std::string("12"), tags);
    (void)events->AddMetric("speed", 12.5f, tags);
    (void)events->AddMetric("refused", true, tags);
    (void)events->AddMetricWithTS("dated", 1.5, 1600000000123456, tags);
  }
  // The recorder keeps its own copy of the viewed text.
  buffer = "xx";

  std::vector<std::string> queued;
  const auto events = manager.GetEvents(true);
  for (const auto& event : events) {
    // Cuts the timestamp as Lines() does, since that renders with a time of 0: "1600000000123456//
    // dated{" becomes "dated{".
    queued.push_back(event.Content.substr(event.Content.find("// ") + 3));
  }
  // Fatal on a mismatch, because events[3] is indexed next.
  ASSERT_EQ(events.size(), 4u);  // the boolean is refused
  EXPECT_TRUE(events[3].Content.starts_with("1600000000123456// dated{")) << events[3].Content;
  EXPECT_EQ(sink.Lines(), queued);
  // The recorder also keeps the boolean, so "dated" is at index 4 here but at 3 among the
  // manager's events.
  ASSERT_EQ(sink.Metrics().size(), 5u);
  EXPECT_EQ(sink.Metrics()[0], (Metric{"version", std::string("20"), tags, true}));
  EXPECT_EQ(sink.Metrics()[3], (Metric{"refused", true, tags}));
  // The source's own time is kept, and the event manager writes it in the line.
  EXPECT_EQ(sink.Metrics()[4], (Metric{"dated", 1.5, tags, false, 1600000000123456}));
  // Describe sorts the tags by name and escapes nothing: the first closing brace belongs to the
  // value of path, the second ends the tag list.
  EXPECT_EQ(Describe(sink.Metrics()[4]),
            "dated{empty=,hostname=web-01,path=a,b=c}} float64 1.5 @1600000000123456");

  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1710786000));
  (void)sink.AddLogWithTSOstrelFormat("/var/log/a.log", "line", at, std::chrono::hours(2), tags,
                                      {{"user", "bob"}});
  (void)sink.AddLogWithTSOstrelFormat("/var/log/a.log", "next", at, tags, {});
  // The overload without an offset must leave nullopt, which stays distinct from an offset of
  // zero.
  EXPECT_EQ(sink.Logs(),
            (std::vector<LogRecord>{
                {"/var/log/a.log", "line", at, std::chrono::hours(2), tags, {{"user", "bob"}}},
                {"/var/log/a.log", "next", at, std::nullopt, tags, {}},
            }));
}

}  // namespace
}  // namespace ostrel::eventmanager::testing
