#include "collectdata/log/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "platform/procfs_testing.h"
#include "support/testsupport.h"
#include "utils/grok/grok.h"
#include "utils/logger/logger_testing.h"
#include "utils/timeparse.h"

namespace ostrel::collectdata::log {
namespace {

using namespace std::chrono_literals;
using logger::Level;
using logger::testing::LogLine;
using logger::testing::RecordingBackend;
using SysTime = std::chrono::system_clock::time_point;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const SysTime kNow = SysTime{} + std::chrono::seconds(1700000000);

void Append(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

std::vector<std::string> Messages(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& l : lines) out.push_back(l.MessageLine);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Parsing

struct ParseCase {
  std::string name;
  std::string regex;
  std::vector<std::string> tags;
  std::vector<std::string> metadata;
  std::string line;
  bool matched;
  utils::Tags wantTags;
  utils::Tags wantMetadata;
  SysTime wantTime;
  std::vector<LogLine> wantLog;
};

TEST(LineParserTest, Cases) {
  const ParseCase cases[] = {
      {"fields by name",
       R"((?P<level>\w+) (?P<user>\w+) (?P<rest>.*))",
       {"level", "none"},
       {"user"},
       "info bob did it",
       true,
       {{"level", "info"}},
       {{"user", "bob"}},
       kNow,
       {}},
      {"the last group of a name that took part wins, not the last group",
       "(?P<a>x)(?P<b>1)|(?P<a>y)(?P<b>2)",
       {"a", "b"},
       {},
       "x1",
       true,
       {{"a", "x"}, {"b", "1"}},
       {},
       kNow,
       {}},
      {"an empty group that took part wins over an earlier one with text",
       "(?P<a>x)?(?P<c>q)?(?P<a>y*)",
       {"a"},
       {},
       "x",
       true,
       {{"a", ""}},
       {},
       kNow,
       {}},
      {"a later group that took no part leaves the earlier one's text",
       "(?P<a>x)(?P<c>q)?(?P<a>y)?",
       {},
       {"a"},
       "x",
       true,
       {},
       {{"a", "x"}},
       kNow,
       {}},
      {"a name none of whose groups took part is empty",
       "(?P<a>x)|(?P<a>y)|z",
       {"a"},
       {},
       "z",
       true,
       {{"a", ""}},
       {},
       kNow,
       {}},
      {"the timestamp from the alternative that matched",
       R"(^(?:x(?P<timestamp>\d+)|y(?P<timestamp>\d+)) )",
       {},
       {},
       "x1700000123 rest",
       true,
       {},
       {},
       SysTime{} + std::chrono::seconds(1700000123),
       {}},
      {"the last group of a name wins",
       "(?P<a>x)(?P<b>1)|(?P<a>y)(?P<b>2)",
       {"a"},
       {"b"},
       "y2",
       true,
       {{"a", "y"}},
       {{"b", "2"}},
       kNow,
       {}},
      {"a line that does not match keeps no field",
       R"((?P<level>\d+))",
       {"level"},
       {},
       "no digits",
       false,
       {},
       {},
       kNow,
       {}},
      {"the leftmost match",
       R"((?P<n>\d+))",
       {"n"},
       {},
       "a 12 b 34",
       true,
       {{"n", "12"}},
       {},
       kNow,
       {}},
      {"timestamp with an offset",
       R"(^(?P<timestamp>\S+) )",
       {},
       {},
       "2024-03-18T18:37:06+02:00 x",
       true,
       {},
       {},
       SysTime{} + std::chrono::seconds(1710779826),
       {}},
      {"timestamp as Unix time",
       R"(^\[(?P<timestamp>\d+)\])",
       {"timestamp"},
       {},
       "[1700000123] x",
       true,
       {{"timestamp", "1700000123"}},
       {},
       SysTime{} + std::chrono::seconds(1700000123),
       {}},
      {"unreadable timestamp",
       R"(^(?P<timestamp>\S+))",
       {},
       {},
       "yesterday x",
       true,
       {},
       {},
       kNow,
       {{Level::Warning, "Bad date format: yesterday"}}},
      {"timestamp group that took no part",
       R"(^(?P<timestamp>\d+)?x)",
       {},
       {},
       "x",
       true,
       {},
       {},
       kNow,
       {{Level::Warning, "Bad date format: "}}},
      {"match everything", ".*", {"a"}, {"b"}, "anything", true, {}, {}, kNow, {}},
  };
  platform::testing::FakeClock clock(kNow);
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<RecordingBackend>();
    logger::Logger logger(backend);
    auto re = std::make_shared<const re2::RE2>(c.regex);
    ASSERT_TRUE(re->ok()) << re->error();
    LineParser parser(re, c.tags, c.metadata);
    const bool matched = parser.Match(c.line);
    EXPECT_EQ(matched, c.matched);
    Line line = parser.Build("/var/log/app.log", c.line, matched, clock, logger);
    EXPECT_EQ(line.Name, "/var/log/app.log");
    EXPECT_EQ(line.MessageLine, c.line);
    EXPECT_EQ(line.Tags, c.wantTags);
    EXPECT_EQ(line.Metadata, c.wantMetadata);
    EXPECT_EQ(line.Timestamp, c.wantTime);
    EXPECT_EQ(backend->Lines(), c.wantLog);
  }
}

TEST(KeepOnlyGroupsTest, Cases) {
  struct Case {
    std::string pattern;
    std::vector<bool> keep;  // [0] is the whole match
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"(a)(b)", {true, false, true}, "(?:a)(b)"},
      {"(?P<x>a)(?P<y>b)", {true, true, false}, "(?P<x>a)(?:b)"},
      {"(?<x>a)", {true, false}, "(?:a)"},
      // Nested, and groups that do not capture are not counted.
      {"((?:a)(?i:b)(?i)(c))", {true, false, true}, "(?:(?:a)(?i:b)(?i)(c))"},
      // Parentheses that open no group: escaped, in classes, quoted.
      {R"(\((a)\))", {true, false}, R"(\((?:a)\))"},
      {R"([(][]()][^]()][[:alpha:](]\Q(x)\E(b))",
       {true, false},
       R"([(][]()][^]()][[:alpha:](]\Q(x)\E(?:b))"},
      {R"(\Q(x)(y))", {true}, R"(\Q(x)(y))"},  // quoted to the end
      // What does not scan as expected is refused.
      {"(a)", {true}, std::nullopt},
      {"(a)", {true, true, true}, std::nullopt},
      {"[(a)", {true, false}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(KeepOnlyGroups(c.pattern, c.keep), c.want);
  }
}

// Matching with only the groups read must give what matching with every group gives.
TEST(LineParserTest, FieldsOfAGrokExpressionAreThoseOfTheFullMatch) {
  struct Case {
    std::string pattern;
    std::vector<std::string> tags;
    std::vector<std::string> metadata;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"%{COMBINEDAPACHELOG}",
       {"verb", "response", "auth", "clientip"},
       {"agent", "bytes"},
       {
           R"(10.1.2.3 - frank [18/Mar/2024:18:01:02 +0100] "GET /a?b=c HTTP/1.1" 200 1234 "-" "curl/8")",
           R"(2001:db8::1 - - [18/Mar/2024:18:01:02 +0100] "POST /x HTTP/2.0" 404 - "http://r/" "UA 1")",
           R"(web-01.example.com - bob [18/Mar/2024:18:01:02 +0100] "garbage" 500 7 "" "")",
           "not an access line",
       }},
      // Alternatives that reuse the field names: many groups per field, most of them idle.
      {"%{OSTRELENGINELOGLINE}",
       {"nagios_hostname", "nagios_type", "nagios_state"},
       {"nagios_message", "nagios_command"},
       {
           "[1710787026] SERVICE ALERT: host1;svc1;CRITICAL;HARD;3;boom",
           "[1710787026] Warning: queue full",
           "[1710787026] HOST NOTIFICATION: admin;web01;DOWN;notify-by-email;unreachable",
           "[1710787026] EXTERNAL COMMAND: DISABLE_HOST_CHECK;web01",
           "[1710787026] TIMEPERIOD TRANSITION: workhours;-1;1",
           "[1710787026] SOMETHING ELSE: a;b",
       }},
  };
  platform::testing::FakeClock clock(kNow);
  for (const Case& c : cases) {
    const utils::grok::Grok grok = utils::grok::Grok::Init();
    auto re = grok.Compile(c.pattern);
    ASSERT_TRUE(re.has_value()) << re.error().message;
    LineParser parser(*re, c.tags, c.metadata);
    for (const std::string& text : c.lines) {
      SCOPED_TRACE(text);
      auto fields = utils::grok::Fields(**re, text);
      const bool matched = parser.Match(text);
      EXPECT_EQ(matched, fields.has_value());
      Line line = parser.Build("/x", text, matched, clock, *logger::Discard());
      utils::Tags wantTags, wantMetadata;
      if (fields) {
        for (const std::string& name : c.tags) wantTags[name] = fields->at(name);
        for (const std::string& name : c.metadata) wantMetadata[name] = fields->at(name);
        EXPECT_NE(line.Timestamp, kNow);
        EXPECT_EQ(line.Timestamp, *utils::StringToTime(fields->at("timestamp")));
      }
      EXPECT_EQ(line.Tags, wantTags);
      EXPECT_EQ(line.Metadata, wantMetadata);
    }
  }
}

TEST(SplitAroundGroupsTest, Cases) {
  struct Case {
    std::string pattern;
    std::optional<GroupSplit> want;
  };
  const Case cases[] = {
      {R"(\S+ (?P<x>\d+) .*)", GroupSplit{R"(\S+ )", R"((?P<x>\d+))", R"( .*)"}},
      {R"(\S+ (?P<x>\d+))", GroupSplit{R"(\S+ )", R"((?P<x>\d+))", ""}},
      {R"((a)b(c)d)", GroupSplit{"", "(a)b(c)", "d"}},
      // The cuts go before and after the top-level items that hold groups; quantifiers stay
      // with the item they follow.
      {R"(a{2,3}?b*(?:c(d)e)+f)", GroupSplit{R"(a{2,3}?b*)", R"((?:c(d)e)+)", "f"}},
      {R"(x*(?:a(b))??$)", GroupSplit{"x*", "(?:a(b))??", "$"}},
      {R"(^x(?i:y)(?P<z>.)(?i:w))", GroupSplit{R"(^x(?i:y))", R"((?P<z>.))", "(?i:w)"}},
      // Escapes, classes, quoted text and literal braces hide parentheses and bars.
      {R"(\(\|[(|)]\Q(|)\E{a}(b)\)[)]\Q)\E)",
       GroupSplit{R"(\(\|[(|)]\Q(|)\E{a})", "(b)", R"(\)[)]\Q)\E)"}},
      // No cut: the items that hold groups are the whole expression, no group, a choice at the
      // top level, flags for the rest, text that does not scan.
      {R"((a)b(c))", std::nullopt},
      {R"(abc)", std::nullopt},
      {R"(a(b)|c)", std::nullopt},
      {R"(a(?i)(b))", std::nullopt},
      {R"(a[(b))", std::nullopt},
      {R"(a)(b))", std::nullopt},
      {R"(a((b))", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(SplitAroundGroups(c.pattern), c.want);
  }
}

// The parser takes its groups by shortcuts (only the groups read, a head matched without
// groups); whatever the line, the match and every field must be what RE2 gives when asked for
// every group of the expression.
TEST(LineParserTest, MatchesAndFieldsAreThoseOfRE2WithEveryGroup) {
  struct Case {
    std::string expression;  // "%{...}": a grok pattern; else an RE2 expression
    std::vector<std::string> tags;
    std::vector<std::string> metadata;
    std::vector<std::string> lines;
    bool foldCase = false;  // compiled with case_sensitive off
  };
  const std::string longRequest(100'000, 'x');
  const Case cases[] = {
      {"%{COMBINEDAPACHELOG}",
       {"verb", "response", "auth"},
       {"timestamp", "httpversion", "rawrequest", "referrer"},
       {
           R"(10.1.2.3 - frank [18/Mar/2024:18:01:02 +0100] "GET /a?b=c HTTP/1.1" 200 1234 "-" "curl/8")",
           // The optional version absent; the raw request instead of verb and request.
           R"(10.1.2.3 - - [18/Mar/2024:18:01:02 +0100] "GET /a" 304 - "" "")",
           R"(web-01.example.com - bob [18/Mar/2024:18:01:02 +0100] "garbage" 500 7 "" "")",
           R"(10.1.2.3 - - [18/Mar/2024:18:01:02 +0100] "" 400 0 "" "")",
           R"(2001:db8::1 - - [18/Mar/2024:18:01:02 +0100] "POST /x HTTP/2.0" 404 - "http://r/" "UA 1")",
           // A zone after an address may hold spaces: the host can end in several places.
           R"(fe80::1%eth0 - x - y [18/Mar/2024:18:01:02 +0100] "GET / HTTP/1.0" 200 1 "a" "b")",
           // Text before and after the match.
           R"(<13>proxy: 10.1.2.3 - - [18/Mar/2024:18:01:02 +0100] "GET / HTTP/1.0" 200 1 "a" "b" tail)",
           R"(10.1.2.3 - - [18/Mar/2024:18:01:02 +0100] "GET / HTTP/1.0" 200 1 "a" "b" "c")",
           "10.1.2.3 - - [18/Mar/2024:18:01:02 +0100] \"GET /caf\xc3\xa9 HTTP/1.1\" 200 1 "
           "\"\xe2\x82\xac\" \"\xf0\x9f\x98\x80 agent\"",
           R"(10.1.2.3 - - [18/Mar/2024:18:01:02 +0100] "GET /)" + longRequest +
               R"( HTTP/1.1" 200 1 "a" "b")",
           // Near misses: a bad month, no closing quote, a user name with a space, nothing.
           R"(10.1.2.3 - - [18/Mrz/2024:18:01:02 +0100] "GET / HTTP/1.1" 200 1 "a" "b")",
           R"(10.1.2.3 - - [18/Mar/2024:18:01:02 +0100] "GET / HTTP/1.1" 200 1 "a" "b)",
           R"(10.1.2.3 - fr ank [18/Mar/2024:18:01:02 +0100] "GET / HTTP/1.1" 200 1 "a" "b")",
           "",
       }},
      // A lazy head: its preferred end is its shortest, not its longest.
      {R"(a+?(?P<x>a*)b)", {"x"}, {}, {"aaab", "ab", "b", "xaab"}},
      // A head that can end in two places, one of them the tail's leftmost start.
      {R"((?:a|aa)(?P<x>a?)(?P<y>a*))", {"x", "y"}, {}, {"a", "aa", "aaa", "aaaa"}},
      // Optional groups that take no part, empty groups, a word boundary at the cut.
      {R"(^\S+ (?P<n>\d+)?(?P<rest>.*)$)", {"n", "rest"}, {}, {"ab 12 x", "ab x", "ab ", "ab"}},
      {R"(\w+\b(?P<sep>\W*)(?P<w>\w*))", {"sep", "w"}, {}, {"one, two", "one", "one two ", "!"}},
      // What follows the groups: a lazy group before it, and a rest that can begin in several
      // places.
      {R"(x(?P<x>a+?)a*y)", {"x"}, {}, {"xaaay", "xay", "xy"}},
      {R"((?P<x>a*)(?:a|aa)$)", {"x"}, {}, {"a", "aa", "aaa"}},
      {R"((?P<k>\w+)=(?P<v>[^ ]*) .*)", {"k", "v"}, {}, {"a=b c", "a= c d=e f", "a=b"}},
      // Options of the expression hold for every part it is matched with.
      {R"(\w+ (?P<x>a+)(?P<y>b*)(?P<z>c) .)", {"y"}, {}, {"q AABBC d", "q abc d", "q ac d"}, true},
      // Alternatives that reuse the field names.
      {"%{OSTRELENGINELOGLINE}",
       {"nagios_hostname", "nagios_type", "nagios_state"},
       {"nagios_message"},
       {"[1710787026] SERVICE ALERT: host1;svc1;CRITICAL;HARD;3;boom",
        "[1710787026] Warning: queue full", "no time stamp"}},
  };
  platform::testing::FakeClock clock(kNow);
  const utils::grok::Grok grok = utils::grok::Grok::Init();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    std::shared_ptr<const re2::RE2> re;
    if (c.expression.starts_with("%{")) {
      auto compiled = grok.Compile(c.expression);
      ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
      re = *compiled;
    } else {
      RE2::Options options;
      options.set_case_sensitive(!c.foldCase);
      re = std::make_shared<const re2::RE2>(c.expression, options);
      ASSERT_TRUE(re->ok()) << re->error();
    }
    LineParser parser(re, c.tags, c.metadata);
    for (const std::string& text : c.lines) {
      SCOPED_TRACE(text.substr(0, 120));
      // RE2 with every group: a field is its last group of the name that took part.
      std::vector<re2::StringPiece> groups(re->NumberOfCapturingGroups() + 1);
      const bool want = re->Match(text, 0, text.size(), RE2::UNANCHORED, groups.data(),
                                  static_cast<int>(groups.size()));
      auto field = [&](const std::string& name) {
        std::string value;
        for (const auto& [index, groupName] : re->CapturingGroupNames()) {
          if (groupName == name && groups[index].data() != nullptr) {
            value = std::string(groups[index].data(), groups[index].size());
          }
        }
        return value;
      };
      utils::Tags wantTags, wantMetadata;
      if (want) {
        for (const std::string& name : c.tags) wantTags[name] = field(name);
        for (const std::string& name : c.metadata) wantMetadata[name] = field(name);
      }
      const bool matched = parser.Match(text);
      EXPECT_EQ(matched, want);
      Line line = parser.Build("/x", text, matched, clock, *logger::Discard());
      EXPECT_EQ(line.Tags, wantTags);
      EXPECT_EQ(line.Metadata, wantMetadata);
    }
  }
}

// The engine's log lines: each kind of line is one alternative, and they all define the same
// field names.
TEST(LineParserTest, EngineLineFieldsComeFromTheAlternativeThatMatched) {
  auto re = utils::grok::Grok::Init().Compile("%{OSTRELENGINELOGLINE}");
  ASSERT_TRUE(re.has_value()) << re.error().message;
  LineParser parser(*re, {"nagios_hostname", "nagios_type", "nagios_state"}, {});
  const std::string text = "[1700000000] SERVICE ALERT: host1;svc1;CRITICAL;HARD;3;boom";
  ASSERT_TRUE(parser.Match(text));
  platform::testing::FakeClock clock(kNow + 1h);
  Line line = parser.Build("/var/log/engine.log", text, true, clock, *logger::Discard());
  EXPECT_EQ(line.Tags, (utils::Tags{{"nagios_hostname", "host1"},
                                    {"nagios_type", "SERVICE ALERT"},
                                    {"nagios_state", "CRITICAL"}}));
  EXPECT_EQ(line.Timestamp, kNow);
}

// ---------------------------------------------------------------------------------------------
// Building

struct FileTest : ::testing::Test {
  ostrel::testing::TempDir dir;
  std::string path = dir / "app.log";
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
  std::shared_ptr<logger::Logger> logger = std::make_shared<logger::Logger>(backend);
  std::shared_ptr<PositionFile> position =
      std::make_shared<PositionFile>(PositionFileName(dir.path().string()), logger);
  std::shared_ptr<platform::testing::FakeClock> clock =
      std::make_shared<platform::testing::FakeClock>(kNow);
  FileOptions options{.pollInterval = 2ms, .multilineTimeout = 2s, .clock = clock};

  std::unique_ptr<File> file;
  std::stop_source stop;
  std::thread runner;

  ~FileTest() override { Stop(); }

  utils::Map Entry(utils::Map extra = {}) {
    extra["type"] = "file";
    if (!extra.contains("path")) extra["path"] = path;
    return extra;
  }

  void Build(utils::Map extra = {}) {
    auto built = NewFile(Entry(std::move(extra)), position, logger, options);
    ASSERT_TRUE(built.has_value()) << built.error().message;
    file = std::move(*built);
  }

  void Start() {
    runner = std::thread([this] { file->Run(Context{.stop = stop.get_token()}); });
  }
  void Stop() {
    stop.request_stop();
    if (runner.joinable()) runner.join();
  }

  // Collects until `count` lines came in (or ten seconds passed), then once more to be sure no
  // extra line follows.
  std::vector<Line> CollectLines(size_t count) {
    std::vector<Line> all;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (all.size() < count && std::chrono::steady_clock::now() < deadline) {
      auto lines = file->Collect(Context{});
      EXPECT_TRUE(lines.has_value());
      for (Line& l : *lines) all.push_back(std::move(l));
      if (all.size() < count) std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(20ms);  // ten polls: anything extra would have come in
    auto rest = file->Collect(Context{});
    for (Line& l : *rest) all.push_back(std::move(l));
    return all;
  }
  std::vector<std::string> CollectMessages(size_t count) { return Messages(CollectLines(count)); }

  // Until the runner has polled at least once more (its poll interval is 2 ms).
  void LetItPoll() { std::this_thread::sleep_for(20ms); }
};

TEST_F(FileTest, RefusesBadExpressions) {
  struct Case {
    std::string name;
    utils::Map entry;
    std::string error;
  };
  const Case cases[] = {
      {"regex that does not compile", {{"regex", "(a"}}, "missing ): (a"},
      {"grok field with a hyphen",
       {{"pattern", "%{WORD:log-level}"}},
       "invalid named capture group: (?P<log-level>"},
      {"regex that is not a text", {{"regex", 12}}, "The regex of " + path + " is not a text"},
      {"pattern that is not a text",
       {{"pattern", utils::List{"a"}}},
       "The pattern of " + path + " is not a text"},
      {"pattern wins over a good regex", {{"regex", "a"}, {"pattern", "(b"}}, "missing ): (b"},
      {"no path", {{"path", utils::Value()}}, "The filepath is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = NewFile(Entry(c.entry), position, logger, options);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message, c.error);
  }
}

TEST_F(FileTest, LogsItsConfiguration) {
  Build({{"tags", utils::List{"level", "pid"}}, {"regex", R"((?P<level>\w+))"}});
  EXPECT_EQ(file->GetName(), path);
  EXPECT_THAT(
      backend->Lines(),
      ElementsAre(
          LogLine{Level::Info, "Add file \"" + path + "\" at position 0 to the watcher log"},
          LogLine{Level::Info, "Configuration to parse logfile. file: " + path +
                                   ", tags: \"[level pid]\", regex: (?P<level>\\w+)"}));
}

TEST_F(FileTest, DefaultsWithoutExpressionAndWithMalformedLists) {
  Build({{"tags", "level"}, {"metadata", utils::List{"a", 1}}});
  EXPECT_EQ(file->RegexText(), ".*");
  EXPECT_TRUE(backend->Has(
      Level::Info, "Configuration to parse logfile. file: " + path + ", tags: \"[]\", regex: .*"));
}

TEST_F(FileTest, PathIsMadeAbsoluteAndClean) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::current_path(dir / "sub");
  auto built = NewFile(Entry({{"path", "./../sub//x/../app.log"}}), position, logger, options);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(built.has_value()) << built.error().message;
  EXPECT_EQ((*built)->GetName(), dir / "sub/app.log");
}

TEST_F(FileTest, StartsAtTheEndWithoutStoredOffset) {
  Append(path, "before 1\nbefore 2\n");
  Build();
  Start();
  LetItPoll();
  Append(path, "after\n");
  EXPECT_THAT(CollectMessages(1), ElementsAre("after"));
  EXPECT_EQ(position->GetPosition(path), 24);
}

TEST_F(FileTest, StartsAtTheStoredOffset) {
  std::string content(99, 'a');
  content += "\nline at 100\nnext\n";
  Append(path, content);
  position->SetPosition(path, 100);
  Build();
  EXPECT_TRUE(
      backend->Has(Level::Info, "Add file \"" + path + "\" at position 100 to the watcher log"));
  Start();
  EXPECT_THAT(CollectMessages(2), ElementsAre("line at 100", "next"));
  EXPECT_EQ(position->GetPosition(path), 117);
}

// The followed file's life in every way it can change under the follower.
TEST_F(FileTest, FollowsTheFileThroughItsChanges) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path, const std::string& dir)> change;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"rename rotation",
       [](const std::string& p, const std::string& d) {
         Append(p, "old 2\n");
         std::filesystem::rename(p, d + "/app.log.1");
         Append(p, "new 1\nnew 2\n");
       },
       {"old 2", "new 1", "new 2"}},
      {"copy and truncate",
       [](const std::string& p, const std::string&) {
         ASSERT_EQ(::truncate(p.c_str(), 0), 0);
         Append(p, "new 1\n");
       },
       {"new 1"}},
      {"deleted and recreated",
       [](const std::string& p, const std::string&) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         Append(p, "new 1\nnew 2\n");
       },
       {"new 1", "new 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ostrel::testing::TempDir caseDir;
    path = caseDir / "app.log";
    Append(path, "old 0\n");
    stop = std::stop_source();
    Build();
    Start();
    Append(path, "old 1\n");
    EXPECT_THAT(CollectMessages(1), ElementsAre("old 1"));
    c.change(path, caseDir.path().string());
    EXPECT_EQ(CollectMessages(c.want.size()), c.want);
    Append(path, "more\n");
    EXPECT_THAT(CollectMessages(1), ElementsAre("more"));
    Stop();
    runner = std::thread();
  }
}

// A daemon that reopens its log only when the rotation script signals it keeps writing to the
// renamed file for a while, with pauses longer than a poll, while another writer already uses
// the new file. Both files are read side by side until the grace period ends; then the renamed
// file's descriptor is closed.
TEST_F(FileTest, ReadsARenamedFileBesideTheNewOneUntilTheGracePeriodEnds) {
  options.rotatedGrace = 3s;
  Append(path, "");
  Build();
  Start();
  LetItPoll();
  const std::string rotated = dir / "app.log.1";
  const int daemon = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(daemon, 0);
  auto log = [&](const std::string& text) {
    ASSERT_EQ(::write(daemon, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  log("old 1\n");
  EXPECT_THAT(CollectMessages(1), ElementsAre("old 1"));

  std::filesystem::rename(path, rotated);
  const auto rotatedAt = std::chrono::steady_clock::now();
  log("old 2\n");
  Append(path, "new 1\n");
  std::this_thread::sleep_for(1s);
  log("old 3\n");
  Append(path, "new 2\n");
  std::this_thread::sleep_for(1s);
  log("old 4\nold 5\n");
  ::close(daemon);
  Append(path, "new 3\n");

  std::vector<std::string> oldLines, newLines;
  for (const std::string& m : CollectMessages(7)) {
    (m.starts_with("old") ? oldLines : newLines).push_back(m);
  }
  EXPECT_THAT(oldLines, ElementsAre("old 2", "old 3", "old 4", "old 5"));
  EXPECT_THAT(newLines, ElementsAre("new 1", "new 2", "new 3"));
  // The stored offset is the new file's, whatever was read of the renamed one.
  EXPECT_EQ(position->GetPosition(path), 18);

  EXPECT_EQ(ostrel::testing::OpenDescriptors(rotated), 1);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ostrel::testing::OpenDescriptors(rotated) > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const auto closedAfter = std::chrono::steady_clock::now() - rotatedAt;
  EXPECT_EQ(ostrel::testing::OpenDescriptors(rotated), 0);
  EXPECT_GE(closedAfter, 3s);
  EXPECT_LT(closedAfter, 5s);
}

// While a renamed file is still written to, its multi-line records and the new file's are
// assembled apart: a continuation line joins the record of its own file.
TEST_F(FileTest, MultilineRecordsOfARenamedFileAndTheNewOneStayApart) {
  options.multilineTimeout = 1h;  // only the next first line ends a record here
  Append(path, "");
  Build({{"regex", R"(^\d{4}-)"}, {"multiline", true}});
  Start();
  LetItPoll();
  const int daemon = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(daemon, 0);
  auto log = [&](const std::string& text) {
    ASSERT_EQ(::write(daemon, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  log("2024-01-01 a\n");
  LetItPoll();
  std::filesystem::rename(path, dir / "app.log.1");
  Append(path, "2024-01-01 b\n");
  LetItPoll();
  log(" a-cont\n");
  Append(path, " b-cont\n");
  LetItPoll();
  log("2024-01-01 c\n");
  Append(path, "2024-01-01 d\n");
  ::close(daemon);
  std::vector<std::string> got = CollectMessages(2);
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre("2024-01-01 a\n a-cont", "2024-01-01 b\n b-cont"));
  // The new file's open record starts at 21; the renamed file's open record does not count.
  EXPECT_EQ(position->GetPosition(path), 21);
}

TEST_F(FileTest, WaitsForAFileThatAppearsLate) {
  Build();
  Start();
  LetItPoll();
  EXPECT_THAT(CollectMessages(0), IsEmpty());
  EXPECT_EQ(position->GetPosition(path), 0);
  Append(path, "first\nsecond\n");
  EXPECT_THAT(CollectMessages(2), ElementsAre("first", "second"));
  EXPECT_EQ(position->GetPosition(path), 13);
}

TEST_F(FileTest, BrokerLinesGiveLevelTagAndTime) {
  Build({{"pattern", "%{OSTRELBROKERLOGLINE}"}, {"tags", utils::List{"level"}}});
  Start();
  Append(path, "[1710786000] info started\n");
  std::vector<Line> lines = CollectLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Name, path);
  EXPECT_EQ(lines[0].MessageLine, "[1710786000] info started");
  EXPECT_EQ(lines[0].Tags, (utils::Tags{{"level", "info"}}));
  EXPECT_EQ(lines[0].Timestamp, SysTime{} + std::chrono::seconds(1710786000));
}

TEST_F(FileTest, MultilineRecords) {
  options.multilineTimeout = 1h;  // only the next first line ends a record here
  Build({{"regex", R"(^\d{4}-)"}, {"multiline", true}});
  Start();
  Append(path, "orphan\n2024-01-01 a\nx\ny\n2024-01-01 b\n");
  EXPECT_THAT(CollectMessages(1), ElementsAre("2024-01-01 a\nx\ny"));
  // The second record is still open: the stored offset is where it starts.
  EXPECT_EQ(position->GetPosition(path), 24);
  Append(path, "z\n2024-01-02 c\n");
  EXPECT_THAT(CollectMessages(1), ElementsAre("2024-01-01 b\nz"));
  EXPECT_EQ(position->GetPosition(path), 39);
}

TEST_F(FileTest, MultilineRecordGoesOutAfterTheTimeOut) {
  options.multilineTimeout = 100ms;
  Build({{"regex", R"(^\d{4}-)"}, {"multiline", true}});
  Start();
  Append(path, "2024-01-01 a\nx\n");
  // Continuation lines keep coming until the record has gone out on its time-out alone.
  std::vector<Line> lines;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (lines.empty() && std::chrono::steady_clock::now() < deadline) {
    Append(path, "more\n");
    std::this_thread::sleep_for(5ms);
    lines = *file->Collect(Context{});
  }
  ASSERT_EQ(lines.size(), 1u);
  const std::string& message = lines[0].MessageLine;
  EXPECT_EQ(message.rfind("2024-01-01 a\nx\n", 0), 0u) << message;
  // Lines that come after the record went out belong to no record and are dropped.
  Append(path, "late\n2024-01-01 b\n");
  std::vector<Line> next = CollectLines(1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].MessageLine, "2024-01-01 b");
}

TEST_F(FileTest, HoldsNoMoreThanItsBoundBetweenCollections) {
  options.maxPendingBytes = 1;  // every line fills it
  Append(path, "");
  Build();
  Start();
  LetItPoll();
  Append(path, "l1\nl2\nl3\n");
  std::vector<std::string> all;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (all.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::vector<Line> lines = *file->Collect(Context{});
    EXPECT_LE(lines.size(), 1u);
    for (const Line& l : lines) all.push_back(l.MessageLine);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_THAT(all, ElementsAre("l1", "l2", "l3"));
  EXPECT_EQ(position->GetPosition(path), 9);
}

TEST_F(FileTest, StopStoresTheOffsetOfTheLastCollection) {
  Append(path, "");
  Build();
  Start();
  LetItPoll();
  Append(path, "one\ntwo\n");
  EXPECT_THAT(CollectMessages(2), ElementsAre("one", "two"));
  Append(path, "three\n");
  LetItPoll();
  LetItPoll();
  Stop();
  // "three" was read but never collected: a restart must read it again.
  EXPECT_EQ(position->GetPosition(path), 8);
  EXPECT_TRUE(backend->Has(Level::Info, "Watch log file \"" + path + "\""));
}

TEST_F(FileTest, StopBeforeAnyCollectionStoresTheStartingPoint) {
  Append(path, "already there\n");
  Build();
  Start();
  Append(path, "new\n");
  LetItPoll();
  Stop();
  EXPECT_EQ(position->GetPosition(path), 14);
}

TEST_F(FileTest, AFollowerErrorEndsTheFileAndStoresOffsetZero) {
  Build();
  Start();
  LetItPoll();
  std::filesystem::create_directory(path);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!backend->Has(Level::Error, "Error tailing file " + path + " with error read " + path +
                                         ": is a directory") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  runner.join();  // Run returned on its own
  position->SetPosition(path, 55);
  EXPECT_THAT(*file->Collect(Context{}), IsEmpty());
  EXPECT_EQ(position->GetPosition(path), 0);
}

}  // namespace
}  // namespace ostrel::collectdata::log
