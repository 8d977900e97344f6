/*
 * Checks the helpers that hold a source's README to the metrics its tests queue, and then that the
 * sources in the tree use them. ReadMetricsTable turns the Metrics table into documented rows,
 * with names in braces spelled out as by ExpandAlternatives, and MatchesMetricsTable compares such
 * rows with queued metrics and lists each disagreement on a line of its own. The tests of the
 * comparison build rows and metrics by hand, so they need no file. The last test reads the real
 * source tree and depends on its layout.
 */
#include "collectdata/readme_testing.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/readme.h"
#include "support/testsupport.h"

namespace ostrel::collectdata {
namespace {

using eventmanager::testing::Metric;
using ostrel::testing::DocumentedMetric;

// Each group in braces multiplies the names, and the first group changes slowest: {host,service}
// with {min,max} gives both host names before the service ones. A name without braces comes back
// alone, so callers need no special case for it.
TEST(ReadmeTables, AlternativesInBracesSpellEveryName) {
  using ostrel::testing::ExpandAlternatives;
  EXPECT_EQ(ExpandAlternatives("system_procs"), std::vector<std::string>{"system_procs"});
  EXPECT_EQ(ExpandAlternatives("system_load{1,5,15}"),
            (std::vector<std::string>{"system_load1", "system_load5", "system_load15"}));
  EXPECT_EQ(ExpandAlternatives("e_{host,service}_latency_{min,max}"),
            (std::vector<std::string>{"e_host_latency_min", "e_host_latency_max",
                                      "e_service_latency_min", "e_service_latency_max"}));
}

TEST(ReadmeTables, ReadsTheMetricsTable) {
  ostrel::testing::TempDir dir;
  const std::string readme = dir / "README.md";
  // The tables before and after the one under "## Metrics" are there to be skipped: a reader that
  // took the first table of the file, or went on past the end of the right one, would fail here.
  // Two rows make three entries, as x_load{1,5} stands for two metrics.
  ostrel::testing::WriteFile(readme,
                             "# Source\n\n## Configuration\n\n| Key | Default |\n|---|---|\n"
                             "| `a` | b |\n\n## Metrics\n\nText before.\n\n"
                             "| Metric | Type | Unit | Tags |\n|---|---|---|---|\n"
                             "| `x_load{1,5}` | float64 | | |\n"
                             "| `x_cpu` | float64 | seconds | `cpuname`, `mode` |\n"
                             "\nText after.\n\n| Not | Read |\n|---|---|\n| c | d |\n");
  std::vector<DocumentedMetric> table;
  std::string error;
  ASSERT_TRUE(ostrel::testing::ReadMetricsTable(readme, table, error)) << error;
  // The size is asserted before the rows are indexed, so a short table fails the test rather than
  // reading past its end.
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].name, "x_load1");
  EXPECT_EQ(table[1].name, "x_load5");
  EXPECT_EQ(table[2].name, "x_cpu");
  EXPECT_EQ(table[2].type, "float64");
  EXPECT_EQ(table[2].unit, "seconds");
  // The tags cell is split at its comma and loses its backticks; the blank cell of x_load gives no
  // tags rather than one empty tag.
  EXPECT_EQ(table[2].tags, (std::vector<std::string>{"cpuname", "mode"}));
  EXPECT_TRUE(table[0].tags.empty());
}

TEST(ReadmeTables, RefusesWhatItCannotRead) {
  ostrel::testing::TempDir dir;
  struct Case {
    std::string content;
    std::string error;
  };
  // Set before the cases because their expected messages start with this path, which differs with
  // the temporary folder.
  const std::string readme = dir / "README.md";
  // In the second case a table does exist, but under "## Next": the next heading ends the section.
  // In the last, a{1,2} spells a1 and a2, so the row a2 repeats a name although no two rows look
  // alike.
  const Case cases[] = {
      {"# Source\n", readme + " has no heading \"## Metrics\""},
      {"## Metrics\n\nNo table.\n## Next\n| a |\n", readme + " has no table under \"## Metrics\""},
      {"## Metrics\n| Metric | Type |\n|---|---|\n| a | b |\n",
       readme + ": the Metrics table's columns are not Metric | Type | Unit | Tags"},
      {"## Metrics\n| Metric | Type | Unit | Tags |\n|---|---|---|---|\n| a | b |\n",
       readme + ": the row \"| a | b |\" has 2 cells, the header 4"},
      {"## Metrics\n| Metric | Type | Unit | Tags |\n|---|---|---|---|\n| a{1,2} | b | | |\n"
       "| a2 | b | | |\n",
       readme + ": a2 has two rows"},
  };
  for (const Case& c : cases) {
    ostrel::testing::WriteFile(readme, c.content);
    // Fresh for each case, so that no row or message of an earlier one can carry over.
    std::vector<DocumentedMetric> table;
    std::string error;
    EXPECT_FALSE(ostrel::testing::ReadMetricsTable(readme, table, error)) << c.content;
    EXPECT_EQ(error, c.error);
  }
  std::vector<DocumentedMetric> table;
  std::string error;
  EXPECT_FALSE(ostrel::testing::ReadMetricsTable(dir / "missing.md", table, error));
  EXPECT_EQ(error, "cannot read " + (dir / "missing.md"));
}

// A source whose metrics are named by what it reads documents them in one row of a name in angle
// brackets, held to the type and tags of every metric no other row names.
TEST(ReadmeTables, ARowForAnyOtherName) {
  const std::vector<DocumentedMetric> table = {
      {"x_scrape_seconds", "float64", "seconds", {}},
      {"<family>", "float64", "", {"_collectData"}},
  };
  // No row documents hostname, yet the first case expects no problem: a tag beyond those of the
  // row is not reported.
  const utils::Tags marked = {{"hostname", "web-01"}, {"_collectData", "prometheus"}};
  const Metric own{"x_scrape_seconds", 0.5, {{"hostname", "web-01"}}};
  const Metric read{"node_load1", 0.7, marked};
  struct Case {
    std::string what;
    std::vector<Metric> queued;
    std::string problems;  // empty: they agree
  };
  // Each list is filled so that only the problem it names can arise. `read` keeps the <family> row
  // queued and its tag carried; without it, the case with the int64 x_scrape_seconds would also
  // report that row as queued by nobody.
  const Case cases[] = {
      {"names of any kind under the row", {own, read, {"up", 1.0, marked}}, ""},
      {"another type",
       {own, read, {"up", int64_t{1}, marked}},
       "\n  up is queued as int64, the table says float64"},
      {"the row's tag on none of its metrics",
       {own, {"up", 1.0, {{"hostname", "web-01"}}}},
       "\n  <family> is documented with the tag _collectData, which none of its metrics carries"},
      {"the row queued by nobody",
       {own},
       "\n  <family> has a row in the Metrics table but no test queues it"},
      // A named row keeps its own rules: its metrics say nothing of the row of any other name.
      {"a named row's metric of another type",
       {{"x_scrape_seconds", int64_t{1}, {{"hostname", "web-01"}}}, read},
       "\n  x_scrape_seconds is queued as int64, the table says float64"},
  };
  for (const Case& c : cases) {
    const ::testing::AssertionResult result = readme::MatchesMetricsTable(table, c.queued, true);
    EXPECT_EQ(static_cast<bool>(result), c.problems.empty()) << c.what;
    // The message is compared only where a problem is expected; an agreement is judged by its
    // result alone.
    if (!c.problems.empty()) {
      EXPECT_EQ(std::string(result.message()), c.problems) << c.what;
    }
  }
}

// A row's name may have text around its part in angle brackets: it takes the names with that text
// before a row of any name does.
TEST(ReadmeTables, ARowForNamesWithAPrefix) {
  // The row for any name stands first on purpose, so the prefix has to win by being more specific,
  // not by its place. The types differ too: had jmx_Uptime gone to <family>, its string would
  // clash with float64.
  const std::vector<DocumentedMetric> table = {
      {"<family>", "float64", "", {}},
      {"jmx_<attribute>", "string", "", {}},
  };
  const Metric other{"node_load1", 0.7, {}};
  const Metric attribute{"jmx_Uptime", std::string("12"), {}};
  EXPECT_TRUE(readme::MatchesMetricsTable(table, {other, attribute}, true));
  // A float64 would suit <family>, so this failure shows that jmx_Uptime is held to the prefix row
  // even when the other row would accept it.
  const ::testing::AssertionResult typed =
      readme::MatchesMetricsTable(table, {other, {"jmx_Uptime", 1.0, {}}}, true);
  ASSERT_FALSE(typed);
  EXPECT_EQ(std::string(typed.message()),
            "\n  jmx_Uptime is queued as float64, the table says string");
  // The prefix alone is no name of the row.
  const ::testing::AssertionResult bare =
      readme::MatchesMetricsTable(table, {other, attribute, {"jmx_", 1.0, {}}}, true);
  // "jmx_" has nothing in place of <attribute>, so it falls to <family>, whose float64 it matches.
  // Held to the prefix row, which wants a string, it would have failed.
  EXPECT_TRUE(bare);
}

TEST(ReadmeTables, HoldTheTableToWhatWasQueued) {
  const std::vector<DocumentedMetric> table = {
      {"x_procs", "uint64", "", {}},
      {"x_cpu", "float64", "seconds", {"cpuname"}},
  };
  const utils::Tags host = {{"hostname", "web-01"}};
  const Metric procs{"x_procs", uint64_t{2}, host};
  const Metric cpu{"x_cpu", 1.5, {{"hostname", "web-01"}, {"cpuname", "total"}}};
  struct Case {
    std::string what;
    std::vector<Metric> queued;
    // Whether a row nobody queued is a problem. It is false for a partial run, where the tests
    // that queue the other metrics may not have run.
    bool everyRow;
    std::string problems;  // empty: they agree
  };
  // x_new is queued twice but reported once, so problems are gathered by name, not by metric. The
  // type case differs only in sign, int64 against uint64, and that is enough to be reported.
  const Case cases[] = {
      {"every row queued with its type and tags", {procs, cpu, cpu}, true, ""},
      {"a row nobody queued, in a partial run", {procs}, false, ""},
      {"a row nobody queued",
       {procs},
       true,
       "\n  x_cpu has a row in the Metrics table but no test queues it"},
      {"a metric without a row",
       {procs, cpu, {"x_new", uint64_t{1}, host}, {"x_new", uint64_t{2}, host}},
       true,
       "\n  x_new (uint64) is queued but has no row in the Metrics table"},
      {"another type",
       {{"x_procs", int64_t{2}, host}, cpu},
       true,
       "\n  x_procs is queued as int64, the table says uint64"},
      {"a documented tag never carried",
       {procs, {"x_cpu", 1.5, host}},
       true,
       "\n  x_cpu is documented with the tag cpuname, which none of its metrics carries"},
  };
  for (const Case& c : cases) {
    const ::testing::AssertionResult result =
        readme::MatchesMetricsTable(table, c.queued, c.everyRow);
    EXPECT_EQ(static_cast<bool>(result), c.problems.empty()) << c.what;
    if (!c.problems.empty()) {
      EXPECT_EQ(std::string(result.message()), c.problems) << c.what;
    }
  }
}

// Every source the collector builds (a folder with a source.cpp) has a README whose Metrics table
// reads, and a test file that holds the table to what the source queues.
TEST(ReadmeTables, EverySourceFolderHasOneAndChecksIt) {
  const std::filesystem::path root = std::filesystem::path(ostrel::testing::SourceRoot());
  std::vector<std::string> sources;
  // Looks at direct subfolders only, and a folder without a source.cpp is passed over, so helpers
  // may live beside the sources without a README.
  for (const auto& entry : std::filesystem::directory_iterator(root / "src" / "collectdata")) {
    if (entry.is_directory() && std::filesystem::exists(entry.path() / "source.cpp")) {
      sources.push_back(entry.path().filename().string());
    }
  }
  // Without this check a wrong root or a moved folder would leave the loop below with nothing to
  // do, and the test would pass having checked nothing.
  ASSERT_FALSE(sources.empty()) << "no source under " << (root / "src" / "collectdata");
  for (const std::string& source : sources) {
    const std::filesystem::path folder = root / "src" / "collectdata" / source;
    std::vector<DocumentedMetric> table;
    std::string error;
    // Only asks that the table can be read; comparing it with queued metrics is left to the
    // folder's own tests. EXPECT lets one run report every folder that fails.
    EXPECT_TRUE(ostrel::testing::ReadMetricsTable((folder / "README.md").string(), table, error))
        << error;
    // Searched for as plain text, so a test has to spell the call just like this, on one line and
    // with the folder's path as a literal.
    const std::string registration = "readme::CheckAfterTests(\"src/collectdata/" + source + "\")";
    bool registered = false;
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
      if (!file.path().filename().string().ends_with("_test.cpp")) continue;
      std::ifstream in(file.path());
      // The extra parentheses around the first iterator keep this from being parsed as the
      // declaration of a function.
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      // One test file with the call is enough, in whatever order the folder is listed.
      registered = registered || text.find(registration) != std::string::npos;
    }
    EXPECT_TRUE(registered) << "no test of " << folder << " calls " << registration;
  }
}

}  // namespace
}  // namespace ostrel::collectdata
