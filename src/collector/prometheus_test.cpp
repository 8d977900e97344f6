// The Prometheus source as the collector creates and calls it: one scraper per configured
// endpoint, in configuration order, with the collector's tags, its series queued through the
// event manager (at their own time when they carry one), and its spans under the cycle's.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collectdata/prometheus/encode_testing.h"
#include "collectdata/prometheus/endpoint_testing.h"
#include "collector/collector.h"
#include "collector/collector_testing.h"
#include "platform/tracing.h"
#include "utils/logger/logger_testing.h"

namespace ostrel::collector {
namespace {

using collectdata::prometheus::MetricType;
using collectdata::prometheus::testing::Endpoint;
using logger::Level;
using Harness = sourcetest::SourceHarness;

// With no endpoint configured, the source must stay out of both steps: the log read here covers
// Build as well as one cycle, so neither may mention it.
TEST(CollectorPrometheus, NotCreatedWithoutEndpoints) {
  Harness h;
  ASSERT_TRUE(h.Build());
  h.collector->Collect();
  for (const auto& line : h.log->Messages()) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("Prometheus")));
  }
}

TEST(CollectorPrometheus, EachEndpointInOrderWithTheCollectorsTags) {
  Endpoint endpoint;
  // The sample's own time is in milliseconds. The event prints it in microseconds, so
  // 1700000000123 here becomes 1700000000123000 in the expected line.
  endpoint.Serve("/text", {.body = "# TYPE up gauge\nup{job=\"a\"} 1 1700000000123\n"});
  namespace pt = collectdata::prometheus::testing;
  endpoint.Serve("/protobuf",
                 {.contentType = "application/vnd.google.protobuf; "
                                 "proto=io.prometheus.client.MetricFamily; encoding=delimited",
                  .body = pt::Delimited(
                      {pt::FamilyMessage("requests_total", MetricType::kCounter,
                                         {pt::MetricMessage({{"code", "200"}}, 3, 1027)})})});

  auto exporter = std::make_shared<tracing::InMemoryExporter>();
  // The provider must be in place before the cycle runs, or its spans would not reach the
  // exporter. The always-on sampler keeps the span assertions from depending on chance.
  tracing::SetProvider(tracing::NewSimpleProvider(tracing::AlwaysOnSampler(), exporter));
  Harness h;
  // The names run "b" then "a", so sorting by name would reverse the expected order. Only the
  // first endpoint has a tag of its own, which shows that "env" does not leak into the second.
  h.config.Prometheus = {{.Name = "b", .URL = endpoint.URL("/protobuf"), .Tags = {{"env", "prod"}}},
                         {.Name = "a", .URL = endpoint.URL("/text")}};
  ASSERT_TRUE(h.Build());
  EXPECT_TRUE(h.log->HasRun(
      {{Level::Info,
        fmt::format("Initialize Prometheus collect data for \"{}\"", endpoint.URL("/protobuf"))},
       {Level::Info,
        fmt::format("Initialize Prometheus collect data for \"{}\"", endpoint.URL("/text"))}}));

  h.collector->Collect();
  // Reset ahead of the ASSERTs below, which leave the test when they fail; the local exporter
  // pointer still gives access to the recorded spans.
  tracing::SetProvider(nullptr);
  std::vector<std::string> ours;
  for (const auto& event : h.events->GetEvents(true)) {
    const std::string& line = event.Content;
    const size_t name = line.find("// ") + 3;
    // The lengths 3 and 15 include the brace, so a longer name that merely starts with "up" does
    // not match.
    if (line.compare(name, 3, "up{") == 0) {
      ours.push_back(line);  // with the series' own time
    } else if (line.compare(name, 15, "requests_total{") == 0) {
      // This series carries no time, so its stamp differs from run to run and is cut off before
      // the comparison.
      ours.push_back(line.substr(name));
    }
  }
  // Vector equality checks the order of the endpoints too.
  EXPECT_EQ(ours, (std::vector<std::string>{
                      fmt::format("requests_total{{_collectData=prometheus,_collectDataSub={},"
                                  "code=200,env=prod,hostname=web-01,os=linux,osfamily=debian,"
                                  "site=paris}} 1027.000000",
                                  endpoint.URL("/protobuf")),
                      fmt::format("1700000000123000// up{{_collectData=prometheus,"
                                  "_collectDataSub={},hostname=web-01,job=a,os=linux,"
                                  "osfamily=debian,site=paris}} 1.000000",
                                  endpoint.URL("/text")),
                  }));

  // "CollectPrometheus" under the cycle's "Collect", one child per endpoint.
  std::vector<tracing::SpanData> spans = exporter->Spans();
  // The result points into `spans`, which must therefore stay unchanged while the pointers are in
  // use.
  auto find = [&](const std::string& name) -> const tracing::SpanData* {
    for (const auto& s : spans) {
      if (s.name == name) return &s;
    }
    return nullptr;
  };
  const auto* cycle = find("Collect");
  const auto* source = find("CollectPrometheus");
  const auto* first = find("CollectPrometheus-" + endpoint.URL("/protobuf"));
  // These are ASSERTs because the pointers are dereferenced right after.
  ASSERT_NE(cycle, nullptr);
  ASSERT_NE(source, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(source->parent_span_id, cycle->context.span_id);
  EXPECT_EQ(first->parent_span_id, source->context.span_id);
  EXPECT_EQ(source->scope, "ostrel-agent/collector/prometheus");
}

}  // namespace
}  // namespace ostrel::collector
