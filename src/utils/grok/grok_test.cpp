/*
 * Checks the expansion of pattern references, their compilation by RE2 and the reading of fields,
 * from the raw tables up to whole log lines. The expansion is held against written-out texts and
 * against PlainExpand, a second implementation of the same rules, on built-in names and on random
 * texts. The parameterised suites take their cases from lists, so another line format needs a list
 * entry and no new test body. A line case compares the complete field map, so names whose groups
 * took no part must be listed with an empty value; With and Command build such maps from a common
 * base. Tests that change patterns do so on a Grok of their own, so they may run in any order.
 */
#include "utils/grok/grok.h"

#include <random>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "utils/grok/tables.h"

namespace ostrel::utils::grok {
namespace {

using FieldMap = std::map<std::string, std::string>;

// The expansion written the plain way: the reference finder as an RE2 expression, and each
// reference's replacement searched from the start of the current text. The fast expansion must
// produce exactly the same texts. Gives up (nullopt) after `maxLevels` levels.
std::optional<std::string> PlainExpand(const PatternMap& table, std::string text,
                                       int maxLevels = 100) {
  // The "+" asks for at least one character between the braces, so "%{}" is not a reference. The
  // class excludes only "}", so a reference may itself contain "%{": in "a%{2%{WORD}" the one
  // reference found has the inside "2%{WORD".
  static const RE2 finder("%{([^}]+)}");
  for (int level = 0; level < maxLevels; ++level) {
    // The references of a level are collected as copies before anything is replaced. The scan
    // reads the text through a StringPiece, which a change of the text would leave dangling, and
    // references brought in by a replacement have to wait for the next level.
    std::vector<std::string> refs;
    re2::StringPiece in(text);
    std::string inside;
    while (RE2::FindAndConsume(&in, finder, &inside)) refs.push_back(inside);
    // Reached only on the first level, since later levels are entered only when line-end check
    // below found a reference left.
    if (refs.empty()) return text;
    // Kept to notice a level that changed nothing, as when all names are unknown or a definition
    // equals its own reference; without it such a text would run through every level and end as
    // nullopt.
    const std::string before = text;
    for (const std::string& r : refs) {
      std::vector<std::string> parts;
      // Splits at each colon: "INT:count:int" gives INT, count and int, of which only the first
      // two are used. With no colon left, colon is npos and the count passed to substr is huge,
      // which substr cuts to the end of the string. "WORD:" gives WORD and an empty second part,
      // so it still counts as having a field and becomes (?P<>...).
      for (size_t start = 0;;) {
        size_t colon = r.find(':', start);
        parts.push_back(r.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
      }
      auto it = table.find(parts[0]);
      // An unknown name leaves its reference in the text. It is found again on the next level, if
      // there is one, and by itself it does not keep the loop going, because it changes nothing.
      if (it == table.end()) continue;
      std::string repl = parts.size() > 1 ? "(?P<" + parts[1] + ">" + it->second + ")" : it->second;
      std::string ref = "%{" + r + "}";
      // The search starts at the beginning of the text as it stands now, so it may hit the same
      // reference inside a definition inserted a moment ago in this level, ahead of the one that
      // was scanned. The one passed over is then picked up on a later level. The fast expansion
      // has to reproduce this order, since it can show in the result.
      text.replace(text.find(ref), ref.size(), repl);
    }
    if (text == before || !RE2::PartialMatch(text, finder)) return text;
  }
  // Still changing and still holding references after maxLevels levels. This means "no answer to
  // compare with", not an expected text.
  return std::nullopt;
}

// Reports a failed compile together with the pattern and the error, and returns null. It uses
// EXPECT because a fatal ASSERT can only stand in a function returning void; the caller therefore
// stops itself with ASSERT_NE before it dereferences the result. The error is read only when there
// is one, hence the conditional in the message.
std::shared_ptr<const re2::RE2> MustCompile(const Grok& g, std::string_view pattern) {
  auto re = g.Compile(pattern);
  EXPECT_TRUE(re.has_value()) << pattern << ": " << (re ? "" : re.error().message);
  return re ? *re : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Tables

TEST(GrokTables, HoldTheirEntriesUnderDistinctNames) {
  // The sizes are pinned on purpose: a new built-in entry means changing its table's number here,
  // the total of 136 below and the 137 in the AddPatternList test.
  EXPECT_EQ(BaseTable().size(), 67u);
  EXPECT_EQ(EngineTable().size(), 61u);
  EXPECT_EQ(PlatformTable().size(), 8u);
  std::set<std::string_view> names;
  for (auto table : {BaseTable(), EngineTable(), PlatformTable()}) {
    // The set is shared by the three tables, so a name repeated in another table is caught as well
    // as one repeated within a table; insert reports false in second for a name already there.
    for (const auto& e : table) EXPECT_TRUE(names.insert(e.name).second) << e.name;
  }
  const Grok g = Grok::Init();
  // 67 + 61 + 8 = 136. The merged map reaches this sum only when no name occurs twice, because a
  // later entry replaces an earlier one of the same name.
  EXPECT_EQ(g.Patterns().size(), 136u);
  for (auto table : {BaseTable(), EngineTable(), PlatformTable()}) {
    for (const auto& e : table) EXPECT_EQ(g.Patterns().at(std::string(e.name)), e.text);
  }
}

TEST(GrokTables, EveryBuiltInNameCompilesAloneAndWithAField) {
  const Grok g = Grok::Init();
  for (const auto& [name, text] : g.Patterns()) {
    const std::string bare = g.toRegexString("%{" + name + "}");
    // Compiling alone would not reveal a misspelled name inside a definition: an unknown reference
    // stays in the text and RE2 accepts it as literal characters. So the expanded text is searched
    // for a leftover "%{" first.
    EXPECT_EQ(bare.find("%{"), std::string::npos) << name << " left a reference: " << bare;
    auto re = g.Compile("%{" + name + "}");
    ASSERT_TRUE(re.has_value()) << name << ": " << re.error().message;
    auto named = g.Compile("%{" + name + ":field}");
    ASSERT_TRUE(named.has_value()) << name << ": " << named.error().message;
    // The field's group encloses the whole definition, so its parenthesis opens first and it is
    // group 1, element 0 of the list, however many groups the definition has inside.
    EXPECT_EQ(GroupNames(**named).at(0), "field") << name;
  }
}

// Compares the definitions as stored, before any expansion, so a changed reference or field name
// shows up here directly and not as a long difference between expanded expressions.
TEST(GrokTables, EngineEntriesFollowTheirRules) {
  const Grok g = Grok::Init();
  const PatternMap& p = g.Patterns();
  EXPECT_EQ(p.at("NAGIOSTIME"), R"(\[%{NUMBER:timestamp}\])");
  EXPECT_EQ(p.at("NAGIOS_TYPE_CURRENT_SERVICE_STATE"), "CURRENT SERVICE STATE");
  EXPECT_EQ(p.at("NAGIOS_TYPE_TIMEPERIOD_TRANSITION"), "TIMEPERIOD TRANSITION");
  EXPECT_EQ(p.at("NAGIOS_EC_DISABLE_SVC_CHECK"), "DISABLE_SVC_CHECK");
  EXPECT_EQ(p.at("NAGIOS_EC_SCHEDULE_SERVICE_DOWNTIME"), "SCHEDULE_SERVICE_DOWNTIME");
  // SCHEDULE_SERVICE_DOWNTIME has a command name entry but no line pattern, and it is also absent
  // from the alternatives below. Giving it a line pattern means changing this check, the list of
  // alternatives and the count of 30.
  EXPECT_EQ(p.count("NAGIOS_EC_LINE_SCHEDULE_SERVICE_DOWNTIME"), 0u);
  EXPECT_EQ(p.count("NAGIOS_EXTERNAL_COMMAND"), 0u);
  EXPECT_EQ(p.at("NAGIOS_WARNING"), "Warning:%{SPACE}%{GREEDYDATA:nagios_message}");
  EXPECT_EQ(p.at("NAGIOS_HOST_FLAPPING_ALERT"),
            "%{NAGIOS_TYPE_HOST_FLAPPING_ALERT:nagios_type}: "
            "%{DATA:nagios_hostname};%{DATA:nagios_state};%{GREEDYDATA:nagios_message}");
  EXPECT_EQ(p.at("NAGIOS_SERVICE_ALERT"),
            "%{NAGIOS_TYPE_SERVICE_ALERT:nagios_type}: %{DATA:nagios_hostname};"
            "%{DATA:nagios_service};%{DATA:nagios_state};%{DATA:nagios_statelevel};"
            "%{NUMBER:nagios_attempt};%{GREEDYDATA:nagios_message}");
  EXPECT_EQ(p.at("NAGIOS_EC_LINE_DISABLE_HOST_CHECK"),
            "%{NAGIOS_TYPE_EXTERNAL_COMMAND:nagios_type}: "
            "%{NAGIOS_EC_DISABLE_HOST_CHECK:nagios_command};%{DATA:nagios_hostname}");
  EXPECT_EQ(p.at("NAGIOS_EC_LINE_SCHEDULE_HOST_DOWNTIME"),
            "%{NAGIOS_TYPE_EXTERNAL_COMMAND:nagios_type}: "
            "%{NAGIOS_EC_SCHEDULE_HOST_DOWNTIME:nagios_command};%{DATA:nagios_hostname};"
            "%{NUMBER:nagios_start_time};%{NUMBER:nagios_end_time};%{NUMBER:nagios_fixed};"
            "%{NUMBER:nagios_trigger_id};%{NUMBER:nagios_duration};%{DATA:author};"
            "%{DATA:comment}");

  // The order is part of what is checked, since with leftmost-first matching an earlier
  // alternative wins over a later one that matches at the same place. The (?: ) around the list
  // keeps the time stamp outside the alternation: without it only the first alternative would
  // require the time. Being non-capturing, it also adds no entry to the group positions.
  const std::string alternatives =
      "(?:%{NAGIOS_WARNING}|%{NAGIOS_CURRENT_SERVICE_STATE}|%{NAGIOS_CURRENT_HOST_STATE}|"
      "%{NAGIOS_SERVICE_NOTIFICATION}|%{NAGIOS_HOST_NOTIFICATION}|%{NAGIOS_SERVICE_ALERT}|"
      "%{NAGIOS_HOST_ALERT}|%{NAGIOS_SERVICE_FLAPPING_ALERT}|%{NAGIOS_HOST_FLAPPING_ALERT}|"
      "%{NAGIOS_SERVICE_DOWNTIME_ALERT}|%{NAGIOS_HOST_DOWNTIME_ALERT}|"
      "%{NAGIOS_PASSIVE_SERVICE_CHECK}|%{NAGIOS_PASSIVE_HOST_CHECK}|"
      "%{NAGIOS_SERVICE_EVENT_HANDLER}|%{NAGIOS_HOST_EVENT_HANDLER}|"
      "%{NAGIOS_TIMEPERIOD_TRANSITION}|%{NAGIOS_EC_LINE_DISABLE_SVC_CHECK}|"
      "%{NAGIOS_EC_LINE_ENABLE_SVC_CHECK}|%{NAGIOS_EC_LINE_DISABLE_HOST_CHECK}|"
      "%{NAGIOS_EC_LINE_ENABLE_HOST_CHECK}|%{NAGIOS_EC_LINE_PROCESS_HOST_CHECK_RESULT}|"
      "%{NAGIOS_EC_LINE_PROCESS_SERVICE_CHECK_RESULT}|%{NAGIOS_EC_LINE_SCHEDULE_HOST_DOWNTIME}|"
      "%{NAGIOS_EC_LINE_DISABLE_HOST_SVC_NOTIFICATIONS}|"
      "%{NAGIOS_EC_LINE_ENABLE_HOST_SVC_NOTIFICATIONS}|"
      "%{NAGIOS_EC_LINE_DISABLE_HOST_NOTIFICATIONS}|%{NAGIOS_EC_LINE_ENABLE_HOST_NOTIFICATIONS}|"
      "%{NAGIOS_EC_LINE_DISABLE_SVC_NOTIFICATIONS}|%{NAGIOS_EC_LINE_ENABLE_SVC_NOTIFICATIONS})";
  // The line patterns with and without a process id share the same alternatives, so a kind of line
  // added to one has to be added to the other.
  EXPECT_EQ(p.at("NAGIOSLOGLINE"), "%{NAGIOSTIME} " + alternatives);
  EXPECT_EQ(p.at("OSTRELENGINELOGLINE"), "%{NAGIOSLOGLINE}");
  EXPECT_EQ(p.at("OSTRELENGINELOGLINEWITHPID"),
            R"(%{NAGIOSTIME} \[%{NUMBER:pid}\] )" + alternatives);
  // The time stamp and the 29 alternatives all name entries of the table.
  re2::StringPiece in(p.at("NAGIOSLOGLINE"));
  // None of the references in this definition has a field, so the captured inside is the bare name
  // and can be looked up in the table as it is.
  const RE2 finder(R"(%\{([^}]+)\})");
  std::string ref;
  int n = 0;
  while (RE2::FindAndConsume(&in, finder, &ref)) {
    EXPECT_EQ(p.count(ref), 1u) << ref;
    ++n;
  }
  // One time stamp and 29 alternatives. The count also guards the loop above, which would pass
  // without a single check if the finder matched nothing.
  EXPECT_EQ(n, 30);
}

// IPV6 matches exactly the address forms: full, one "::", a dotted IPv4 tail, a zone.
TEST(GrokTables, IPV6MatchesAddressesOnly) {
  const Grok g = Grok::Init();
  auto re = MustCompile(g, "^%{IPV6}$");
  ASSERT_NE(re, nullptr);
  for (const char* ok : {"1:2:3:4:5:6:7:8", "2001:db8::1", "::1", "::", "1::", "1:2:3:4:5:6:7::",
                         "fe80::1%eth0", "::ffff:192.168.1.1", "1:2:3:4:5:6:1.2.3.4",
                         "FE80:0000:0000:0000:0202:B3FF:FE1E:8329", "64:ff9b::0.0.0.255"}) {
    EXPECT_TRUE(RE2::FullMatch(ok, *re)) << ok;
  }
  // Each string breaks one rule: nine groups, a group of five digits, two "::", a leading zero in
  // the dotted tail, a number above 255, a letter that is not hexadecimal, seven groups without
  // "::", a plain IPv4 address, and the empty string.
  for (const char* bad : {"1:2:3:4:5:6:7:8:9", "12345::1", "1::2::3", "::ffff:192.168.01.1",
                          "::ffff:256.1.1.1", "g::1", "1:2:3:4:5:6:7", "192.168.1.1", ""}) {
    EXPECT_FALSE(RE2::FullMatch(bad, *re)) << bad;
  }
}

// ---------------------------------------------------------------------------------------------
// Expansion

struct ExpandCase {
  std::string pattern;
  // Compared character by character with the expansion, so an equivalent expression written
  // another way does not pass.
  std::string want;
};

// Carries nothing but the parameter. The instantiated suite runs under the name Cases/GrokExpand,
// which keeps it apart from the plain TEST(GrokExpand, ...) tests further down.
class GrokExpand : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(GrokExpand, GivesTheExactText) {
  const Grok g = Grok::Init();
  EXPECT_EQ(g.toRegexString(GetParam().pattern), GetParam().want);
}

// In "%{NUMBER:x} %{BASE10NUM}" the first level turns NUMBER into a group that itself holds
// %{BASE10NUM}; the scanned BASE10NUM reference then replaces that inner one, as it comes first,
// and the outer one follows on the second level. The final text is the same either way. In the
// "a%{2%{WORD} %{WORD}" case it is not: after the first %{WORD} is replaced, the text from "%{2"
// to the last "}" is one reference of an unknown name, so the second %{WORD} stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, GrokExpand,
    ::testing::Values(
        ExpandCase{"%{WORD:level}", R"((?P<level>\b\w+\b))"}, ExpandCase{"%{WORD}", R"(\b\w+\b)"},
        // two levels: NUMBER, then BASE10NUM inside it
        ExpandCase{"%{NUMBER:n}", R"((?P<n>(?:([+-]?(?:[0-9]+(?:\.[0-9]+)?)|\.[0-9]+))))"},
        ExpandCase{"%{USER:u}", R"((?P<u>[a-zA-Z0-9._-]+))"}, ExpandCase{"%{NOSUCH}", "%{NOSUCH}"},
        ExpandCase{"%{NOSUCH:x} %{WORD}", R"(%{NOSUCH:x} \b\w+\b)"},
        // the third part, a type hint, is dropped
        ExpandCase{"%{INT:count:int}", R"((?P<count>(?:[+-]?(?:[0-9]+))))"},
        ExpandCase{"%{INT:count:int:x}", R"((?P<count>(?:[+-]?(?:[0-9]+))))"},
        ExpandCase{"%{WORD:a} %{WORD:b}", R"((?P<a>\b\w+\b) (?P<b>\b\w+\b))"},
        ExpandCase{"%{WORD} %{WORD}", R"(\b\w+\b \b\w+\b)"},
        ExpandCase{"%{WORD:}", R"((?P<>\b\w+\b))"}, ExpandCase{"", ""},
        ExpandCase{"no references (?P<x>a{2})", "no references (?P<x>a{2})"},
        ExpandCase{"%{}%{WORD}", R"(%{}\b\w+\b)"}, ExpandCase{"100%{WORD", "100%{WORD"},
        // "%{" up to the first "}" is one reference, here of an unknown name; the later
        // %{WORD}'s first occurrence is inside it, so that is the one replaced
        ExpandCase{"a%{2%{WORD} %{WORD}", R"(a%{2\b\w+\b %{WORD})"},
        ExpandCase{
            "%{NUMBER:x} %{BASE10NUM}",
            R"((?P<x>(?:([+-]?(?:[0-9]+(?:\.[0-9]+)?)|\.[0-9]+))) ([+-]?(?:[0-9]+(?:\.[0-9]+)?)|\.[0-9]+))"},
        ExpandCase{
            R"(\[%{NUMBER:timestamp}\] %{WORD:level}%{SPACE}%{GREEDYDATA})",
            R"(\[(?P<timestamp>(?:([+-]?(?:[0-9]+(?:\.[0-9]+)?)|\.[0-9]+)))\] (?P<level>\b\w+\b)\s*.*)"}));

// A definition holding an alternation goes in bare, so its alternatives reach over the
// surrounding text.
TEST(GrokExpandAlternation, IsNotEnclosed) {
  const Grok g = Grok::Init();
  const std::string us = g.toRegexString("%{DATE_US}");
  const std::string eu = g.toRegexString("%{DATE_EU}");
  // The expected text is put together from the expansions of the two date patterns, so this test
  // checks only how DATE joins them and does not depend on their exact wording.
  EXPECT_EQ(g.toRegexString("on %{DATE} at"), "on " + us + "|" + eu + " at");
  auto re = MustCompile(g, "^on %{DATE} at$");
  ASSERT_NE(re, nullptr);
  EXPECT_TRUE(RE2::PartialMatch("on 03/18/2024 and more", *re));  // "^on <US>" alone
  EXPECT_TRUE(RE2::PartialMatch("18.03.2024 at", *re));           // "<EU> at$" alone
  // The compiled text is "^on <US>|<EU> at$". This line has no "on " at its start for the first
  // alternative and no " at" at its end for the second, so neither matches.
  EXPECT_FALSE(RE2::PartialMatch("18.03.2024 later", *re));
  // With a field the group encloses it.
  EXPECT_EQ(g.toRegexString("on %{DATE:d} at"), "on (?P<d>" + us + "|" + eu + ") at");
}

// Each name is expanded alone and then twice in one text, once with a field and once bare, so the
// two uses compete for first occurrences. PlainExpand returns an optional, and an empty one is
// unequal to any string, so a built-in that did not finish within its levels would fail here too.
TEST(GrokExpand, MatchesThePlainAlgorithmOnEveryBuiltIn) {
  const Grok g = Grok::Init();
  for (const auto& [name, text] : g.Patterns()) {
    for (const std::string& pattern : {"%{" + name + "}", "x %{" + name + ":f} %{" + name + "}"}) {
      EXPECT_EQ(g.toRegexString(pattern), PlainExpand(g.Patterns(), pattern)) << pattern;
    }
  }
}

// Random texts made of reference pieces over a small table whose definitions themselves hold
// pieces of references: the fast expansion equals the plain one on every text.
TEST(GrokExpand, MatchesThePlainAlgorithmOnRandomTexts) {
  Grok g;
  // O and K expand to "%{" and "}", so a level can create references that no definition contains.
  // "%{O}A%{K}" becomes "%{A}", then "%{B}x%{C:c}", then "y%{C}x(?P<c>[c])" and finally
  // "y[c]x(?P<c>[c])".
  g.AddPatternList({{"A", "%{B}x%{C:c}"},
                    {"B", "y%{C}"},
                    {"C", "[c]"},
                    {"O", "%{"},
                    {"K", "}"},
                    {"D", "%{C}%{C}"}});
  // Whole references are mixed with loose braces, colons and names, so that broken, nested and
  // unclosed references come up as well as proper ones.
  const std::vector<std::string> pieces = {"%{", "}", ":", "A", "B",    "C",      "D",    "O",
                                           "K",  "x", "%", "{", "%{A}", "%{B:b}", "%{O}", "%{K}"};
  // A fixed seed, with plain remainders in place of a standard distribution: the generator's
  // sequence is laid down by the C++ standard while that of the distributions is not, so the same
  // texts come up on every platform and a failure can be repeated.
  std::mt19937 rng(7);
  int compared = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    // Between 1 and 12 pieces.
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    auto want = PlainExpand(g.Patterns(), text);
    if (!want) continue;  // expands without end; covered below
    ++compared;
    ASSERT_EQ(g.toRegexString(text), *want) << text;
  }
  // Texts that PlainExpand gives up on are skipped, and this keeps the skipping from emptying the
  // test: more than 4000 of the 5000 texts must really have been compared.
  EXPECT_GT(compared, 4000);
}

TEST(GrokAddPatternList, AddsAndReplacesEntries) {
  Grok g = Grok::Init();
  g.AddPatternList({{"WORD", "[a-z]+"}, {"PAIR", "%{WORD:k}=%{USERNAME:v}"}, {"USERNAME", "u+"}});
  // Of the three entries only PAIR is new, WORD and USERNAME replace built-in ones: 136 + 1 = 137.
  EXPECT_EQ(g.Patterns().size(), 137u);
  EXPECT_EQ(g.toRegexString("%{WORD:w}"), "(?P<w>[a-z]+)");
  EXPECT_EQ(g.toRegexString("%{PAIR}"), "(?P<k>[a-z]+)=(?P<v>u+)");
  // patterns built on a replaced entry see the new definition
  EXPECT_EQ(g.toRegexString("%{USER:x}"), "(?P<x>u+)");
  // the built-in table itself is untouched
  EXPECT_EQ(Grok::Init().toRegexString("%{WORD}"), R"(\b\w+\b)");
}

// A pattern defined through itself would expand forever: the expansion stops, and Compile says
// so instead of compiling a cut.
TEST(GrokSelfReference, StopsAndFailsCompile) {
  // Three ways to grow: LOOP gains one character a level, A and B lead to each other ("%{A}",
  // "%{B}a", "%{A}ba"), and TWICE doubles its references each time. The budget counts work and not
  // levels, so slow and fast growth both come to an end.
  for (const std::map<std::string, std::string>& table :
       {std::map<std::string, std::string>{{"LOOP", "x%{LOOP}"}},
        std::map<std::string, std::string>{{"A", "%{B}a"}, {"B", "%{A}b"}},
        std::map<std::string, std::string>{{"TWICE", "%{TWICE}%{TWICE}"}}}) {
    Grok g = Grok::Init();
    g.AddPatternList(table);
    // The map is sorted, so this is the reference to LOOP, A or TWICE, the name that leads back to
    // itself.
    const std::string start = "%{" + table.begin()->first + "}";
    // toRegexString has no way to report the cut; it returns the text reached so far, in which a
    // reference is still left. Only Compile turns this case into an error.
    EXPECT_NE(g.toRegexString(start).find("%{"), std::string::npos);
    auto re = g.Compile(start);
    ASSERT_FALSE(re.has_value());
    // The message quotes the expression as the caller wrote it and not the expanded text, which
    // may have grown very long by then.
    EXPECT_EQ(re.error().message,
              "grok pattern " + start +
                  " does not expand within the size limit: a pattern may refer to itself");
  }
  // One that stays the same text ends at once, as the expansion sees no change.
  Grok g;
  g.AddPatternList({{"SAME", "%{SAME}"}});
  EXPECT_EQ(g.toRegexString("%{SAME}"), "%{SAME}");
}

// ---------------------------------------------------------------------------------------------
// Compile

TEST(GrokCompile, ReturnsTheCompilerErrorUnchanged) {
  const Grok g = Grok::Init();
  struct Case {
    std::string pattern;
    // The complete message, with nothing added before or after RE2's own text.
    std::string error;
  };
  // RE2 sees only the expanded expression, so its messages quote that: "(%{WORD}" is reported as
  // "(\b\w+\b", which the caller never wrote. For the unclosed bracket RE2 quotes just the part
  // from "[" on.
  for (const Case& c :
       {Case{"%{WORD:log-level}", "invalid named capture group: (?P<log-level>"},
        Case{"%{WORD:}", "invalid named capture group: (?P<>"},
        Case{"%{WORD:a.b}", "invalid named capture group: (?P<a.b>"},
        Case{"(%{WORD}", "missing ): (\\b\\w+\\b"}, Case{"%{WORD}[", "missing ]: ["}}) {
    auto re = g.Compile(c.pattern);
    ASSERT_FALSE(re.has_value()) << c.pattern;
    EXPECT_EQ(re.error().message, c.error) << c.pattern;
  }
}

TEST(GrokCompile, UsesLeftmostFirstUTF8AndUnanchoredSearch) {
  const Grok g = Grok::Init();
  auto re = MustCompile(g, "%{WORD:w}");
  ASSERT_NE(re, nullptr);
  // The compiled object carries the expanded text, without a trace of the reference it came from.
  EXPECT_EQ(re->pattern(), R"((?P<w>\b\w+\b))");
  EXPECT_EQ(re->options().encoding(), RE2::Options::EncodingUTF8);
  EXPECT_FALSE(re->options().longest_match());
  // The match may start anywhere in the line, so the leading "  -- " is passed over, and the first
  // word found is taken. A pattern that must cover the whole line has to bring its own "^" and
  // "$".
  EXPECT_EQ(Fields(*re, "  -- hello world"), (FieldMap{{"w", "hello"}}));
  // leftmost-first: the first alternative that matches wins, not the longest
  auto alt = MustCompile(g, "(?P<x>a|ab)");
  // Under longest-match rules the value would be "ab". The order of alternatives in the tables
  // relies on this.
  EXPECT_EQ(Fields(*alt, "ab"), (FieldMap{{"x", "a"}}));
  // "." is one UTF-8 character
  auto dot = MustCompile(g, "^(?P<c>.)");
  // "é" takes two bytes in UTF-8. With Latin-1 matching "." would take just the first of them and
  // the field would hold half a character.
  EXPECT_EQ(Fields(*dot, "été"), (FieldMap{{"c", "é"}}));
}

TEST(GrokCompile, UnknownReferenceMatchesItsOwnText) {
  const Grok g = Grok::Init();
  auto re = MustCompile(g, "%{NOSUCH}");
  ASSERT_NE(re, nullptr);
  // RE2 takes a brace that does not form a repetition count as a literal character, so the
  // leftover reference is a valid expression that matches itself, braces included. A misspelled
  // name thus gives no compile error, only a pattern that does not match the intended lines.
  EXPECT_TRUE(RE2::PartialMatch("a %{NOSUCH} b", *re));
  EXPECT_FALSE(RE2::PartialMatch("a NOSUCH b", *re));
}

TEST(GrokCompile, KeepsGroupsOfTheSameName) {
  const Grok g = Grok::Init();
  auto re = MustCompile(g, "%{WORD:a} %{WORD:a}");
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(GroupNames(*re), (std::vector<std::string>{"a", "a"}));
  // Both groups took part, so the later one gives the value and "first" is lost.
  EXPECT_EQ(Fields(*re, "first second"), (FieldMap{{"a", "second"}}));
  // Of the groups of a name, the last that took part in the match gives the value: the
  // alternative that matched, wherever it stands.
  auto alt = MustCompile(g, "^(?:%{INT:v}|%{WORD:v})$");
  EXPECT_EQ(GroupNames(*alt), (std::vector<std::string>{"v", "v"}));
  EXPECT_EQ(Fields(*alt, "hello"), (FieldMap{{"v", "hello"}}));
  // Here the first alternative matches and the second group, though it stands later and would also
  // accept "42", took no part. Simply taking the last group of the name would give an empty value.
  EXPECT_EQ(Fields(*alt, "42"), (FieldMap{{"v", "42"}}));
  struct Case {
    std::string regex;
    std::string line;
    FieldMap want;
  };
  // The first two cases differ only in whether the second group took part: y* matches the empty
  // text after "x" and so counts, while (...)? is skipped and does not. RE2 reports a skipped
  // group with a null data pointer and an empty match with a non-null one, which is how the two
  // can be told apart.
  for (const Case& c : {
           // an empty match takes part: it wins over an earlier group with text
           Case{"(?P<a>x)?(?P<a>y*)", "x", {{"a", ""}}},
           Case{"(?P<a>x)(?P<a>y)?", "x", {{"a", "x"}}},
           // no group of the name took part: the name is there, empty
           Case{"(?P<a>x)|(?P<a>y)|z", "z", {{"a", ""}}},
       }) {
    // Adds the expression to every failure message in this pass of the loop, including one raised
    // inside MustCompile.
    SCOPED_TRACE(c.regex);
    auto re = MustCompile(g, c.regex);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(Fields(*re, c.line), c.want);
  }
}

TEST(GrokGroupNames, ListsUnnamedGroupsAsEmpty) {
  const Grok g = Grok::Init();
  auto re = MustCompile(g, "%{NUMBER:n} %{YEAR} %{WORD}");
  ASSERT_NE(re, nullptr);
  // Three groups: the one named n, the capturing group that BASE10NUM brings along inside it, and
  // the one in YEAR; WORD has none. Positions therefore shift with the definitions used and must
  // not be counted from the written pattern.
  EXPECT_EQ(GroupNames(*re), (std::vector<std::string>{"n", "", ""}));
  // Unnamed groups are left out of the map, otherwise there would be an entry under the empty
  // name.
  EXPECT_EQ(Fields(*re, "x 1.5 2024 w"), (FieldMap{{"n", "1.5"}}));
  EXPECT_EQ(Fields(*re, "nothing here"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Real lines

struct LineCase {
  std::string pattern;
  std::string line;
  // Must name every named group of the pattern, with "" for those that took no part, because the
  // maps are compared as a whole.
  FieldMap want;
};

// One body serves all lists of lines below; each list instantiates it under its own prefix.
class GrokLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(GrokLines, GiveTheExpectedFields) {
  const Grok g = Grok::Init();
  auto re = MustCompile(g, GetParam().pattern);
  ASSERT_NE(re, nullptr);
  auto fields = Fields(*re, GetParam().line);
  // Fatal, because the next line dereferences the optional and a line that does not match leaves
  // it empty.
  ASSERT_TRUE(fields.has_value()) << GetParam().line;
  EXPECT_EQ(*fields, GetParam().want) << GetParam().line;
}

// The field names of the combined Apache format, all empty. A line fills either verb, request and
// httpversion or rawrequest, so some entries stay empty even when the line matches.
const FieldMap kApacheEmpty = {{"clientip", ""},    {"ident", ""},      {"auth", ""},
                               {"timestamp", ""},   {"verb", ""},       {"request", ""},
                               {"httpversion", ""}, {"rawrequest", ""}, {"response", ""},
                               {"bytes", ""},       {"referrer", ""},   {"agent", ""}};

// Takes the base by value and changes that copy, so the shared constants stay as they are. A name
// missing from the base makes at throw std::out_of_range, so a misspelled field name cannot slip
// in as an extra entry.
FieldMap With(FieldMap base, const FieldMap& values) {
  for (const auto& [k, v] : values) base.at(k) = v;  // at: only names the pattern has
  return base;
}

// The second line's request is no method with a path, so it lands in rawrequest, and the "-" for
// the size leaves bytes empty. The referrer and agent keep their quotation marks. The last case
// writes its map out in full because the common format has no referrer and agent: starting from
// kApacheEmpty would demand two names that the pattern does not define.
INSTANTIATE_TEST_SUITE_P(
    Apache, GrokLines,
    ::testing::Values(
        LineCase{
            "%{COMBINEDAPACHELOG}",
            R"l(127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] "GET /apache_pb.gif HTTP/1.0" 200 2326 "http://www.example.com/start.html" "Mozilla/4.08 [en] (Win98; I ;Nav)")l",
            With(kApacheEmpty, {{"clientip", "127.0.0.1"},
                                {"ident", "-"},
                                {"auth", "frank"},
                                {"timestamp", "10/Oct/2000:13:55:36 -0700"},
                                {"verb", "GET"},
                                {"request", "/apache_pb.gif"},
                                {"httpversion", "1.0"},
                                {"response", "200"},
                                {"bytes", "2326"},
                                {"referrer", R"("http://www.example.com/start.html")"},
                                {"agent", R"l("Mozilla/4.08 [en] (Win98; I ;Nav)")l"}})},
        // an IPv6 client, no bytes, a request line that is not a method and a path
        LineCase{"%{COMBINEDAPACHELOG}",
                 R"(2001:db8::42 - - [18/Mar/2024:18:37:06 +0100] "\x16\x03\x01" 400 - "-" "-")",
                 With(kApacheEmpty, {{"clientip", "2001:db8::42"},
                                     {"ident", "-"},
                                     {"auth", "-"},
                                     {"timestamp", "18/Mar/2024:18:37:06 +0100"},
                                     {"rawrequest", R"(\x16\x03\x01)"},
                                     {"response", "400"},
                                     {"referrer", R"("-")"},
                                     {"agent", R"("-")"}})},
        LineCase{
            "%{COMMONAPACHELOG}",
            R"(web-01.example.org - alice [18/Mar/2024:06:05:04 +0000] "POST /api/v1/items?id=7 HTTP/2.0" 201 15)",
            {{"clientip", "web-01.example.org"},
             {"ident", "-"},
             {"auth", "alice"},
             {"timestamp", "18/Mar/2024:06:05:04 +0000"},
             {"verb", "POST"},
             {"request", "/api/v1/items?id=7"},
             {"httpversion", "2.0"},
             {"rawrequest", ""},
             {"response", "201"},
             {"bytes", "15"}}}));

// Between them the two lines cover the optional parts: the first has a process id but no
// "<facility.priority>", the second has the latter but no process id. The day may be padded with a
// second space, which is kept in the timestamp.
INSTANTIATE_TEST_SUITE_P(
    Syslog, GrokLines,
    ::testing::Values(
        LineCase{"%{SYSLOGBASE} %{GREEDYDATA:message}",
                 "Mar 18 18:37:06 web01 sshd[4242]: Accepted publickey for deploy from 10.0.0.7",
                 {{"timestamp", "Mar 18 18:37:06"},
                  {"facility", ""},
                  {"priority", ""},
                  {"logsource", "web01"},
                  {"program", "sshd"},
                  {"pid", "4242"},
                  {"message", "Accepted publickey for deploy from 10.0.0.7"}}},
        LineCase{"%{SYSLOGBASE} %{GREEDYDATA:message}",
                 "Mar  8 06:00:01 <78.6> 192.168.1.20 CRON: (root) CMD (run-parts "
                 "/etc/cron.hourly)",
                 {{"timestamp", "Mar  8 06:00:01"},
                  {"facility", "78"},
                  {"priority", "6"},
                  {"logsource", "192.168.1.20"},
                  {"program", "CRON"},
                  {"pid", ""},
                  {"message", "(root) CMD (run-parts /etc/cron.hourly)"}}}));

// Only the named parts appear in the maps; the text after the level, or after the process id, has
// no field in these patterns. In the second broker format the module in brackets, such as [core]
// or [sql], must be there but is not captured, so the level comes from the bracket after it.
INSTANTIATE_TEST_SUITE_P(
    Platform, GrokLines,
    ::testing::Values(
        // a Unix time in brackets, info, two spaces, text
        LineCase{"%{OSTRELBROKERLOGLINE}",
                 "[1710787026] info  started",
                 {{"timestamp", "1710787026"}, {"level", "info"}}},
        LineCase{"%{OSTRELBROKERLOGLINE}",
                 "[1710787026.5] error connection lost",
                 {{"timestamp", "1710787026.5"}, {"level", "error"}}},
        LineCase{"%{OSTRELBROKERLOGLINE2}",
                 "[2024-03-18T18:37:06.123+01:00] [core] [info] connected to engine",
                 {{"timestamp", "2024-03-18T18:37:06.123+01:00"}, {"level", "info"}}},
        LineCase{"%{OSTRELBROKERLOGLINE2}",
                 "[2024-03-18 18:37:06.123] [sql] [error] [mysql] query failed",
                 {{"timestamp", "2024-03-18 18:37:06.123"}, {"level", "error"}}},
        LineCase{"%{OSTRELSTUDIOLOGLINE}",
                 "[18/03 18:37:06,123][quartz-worker-1][INFO][Engine][start] Job export started",
                 {{"timestamp", "18/03 18:37:06,123"},
                  {"scheduler", "quartz-worker-1"},
                  {"level", "INFO"},
                  {"component", "Engine"},
                  {"action", "start"}}},
        LineCase{"%{OSTRELMAPLOGLINE}",
                 "2024-03-18 18:37:06,123 WARN Session pool exhausted",
                 {{"timestamp", "2024-03-18 18:37:06,123"}, {"level", "WARN"}}},
        LineCase{"%{OSTRELPELGRAM}",
                 "2024-03-18 18:37:06,123 - WARNING - disk almost full",
                 {{"timestamp", "2024-03-18 18:37:06,123"}, {"level", "WARNING"}}},
        LineCase{"%{OSTRELPELGRAM}",
                 "2024-03-18T18:37:06Z - debug - tick",
                 {{"timestamp", "2024-03-18T18:37:06Z"}, {"level", "debug"}}},
        LineCase{"%{OSTRELENGINEDEBUG}",
                 "[1710787026] [4242] checks: reaping results",
                 {{"timestamp", "1710787026"}, {"pid", "4242"}}}));

// Each kind of engine line through its own pattern. A lazy field at the very end of a pattern
// takes nothing (the match may stop there), which these expectations show.
const std::string kT = "[1710787026] ";

// A lazy field takes as little as it can: before a ";" it runs up to that separator, at the end of
// the pattern it takes nothing. So "workhours;-1;1" gives nagios_unknown1 = "-1" and an empty
// nagios_unknown2, until "$" forces the latter on to "1". The warning text loses its leading
// spaces to %{SPACE}, whereas the flapping and downtime texts keep theirs, as nothing there
// consumes the space after the last ";".
INSTANTIATE_TEST_SUITE_P(
    EngineKinds, GrokLines,
    ::testing::Values(
        LineCase{"%{NAGIOSTIME} %{NAGIOS_WARNING}",
                 kT + "Warning:  Check result queue contained results for host 'old01'",
                 {{"timestamp", "1710787026"},
                  {"nagios_message", "Check result queue contained results for host 'old01'"}}},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_CURRENT_SERVICE_STATE}",
                 kT + "CURRENT SERVICE STATE: web01;HTTP;OK;HARD;1;HTTP OK: HTTP/1.1 200 OK",
                 {{"timestamp", "1710787026"},
                  {"nagios_type", "CURRENT SERVICE STATE"},
                  {"nagios_hostname", "web01"},
                  {"nagios_service", "HTTP"},
                  {"nagios_state", "OK"},
                  {"nagios_statetype", "HARD"},
                  {"nagios_statecode", "1"},
                  {"nagios_message", "HTTP OK: HTTP/1.1 200 OK"}}},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_CURRENT_HOST_STATE}",
                 kT + "CURRENT HOST STATE: web01;UP;HARD;1;PING OK - Packet loss = 0%",
                 {{"timestamp", "1710787026"},
                  {"nagios_type", "CURRENT HOST STATE"},
                  {"nagios_hostname", "web01"},
                  {"nagios_state", "UP"},
                  {"nagios_statetype", "HARD"},
                  {"nagios_statecode", "1"},
                  {"nagios_message", "PING OK - Packet loss = 0%"}}},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_SERVICE_NOTIFICATION}",
                 kT + "SERVICE NOTIFICATION: admin;web01;HTTP;CRITICAL;notify-by-email;refused",
                 {{"timestamp", "1710787026"},
                  {"nagios_type", "SERVICE NOTIFICATION"},
                  {"nagios_notifyname", "admin"},
                  {"nagios_hostname", "web01"},
                  {"nagios_service", "HTTP"},
                  {"nagios_state", "CRITICAL"},
                  {"nagios_contact", "notify-by-email"},
                  {"nagios_message", "refused"}}},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_HOST_NOTIFICATION}",
                 kT + "HOST NOTIFICATION: admin;web01;DOWN;notify-by-email;CRITICAL - unreachable",
                 {{"timestamp", "1710787026"},
                  {"nagios_type", "HOST NOTIFICATION"},
                  {"nagios_notifyname", "admin"},
                  {"nagios_hostname", "web01"},
                  {"nagios_state", "DOWN"},
                  {"nagios_contact", "notify-by-email"},
                  {"nagios_message", "CRITICAL - unreachable"}}},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_SERVICE_ALERT}",
                 kT + "SERVICE ALERT: web01;HTTP;CRITICAL;HARD;3;Connection refused",
                 {{"timestamp", "1710787026"},
                  {"nagios_type", "SERVICE ALERT"},
                  {"nagios_hostname", "web01"},
                  {"nagios_service", "HTTP"},
                  {"nagios_state", "CRITICAL"},
                  {"nagios_statelevel", "HARD"},
                  {"nagios_attempt", "3"},
                  {"nagios_message", "Connection refused"}}},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_HOST_ALERT}",
                 kT + "HOST ALERT: web01;DOWN;SOFT;1;CRITICAL - Host Unreachable",
                 {{"timestamp", "1710787026"},
                  {"nagios_type", "HOST ALERT"},
                  {"nagios_hostname", "web01"},
                  {"nagios_state", "DOWN"},
                  {"nagios_statelevel", "SOFT"},
                  {"nagios_attempt", "1"},
                  {"nagios_message", "CRITICAL - Host Unreachable"}}},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_SERVICE_FLAPPING_ALERT}",
                 kT + "SERVICE FLAPPING ALERT: web01;HTTP;STARTED; Service started flapping",
                 {{"timestamp", "1710787026"},
                  {"nagios_type", "SERVICE FLAPPING ALERT"},
                  {"nagios_hostname", "web01"},
                  {"nagios_service", "HTTP"},
                  {"nagios_state", "STARTED"},
                  {"nagios_message", " Service started flapping"}}},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_HOST_FLAPPING_ALERT}",
                 kT + "HOST FLAPPING ALERT: web01;STOPPED; Host stopped flapping",
                 {{"timestamp", "1710787026"},
                  {"nagios_type", "HOST FLAPPING ALERT"},
                  {"nagios_hostname", "web01"},
                  {"nagios_state", "STOPPED"},
                  {"nagios_message", " Host stopped flapping"}}},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_SERVICE_DOWNTIME_ALERT}",
                 kT + "SERVICE DOWNTIME ALERT: web01;HTTP;STARTED; Entered scheduled downtime",
                 {{"timestamp", "1710787026"},
                  {"nagios_type", "SERVICE DOWNTIME ALERT"},
                  {"nagios_hostname", "web01"},
                  {"nagios_service", "HTTP"},
                  {"nagios_state", "STARTED"},
                  {"nagios_comment", " Entered scheduled downtime"}}},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_HOST_DOWNTIME_ALERT}",
                 kT + "HOST DOWNTIME ALERT: web01;STOPPED; Left scheduled downtime",
                 {{"timestamp", "1710787026"},
                  {"nagios_type", "HOST DOWNTIME ALERT"},
                  {"nagios_hostname", "web01"},
                  {"nagios_state", "STOPPED"},
                  {"nagios_comment", " Left scheduled downtime"}}},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_PASSIVE_SERVICE_CHECK}",
                 kT + "PASSIVE SERVICE CHECK: web01;backup;0;Backup completed",
                 {{"timestamp", "1710787026"},
                  {"nagios_type", "PASSIVE SERVICE CHECK"},
                  {"nagios_hostname", "web01"},
                  {"nagios_service", "backup"},
                  {"nagios_state", "0"},
                  {"nagios_comment", "Backup completed"}}},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_PASSIVE_HOST_CHECK}",
                 kT + "PASSIVE HOST CHECK: web01;0;Host is up",
                 {{"timestamp", "1710787026"},
                  {"nagios_type", "PASSIVE HOST CHECK"},
                  {"nagios_hostname", "web01"},
                  {"nagios_state", "0"},
                  {"nagios_comment", "Host is up"}}},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_SERVICE_EVENT_HANDLER}",
                 kT + "SERVICE EVENT HANDLER: web01;HTTP;CRITICAL;HARD;restart-httpd",
                 {{"timestamp", "1710787026"},
                  {"nagios_type", "SERVICE EVENT HANDLER"},
                  {"nagios_hostname", "web01"},
                  {"nagios_service", "HTTP"},
                  {"nagios_state", "CRITICAL"},
                  {"nagios_statelevel", "HARD"},
                  {"nagios_event_handler_name", ""}}},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_HOST_EVENT_HANDLER}",
                 kT + "HOST EVENT HANDLER: web01;DOWN;SOFT;notify-ops",
                 {{"timestamp", "1710787026"},
                  {"nagios_type", "HOST EVENT HANDLER"},
                  {"nagios_hostname", "web01"},
                  {"nagios_state", "DOWN"},
                  {"nagios_statelevel", "SOFT"},
                  {"nagios_event_handler_name", ""}}},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_TIMEPERIOD_TRANSITION}",
                 kT + "TIMEPERIOD TRANSITION: workhours;-1;1",
                 {{"timestamp", "1710787026"},
                  {"nagios_type", "TIMEPERIOD TRANSITION"},
                  {"nagios_service", "workhours"},
                  {"nagios_unknown1", "-1"},
                  {"nagios_unknown2", ""}}},
        // anchored at the end, the last lazy field takes the rest
        LineCase{"%{NAGIOSTIME} %{NAGIOS_TIMEPERIOD_TRANSITION}$",
                 kT + "TIMEPERIOD TRANSITION: workhours;-1;1",
                 {{"timestamp", "1710787026"},
                  {"nagios_type", "TIMEPERIOD TRANSITION"},
                  {"nagios_service", "workhours"},
                  {"nagios_unknown1", "-1"},
                  {"nagios_unknown2", "1"}}}));

// Builds the map for one external command from the three fields these lines have in common; the
// time is the one in kT. insert does not overwrite, so a value given in fields for one of the
// three names would be ignored.
FieldMap Command(const std::string& command, const FieldMap& fields) {
  FieldMap m = {{"timestamp", "1710787026"},
                {"nagios_type", "EXTERNAL COMMAND"},
                {"nagios_command", command}};
  m.insert(fields.begin(), fields.end());
  return m;
}

// The "$" is there where the last field is lazy: DISABLE_HOST_CHECK ends in
// %{DATA:nagios_hostname}, which without it would come out empty instead of "web01". The cases
// written without "$" expect their last field in full, so they also check that it is not lazy.
INSTANTIATE_TEST_SUITE_P(
    EngineCommands, GrokLines,
    ::testing::Values(
        LineCase{"%{NAGIOSTIME} %{NAGIOS_EC_LINE_DISABLE_SVC_CHECK}$",
                 kT + "EXTERNAL COMMAND: DISABLE_SVC_CHECK;web01;HTTP",
                 Command("DISABLE_SVC_CHECK",
                         {{"nagios_hostname", "web01"}, {"nagios_service", "HTTP"}})},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_EC_LINE_ENABLE_SVC_CHECK}$",
                 kT + "EXTERNAL COMMAND: ENABLE_SVC_CHECK;web01;HTTP",
                 Command("ENABLE_SVC_CHECK",
                         {{"nagios_hostname", "web01"}, {"nagios_service", "HTTP"}})},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_EC_LINE_DISABLE_HOST_CHECK}$",
                 kT + "EXTERNAL COMMAND: DISABLE_HOST_CHECK;web01",
                 Command("DISABLE_HOST_CHECK", {{"nagios_hostname", "web01"}})},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_EC_LINE_ENABLE_HOST_CHECK}$",
                 kT + "EXTERNAL COMMAND: ENABLE_HOST_CHECK;web01",
                 Command("ENABLE_HOST_CHECK", {{"nagios_hostname", "web01"}})},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_EC_LINE_PROCESS_SERVICE_CHECK_RESULT}",
                 kT + "EXTERNAL COMMAND: PROCESS_SERVICE_CHECK_RESULT;web01;backup;0;OK - done",
                 Command("PROCESS_SERVICE_CHECK_RESULT", {{"nagios_hostname", "web01"},
                                                          {"nagios_service", "backup"},
                                                          {"nagios_state", "0"},
                                                          {"nagios_check_result", "OK - done"}})},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_EC_LINE_PROCESS_HOST_CHECK_RESULT}",
                 kT + "EXTERNAL COMMAND: PROCESS_HOST_CHECK_RESULT;web01;0;PING OK",
                 Command("PROCESS_HOST_CHECK_RESULT", {{"nagios_hostname", "web01"},
                                                       {"nagios_state", "0"},
                                                       {"nagios_check_result", "PING OK"}})},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_EC_LINE_SCHEDULE_HOST_DOWNTIME}$",
                 kT + "EXTERNAL COMMAND: SCHEDULE_HOST_DOWNTIME;web01;1710787026;1710790626;1;0;"
                      "3600;admin;Kernel upgrade",
                 Command("SCHEDULE_HOST_DOWNTIME", {{"nagios_hostname", "web01"},
                                                    {"nagios_start_time", "1710787026"},
                                                    {"nagios_end_time", "1710790626"},
                                                    {"nagios_fixed", "1"},
                                                    {"nagios_trigger_id", "0"},
                                                    {"nagios_duration", "3600"},
                                                    {"author", "admin"},
                                                    {"comment", "Kernel upgrade"}})},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_EC_LINE_DISABLE_HOST_SVC_NOTIFICATIONS}",
                 kT + "EXTERNAL COMMAND: DISABLE_HOST_SVC_NOTIFICATIONS;web01",
                 Command("DISABLE_HOST_SVC_NOTIFICATIONS", {{"nagios_hostname", "web01"}})},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_EC_LINE_ENABLE_HOST_SVC_NOTIFICATIONS}",
                 kT + "EXTERNAL COMMAND: ENABLE_HOST_SVC_NOTIFICATIONS;web01",
                 Command("ENABLE_HOST_SVC_NOTIFICATIONS", {{"nagios_hostname", "web01"}})},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_EC_LINE_DISABLE_HOST_NOTIFICATIONS}",
                 kT + "EXTERNAL COMMAND: DISABLE_HOST_NOTIFICATIONS;web01",
                 Command("DISABLE_HOST_NOTIFICATIONS", {{"nagios_hostname", "web01"}})},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_EC_LINE_ENABLE_HOST_NOTIFICATIONS}",
                 kT + "EXTERNAL COMMAND: ENABLE_HOST_NOTIFICATIONS;web01",
                 Command("ENABLE_HOST_NOTIFICATIONS", {{"nagios_hostname", "web01"}})},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_EC_LINE_DISABLE_SVC_NOTIFICATIONS}",
                 kT + "EXTERNAL COMMAND: DISABLE_SVC_NOTIFICATIONS;web01;HTTP",
                 Command("DISABLE_SVC_NOTIFICATIONS",
                         {{"nagios_hostname", "web01"}, {"nagios_service", "HTTP"}})},
        LineCase{"%{NAGIOSTIME} %{NAGIOS_EC_LINE_ENABLE_SVC_NOTIFICATIONS}",
                 kT + "EXTERNAL COMMAND: ENABLE_SVC_NOTIFICATIONS;web01;HTTP",
                 Command("ENABLE_SVC_NOTIFICATIONS",
                         {{"nagios_hostname", "web01"}, {"nagios_service", "HTTP"}})}));

// Through the whole engine line pattern every field name is defined by several alternatives;
// each field comes from the alternative that matched, and the names the others define are there,
// empty.
const FieldMap kEngineEmpty = {{"timestamp", ""},
                               {"nagios_message", ""},
                               {"nagios_type", ""},
                               {"nagios_hostname", ""},
                               {"nagios_service", ""},
                               {"nagios_state", ""},
                               {"nagios_statetype", ""},
                               {"nagios_statecode", ""},
                               {"nagios_notifyname", ""},
                               {"nagios_contact", ""},
                               {"nagios_statelevel", ""},
                               {"nagios_attempt", ""},
                               {"nagios_comment", ""},
                               {"nagios_event_handler_name", ""},
                               {"nagios_unknown1", ""},
                               {"nagios_unknown2", ""},
                               {"nagios_command", ""},
                               {"nagios_check_result", ""},
                               {"nagios_start_time", ""},
                               {"nagios_end_time", ""},
                               {"nagios_fixed", ""},
                               {"nagios_trigger_id", ""},
                               {"nagios_duration", ""},
                               {"author", ""},
                               {"comment", ""}};

// These lines go through the complete chain: OSTRELENGINELOGLINE, NAGIOSLOGLINE, then the
// alternatives. Lines handled by the first and the last alternative are included, so a value must
// come through whether the groups of the same name stand after or before the one that matched. For
// the warning line nagios_type stays empty, since that alternative defines only the message.
INSTANTIATE_TEST_SUITE_P(
    EngineLogLine, GrokLines,
    ::testing::Values(
        // each of its fields is defined again by later alternatives, which took no part
        LineCase{"%{OSTRELENGINELOGLINE}",
                 kT + "SERVICE ALERT: web01;HTTP;CRITICAL;HARD;3;Connection refused",
                 With(kEngineEmpty, {{"timestamp", "1710787026"},
                                     {"nagios_type", "SERVICE ALERT"},
                                     {"nagios_hostname", "web01"},
                                     {"nagios_service", "HTTP"},
                                     {"nagios_state", "CRITICAL"},
                                     {"nagios_statelevel", "HARD"},
                                     {"nagios_attempt", "3"},
                                     {"nagios_message", "Connection refused"}})},
        LineCase{"%{OSTRELENGINELOGLINE}",
                 kT + "HOST ALERT: web01;DOWN;SOFT;1;CRITICAL - Host Unreachable",
                 With(kEngineEmpty, {{"timestamp", "1710787026"},
                                     {"nagios_type", "HOST ALERT"},
                                     {"nagios_hostname", "web01"},
                                     {"nagios_state", "DOWN"},
                                     {"nagios_statelevel", "SOFT"},
                                     {"nagios_attempt", "1"},
                                     {"nagios_message", "CRITICAL - Host Unreachable"}})},
        LineCase{"%{OSTRELENGINELOGLINE}", kT + "HOST FLAPPING ALERT: web01;STARTED; flapping",
                 With(kEngineEmpty, {{"timestamp", "1710787026"},
                                     {"nagios_type", "HOST FLAPPING ALERT"},
                                     {"nagios_hostname", "web01"},
                                     {"nagios_state", "STARTED"},
                                     {"nagios_message", " flapping"}})},
        // the first alternative
        LineCase{
            "%{OSTRELENGINELOGLINE}", kT + "Warning: queue full",
            With(kEngineEmpty, {{"timestamp", "1710787026"}, {"nagios_message", "queue full"}})},
        // the last alternative
        LineCase{"%{OSTRELENGINELOGLINE}",
                 kT + "EXTERNAL COMMAND: ENABLE_SVC_NOTIFICATIONS;web01;HTTP",
                 With(kEngineEmpty, {{"timestamp", "1710787026"},
                                     {"nagios_type", "EXTERNAL COMMAND"},
                                     {"nagios_command", "ENABLE_SVC_NOTIFICATIONS"},
                                     {"nagios_hostname", "web01"},
                                     {"nagios_service", "HTTP"}})},
        // the lazy comment at the very end matches empty
        LineCase{"%{OSTRELENGINELOGLINEWITHPID}",
                 "[1710787026] [4242] EXTERNAL COMMAND: "
                 "SCHEDULE_HOST_DOWNTIME;web01;1;2;1;0;3600;admin;x",
                 [] {
                   // Built in a lambda because pid exists only in the pattern with a process id
                   // and is not in kEngineEmpty, so passing it to With would throw. The comment
                   // stays "" although the line ends in "x", as this pattern has no "$" after its
                   // lazy field.
                   FieldMap m = With(kEngineEmpty, {{"timestamp", "1710787026"},
                                                    {"nagios_type", "EXTERNAL COMMAND"},
                                                    {"nagios_command", "SCHEDULE_HOST_DOWNTIME"},
                                                    {"nagios_hostname", "web01"},
                                                    {"nagios_start_time", "1"},
                                                    {"nagios_end_time", "2"},
                                                    {"nagios_fixed", "1"},
                                                    {"nagios_trigger_id", "0"},
                                                    {"nagios_duration", "3600"},
                                                    {"author", "admin"}});
                   // operator[] adds the missing name, which at would refuse.
                   m["pid"] = "4242";
                   return m;
                 }()}));

TEST(GrokLinesNoMatch, GivesNoFields) {
  const Grok g = Grok::Init();
  // Each line fails at one point: no bracketed time before the level, a valid time followed by a
  // text that none of the 29 alternatives covers, an access line without the referrer and agent
  // that the combined format asks for, and a word that is no level in the level's place.
  for (const auto& [pattern, line] : std::vector<std::pair<std::string, std::string>>{
           {"%{OSTRELBROKERLOGLINE}", "info started"},
           {"%{OSTRELENGINELOGLINE}", "[1710787026] SOMETHING ELSE: a;b"},
           {"%{COMBINEDAPACHELOG}", "127.0.0.1 - - [10/Oct/2000:13:55:36 -0700] \"GET /\" 200 1"},
           {"%{OSTRELPELGRAM}", "2024-03-18 18:37:06 - CHATTY - hello"}}) {
    auto re = MustCompile(g, pattern);
    ASSERT_NE(re, nullptr);
    // No match is nullopt, which differs from a match whose fields are all empty; callers can rely
    // on the distinction.
    EXPECT_EQ(Fields(*re, line), std::nullopt) << pattern << " on " << line;
  }
}

}  // namespace
}  // namespace ostrel::utils::grok
