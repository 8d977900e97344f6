// The text fixtures judged by promtool, the format's reference checker: what it accepts we read,
// and what it refuses we refuse with the same line and reason.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collectdata/prometheus/exposition.h"
#include "support/testsupport.h"

namespace ostrel::collectdata::prometheus {
namespace {

// Both tests fail, rather than skip, when no executable is found at this path.
constexpr const char* kPromtool = "/usr/bin/promtool";
// promtool's exit status for a body it could not parse; 0 and 3 (style remarks only) accept it.
constexpr int kParseFailure = 1;

// The kind is the name of a directory under testdata. Directory iteration has no specified order,
// so the paths are sorted to keep runs and their failure output comparable. A missing directory
// throws.
std::vector<std::filesystem::path> Fixtures(const std::string& kind) {
  const std::filesystem::path dir = std::filesystem::path(ostrel::testing::SourceRoot()) /
                                    "src/collectdata/prometheus/testdata" / kind;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// The body goes in through standard input, where promtool's "check metrics" reads it.
ostrel::testing::ProcessResult Promtool(const std::string& body) {
  return ostrel::testing::Run({kPromtool, "check", "metrics"}, {.stdin_data = body});
}

TEST(Promtool, AcceptedFixturesAreRead) {
  ASSERT_EQ(access(kPromtool, X_OK), 0)
      << kPromtool << " is missing: scripts/install-deps.sh installs prometheus (for promtool)";
  const auto files = Fixtures("valid");
  // Without this an empty directory would pass, as the loop would check nothing.
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const std::string body = ostrel::testing::ReadFile(file.string());
    const auto judged = Promtool(body);
    // promtool has to accept the fixture first; otherwise the fixture is wrong, and our reader's
    // result would say nothing.
    ASSERT_TRUE(judged.status == 0 || judged.status == 3) << judged.status << " " << judged.err;
    auto parsed = ParseText(body);
    // A failed EXPECT lets the loop go on to the remaining fixtures. The error is read only when
    // the check fails, so a successful parse does not touch it.
    EXPECT_TRUE(parsed.has_value()) << parsed.error().message;
  }
}

TEST(Promtool, RefusedFixturesAreRefusedForTheSameReason) {
  ASSERT_EQ(access(kPromtool, X_OK), 0)
      << kPromtool << " is missing: scripts/install-deps.sh installs prometheus (for promtool)";
  const auto files = Fixtures("malformed");
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const std::string body = ostrel::testing::ReadFile(file.string());
    const auto judged = Promtool(body);
    ASSERT_EQ(judged.status, kParseFailure) << judged.out << judged.err;
    auto parsed = ParseText(body);
    ASSERT_FALSE(parsed.has_value());
    // The texts must agree character for character once promtool's prefix and final newline are
    // added, so rewording a ParseText error breaks this test.
    EXPECT_EQ("error while linting: " + parsed.error().message + "\n", judged.err);
  }
}

}  // namespace
}  // namespace ostrel::collectdata::prometheus
