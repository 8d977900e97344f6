/*
 * Runs version strings through ParseSemVer and Compare by table. Accepted text must split into the
 * expected parts and print back unchanged, refused text must give an error with a fixed opening,
 * and precedence is checked on pairs of parsed values. The loops put their input into
 * SCOPED_TRACE, so a failure names the version that caused it. An ASSERT inside a loop ends the
 * whole test at that row, while an EXPECT lets the later checks run.
 */
#include "platform/semver.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

TEST(SemVerTest, ParsesValidVersionsIntoTheirParts) {
  struct Case {
    std::string text;
    // Parts are kept as text because one row has a major number beyond the 64-bit range, and it
    // must come back digit for digit.
    std::string major, minor, patch;
    std::vector<std::string> pre, build;
  };
  const Case cases[] = {
      {"0.0.0", "0", "0", "0", {}, {}},
      {"2.0.3", "2", "0", "3", {}, {}},
      {"10.20.30", "10", "20", "30", {}, {}},
      {"1.0.0-alpha", "1", "0", "0", {"alpha"}, {}},
      {"1.0.0-alpha.1", "1", "0", "0", {"alpha", "1"}, {}},
      {"1.0.0-0.3.7", "1", "0", "0", {"0", "3", "7"}, {}},
      {"1.0.0-x.7.z.92", "1", "0", "0", {"x", "7", "z", "92"}, {}},
      {"1.0.0-x-y-z.--", "1", "0", "0", {"x-y-z", "--"}, {}},
      {"1.0.0-alpha+001", "1", "0", "0", {"alpha"}, {"001"}},
      {"1.0.0+20130313144700", "1", "0", "0", {}, {"20130313144700"}},
      {"1.0.0-beta+exp.sha.5114f85", "1", "0", "0", {"beta"}, {"exp", "sha", "5114f85"}},
      {"1.0.0+21AF26D3----117B344092BD", "1", "0", "0", {}, {"21AF26D3----117B344092BD"}},
      {"1.2.3----RC-SNAPSHOT.12.9.1--.12+788",
       "1",
       "2",
       "3",
       {"---RC-SNAPSHOT", "12", "9", "1--", "12"},
       {"788"}},
      {"99999999999999999999999.999999999999999999.99999999999999999",
       "99999999999999999999999",
       "999999999999999999",
       "99999999999999999",
       {},
       {}},
      {"1.0.0-0A.is.legal", "1", "0", "0", {"0A", "is", "legal"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseSemVer(c.text);
    // The result has to hold a value before the lines below dereference it; the streamed message
    // tells why the text was refused.
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->prerelease, c.pre);
    EXPECT_EQ(v->build, c.build);
    EXPECT_EQ(v->String(), c.text);
  }
}

TEST(SemVerTest, RefusesWhatTheGrammarDoesNotAllow) {
  const std::string cases[] = {
      "",
      "v2.1.0",
      "V2.1.0",
      "2.1",
      "2",
      "2.1.0.0",
      "01.1.1",
      "1.01.1",
      "1.1.01",
      "1.2.3-0123",
      "1.2.3-0123.0123",
      "1.2.3-",
      "1.2.3+",
      "1.2.3-alpha..1",
      "1.2.3-alpha.",
      "1.2.3+build..1",
      "1.2.3-alpha_beta",
      "1.2.3+build+more",
      "1.2.3 ",
      " 1.2.3",
      "1.2.-3",
      "-1.2.3",
      "1.2.3.DEV",
      "1.2-SNAPSHOT",
      "+invalid",
      "-invalid",
      "alpha",
      "1.2.3-é",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto v = ParseSemVer(text);
    ASSERT_FALSE(v) << v->String();
    // Compares the opening alone, so the reason after the quoted text may vary; the next test pins
    // one complete message.
    EXPECT_TRUE(v.error().message.starts_with("invalid semantic version \"")) << v.error().message;
  }
}

TEST(SemVerTest, ErrorQuotesTheTextAndSaysWhy) {
  auto v = ParseSemVer("v2.1.0");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message,
            "invalid semantic version \"v2.1.0\": version numbers must be decimal digits");
}

// Each list is in ascending precedence; every pair is checked both ways.
TEST(SemVerTest, PrecedenceFollowsTheStandard) {
  // Numeric identifiers rank by value, so beta.2 precedes beta.11, and below alphanumeric ones, so
  // 10 precedes 1a. The pair at 18446744073709551616, which is 2 to the power 64, would come out
  // reversed if numbers wrapped around in 64 bits.
  const std::vector<std::vector<std::string>> chains = {
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
       "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"},
      {"1.0.0", "2.0.0", "2.1.0", "2.1.1"},
      {"2.0.3", "2.0.4", "2.0.10", "2.1.0", "10.0.0"},
      {"1.0.0-2", "1.0.0-10", "1.0.0-1a", "1.0.0-a"},
      {"1.0.0-9999999999999999999999", "1.0.0-10000000000000000000000"},
      {"18446744073709551615.0.0", "18446744073709551616.0.0"},
      {"1.0.0-A", "1.0.0-Z", "1.0.0-a"},
  };
  for (const auto& chain : chains) {
    for (size_t i = 0; i < chain.size(); ++i) {
      for (size_t j = 0; j < chain.size(); ++j) {
        SCOPED_TRACE(chain[i] + " vs " + chain[j]);
        auto a = ParseSemVer(chain[i]);
        auto b = ParseSemVer(chain[j]);
        ASSERT_TRUE(a && b);
        // The positions give the expected order: i = 0 and j = 2 must compare as less, and equal
        // indexes compare a version with itself.
        EXPECT_EQ(Compare(*a, *b), i <=> j);
      }
    }
  }
}

TEST(SemVerTest, BuildMetadataDoesNotChangePrecedence) {
  const std::pair<std::string, std::string> same[] = {
      {"1.0.0+a", "1.0.0+b"},
      {"1.0.0", "1.0.0+20130313144700"},
      {"1.0.0-rc.1+build.1", "1.0.0-rc.1+build.2"},
  };
  for (const auto& [x, y] : same) {
    SCOPED_TRACE(x + " vs " + y);
    auto a = ParseSemVer(x);
    auto b = ParseSemVer(y);
    ASSERT_TRUE(a && b);
    // The ordering is weak: two versions can rank the same although their texts differ.
    EXPECT_EQ(Compare(*a, *b), std::weak_ordering::equivalent);
  }
}

}  // namespace
}  // namespace ostrel::platform
