// Holding a source's README.md to what the source queues in its tests: once every test of the
// program has run, each metric a RecordingSink recorded must have its row in the README's Metrics
// table, with the value's type, and each row must have been queued by some test with every tag
// it names. A metric cannot be added, renamed or retyped without its README line.
//
// A source's test file registers the check of the README beside it with
//   const bool kReadmeChecked =
//       collectdata::readme::CheckAfterTests("src/collectdata/<source>");
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "eventmanager/eventmonitoring/eventmonitoring.h"
#include "eventmanager/sink_testing.h"
#include "support/readme.h"
#include "support/testsupport.h"

namespace ostrel::collectdata::readme {

using eventmanager::testing::Metric;
using ostrel::testing::DocumentedMetric;

// A row whose name has a part in angle brackets ("<family>", "jmx_<attribute>") stands for every
// metric that no row names exactly and whose name has the text around that part; of several such
// rows, the one with the most text around its part.
struct NameTemplate {
  std::string prefix, suffix;
  bool Matches(const std::string& name) const {
    return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
           name.ends_with(suffix);
  }
};
inline std::optional<NameTemplate> TemplateOf(const std::string& name) {
  const size_t open = name.find('<');
  const size_t close = name.rfind('>');
  if (open == std::string::npos || close == std::string::npos || close < open + 2) {
    return std::nullopt;
  }
  return NameTemplate{name.substr(0, open), name.substr(close + 1)};
}

// Whether `queued` agrees with the table: every metric has a row of its name (or the row of any
// other name) and type; with `everyRow`, every row was queued, and each tag a row names was on
// at least one of its metrics.
inline ::testing::AssertionResult MatchesMetricsTable(const std::vector<DocumentedMetric>& table,
                                                      const std::vector<Metric>& queued,
                                                      bool everyRow) {
  std::map<std::string, const DocumentedMetric*> rows;
  std::vector<std::pair<NameTemplate, std::string>> templates;  // and the row's name
  for (const DocumentedMetric& row : table) {
    if (auto t = TemplateOf(row.name)) templates.emplace_back(std::move(*t), row.name);
    rows[row.name] = &row;
  }
  std::sort(templates.begin(), templates.end(), [](const auto& a, const auto& b) {
    return a.first.prefix.size() + a.first.suffix.size() >
           b.first.prefix.size() + b.first.suffix.size();
  });
  std::vector<std::string> problems;
  std::set<std::string> reported;
  std::map<std::string, std::set<std::string>> tagsSeen;  // by row
  for (const Metric& m : queued) {
    const std::string kind = eventmonitoring::KindName(m.value);
    auto row = rows.find(m.name);
    for (size_t i = 0; row == rows.end() && i < templates.size(); ++i) {
      if (templates[i].first.Matches(m.name)) row = rows.find(templates[i].second);
    }
    if (row == rows.end()) {
      // With its type, which is what the new row needs.
      if (reported.insert(m.name).second) {
        problems.push_back(m.name + " (" + kind +
                           ") is queued but has no row in the Metrics table");
      }
      continue;
    }
    if (kind != row->second->type && reported.insert(m.name + " " + kind).second) {
      problems.push_back(m.name + " is queued as " + kind + ", the table says " +
                         row->second->type);
    }
    std::set<std::string>& seen = tagsSeen[row->first];
    for (const auto& [name, value] : m.tags) seen.insert(name);
  }
  if (everyRow) {
    for (const DocumentedMetric& row : table) {
      auto seen = tagsSeen.find(row.name);
      if (seen == tagsSeen.end()) {
        problems.push_back(row.name + " has a row in the Metrics table but no test queues it");
        continue;
      }
      for (const std::string& tag : row.tags) {
        if (!seen->second.contains(tag)) {
          problems.push_back(row.name + " is documented with the tag " + tag +
                             ", which none of its metrics carries");
        }
      }
    }
  }
  if (problems.empty()) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  for (const std::string& p : problems) failure << "\n  " << p;
  return failure;
}

// The check of one README against everything the program's recorders recorded.
class Check final : public ::testing::Environment {
 public:
  explicit Check(std::string readme) : readme_(std::move(readme)) {}

  void TearDown() override {
    std::vector<DocumentedMetric> table;
    std::string error;
    ASSERT_TRUE(ostrel::testing::ReadMetricsTable(readme_, table, error)) << error;
    // A run of some tests only (a filter, a disabled test) cannot say that a row is queued by
    // none of them.
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    const bool everyTestRan = run.test_to_run_count() == run.total_test_count();
    EXPECT_TRUE(MatchesMetricsTable(table, eventmanager::testing::AllRecorded::Get(), everyTestRan))
        << "in " << readme_;
  }

 private:
  std::string readme_;
};

// Registers the check of the README.md of `folder`, a source's folder relative to the root of
// the source tree ("src/collectdata/system").
inline bool CheckAfterTests(std::string_view folder) {
  const std::filesystem::path readme =
      std::filesystem::path(ostrel::testing::SourceRoot()) / folder / "README.md";
  ::testing::AddGlobalTestEnvironment(new Check(readme.string()));
  return true;
}

}  // namespace ostrel::collectdata::readme
