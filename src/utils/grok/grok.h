// Grok expressions: regular expressions that may name reusable patterns as %{NAME} or
// %{NAME:field}. A Grok expands such an expression, level by level, into a plain RE2 expression in
// which every %{NAME:field} became the named group (?P<field>...), and compiles it.
//
// Group names: RE2 accepts a name only when it is made of letters, digits and underscores (a
// field such as "log-level" makes Compile fail with RE2's "invalid named capture group" text). The
// same name may appear on several groups — the built-in engine patterns rely on it, one
// alternative per kind of line, each defining nagios_hostname, nagios_state and so on. RE2 keeps
// every one of those groups; RE2::NamedCapturingGroups() then maps the name to its leftmost group
// only, so readers of the fields go by position (GroupNames, Fields below): a field takes the
// text of the last group of its name that took part in the match, so that it comes from the
// alternative that matched.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace re2 {
class RE2;
}

namespace ostrel::utils::grok {

// Pattern name -> pattern text.
using PatternMap = std::map<std::string, std::string, std::less<>>;

class Grok {
 public:
  // An empty table; Init gives the built-in one.
  Grok() = default;

  // The three built-in tables (base, monitoring-engine, platform), in that order.
  static Grok Init();

  // Adds the entries, replacing entries of the same name.
  void AddPatternList(const std::map<std::string, std::string>& patterns);

  // Expands with toRegexString and compiles with RE2 (leftmost-first, UTF-8, log_errors=false);
  // a compile error is returned unchanged (RE2's error text) as the Error message. An expression
  // whose expansion the work budget cut short (a pattern defined through itself, directly or
  // not) fails with "grok pattern <expression> does not expand within the size limit: a pattern
  // may refer to itself" instead of compiling an arbitrary cut of it.
  Result<std::shared_ptr<const re2::RE2>> Compile(std::string_view pattern) const;

  // The expanded regular-expression text. Each level finds the references "%{...}" left to right
  // without overlap; for each, in order, the inside is split at ":" (name, then field; further
  // parts are dropped), and the first occurrence of the reference's exact text in the current
  // text is replaced by the definition — wrapped as (?P<field>definition) when a field is given,
  // inserted bare otherwise (so an alternation in it extends over its neighbours). Unknown names
  // stay as they are, and then match their own literal text. Levels repeat while the text
  // changed and still holds a reference. A self-referring definition would grow the text
  // forever: the expansion stops once it has copied or scanned kWorkBudget bytes and returns the
  // text reached so far (Compile reports that case as an error). The built-in expressions cost
  // about 17 KB.
  std::string toRegexString(std::string_view pattern) const;

  // The table as it stands.
  const PatternMap& Patterns() const { return patternList_; }

  static constexpr size_t kWorkBudget = size_t{8} << 20;

 private:
  // Expands into *out; false when the work budget stopped an expansion that had more to do.
  bool expand(std::string_view pattern, std::string* out) const;
  // Whether text holds a reference to a name of the table.
  bool HasKnownRef(std::string_view text) const;

  PatternMap patternList_;
};

// The capture groups of a compiled expression by position: element i names group i+1, "" when
// that group has no name. Names repeat when several groups carry the same one.
std::vector<std::string> GroupNames(const re2::RE2& re);

// The fields of the leftmost match of re in line: every group name -> the text of the last group
// of that name that took part in the match (an empty match counts), or "" when none of them
// did. nullopt when the line does not match.
std::optional<std::map<std::string, std::string>> Fields(const re2::RE2& re, std::string_view line);

}  // namespace ostrel::utils::grok
