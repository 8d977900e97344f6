/*
 * Runs initTracer with small configurations and checks what it leaves behind: the log lines in a
 * recording backend, the provider installed for the whole process, and whether spans opened
 * through it record. Because that provider is shared by all tests of the process, each test holds
 * a RestoreProvider for its whole length. The configurations come from Tracer(), or are
 * default-constructed where tracing is to be off. The exporters point at port 1 of the loopback
 * address, as the tests look only at the local state and expect nothing to be delivered.
 */
#include "cmd/tracer.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "utils/logger/logger_testing.h"

namespace ostrel::cmd {
namespace {

using logger::Level;
using logger::testing::LogLine;
using logger::testing::RecordingBackend;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Puts the disabled provider back after each test.
struct RestoreProvider {
  // A destructor also runs when a fatal assertion leaves the test early, so a failed test can't
  // pass its provider on to the next one.
  ~RestoreProvider() { tracing::SetProvider(nullptr); }
};

// Builds a configuration with tracing on. A test that needs the same settings with tracing off
// clears Enable on the result.
configurator::TracerConfig Tracer(bool always, double probability, std::string driver,
                                  configurator::StringMap options = {}) {
  configurator::TracerConfig config;
  config.Enable = true;
  config.Always = always;
  config.ProbabilitySample = probability;
  config.Exporter.Driver = std::move(driver);
  config.Exporter.DriverOptions = std::move(options);
  return config;
}

TEST(InitTracerTest, LogsTheDriverAndTheSamplingAndInstallsAProvider) {
  RestoreProvider restore;
  struct Case {
    configurator::TracerConfig config;
    std::vector<LogLine> lines;
  };
  // The logged percentage is cut, not rounded: 0.999 gives 99.9 and is logged as 99%. The last
  // case has probability 0 and still logs 100%, because Always overrides the probability.
  const Case cases[] = {
      {Tracer(false, 0.25, "stdout"),
       {{Level::Info, "Initialize tracer with driver stdout"},
        {Level::Info, "Tracer: Sampling is 25%"}}},
      {Tracer(false, 0.999, "zipkin", {{"collector_url", "http://127.0.0.1:1/api/v2/spans"}}),
       {{Level::Info, "Initialize tracer with driver zipkin"},
        {Level::Info, "Tracer: Sampling is 99%"}}},
      // 100 * 0.29 is just below 29 in binary.
      {Tracer(false, 0.29, "otel-collector", {{"address", "127.0.0.1:1"}}),
       {{Level::Info, "Initialize tracer with driver otel-collector"},
        {Level::Info, "Tracer: Sampling is 28%"}}},
      {Tracer(true, 0, "jaeger", {{"endpoint", "http://127.0.0.1:1/api/traces"}}),
       {{Level::Info, "Initialize tracer with driver jaeger"},
        {Level::Info, "Tracer: Sampling is 100%"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.Exporter.Driver);
    auto backend = std::make_shared<RecordingBackend>();
    logger::Logger log(backend);
    // Without this reset the provider of the case before would still be installed, and the last
    // check of the loop would pass even if initTracer had installed nothing.
    tracing::SetProvider(nullptr);
    initTracer(c.config, log);
    // The match is exact in order and number, so an additional warning from a failed exporter
    // would fail the case too.
    EXPECT_THAT(backend->Lines(), ElementsAreArray(c.lines));
    EXPECT_NE(tracing::GetProvider(), tracing::DisabledProvider());
  }
}

TEST(InitTracerTest, SamplerFollowsTheConfiguration) {
  RestoreProvider restore;
  logger::Logger log(std::make_shared<RecordingBackend>());
  struct Case {
    configurator::TracerConfig config;
    bool sampled;
  };
  // Only the probabilities 0 and 1 are used, as their outcome is certain; a value between them
  // would make the test depend on chance. The first case shows Always winning over probability 0.
  const Case cases[] = {
      {Tracer(true, 0, "zipkin", {{"collector_url", "http://127.0.0.1:1/"}}), true},
      {Tracer(false, 1, "zipkin", {{"collector_url", "http://127.0.0.1:1/"}}), true},
      {Tracer(false, 0, "zipkin", {{"collector_url", "http://127.0.0.1:1/"}}), false},
  };
  for (const Case& c : cases) {
    initTracer(c.config, log);
    for (int i = 0; i < 20; ++i) {
      auto started = tracing::GetTracer("t")->Start(Context{}, "s");
      EXPECT_EQ(started.span->IsRecording(), c.sampled);
      // Enabled: every span has an identity, sampled or not.
      EXPECT_TRUE(started.span->context().IsValid());
    }
  }
}

TEST(InitTracerTest, DisabledLogsNothingAndExportsNothing) {
  RestoreProvider restore;
  auto backend = std::make_shared<RecordingBackend>();
  logger::Logger log(backend);
  // Always and probability 1 both ask for full sampling, so nothing but Enable can be what turns
  // the spans off.
  configurator::TracerConfig config = Tracer(true, 1, "stdout");
  config.Enable = false;
  initTracer(config, log);
  EXPECT_THAT(backend->Lines(), IsEmpty());
  EXPECT_EQ(tracing::GetProvider(), tracing::DisabledProvider());
  auto started = tracing::GetTracer("t")->Start(Context{}, "s");
  EXPECT_FALSE(started.span->IsRecording());
  EXPECT_FALSE(started.span->context().IsValid());
}

// A reload that turns tracing on: spans opened afterwards use the new provider, one opened
// before keeps the one it came from.
TEST(InitTracerTest, ReloadTurningTracingOn) {
  RestoreProvider restore;
  logger::Logger log(std::make_shared<RecordingBackend>());
  // A default-constructed configuration stands for tracing off; the test relies on it recording
  // nothing.
  configurator::TracerConfig off;
  initTracer(off, log);
  auto before = tracing::GetTracer("t")->Start(Context{}, "before");
  EXPECT_FALSE(before.span->IsRecording());

  initTracer(Tracer(true, 0, "zipkin", {{"collector_url", "http://127.0.0.1:1/"}}), log);
  auto after = tracing::GetTracer("t")->Start(Context{}, "after");
  EXPECT_TRUE(after.span->IsRecording());
  EXPECT_FALSE(before.span->IsRecording());

  // And off again.
  initTracer(off, log);
  EXPECT_FALSE(tracing::GetTracer("t")->Start(Context{}, "again").span->IsRecording());
}

// An exporter that cannot be built is logged and leaves the provider installed before.
TEST(InitTracerTest, ExporterFailureKeepsThePreviousProvider) {
  RestoreProvider restore;
  struct Case {
    configurator::TracerConfig config;
    std::string error;
  };
  // Both values are refused for their form: the first has no scheme, the second no port.
  const Case cases[] = {
      {Tracer(true, 0, "jaeger", {{"endpoint", "127.0.0.1:14268"}}),
       "The Jaeger collector endpoint \"127.0.0.1:14268\" is not an http or https URL"},
      {Tracer(true, 0, "otel-collector", {{"address", "collector"}}),
       "The OpenTelemetry collector address \"collector\" is not host:port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto backend = std::make_shared<RecordingBackend>();
    logger::Logger log(backend);
    // A provider made for this case differs from the disabled one and from one that initTracer
    // would build, so the pointer comparison below proves that it was kept.
    auto previous = tracing::NewSimpleProvider(tracing::AlwaysOnSampler(),
                                               std::make_shared<tracing::NoopExporter>());
    tracing::SetProvider(previous);
    initTracer(c.config, log);
    EXPECT_EQ(tracing::GetProvider(), previous);
    // The driver and the sampling are logged before the exporter's failure is known, so both lines
    // appear here as well. The cause follows the general warning as a line of its own at Info.
    EXPECT_THAT(backend->Lines(),
                ElementsAreArray(std::vector<LogLine>{
                    {Level::Info, "Initialize tracer with driver " + c.config.Exporter.Driver},
                    {Level::Info, "Tracer: Sampling is 100%"},
                    {Level::Warning, "Error initializing the tracing exporter"},
                    {Level::Info, c.error}}));
  }
}

}  // namespace
}  // namespace ostrel::cmd
