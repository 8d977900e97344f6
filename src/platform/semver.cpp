/*
 * Turns version text into its parts, writes them back, and ranks two versions. Parsing cuts the
 * text at its separators, splits each section on dots and then checks every piece, so a returned
 * value holds only non-empty pieces of allowed characters. Comparison relies on those checks:
 * numbers stay digit strings and are ordered by length first, which is right only without leading
 * zeros. A SemVer filled in by hand must keep the same rules.
 */
#include "platform/semver.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/quote.h"

namespace ostrel::platform {

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsIdentifierChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True for an empty string too, so callers rule out empty pieces first.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), IsDigit);
}

// Splits on '.', keeping empty pieces so that the caller can refuse them.
std::vector<std::string> SplitDots(std::string_view s) {
  // There is always at least one piece: "" gives one empty piece, and "1..2" gives "1", "" and
  // "2".
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.emplace_back(s.substr(start, dot == std::string_view::npos ? s.npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Numbers without leading zeros: the longer one is the larger, equal lengths compare as text.
std::weak_ordering CompareNumeric(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::weak_ordering CompareIdentifier(std::string_view a, std::string_view b) {
  const bool na = AllDigits(a), nb = AllDigits(b);
  if (na && nb) return CompareNumeric(a, b);
  // Exactly one side is a number here, and it ranks lower: "99" comes before "alpha".
  if (na != nb) return na ? std::weak_ordering::less : std::weak_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::string SemVer::String() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!prerelease.empty()) out += "-" + fmt::format("{}", fmt::join(prerelease, "."));
  if (!build.empty()) out += "+" + fmt::format("{}", fmt::join(build, "."));
  return out;
}

Result<SemVer> ParseSemVer(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return Failf("invalid semantic version {}: {}", Quote(text), reason);
  };
  std::string_view rest = text;
  std::string_view buildText, preText;
  bool hasBuild = false, hasPre = false;
  // The '+' is cut first because build identifiers may hold '-': in "1.0.0+a-b" the dash must not
  // start a pre-release.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    // The flag tells "1.0.0+" from "1.0.0": both leave buildText empty, but the first must fail.
    hasBuild = true;
    buildText = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
  }
  // The first '-' after the core starts the pre-release; identifiers may hold '-' themselves.
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    hasPre = true;
    preText = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
  }

  SemVer v;
  std::vector<std::string> core = SplitDots(rest);
  if (core.size() != 3) return fail("want MAJOR.MINOR.PATCH");
  for (const std::string& part : core) {
    if (part.empty() || !AllDigits(part)) return fail("version numbers must be decimal digits");
    if (part.size() > 1 && part[0] == '0') return fail("version numbers have no leading zero");
  }
  v.major = core[0];
  v.minor = core[1];
  v.patch = core[2];

  if (hasPre) {
    v.prerelease = SplitDots(preText);
    for (const std::string& id : v.prerelease) {
      if (id.empty()) return fail("empty pre-release identifier");
      if (!std::all_of(id.begin(), id.end(), IsIdentifierChar)) {
        return fail("pre-release identifiers are made of [0-9A-Za-z-]");
      }
      // "0" and "01a" pass, "01" does not. Build identifiers skip this check, since they are never
      // compared, so "+001" is accepted.
      if (id.size() > 1 && id[0] == '0' && AllDigits(id)) {
        return fail("numeric pre-release identifiers have no leading zero");
      }
    }
  }
  if (hasBuild) {
    v.build = SplitDots(buildText);
    for (const std::string& id : v.build) {
      if (id.empty()) return fail("empty build identifier");
      if (!std::all_of(id.begin(), id.end(), IsIdentifierChar)) {
        return fail("build identifiers are made of [0-9A-Za-z-]");
      }
    }
  }
  return v;
}

std::weak_ordering Compare(const SemVer& a, const SemVer& b) {
  if (auto c = CompareNumeric(a.major, b.major); c != 0) return c;
  if (auto c = CompareNumeric(a.minor, b.minor); c != 0) return c;
  if (auto c = CompareNumeric(a.patch, b.patch); c != 0) return c;
  // A release ranks above its own pre-releases.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    // True orders above false, so 1.0.0 against 1.0.0-rc gives greater, and two releases give
    // equivalent.
    return a.prerelease.empty() <=> b.prerelease.empty();
  }
  const size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (size_t i = 0; i < n; ++i) {
    if (auto c = CompareIdentifier(a.prerelease[i], b.prerelease[i]); c != 0) return c;
  }
  // All shared identifiers tie here, so the count decides: "alpha" comes before "alpha.1".
  return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace ostrel::platform
