/*
 * Exercises the path from YAML text to decoded settings: scalar typing, key case, alias expansion
 * and its bounds, merging, layer order, and Decode. Most tests feed inline YAML through Parse and
 * compare whole trees, so an extra or missing key fails as surely as a wrong value. The generators
 * AliasBomb, AliasChain and Brackets build documents whose size or depth lands just inside or
 * outside the limits of reader.h. Error tests compare full messages wherever the wording belongs
 * to this program.
 */
#include "configurator/reader.h"

#include <cstdio>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "configurator/decode.h"
#include "support/testsupport.h"

namespace ostrel::configurator {
namespace {

using utils::List;
using utils::Map;
using utils::Value;

// For input that is expected to parse. A failure is recorded without ending the test, and the null
// value returned then makes the caller's comparison fail too, rather than reading a result that is
// not there.
Value Parse(const std::string& yaml) {
  auto v = ParseYAML(yaml, "test.yml");
  EXPECT_TRUE(v.has_value()) << v.error().message;
  return v.value_or(Value());
}

// Pairs look-alikes that must differ: 1000 and '1000', true and "false" in quotes. 1e3 is a
// floating number despite its whole value, and 5m, yes and 12abc stay text because no typed form
// matches them completely.
TEST(ReaderTest, ScalarsAreTypedLikeYAML) {
  Value v = Parse(
      "a: 5m\nb: 1000\nc: '1000'\nd: true\ne: \"false\"\nf: 0.25\ng: ~\nh:\ni: 0x10\n"
      "j: -7\nk: 1e3\nl: .inf\nm: yes\nn: 12abc\n");
  const Map expected = {{"a", "5m"},    {"b", 1000},   {"c", "1000"},  {"d", true},
                        {"e", "false"}, {"f", 0.25},   {"g", Value()}, {"h", Value()},
                        {"i", 16},      {"j", -7},     {"k", 1000.0},  {"l", HUGE_VAL},
                        {"m", "yes"},   {"n", "12abc"}};
  EXPECT_EQ(v, Value(expected));
}

// Tags is lowered directly under Collect but kept inside a list entry. Team shows that the list
// rule reaches mappings nested further down in an entry, not just the entry's own keys.
TEST(ReaderTest, KeysAreLowerCasedOutsideLists) {
  Value v = Parse(
      "Collect:\n  Tags:\n    Env: prod\n  Logs:\n    - Type: file\n      Tags: [A]\n"
      "  Databases:\n    - DSN: x\n      Tags:\n        Team: a\n");
  const Map expected = {
      {"collect", Map{{"tags", Map{{"env", "prod"}}},
                      {"logs", List{Map{{"Type", "file"}, {"Tags", List{"A"}}}}},
                      {"databases", List{Map{{"DSN", "x"}, {"Tags", Map{{"Team", "a"}}}}}}}}};
  EXPECT_EQ(v, Value(expected));
}

// Within one document the second collect replaces the first, so interval is gone. Two separate
// files given to Merge would have kept both keys.
TEST(ReaderTest, LastOfEqualKeysWins) {
  EXPECT_EQ(Parse("collect:\n  interval: 1m\ncollect:\n  system: true\n"),
            Value(Map{{"collect", Map{{"system", true}}}}));
}

TEST(ReaderTest, BadYAMLIsAnErrorNamingTheFile) {
  auto v = ParseYAML("a: [1,\n", "/etc/x.yml");
  ASSERT_FALSE(v.has_value());
  // rfind with position 0 tests for a prefix. What follows it is yaml-cpp's own wording, so it is
  // left open.
  EXPECT_EQ(v.error().message.rfind("While parsing config /etc/x.yml: ", 0), 0u)
      << v.error().message;
  // Valid YAML, but refused because the root is a list.
  EXPECT_FALSE(ParseYAML("- a\n- b\n", "list.yml").has_value());
  EXPECT_EQ(Parse("# only a comment\n"), Value(Map{}));
}

// Ten aliases of the level below on each of `levels` levels: 10^levels copies of "x" at the top.
std::string AliasBomb(int levels) {
  // AliasBomb(2) writes l0 with ten x and l1 with ten aliases of l0, which stand for 100 x. The
  // text grows by one short line per level while the expansion grows tenfold.
  std::string yaml = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < levels; ++i) {
    yaml += fmt::format("l{0}: &l{0} [", i);
    for (int j = 0; j < 10; ++j) yaml += fmt::format("{}*l{}", j ? ", " : "", i - 1);
    yaml += "]\n";
  }
  return yaml;
}

// `depth` sequences, each holding the next, through aliases (each line one level deeper) or
// written out in brackets.
std::string AliasChain(int depth) {
  // AliasChain(3) writes [x], [*c1] and [*c2], so c3 is three sequences deep. The root mapping
  // adds one more level to what the depth bound sees.
  std::string yaml = "c1: &c1 [x]\n";
  for (int i = 2; i <= depth; ++i) yaml += fmt::format("c{}: &c{} [*c{}]\n", i, i, i - 1);
  return yaml;
}
// Brackets(3) gives "a: [[[]]]", three sequences under the root mapping, the innermost one empty.
std::string Brackets(int depth) {
  return "a: " + std::string(depth, '[') + std::string(depth, ']') + "\n";
}

TEST(ReaderTest, AliasesAreCopiesOfWhatTheyName) {
  EXPECT_EQ(Parse("a: &a [x, {k: v}]\nb: [*a, *a]\nc: *a\n"),
            Value(Map{{"a", List{"x", Map{{"k", "v"}}}},
                      {"b", List{List{"x", Map{{"k", "v"}}}, List{"x", Map{{"k", "v"}}}}},
                      {"c", List{"x", Map{{"k", "v"}}}}}));
  // Within the bounds: 111,111 values, each alias expanded.
  Value big = Parse(AliasBomb(5));
  // The figure above is the cost of l4 alone. With the four lower levels, five keys and the root,
  // the walk counts 123,461 values, still well under the million.
  ASSERT_TRUE(big.IsMap());
  const Value& top = big.AsMap().at("l4");
  ASSERT_EQ(top.AsList().size(), 10u);
  // Follows the last alias at each level down to the ten texts, which shows that the final copy is
  // as complete as the first.
  EXPECT_EQ(top.AsList()[9].AsList()[9].AsList()[9].AsList()[9], Value(List(10, Value("x"))));
  // As deep as allowed: the root mapping and 63 sequences.
  EXPECT_TRUE(ParseYAML(Brackets(kMaxYAMLDepth - 1), "test.yml").has_value());
  // Reaches the same 64 levels as the brackets, although each line of this text is just one
  // bracket deep: depth is measured after aliases are followed.
  EXPECT_TRUE(ParseYAML(AliasChain(kMaxYAMLDepth - 1), "test.yml").has_value());
}

TEST(ReaderTest, AliasCyclesAndDocumentsPastTheBoundsAreRefused) {
  const std::string cycle = "aliases must not form a cycle";
  const std::string values =
      "the document expands to more than 1000000 values (an alias counts as a copy of the node "
      "it names)";
  struct Case {
    std::string name;
    std::string yaml;
    std::string reason;
  };
  // One MiB of text. The case below uses it once under t and then through 64 aliases; the two
  // one-byte keys count as well, so the total already passes 64 MiB at the 63rd alias.
  const std::string mib(size_t{1} << 20, 'x');
  const Case cases[] = {
      {"sequence holding itself", "a: &a [*a]\n",
       "the node at line 1, column 4 holds an alias of itself: " + cycle},
      {"mapping holding itself", "x: &x\n  y: *x\n",
       "the node at line 1, column 4 holds an alias of itself: " + cycle},
      {"cycle through several levels", "top:\n  a: &a\n    - b:\n        - [1, *a]\n",
       "the node at line 2, column 6 holds an alias of itself: " + cycle},
      {"cycle in a list entry", "collect:\n  logs:\n    - &e {type: file, tags: [*e]}\n",
       "the node at line 3, column 7 holds an alias of itself: " + cycle},
      {"seven levels of ten aliases", AliasBomb(7), values},
      {"eight levels of ten aliases", AliasBomb(8), values},
      {"a long text used many times",
       "t: &t " + mib + "\nl: [" +
           [] {
             std::string refs;
             for (int i = 0; i < 64; ++i) refs += i ? ", *t" : "*t";
             return refs;
           }() +
           "]\n",
       "the document expands to more than 64 MiB of text (an alias counts as a copy of the node "
       "it names)"},
      {"nested too deep", Brackets(kMaxYAMLDepth),
       "the document nests more than 64 mappings and sequences"},
      {"aliases nested too deep", AliasChain(kMaxYAMLDepth),
       "the document nests more than 64 mappings and sequences"},
      {"a long chain of aliases", AliasChain(100000),
       "the document nests more than 64 mappings and sequences"},
  };
  for (const Case& c : cases) {
    // The cases share the same assertions, so the name is what tells a failing one apart.
    SCOPED_TRACE(c.name);
    auto v = ParseYAML(c.yaml, "/etc/x.yml");
    // Must be an ASSERT, since the next line reads error(), which exists only on failure. It ends
    // the whole loop, so later cases do not run.
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, "While parsing config /etc/x.yml: " + c.reason);
  }
}

TEST(ReaderTest, MergeRules) {
  // A real stream is needed because Reader writes its reports to a FILE*; the test reads them back
  // from it below.
  std::FILE* diag = std::tmpfile();
  Reader reader(diag);
  reader.Merge(Parse("collect:\n  interval: 5m\n  tags: {a: '1', b: '2'}\n"
                     "output:\n  retention:\n    max_event: 10\n  send_max_events: 5\n"),
               "main.yml");
  // One case per rule: interval changes from text to integer and is ignored, tags merge by key,
  // max_event is replaced by the same kind, and the empty send_max_events leaves 5 in place.
  reader.Merge(Parse("collect:\n  interval: 60\n  tags: {b: '3', c: '4'}\n"
                     "output:\n  retention:\n    max_event: 20\n  send_max_events:\n"),
               "drop.yml");
  const Map expected = {
      {"collect", Map{{"interval", "5m"}, {"tags", Map{{"a", "1"}, {"b", "3"}, {"c", "4"}}}}},
      {"output", Map{{"retention", Map{{"max_event", 20}}}, {"send_max_events", 5}}}};
  EXPECT_EQ(reader.AllSettings(), Value(expected));

  // A stream that was just written must be flushed or repositioned before it is read.
  std::fflush(diag);
  std::rewind(diag);
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, diag);
  std::fclose(diag);
  // Equality with the whole output also shows that the empty send_max_events caused no report.
  EXPECT_EQ(std::string(buf, n),
            "Configuration: ignoring collect.interval in drop.yml: its kind (integer) differs "
            "from the value already set (text)\n");
}

TEST(ReaderTest, LayersExplicitThenFilesThenDefaults) {
  // A null stream turns conflict reports off.
  Reader reader(nullptr);
  reader.SetDefault("output.retention.file_number_limit", 200);
  reader.Merge(Parse("collect:\n  logs: [{path: a}]\n"), "main.yml");
  EXPECT_EQ(reader.Get("output.retention.file_number_limit"), Value(200));
  EXPECT_EQ(reader.Get("collect.logs"), Value(List{Map{{"path", "a"}}}));
  // Layers are not joined: the explicit list has to repeat the entry for a, as Get returns it
  // alone and ignores the list from the file.
  reader.SetExplicit("collect.logs", List{Map{{"path", "a"}}, Map{{"path", "b"}}});
  EXPECT_EQ(reader.Get("collect.logs"), Value(List{Map{{"path", "a"}}, Map{{"path", "b"}}}));
  EXPECT_EQ(reader.AllSettings(),
            Value(Map{{"collect", Map{{"logs", List{Map{{"path", "a"}}, Map{{"path", "b"}}}}}},
                      {"output", Map{{"retention", Map{{"file_number_limit", 200}}}}}}));

  // Clearing keeps only the defaults.
  reader.Clear();
  EXPECT_FALSE(reader.Get("collect.logs").has_value());
  EXPECT_EQ(reader.Get("output.retention.file_number_limit"), Value(200));

  // A file that sets the key, even to 0, hides the default.
  reader.Merge(Parse("output:\n  retention:\n    file_number_limit: 0\n"), "main.yml");
  EXPECT_EQ(reader.Get("output.retention.file_number_limit"), Value(0));
}

TEST(DecodeTest, LenientDecoding) {
  // Nearly every value is written in another kind than its field holds. unknown_key shows that a
  // key without a field is no error.
  auto c = Decode(
      Parse("agent:\n  auto_reload: 'true'\n  profiling_port: 6060\n"
            "output:\n  token: 12345\n  send_max_events: '1000'\n  proxy_ssl_insecure: 1\n"
            "  retention:\n    max_event: 2.9\n"
            "collect:\n  system: 'f'\n  hostname: true\n"
            "  ostrel:\n    ostrelbroker_stats_files: a.json,b.json\n"
            "  databases:\n    - DSN: x\n      TABLE_SIZE: [db1, 3]\n      tags: {Team: a, n: 1}\n"
            "  logs:\n    - type: file\n      path: /x\n      tags: [a]\n"
            "tracer:\n  probability_sample: '0.25'\n  exporter:\n    driveroptions: {Endpoint: e}\n"
            "gateway:\n  listen_port: '0x1F90'\n"
            "unknown_key: whatever\n"));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_TRUE(c->Agent.AutoReload);
  EXPECT_EQ(c->Agent.ProfilingPort, "6060");
  EXPECT_EQ(c->Output.Token, "12345");
  EXPECT_EQ(c->Output.SendMaxEvents, 1000);
  EXPECT_TRUE(c->Output.ProxySSLInsecure);
  // 2.9 is cut to 2, not rounded to 3.
  EXPECT_EQ(c->Output.Retention.MaxEvent, 2);
  EXPECT_FALSE(c->Collect.System);
  // A boolean read into a text field becomes "1", not "true".
  EXPECT_EQ(c->Collect.Hostname, "1");
  EXPECT_EQ(c->Collect.Ostrel.OstrelBrokerStatsFiles,
            (std::vector<std::string>{"a.json", "b.json"}));
  ASSERT_EQ(c->Collect.Database.size(), 1u);
  EXPECT_EQ(c->Collect.Database[0].DSN, "x");
  // TABLE_SIZE keeps its case in the tree because it sits in a list, so it is Decode that matches
  // it to the field regardless of case.
  EXPECT_EQ(c->Collect.Database[0].TableSize, (std::vector<std::string>{"db1", "3"}));
  EXPECT_EQ(c->Collect.Database[0].Tags, (StringMap{{"Team", "a"}, {"n", "1"}}));
  ASSERT_EQ(c->Collect.Logs.size(), 1u);
  // Log entries stay loosely typed maps, so tags is still a list here, whereas the database tags
  // above became texts.
  EXPECT_EQ(c->Collect.Logs[0], (Map{{"type", "file"}, {"path", "/x"}, {"tags", List{"a"}}}));
  EXPECT_DOUBLE_EQ(c->Tracer.ProbabilitySample, 0.25);
  // Free maps outside lists have lower-case keys.
  EXPECT_EQ(c->Tracer.Exporter.DriverOptions, (StringMap{{"endpoint", "e"}}));
  // Text in hexadecimal is accepted for an integer field: 0x1F90 is 4096 + 3840 + 144 = 8080.
  EXPECT_EQ(c->Gateway.ListenPort, 8080);
}

TEST(DecodeTest, UndecodableValuesAreErrors) {
  // All of these parse as YAML, so the failure comes from Decode. The messages name the full
  // dotted path, with an index for list entries, and 70000 fails on range although its kind is
  // right.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"output:\n  send_max_events: abc\n",
       "Failed to decode the configuration: 'output.send_max_events' expects an integer from 0 "
       "to 65535, got the text \"abc\""},
      {"output:\n  send_max_events: 70000\n",
       "Failed to decode the configuration: 'output.send_max_events' expects an integer from 0 "
       "to 65535, got the integer 70000"},
      {"collect:\n  system: maybe\n",
       "Failed to decode the configuration: 'collect.system' expects a boolean, got the text "
       "\"maybe\""},
      {"collect:\n  tags: [a]\n",
       "Failed to decode the configuration: 'collect.tags' expects a mapping, got a list"},
      {"collect:\n  logs:\n    - just text\n",
       "Failed to decode the configuration: 'collect.logs[0]' expects a mapping, got the text "
       "\"just text\""},
      {"output: 5\n",
       "Failed to decode the configuration: 'output' expects a mapping, got the integer 5"},
      {"output:\n  token: [a]\n",
       "Failed to decode the configuration: 'output.token' expects a text, got a list"},
  };
  for (const auto& [yaml, error] : cases) {
    auto c = Decode(Parse(yaml));
    ASSERT_FALSE(c.has_value()) << yaml;
    EXPECT_EQ(c.error().message, error);
  }
}

}  // namespace
}  // namespace ostrel::configurator
