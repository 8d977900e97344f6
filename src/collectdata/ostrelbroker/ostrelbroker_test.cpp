/*
 * Runs the broker source against fixture files, temporary files and a fake process counter, and
 * compares the queued metrics, log lines and spans with literal expectations. Harness wires a
 * source to a recording sink, a captured log and a counting memory reader; its Collect also checks
 * that the tag map comes back unchanged. The line builders spell out what one version, one
 * endpoint or one set of process counts should look like, and the tests join them in queue order.
 */
#include "collectdata/ostrelbroker/ostrelbroker.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collectdata/process/process_testing.h"
#include "collectdata/readme_testing.h"
#include "eventmanager/sink_testing.h"
#include "platform/tracing.h"
#include "support/testsupport.h"

namespace ostrel::collectdata::ostrelbroker {
namespace {

// The README's Metrics table, held to what these tests queue.
[[maybe_unused]] const bool kReadmeChecked =
    collectdata::readme::CheckAfterTests("src/collectdata/ostrelbroker");

namespace status = parser::ostrelbroker::status;
using collectdata::testing::CapturedLog;
using collectdata::testing::LogLine;
using logger::Level;
namespace support = ostrel::testing;
using eventmanager::testing::RecordingSink;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::filesystem::path kFixtures = std::filesystem::path(ostrel::testing::SourceRoot()) /
                                        "src" / "parser" / "ostrelbroker" / "status" / "testdata";
// Built from kFixtures, which has to stay above: namespace-scope objects of one file are
// initialized in the order they are defined.
const std::string kStringForm = (kFixtures / "central-broker-master-stats.json").string();
const std::string kNumberForm = (kFixtures / "central-module-master-stats.json").string();

// A counter with fixed results, or a fixed failure.
class FakeCounter final : public process::IProcess {
 public:
  explicit FakeCounter(Result<process::Metrics> result) : result_(std::move(result)) {}
  Result<process::Metrics> Collect(const Context&) override {
    // Counted even when the stored result is a failure, so a test can tell how often the source
    // asked.
    ++calls;
    return result_;
  }
  std::string GetName() const override { return "quarn"; }
  int calls = 0;

 private:
  Result<process::Metrics> result_;
};

// The values all differ, so two swapped states would show. Total is 9 while the states add up to
// 28, so a total computed from the states would show as well.
const process::Metrics kCounts{.Total = 9,
                               .Running = 1,
                               .Sleeping = 2,
                               .Stopped = 3,
                               .Idle = 4,
                               .Zombie = 5,
                               .Wait = 6,
                               .Lock = 7};

const utils::Tags kTags{{"_morva", "tavo"}, {"hostname", "web-01"}};

// The queued lines without their timestamp, "<name>{<tags>} <value>", emptying the recorder.
std::vector<std::string> Take(RecordingSink& events) {
  std::vector<std::string> lines = events.Lines();
  events.Clear();
  return lines;
}

// The nine lines of one endpoint, in their order.
std::vector<std::string> EndpointLines(const std::string& module, const std::string& endpoint,
                                       const std::vector<std::string>& values) {
  // Written out instead of using the header's constants, so that changing a metric name there
  // makes these tests fail.
  const char* names[] = {
      "ostrelbroker_endpoint_event_processing_speed",
      "ostrelbroker_endpoint_last_connection_attempt",
      "ostrelbroker_endpoint_last_connection_success",
      "ostrelbroker_endpoint_last_event_at",
      "ostrelbroker_endpoint_queued_events",
      "ostrelbroker_endpoint_unacknowledged_events",
      "ostrelbroker_endpoint_file_expected_terminate_at",
      "ostrelbroker_endpoint_file_percent_processed",
      "ostrelbroker_endpoint_disconnected",
  };
  // The loop below indexes names by the position in values, so callers must pass exactly nine.
  // EXPECT is used because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(values.size(), std::size(names));
  std::vector<std::string> lines;
  for (size_t i = 0; i < values.size(); ++i) {
    // The tags stand in byte order of their keys, with the underscore before the lower-case
    // letters. Doubled braces come out of fmt as single ones.
    lines.push_back(
        fmt::format("{}{{_morva=tavo,broker_module={},hostname=web-01,module_endpoint={}}} {}",
                    names[i], module, endpoint, values[i]));
  }
  return lines;
}

// The value is inserted as it is, so a caller passes the quotes of a string metric too: "\"\""
// stands for an empty version.
std::string VersionLine(const std::string& module, const std::string& value) {
  return fmt::format("ostrelbroker_version{{_morva=tavo,broker_module={},hostname=web-01}} {}",
                     module, value);
}

// The eight lines of one process count, in the order the source must queue them; the total goes
// out under the state "all".
std::vector<std::string> ProcessLines(const process::Metrics& m) {
  const std::pair<const char*, int64_t> states[] = {
      {"all", m.Total}, {"running", m.Running}, {"sleeping", m.Sleeping}, {"stopped", m.Stopped},
      {"idle", m.Idle}, {"zombie", m.Zombie},   {"wait", m.Wait},         {"lock", m.Lock},
  };
  std::vector<std::string> lines;
  for (const auto& [state, count] : states) {
    lines.push_back(fmt::format(
        "ostrelbroker_processes_count{{_morva=tavo,hostname=web-01,proc=quarn,state={}}} {}", state,
        count));
  }
  return lines;
}

template <typename... Parts>
std::vector<std::string> Concat(const Parts&... parts) {
  // The fold over the comma operator appends the parts from left to right, so the argument order
  // becomes the expected queue order.
  std::vector<std::string> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

// A source over the given files whose daemon counter is a fake, queuing on a recorder.
struct Harness {
  // The body can use log and events because members are constructed before it runs. A failing Init
  // is reported with EXPECT, as ASSERT cannot be used in a constructor.
  explicit Harness(std::vector<std::string> files,
                   Result<process::Metrics> counts = Result<process::Metrics>(kCounts)) {
    source = std::make_unique<OstrelBroker>(std::move(files), log.logger, nullptr,
                                            utils::NewProcesses("1m"), events);
    EXPECT_TRUE(source->Init());
    counter = std::make_shared<FakeCounter>(std::move(counts));
    // Has to follow Init, which fills this list with the real daemon counter; another Init would
    // put the real one back.
    source->processCollectors() = {counter};
    // Each reading is 1000 higher than the one before, starting at 1000, so a figure tells which
    // reading it came from. The lambda holds this, so a Harness must stay where it was
    // constructed.
    source->SetMemoryReader([this] { return agent::MemoryStats{.Alloc = ++readings * 1000}; });
  }

  // One collection with a copy of kTags, which must come back as it went.
  void Collect(const Context& ctx = {}) {
    utils::Tags tags = kTags;
    source->Collect(ctx, tags, memory);
    EXPECT_EQ(tags, kTags);
  }

  CapturedLog log;
  std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();
  std::unique_ptr<OstrelBroker> source;
  std::shared_ptr<FakeCounter> counter;
  agent::MemoryStats memory;
  // Number of memory readings taken so far.
  uint64_t readings = 0;
};

TEST(OstrelBroker, InitMakesOneReaderPerFileAndTheDaemonCounter) {
  CapturedLog log;
  // A null sink will do here because Init queues nothing, and the files need not exist because
  // making a reader does not open them in a way that fails Init.
  OstrelBroker source({"/var/lib/quarn/stats/rrd.json", "/var/lib/quarn/stats/sql-stats.json"},
                      log.logger, nullptr, utils::NewProcesses("1m"), nullptr);
  ASSERT_TRUE(source.Init());
  EXPECT_EQ(log.Lines(),
            (std::vector<LogLine>{{Level::Info, "Initializing Ostrel Broker data collector"}}));

  ASSERT_EQ(source.readers().size(), 2u);
  // The list holds interface pointers; the casts prove that Init put real file readers in it. The
  // null checks use ASSERT because the lines after them dereference the results.
  auto* first = dynamic_cast<status::Status*>(source.readers()[0].get());
  auto* second = dynamic_cast<status::Status*>(source.readers()[1].get());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->filename(), "/var/lib/quarn/stats/rrd.json");
  EXPECT_EQ(second->filename(), "/var/lib/quarn/stats/sql-stats.json");

  ASSERT_EQ(source.processCollectors().size(), 1u);
  auto* counter = dynamic_cast<process::Process*>(source.processCollectors()[0].get());
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->GetName(), "quarn");
  EXPECT_EQ(counter->config().CommandName, "quarn");
  // The remaining selectors stay empty, so the daemon is picked by its command name alone.
  EXPECT_EQ(counter->config().CommandPattern, "");
  EXPECT_EQ(counter->config().User, "");
  EXPECT_EQ(counter->config().Pidfile, "");
}

TEST(OstrelBroker, QueuesEveryEndpointOfEveryFileThenTheProcessCounts) {
  Harness h({kStringForm, kNumberForm});
  h.Collect();
  const std::string m1 = "central-broker-master-stats";
  const std::string m2 = "central-module-master-stats";
  // Files come in configuration order, each as its version followed by nine lines per endpoint,
  // and the process counts close the list: 19 + 19 + 8 = 46 lines. Speeds and percentages print
  // with six decimals, the other endpoint values as integers.
  EXPECT_THAT(
      Take(*h.events),
      ElementsAreArray(Concat(std::vector<std::string>{VersionLine(m1, "\"19.10.0\"")},
                              EndpointLines(m1, "central-broker-master-input",
                                            {"12.750000", "1700000000", "1700000000", "1700000059",
                                             "12", "31", "0", "0.000000", "0"}),
                              EndpointLines(m1, "central-rrd-master-output",
                                            {"0.000000", "1700000055", "1699999000", "1699998990",
                                             "0", "15", "1700003600", "42.500000", "1"}),
                              std::vector<std::string>{VersionLine(m2, "\"20.10.2\"")},
                              EndpointLines(m2, "central-broker-master-sql",
                                            {"250.500000", "1700000000", "1700000000", "1700000060",
                                             "12", "7", "1700003600", "42.500000", "0"}),
                              EndpointLines(m2, "central-broker-master-rrd",
                                            {"0.000000", "1700000040", "1699990000", "1699990100",
                                             "1200", "3", "0", "0.000000", "1"}),
                              ProcessLines(kCounts))));
  // The daemon is counted once per collection, not once per file.
  EXPECT_EQ(h.counter->calls, 1);
  EXPECT_EQ(h.log.Lines(),
            (std::vector<LogLine>{{Level::Info, "Initializing Ostrel Broker data collector"}}));
}

// A readable object without the expected keys is no error: the version goes out as an empty string
// and there are no endpoint lines.
TEST(OstrelBroker, FileWithoutVersionOrEndpointsQueuesAnEmptyVersion) {
  support::TempDir dir;
  const std::string path = dir / "rrd";  // no extension: the whole name is the module
  support::WriteFile(path, R"({"pid": "12"})");
  Harness h({path});
  h.Collect();
  EXPECT_THAT(Take(*h.events),
              ElementsAreArray(Concat(std::vector<std::string>{VersionLine("rrd", "\"\"")},
                                      ProcessLines(kCounts))));
}

TEST(OstrelBroker, MissingFirstFileDoesNotStopTheOthers) {
  support::TempDir dir;
  const std::string missing = dir / "central-broker-master-stats.json";
  Harness h({missing, kNumberForm});
  h.Collect();
  const std::vector<std::string> lines = Take(*h.events);
  // One version, two endpoints of nine lines and eight process states make 27 lines; the missing
  // file adds none. ASSERT guards the indexing below.
  ASSERT_EQ(lines.size(), 1u + 9 + 9 + 8);
  EXPECT_EQ(lines[0], VersionLine("central-module-master-stats", "\"20.10.2\""));
  EXPECT_THAT(std::vector<std::string>(lines.end() - 8, lines.end()),
              ElementsAreArray(ProcessLines(kCounts)));
  // One failure gives two log lines: the message at ERROR, then its cause at DEBUG.
  EXPECT_EQ(h.log.Lines(),
            (std::vector<LogLine>{
                {Level::Info, "Initializing Ostrel Broker data collector"},
                {Level::Error, "Error getting broker central-broker-master-stats information"},
                {Level::Debug, "open " + missing + ": no such file or directory"},
            }));
}

// One way a statistics file can be unusable; the same checks run on every case.
struct BadFileCase {
  const char* what;
  // Makes the bad file at `path`; gives the expected DEBUG line.
  std::function<std::string(const std::string& path)> make;
};

TEST(OstrelBroker, BadFilesAreLoggedAndSkipped) {
  const std::string improper =
      "The JSON document has an improper structure: missing or superfluous commas, braces, "
      "missing keys, etc.";
  const BadFileCase cases[] = {
      {"binary garbage",
       [](const std::string& path) {
         std::string garbage;
         // A fixed pattern, so each run sees the same bytes: 7, then 158, then 309 - 256 = 53. As
         // 151 is odd, 256 steps pass through every byte value once, and the 512 bytes hold each
         // one twice.
         for (int i = 0; i < 512; ++i) garbage.push_back(static_cast<char>((i * 151 + 7) % 256));
         support::WriteFile(path, garbage);
         return "decode " + path +
                ": Within strings, some characters must be escaped, we found unescaped characters";
       }},
      {"missing",
       [](const std::string& path) { return "open " + path + ": no such file or directory"; }},
      {"a directory",
       [](const std::string& path) {
         // A directory gets past the open, so the expected error names the read instead.
         std::filesystem::create_directory(path);
         return "read " + path + ": is a directory";
       }},
      {"truncated",
       [&](const std::string& path) {
         // The outer closing brace is missing, so even the version and the endpoint that precede
         // the cut must not be queued.
         support::WriteFile(path, R"({"version": "20.10.2", "endpoint a": {"queued_events": 1})");
         return "decode " + path + ": " + improper;
       }},
      {"an array",
       [](const std::string& path) {
         // Valid JSON, refused because the top level has to be an object.
         support::WriteFile(path, R"([{"endpoint a": {"queued_events": 1}}])");
         return "decode " + path + ": not a JSON object";
       }},
      {"huge",
       [](const std::string& path) {
         support::WriteFile(path, "");
         // Grows the file to one byte past the limit without writing the content. The expected
         // error is about the size, not the decoding, so the limit has to be applied before the
         // content is parsed.
         std::filesystem::resize_file(path, status::kMaxFileBytes + 1);
         return fmt::format("read {}: larger than {} bytes", path, status::kMaxFileBytes);
       }},
      {"empty",
       [](const std::string& path) {
         support::WriteFile(path, "");
         return "decode " + path + ": Empty: no JSON found";
       }},
  };
  for (const BadFileCase& c : cases) {
    SCOPED_TRACE(c.what);
    support::TempDir dir;
    const std::string path = dir / "sql.json";
    // The bad file is made before the source exists, and the text returned here is the cause
    // expected at DEBUG.
    const std::string error = c.make(path);
    Harness h({path});
    h.Collect();
    // The process counts alone: a bad file yields not even a version line.
    EXPECT_THAT(Take(*h.events), ElementsAreArray(ProcessLines(kCounts)));
    EXPECT_EQ(h.log.Lines(), (std::vector<LogLine>{
                                 {Level::Info, "Initializing Ostrel Broker data collector"},
                                 {Level::Error, "Error getting broker sql information"},
                                 {Level::Debug, error},
                             }));
  }
}

TEST(OstrelBroker, FileThatDisappearsIsLoggedAtTheNextCollection) {
  support::TempDir dir;
  const std::string path = dir / "sql.json";
  support::WriteFile(path, R"({"version": "20.10.2", "endpoint a": {"queued_events": 4}})");
  Harness h({path});
  h.Collect();
  // The key "endpoint a" gives the tag value "a", and the fields the file leaves out are queued as
  // zeros: of the nine values, just the queued events are 4.
  EXPECT_THAT(
      Take(*h.events),
      ElementsAreArray(Concat(
          std::vector<std::string>{VersionLine("sql", "\"20.10.2\"")},
          EndpointLines("sql", "a", {"0.000000", "0", "0", "0", "4", "0", "0", "0.000000", "0"}),
          ProcessLines(kCounts))));

  std::filesystem::remove(path);
  // The same reader is used again, so this shows that the file is read anew at each collection and
  // that nothing from the first one is repeated.
  h.Collect();
  EXPECT_THAT(Take(*h.events), ElementsAreArray(ProcessLines(kCounts)));
  EXPECT_EQ(h.log.Lines(), (std::vector<LogLine>{
                               {Level::Info, "Initializing Ostrel Broker data collector"},
                               {Level::Error, "Error getting broker sql information"},
                               {Level::Debug, "open " + path + ": no such file or directory"},
                           }));
}

TEST(OstrelBroker, FailingProcessCounterIsLoggedAndQueuesNoCount) {
  Harness h({kNumberForm}, Result<process::Metrics>(Fail("listing /proc: permission denied")));
  h.Collect();
  const std::vector<std::string> lines = Take(*h.events);
  // 1 + 9 + 9 = 19 lines, without the eight process states. The last line being the second
  // endpoint's final metric confirms that nothing follows it.
  ASSERT_EQ(lines.size(), 1u + 9 + 9);
  EXPECT_EQ(lines.back(),
            "ostrelbroker_endpoint_disconnected{_morva=tavo,broker_module=central-module-master-"
            "stats,hostname=web-01,module_endpoint=central-broker-master-rrd} 1");
  EXPECT_EQ(h.log.Lines(),
            (std::vector<LogLine>{
                {Level::Info, "Initializing Ostrel Broker data collector"},
                {Level::Error, "Error during collect process count metrics for quarn"},
                {Level::Debug, "listing /proc: permission denied"},
            }));
}

TEST(OstrelBroker, SpansOfOneCollection) {
  auto exporter = std::make_shared<tracing::InMemoryExporter>();
  // Tracing is process-wide, so the provider is installed before anything here starts a span.
  tracing::SetProvider(tracing::NewSimpleProvider(tracing::AlwaysOnSampler(), exporter));
  // Puts the default back on every way out, including a failed ASSERT, so later tests do not
  // export into this test's recorder. Being declared before the harness, it is destroyed after it.
  struct Restore {
    ~Restore() { tracing::SetProvider(nullptr); }
  } restore;

  support::TempDir dir;
  Harness h({kStringForm, dir / "missing.json", kNumberForm});
  // Plays the part of the collector's own step, to give the "Collect" span a parent.
  auto [parent, parentCtx] = tracing::GetTracer("test")->Start(Context{}, "collectOstrelBroker");
  h.Collect(parentCtx);
  // Ended before the spans are fetched, so that it is among them.
  parent->End();

  const std::vector<tracing::SpanData> spans = exporter->Spans();
  struct Seen {
    std::string name;
    std::string scope;
    std::optional<int64_t> memory;
    // ElementsAre compares whole entries, which needs this operator.
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  for (const auto& s : spans) {
    const auto* memory = s.FindAttribute("memory_alloc");
    // An absent attribute becomes nullopt, which keeps "no reading" apart from a reading of 0.
    seen.push_back({s.name, s.scope,
                    memory ? std::optional<int64_t>(std::get<int64_t>(*memory)) : std::nullopt});
  }
  // The memory is read once after each file that was read; "Collect" keeps the last reading.
  const std::string scope(kTracerName);
  // Spans are listed as they ended, children before parents. The missing file has no figure and
  // uses up no reading, so the file after it gets 2000, not 3000.
  EXPECT_THAT(
      seen,
      ElementsAre(Seen{"collectOstrelBroker-central-broker-master-stats", scope, 1000},
                  Seen{"collectOstrelBroker-missing", scope, std::nullopt},
                  Seen{"collectOstrelBroker-central-module-master-stats", scope, 2000},
                  Seen{"Collect", scope, 2000}, Seen{"collectOstrelBroker", "test", std::nullopt}));
  ASSERT_EQ(spans.size(), 5u);
  // Spans 0 to 2 are the files, 3 is "Collect" and 4 the test's parent. All three files hang
  // directly under "Collect", including the one that failed.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(spans[i].parent_span_id, spans[3].context.span_id) << i;
  }
  EXPECT_EQ(spans[3].parent_span_id, spans[4].context.span_id);
  // The caller receives the same last reading as the "Collect" span.
  EXPECT_EQ(h.memory.Alloc, 2000u);
}

}  // namespace
}  // namespace ostrel::collectdata::ostrelbroker
