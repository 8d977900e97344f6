/*
 * Checks the level name lookups and the path of a record from calls such as Info or Errorf through
 * Logger to its backend. RecordingBackend sits at the end of that path with a chosen level and
 * keeps what arrives, so a test can compare it with what was logged. Record ids come from one
 * counter for the whole process, so the tests compare ids with each other and not with fixed
 * numbers.
 */
#include "utils/logger/logger.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::logger {
namespace {

TEST(LevelTest, NamesAndTagsOfEveryLevel) {
  struct Case {
    Level level;
    std::string_view name;
    std::string_view tag;
  };
  const Case cases[] = {
      {Level::Critical, "CRITICAL", "critical"},
      {Level::Error, "ERROR", "error"},
      {Level::Warning, "WARNING", "warning"},
      {Level::Notice, "NOTICE", "notice"},
      {Level::Info, "INFO", "info"},
      {Level::Debug, "DEBUG", "debug"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LevelName(c.level), c.name);
    EXPECT_EQ(LevelTag(c.level), c.tag);
    EXPECT_EQ(ParseLevel(c.name), c.level);
    // The tag parses as well, because it is the level's name in lower case and ParseLevel ignores
    // case.
    EXPECT_EQ(ParseLevel(c.tag), c.level);
  }
}

TEST(LevelTest, LevelOutsideTheTableHasNoName) {
  // Lookup turns the number into an unsigned index, so -1 becomes a huge value and the single
  // upper bound rejects it. 6 is the first number past the table.
  for (int value : {-1, 6, 42}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(LevelName(static_cast<Level>(value)), "");
    EXPECT_EQ(LevelTag(static_cast<Level>(value)), "");
  }
}

TEST(LevelTest, ParseAcceptsAnyCaseAndNothingElse) {
  struct Case {
    std::string_view text;
    std::optional<Level> want;
  };
  // The whole text must match: "warn" and "ERRORS" differ in length from the names, surrounding
  // blanks are not trimmed, and a level's number is not accepted.
  const Case cases[] = {
      {"Info", Level::Info},     {"wArNiNg", Level::Warning}, {"Critical", Level::Critical},
      {"notICE", Level::Notice}, {"Debug", Level::Debug},     {"eRRoR", Level::Error},
      {"verbose", std::nullopt}, {"", std::nullopt},          {"INFO ", std::nullopt},
      {" INFO", std::nullopt},   {"warn", std::nullopt},      {"ERRORS", std::nullopt},
      {"DEBUG\n", std::nullopt}, {"5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(ParseLevel(c.text), c.want);
  }
}

// Keeps what reaches it; passes the levels down to its own.
class RecordingBackend final : public LeveledBackend {
 public:
  explicit RecordingBackend(Level level) : level_(level) {}
  // Applies no level check of its own, so whatever is recorded here was let through by Logger's
  // call to IsEnabledFor.
  Result<> Log(Level level, int, const Record& record) override {
    levels.push_back(level);
    // The copy stays valid after the call: the message is an owned string, and the module is a
    // view of the constant kModule.
    records.push_back(record);
    return {};
  }
  Level GetLevel(std::string_view) const override { return level_; }
  void SetLevel(Level level, std::string_view) override { level_ = level; }
  bool IsEnabledFor(Level level, std::string_view module) const override {
    // Noted for refused levels too. The list is mutable because this method is const.
    modulesAsked.emplace_back(module);
    // A lower number is more severe: with the level at Warning (2), Error (1) passes and Notice
    // (3) does not.
    return static_cast<int>(level) <= static_cast<int>(level_);
  }

  // The level argument is kept apart from the record's own level, so a test can check that both
  // agree.
  std::vector<Level> levels;
  std::vector<Record> records;
  mutable std::vector<std::string> modulesAsked;

 private:
  Level level_;
};

TEST(LoggerTest, PassesRecordsTheBackendTakesWithTheirFields) {
  auto backend = std::make_shared<RecordingBackend>(Level::Warning);
  Logger logger(backend);
  const auto before = std::chrono::system_clock::now();
  logger.Debug("d");
  logger.Info("i");
  logger.Notice("n");
  logger.Warning("w");
  logger.Error("e");
  logger.Critical("c");
  logger.Logf(Level::Warning, "{} of {}", 3, "x");
  logger.Infof("{}", "hidden");
  const auto after = std::chrono::system_clock::now();

  // Four of the eight calls pass a backend set to Warning: w, e, c and the Logf at Warning.
  ASSERT_EQ(backend->records.size(), 4u);
  const std::vector<std::pair<Level, std::string>> want = {{Level::Warning, "w"},
                                                           {Level::Error, "e"},
                                                           {Level::Critical, "c"},
                                                           {Level::Warning, "3 of x"}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const Record& r = backend->records[i];
    EXPECT_EQ(backend->levels[i], want[i].first);
    EXPECT_EQ(r.level, want[i].first);
    EXPECT_EQ(r.message, want[i].second);
    EXPECT_EQ(r.module, "agent");
    // Log stamps the time itself, so it must lie between the two readings taken around the calls.
    EXPECT_GE(r.time, before);
    EXPECT_LE(r.time, after);
    if (i > 0) {
      EXPECT_GT(r.id, backend->records[i - 1].id);
    }
  }
  // Covers the refused calls as well. The Logf that passes asks twice, once before formatting and
  // once inside Log, so nine questions are recorded for eight calls.
  for (const std::string& module : backend->modulesAsked) EXPECT_EQ(module, "agent");
}

TEST(LoggerTest, SequenceNumbersAreSharedByAllLoggers) {
  auto a = std::make_shared<RecordingBackend>(Level::Debug);
  auto b = std::make_shared<RecordingBackend>(Level::Debug);
  Logger first(a);
  Logger second(b);
  first.Info("1");
  second.Info("2");
  first.Info("3");
  ASSERT_EQ(a->records.size(), 2u);
  ASSERT_EQ(b->records.size(), 1u);
  // The ids run n, n + 1, n + 2 across the two loggers. The exact steps hold because nothing else
  // logs in between.
  EXPECT_EQ(b->records[0].id, a->records[0].id + 1);
  EXPECT_EQ(a->records[1].id, b->records[0].id + 1);
}

// Counts how often {fmt} renders it.
struct Counted {
  // A pointer to the caller's counter, because the formatter gets the object as const and could
  // not change a count stored in it.
  int* renders;
};

}  // namespace
}  // namespace ostrel::logger

// The specialization cannot be declared inside ostrel::logger, so the namespaces are closed and
// reopened around it. It must come before the first call that formats a Counted.
template <>
struct fmt::formatter<ostrel::logger::Counted> : fmt::formatter<std::string_view> {
  // Parsing of the format spec is inherited from the string_view formatter, so just the rendering
  // step is replaced to count.
  auto format(const ostrel::logger::Counted& c, fmt::format_context& ctx) const {
    ++*c.renders;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace ostrel::logger {
namespace {

TEST(LoggerTest, FormatsOnlyRecordsTheBackendTakes) {
  auto backend = std::make_shared<RecordingBackend>(Level::Error);
  Logger logger(backend);
  int renders = 0;
  // Logf checks the level before it calls fmt::format, so an argument that is costly to render
  // costs nothing when the level is off.
  logger.Debugf("{}", Counted{&renders});
  logger.Warningf("{}", Counted{&renders});
  EXPECT_EQ(renders, 0);
  logger.Errorf("{}", Counted{&renders});
  // Exactly one render: the text is built once in Logf and handed on as a finished string.
  EXPECT_EQ(renders, 1);
  ASSERT_EQ(backend->records.size(), 1u);
  EXPECT_EQ(backend->records[0].message, "counted");
}

TEST(LoggerTest, SetBackendSendsLaterRecordsToTheNewBackend) {
  auto old = std::make_shared<RecordingBackend>(Level::Debug);
  auto fresh = std::make_shared<RecordingBackend>(Level::Debug);
  Logger logger(old);
  logger.Info("before");
  logger.SetBackend(fresh);
  logger.Info("after");
  // Compares pointers, so it must be the very backend that was set.
  EXPECT_EQ(logger.GetBackend(), fresh);
  ASSERT_EQ(old->records.size(), 1u);
  EXPECT_EQ(old->records[0].message, "before");
  ASSERT_EQ(fresh->records.size(), 1u);
  EXPECT_EQ(fresh->records[0].message, "after");
}

TEST(LoggerTest, DiscardDropsEverythingAndIsNotShared) {
  auto logger = Discard();
  // Covers levels 0 to 5. Without a backend even Critical is off.
  for (int l = 0; l <= 5; ++l) EXPECT_FALSE(logger->IsEnabledFor(static_cast<Level>(l)));
  logger->Critical("dropped");
  EXPECT_EQ(logger->GetBackend(), nullptr);

  // A backend set on one discarding logger must not switch on the others.
  logger->SetBackend(std::make_shared<RecordingBackend>(Level::Debug));
  // This call to Discard returns a new logger without a backend. A single shared instance would
  // now be enabled by the SetBackend above.
  EXPECT_FALSE(Discard()->IsEnabledFor(Level::Critical));
}

}  // namespace
}  // namespace ostrel::logger
