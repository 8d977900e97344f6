// The sample command through the executable: the events of one collection on standard output,
// the same ones a running agent queues, and the same ones the receiver gets with --send.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "background.h"
#include "support/receiver.h"
#include "support/testsupport.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using ::testing::Each;
using ::testing::HasSubstr;
using testing::Lines;
using ::testing::MatchesRegex;
using testing::RunningReceiver;
using testing::TempDir;
using testing::WaitFor;

// Both intervals are an hour, so a test sees one collection and at most the batch sent at start.
// `extra` is appended verbatim after the tags, so it has to hold whole top-level sections,
// starting at column zero and ending in a newline.
std::string Config(const std::string& endpoint, const std::string& hostname = "test-host",
                   const std::string& extra = "") {
  return "output:\n"
         "  token: tok\n"
         "  send_interval: 1h\n"
         "  send_max_events: 1000\n"
         "  data_endpoint: " +
         endpoint +
         "\n"
         "collect:\n"
         "  hostname: " +
         hostname +
         "\n"
         "  interval: 1h\n"
         "  system: true\n"
         "  tags:\n"
         "    role: test\n" +
         extra;
}

// "name{tags}" of a metric line: what stays the same from one collection to the next.
std::string Series(const std::string& line) {
  // For "12// cpu{a=b} 3.5", start is 2 and end is 12, so the 8 characters from index 5 are kept:
  // "cpu{a=b}". The timestamp and the value are dropped. A line lacking either marker comes back
  // whole, so it still takes part in a comparison.
  const size_t start = line.find("// ");
  const size_t end = line.rfind("} ");
  if (start == std::string::npos || end == std::string::npos) return line;
  return line.substr(start + 3, end + 1 - start - 3);
}

// MatchesRegex has to match the whole line, so this both checks events and tells them from log
// records. The tag block may not contain a space.
constexpr char kMetricLine[] = "[0-9]+// [a-z0-9_]+\\{[^ ]*\\} .+";

TEST(SampleTest, PrintsOneCollectionAsARunningAgentQueuesIt) {
  TempDir dir;
  RunningReceiver receiver({"--token", "tok", "--output", dir / "events"});
  testing::WriteFile(dir / "agent.yml", Config(receiver.URL("/v1/observability")));

  // The sample runs before the agent is started, because both use the same configuration and the
  // events file must still be empty afterwards.
  testing::ProcessResult sample =
      testing::RunAgent({"sample", "-c", dir / "agent.yml", "--config-dir", dir / "none"});
  EXPECT_EQ(sample.status, 0) << sample.err;
  EXPECT_EQ(sample.err, "");
  const std::vector<std::string> lines = Lines(sample.out);
  // Without --verbose only the events are printed.
  ASSERT_FALSE(lines.empty());
  // Each also holds for an empty list, which is why emptiness is ruled out first.
  EXPECT_THAT(lines, Each(MatchesRegex(kMetricLine)));
  EXPECT_THAT(sample.out, HasSubstr("// system_load1{_morva=tavo,hostname=test-host,"));
  EXPECT_THAT(sample.out, HasSubstr("// ostrelagent_uptime{_morva=tavo,hostname=test-host,"));
  // Nothing was sent.
  EXPECT_EQ(testing::ReadIfExists(dir / "events"), "");

  // The agent's first batch holds the same series, plus the count of the batch.
  BackgroundProcess agent(
      {testing::AgentBinary(), "run", "-c", dir / "agent.yml", "--config-dir", dir / "none"});
  ASSERT_TRUE(WaitFor(
      [&] {
        return testing::ReadIfExists(dir / "events").find("ostrelagent_sent_events") !=
               std::string::npos;
      },
      20s))
      << agent.err();
  // Stopping the agent before the file is read means it can post nothing more during the
  // comparison.
  EXPECT_EQ(agent.Stop(), 0);
  // Two processes collect at different moments, so only series are compared. Multisets ignore
  // order but still count duplicates: a series printed twice must also be sent twice.
  std::multiset<std::string> sent, sampled;
  for (const auto& line : Lines(testing::ReadFile(dir / "events"))) {
    // The content follows the last tab of "metric\twarp10/plaintext\t<content>", so it must not
    // contain a tab itself.
    const std::string content = line.substr(line.rfind('\t') + 1);
    // These two are filtered from the agent's side only; if the sample printed either one, the
    // comparison would fail.
    if (content.find("// ostrelagent_sent_events{") == std::string::npos &&
        content.find("// ostrelagent_retention_events{") == std::string::npos) {
      sent.insert(Series(content));
    }
  }
  for (const auto& line : lines) sampled.insert(Series(line));
  EXPECT_EQ(sampled, sent);
}

TEST(SampleTest, SendPostsExactlyWhatItPrints) {
  TempDir dir;
  RunningReceiver receiver({"--token", "tok", "--output", dir / "events"});
  testing::WriteFile(dir / "agent.yml", Config(receiver.URL("/v1/observability")));
  testing::ProcessResult sample = testing::RunAgent(
      {"sample", "--send", "-c", dir / "agent.yml", "--config-dir", dir / "none"});
  EXPECT_EQ(sample.status, 0) << sample.err;
  std::string expected;
  // Printing and sending share one collection here, so timestamps and values must agree too, and
  // the receiver's file can be rebuilt byte for byte.
  for (const auto& line : Lines(sample.out)) expected += "metric\twarp10/plaintext\t" + line + "\n";
  // Without this, a sample that printed and sent nothing could pass as a match.
  ASSERT_NE(expected, "");
  // The batch is one post, in queue order, with nothing added.
  EXPECT_EQ(testing::ReadFile(dir / "events"), expected);
}

TEST(SampleTest, VerboseInterleavesTheRecordsAndAFailedSendIsOnlyLogged) {
  TempDir dir;
  std::string unreachable;
  {
    // This receiver lives only long enough to supply a well-formed loopback URL. It is gone when
    // the block ends, so the send that follows fails.
    RunningReceiver gone({});
    unreachable = gone.URL("/v1/observability");
  }
  testing::WriteFile(dir / "agent.yml", Config(unreachable));
  testing::ProcessResult sample = testing::RunAgent(
      {"sample", "-v", "-s", "-c", dir / "agent.yml", "--config-dir", dir / "none"});
  EXPECT_EQ(sample.status, 0) << sample.err;
  const std::vector<std::string> lines = Lines(sample.out);
  std::vector<std::string> events;
  for (const auto& line : lines) {
    if (::testing::Matches(MatchesRegex(kMetricLine))(line)) events.push_back(line);
  }
  ASSERT_FALSE(events.empty());
  // The records come first, bare messages, then every event.
  EXPECT_THAT(lines, ::testing::Contains("Initialize collector"));
  // The count in the record has to equal the number of event lines found: with 40 events, "Prepare
  // to send 40 events".
  EXPECT_THAT(lines,
              ::testing::Contains("Prepare to send " + std::to_string(events.size()) + " events"));
  EXPECT_THAT(lines, ::testing::Contains("Error sending data to Ostrel Cloud Platform"));
  // If 5 lines include 3 events, the last 3 lines must be those events, so a record printed after
  // the first event fails the test. The cast keeps the offset signed before it is negated.
  EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(events.size()), lines.end()),
            events);
}

TEST(SampleTest, CollectorThatCannotStartIsAnError) {
  TempDir dir;
  testing::WriteFile(dir / "agent.yml", Config("http://127.0.0.1:1/v1/observability", "localhost"));
  testing::ProcessResult sample =
      testing::RunAgent({"sample", "-c", dir / "agent.yml", "--config-dir", dir / "none"});
  EXPECT_EQ(sample.status, 1);
  EXPECT_EQ(sample.out, "");
  const std::string message =
      "No hostname is defined on the machine. Define the hostname of the machine or set it up in "
      "the configuration";
  EXPECT_THAT(sample.err, ::testing::StartsWith("Error: " + message + "\n"));
  // The leading newline requires the message on a line of its own, which the "Error: " line cannot
  // satisfy, so the text has to appear twice. Whatever lies between is left open.
  EXPECT_THAT(sample.err, ::testing::EndsWith("\n" + message + "\n"));
}

TEST(SampleTest, WithTracingItWaitsForTheSpansToBeExported) {
  TempDir dir;
  testing::WriteFile(dir / "agent.yml",
                     Config("http://127.0.0.1:1/v1/observability", "test-host",
                            "tracer:\n  enable: true\n  always: true\n  exporter:\n"
                            "    driver: stdout\n"));
  // The time covers the whole process, and only a lower bound is checked, so a slow host cannot
  // fail it.
  const auto start = std::chrono::steady_clock::now();
  testing::ProcessResult sample =
      testing::RunAgent({"sample", "-c", dir / "agent.yml", "--config-dir", dir / "none"});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_EQ(sample.status, 0) << sample.err;
  EXPECT_THAT(sample.out, HasSubstr("// ostrelagent_uptime{_morva=tavo,hostname=test-host,"));
  // The stdout driver prints every ended span as indented JSON: the cycle and its sources,
  // each with the heap figure.
  for (const char* name : {"Collect", "collectSystem"}) {
    // Matching from the opening brace through "SpanContext" ties the name to the start of a span
    // object, not to some attribute with the same text.
    EXPECT_THAT(sample.out, HasSubstr(std::string("{\n\t\"Name\": \"") + name +
                                      "\",\n\t\"SpanContext\": {\n\t\t\"TraceID\": \""));
  }
  EXPECT_THAT(sample.out, HasSubstr("\t\t\t\"Key\": \"memory_alloc\",\n"));
}

}  // namespace
}  // namespace ostrel
