// Semantic Versioning 2.0.0 versions: the strict grammar of semver.org and its precedence rules.
// The self-updater compares the running version with those of the published builds, so a
// version written loosely ("v2.1.0", "2.1", "02.1.0") is refused rather than guessed at.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace ostrel::platform {

struct SemVer {
  // Numeric parts as their decimal digits (no leading zero), so that no size of number overflows.
  std::string major;
  std::string minor;
  std::string patch;
  // Dot-separated identifiers after "-" and after "+"; empty when absent.
  std::vector<std::string> prerelease;
  std::vector<std::string> build;

  std::string String() const;
};

// Parses MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD] exactly as the grammar allows: numeric parts
// without leading zeros, identifiers of [0-9A-Za-z-] that are never empty, numeric pre-release
// identifiers without leading zeros; no leading "v", no spaces.
// Error: `invalid semantic version "<text>": <reason>`.
Result<SemVer> ParseSemVer(std::string_view text);

// Precedence: the numeric parts in turn, then a version with a pre-release before the same
// version without; pre-release identifiers compared one by one (numeric ones as numbers and
// before alphanumeric ones, alphanumeric ones in ASCII order), a shorter list before a longer
// one that starts with it. Build metadata is ignored, so versions differing only in it compare
// equivalent.
std::weak_ordering Compare(const SemVer& a, const SemVer& b);

}  // namespace ostrel::platform
