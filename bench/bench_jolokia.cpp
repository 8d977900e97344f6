// links: ostrel_collectdata_jolokia simdjson::simdjson
//
// Decoding one Jolokia bulk reply of about 1 MB (pattern reads of 1,700 request processors and
// 1,700 memory pools, each with scalars, doubles written with exponents and composite values,
// the processors' names lifted into a tag) into readings, beside references measured in the
// same run over the same bytes:
//   - simdjson's DOM parse, which checks and builds the whole document and reads no value;
//   - a walk of the whole document with simdjson's on-demand interface that looks at every
//     value's text (the interface the decoder is built on, with nothing kept);
//   - a copy of the reply (the decoder takes the reply it keeps the readings' texts in).
// The decoder's counters: readings per reply, and heap allocations per reading (counted by
// this program's operator new over one decode).
// Run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true and compare the
// medians' bytes_per_second.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <fmt/format.h>

#include "collectdata/jolokia/jolokia.h"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  return operator new(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}

namespace {

namespace jolokia = ostrel::collectdata::jolokia;
namespace ondemand = simdjson::ondemand;

constexpr int kMBeans = 1700;

// A reply as Jolokia 1.7 writes it (compact, request echoed first).
std::string Reply() {
  std::string out =
      R"([{"request":{"mbean":"Catalina:name=*,type=GlobalRequestProcessor","attribute":)"
      R"(["requestCount","bytesReceived","bytesSent","processingTime","errorCount","maxTime",)"
      R"("load"],"type":"read"},"value":{)";
  for (int i = 0; i < kMBeans; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(
        R"("Catalina:name=\"http-nio-{}\",type=GlobalRequestProcessor":{{"requestCount":{},)"
        R"("bytesReceived":{},"bytesSent":{},"processingTime":{},"errorCount":{},)"
        R"("maxTime":{},"load":{}.5E-{}}})",
        8000 + i, 1000 + i * 7, 4096 * i, 65536 + i, 3500 + i, i % 3, 120 + i, i % 10, i % 7 + 1);
  }
  out += R"(},"timestamp":1797273737,"status":200},)";
  out += R"({"request":{"mbean":"java.lang:name=*,type=MemoryPool","attribute":["Usage",)"
         R"("CollectionUsage","Type"],"type":"read"},"value":{)";
  for (int i = 0; i < kMBeans; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(
        R"("java.lang:name=Pool {},type=MemoryPool":{{"Usage":{{"init":{},"committed":{},)"
        R"("max":-1,"used":{}}},"CollectionUsage":{},"Type":"HEAP"}})",
        i, 2228224 + i, 4456448 + i, 1048576 + i * 3,
        i % 2 == 0 ? "null" : R"({"init":0,"committed":0,"max":-1,"used":0})");
  }
  out += R"(},"timestamp":1797273737,"status":200}])";
  return out;
}

jolokia::Jolokia& Client() {
  static jolokia::Jolokia* client = [] {
    auto* c = new jolokia::Jolokia(
        {.Name = "bench",
         .Endpoint = "http://127.0.0.1:1/jolokia/",
         .MBeans = {{.Mbean = "Catalina:name=*,type=GlobalRequestProcessor", .Name = {"name"}},
                    {.Mbean = "java.lang:name=*,type=MemoryPool"}},
         .Tags = {{"app", "bench"}}},
        nullptr);
    (void)c->prepareQuery();
    return c;
  }();
  return *client;
}

const std::string& Body() {
  static const std::string body = Reply();
  return body;
}

void BM_ParseResponse(benchmark::State& state) {
  const std::string& body = Body();
  size_t readings = 0;
  {
    const uint64_t before = allocations.load();
    auto result = Client().parseResponse(body);
    const uint64_t after = allocations.load();
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    readings = result->size();
    state.counters["readings"] = static_cast<double>(readings);
    state.counters["allocs_per_reading"] =
        static_cast<double>(after - before) / static_cast<double>(readings);
  }
  for (auto _ : state) {
    auto result = Client().parseResponse(body);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseResponse);

void BM_SimdjsonDOMParse(benchmark::State& state) {
  const simdjson::padded_string body(Body());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(body).get(doc)) state.SkipWithError("parse");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SimdjsonDOMParse);

size_t Walk(ondemand::value value) {
  ondemand::json_type type;
  if (value.type().get(type)) return 0;
  size_t n = 0;
  if (type == ondemand::json_type::object) {
    for (auto field : value.get_object()) {
      n += field.key().raw() != nullptr;
      n += Walk(field.value());
    }
  } else if (type == ondemand::json_type::array) {
    for (auto element : value.get_array()) n += Walk(element.value());
  } else {
    n += value.raw_json_token().size();
  }
  return n;
}

void BM_SimdjsonOnDemandWalk(benchmark::State& state) {
  const simdjson::padded_string body(Body());
  ondemand::parser parser;
  for (auto _ : state) {
    ondemand::document doc = parser.iterate(body);
    size_t n = 0;
    for (auto element : doc.get_array()) n += Walk(element.value());
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SimdjsonOnDemandWalk);

void BM_CopyReply(benchmark::State& state) {
  const std::string& body = Body();
  for (auto _ : state) {
    std::string copy = body;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_CopyReply);

}  // namespace

BENCHMARK_MAIN();
