// links: ostrel_grok
//
// Grok on access-log lines, beside references measured in the same run:
//   - set-up of one followed file: Init, expansion and RE2 compilation of %{COMBINEDAPACHELOG}
//     and of the largest built-in expression, %{OSTRELENGINELOGLINEWITHPID};
//   - matching %{COMBINEDAPACHELOG} over 1,000 realistic combined-format lines (~200 bytes,
//     IPv4, host-name and IPv6 clients): Fields (match with every group, then the field map,
//     what a followed file does per line), the match with every group alone, and the bare
//     match without groups;
//   - references: the ".*" expression of a file without pattern through Fields, and counting
//     the line feeds of the same bytes (memchr, what `wc -l` does).
// Run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true and compare the
// medians (items_per_second are lines/s).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "utils/grok/grok.h"

namespace {

using ostrel::utils::grok::Fields;
using ostrel::utils::grok::Grok;

std::vector<std::string> ApacheLines() {
  const char* methods[] = {"GET", "GET", "GET", "POST", "HEAD", "PUT"};
  const char* paths[] = {
      "/",       "/index.html", "/static/css/site.min.css",  "/api/v1/items", "/images/logo-2x.png",
      "/search", "/login",      "/api/v1/items/8812/history"};
  const char* queries[] = {"", "", "?q=disk+usage&page=2", "?id=42", "?utm_source=mail&ref=nl"};
  const char* agents[] = {
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/122.0.0.0 "
      "Safari/537.36",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:123.0) Gecko/20100101 Firefox/123.0",
      "curl/7.88.1", "Prometheus/2.45.3", "Go-http-client/1.1"};
  const char* referrers[] = {"-", "https://www.example.com/", "https://intranet.example.org/dash"};
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int statuses[] = {200, 200, 200, 304, 404, 500, 301};
  std::mt19937 rng(42);
  auto pick = [&](auto& array) -> decltype(auto) { return array[rng() % std::size(array)]; };
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) {
    std::string client;
    switch (rng() % 20) {
      case 0:
        client = fmt::format("2001:db8:{:x}::{:x}", rng() % 65536, rng() % 65536);
        break;
      case 1:
        client = fmt::format("host-{}.dsl.example.net", rng() % 1000);
        break;
      default:
        client =
            fmt::format("{}.{}.{}.{}", 10 + rng() % 200, rng() % 256, rng() % 256, 1 + rng() % 254);
    }
    const int status = pick(statuses);
    std::string bytes = status == 304 ? "-" : std::to_string(100 + rng() % 90000);
    lines.push_back(fmt::format(
        R"({} - {} [{:02}/{}/2024:{:02}:{:02}:{:02} +0100] "{} {}{} HTTP/1.1" {} {} "{}" "{}")",
        client, rng() % 4 == 0 ? "alice" : "-", 1 + rng() % 28, pick(months), rng() % 24,
        rng() % 60, rng() % 60, pick(methods), pick(paths), pick(queries), status, bytes,
        pick(referrers), pick(agents)));
  }
  return lines;
}

const std::vector<std::string>& Lines() {
  static const std::vector<std::string> lines = ApacheLines();
  return lines;
}

size_t LineBytes() {
  size_t n = 0;
  for (const auto& l : Lines()) n += l.size();
  return n;
}

std::shared_ptr<const re2::RE2> CompileOrSkip(benchmark::State& state, std::string_view pattern) {
  auto re = Grok::Init().Compile(pattern);
  if (!re) {
    state.SkipWithError(re.error().message.c_str());
    return nullptr;
  }
  for (const auto& line : Lines()) {
    if (!RE2::PartialMatch(line, **re)) {
      state.SkipWithError(("a line does not match: " + line).c_str());
      return nullptr;
    }
  }
  return *re;
}

void ReportLines(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Lines().size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * LineBytes()));
}

// --- set-up of one followed file ---------------------------------------------------------------

void BM_Init(benchmark::State& state) {
  for (auto _ : state) {
    Grok g = Grok::Init();
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_Init)->Unit(benchmark::kMicrosecond);

void BM_Expand(benchmark::State& state, const char* pattern) {
  const Grok g = Grok::Init();
  size_t size = 0;
  for (auto _ : state) {
    std::string re = g.toRegexString(pattern);
    size = re.size();
    benchmark::DoNotOptimize(re.data());
  }
  state.counters["regex_bytes"] = static_cast<double>(size);
}
BENCHMARK_CAPTURE(BM_Expand, CombinedApacheLog, "%{COMBINEDAPACHELOG}")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Expand, EngineLogLineWithPid, "%{OSTRELENGINELOGLINEWITHPID}")
    ->Unit(benchmark::kMicrosecond);

// What building a followed file with a pattern costs: a fresh table, expansion, compilation.
void BM_InitExpandCompile(benchmark::State& state, const char* pattern) {
  for (auto _ : state) {
    auto re = Grok::Init().Compile(pattern);
    if (!re) {
      state.SkipWithError(re.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(re->get());
  }
}
BENCHMARK_CAPTURE(BM_InitExpandCompile, CombinedApacheLog, "%{COMBINEDAPACHELOG}")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_InitExpandCompile, EngineLogLineWithPid, "%{OSTRELENGINELOGLINEWITHPID}")
    ->Unit(benchmark::kMicrosecond);

// --- matching, per line ------------------------------------------------------------------------

// Match with every group, then the field map by group position.
void BM_Match_Fields(benchmark::State& state) {
  auto re = CompileOrSkip(state, "%{COMBINEDAPACHELOG}");
  if (!re) return;
  for (auto _ : state) {
    for (const auto& line : Lines()) {
      auto fields = Fields(*re, line);
      benchmark::DoNotOptimize(fields);
    }
  }
  ReportLines(state);
}
BENCHMARK(BM_Match_Fields)->Unit(benchmark::kMillisecond);

// Match with every group into a reused array: the regular-expression engine's share.
void BM_Match_AllGroups(benchmark::State& state) {
  auto re = CompileOrSkip(state, "%{COMBINEDAPACHELOG}");
  if (!re) return;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(re->NumberOfCapturingGroups()) + 1);
  for (auto _ : state) {
    for (const auto& line : Lines()) {
      bool ok = re->Match(line, 0, line.size(), RE2::UNANCHORED, groups.data(),
                          static_cast<int>(groups.size()));
      benchmark::DoNotOptimize(ok);
    }
  }
  state.counters["groups"] = static_cast<double>(groups.size() - 1);
  ReportLines(state);
}
BENCHMARK(BM_Match_AllGroups)->Unit(benchmark::kMillisecond);

// Whether a line matches, no groups: RE2's DFA alone.
void BM_Match_NoGroups(benchmark::State& state) {
  auto re = CompileOrSkip(state, "%{COMBINEDAPACHELOG}");
  if (!re) return;
  for (auto _ : state) {
    for (const auto& line : Lines()) {
      bool ok = re->Match(line, 0, line.size(), RE2::UNANCHORED, nullptr, 0);
      benchmark::DoNotOptimize(ok);
    }
  }
  ReportLines(state);
}
BENCHMARK(BM_Match_NoGroups)->Unit(benchmark::kMillisecond);

// A followed file without pattern: ".*", no groups, through the same Fields.
void BM_Reference_DotStarFields(benchmark::State& state) {
  auto re = CompileOrSkip(state, ".*");
  if (!re) return;
  for (auto _ : state) {
    for (const auto& line : Lines()) {
      auto fields = Fields(*re, line);
      benchmark::DoNotOptimize(fields);
    }
  }
  ReportLines(state);
}
BENCHMARK(BM_Reference_DotStarFields)->Unit(benchmark::kMillisecond);

// Counting the line feeds of the same lines joined as a file.
void BM_Reference_CountLines(benchmark::State& state) {
  std::string file;
  for (const auto& l : Lines()) file.append(l).push_back('\n');
  for (auto _ : state) {
    size_t n = 0;
    for (const char *p = file.data(), *end = p + file.size();
         (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))); ++p) {
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  ReportLines(state);
}
BENCHMARK(BM_Reference_CountLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
