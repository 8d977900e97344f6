// One followed log file: its follower, the expression that cuts its lines into fields, and the
// lines read and not yet collected.
//
// The follower polls on the file's own thread (File::Run); the collector takes the lines at each
// cycle (File::Collect). Each line becomes a Line: its fields come from the named groups of the
// file's expression (`regex`, or `pattern` through grok, or ".*" which has none), the field
// "timestamp" gives its time, and the fields named in `tags` and `metadata` are copied out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collectdata/log/position.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/follow.h"
#include "utils/logger/logger.h"
#include "utils/rendezvous.h"
#include "utils/tags.h"
#include "utils/value.h"

namespace re2 {
class RE2;
}

namespace ostrel::collectdata::log {

// One log record.
struct Line {
  std::string Name;  // the source's name: the file's absolute path
  // From the captured field "timestamp", else the time the line was parsed.
  std::chrono::system_clock::time_point Timestamp;
  // The zone offset the captured time was written with; none: the host's zone.
  std::optional<std::chrono::seconds> UTCOffset;
  // The line as read; in multi-line mode the record's lines joined by line feeds.
  std::string MessageLine;
  utils::Tags Tags;      // captured fields named in the file's `tags`
  utils::Tags Metadata;  // captured fields named in the file's `metadata`
};

// One followed source.
class Log {
 public:
  virtual ~Log() = default;
  // Takes the lines read since the last call. Never fails.
  virtual Result<std::vector<Line>> Collect(const Context& ctx) = 0;
  virtual const std::string& GetName() const = 0;
  // Follows until ctx.stop is requested or the follower stops.
  virtual void Run(const Context& ctx) = 0;
};

// The expression `pattern` (RE2 syntax) with every capturing group i (counted from 1 in order
// of its opening parenthesis) for which keep[i] is false made non-capturing, names dropped; the
// matches are the same. nullopt when the text does not scan as expected (an unterminated class,
// a group count other than keep.size() - 1): the caller then keeps the original.
std::optional<std::string> KeepOnlyGroups(std::string_view pattern, const std::vector<bool>& keep);

// `pattern` (RE2 syntax) cut where its sequence of top-level items reaches the item that holds
// its first capturing group and after the item that holds its last one. nullopt when there is
// no such cut: no capturing group, the items that hold them are the whole expression, the top
// level is a choice ("a|b"), flags are set for the rest of a group ("(?i)"), or the text does
// not scan (an unterminated class, unbalanced parentheses).
struct GroupSplit {
  std::string head;    // without groups; may be empty
  std::string groups;  // from the first group's item to the last group's
  std::string rest;    // without groups; may be empty
  bool operator==(const GroupSplit&) const = default;
};
std::optional<GroupSplit> SplitAroundGroups(std::string_view pattern);

// Settings that are fixed in the agent and replaceable in tests.
struct FileOptions {
  // How often the follower looks at the file.
  std::chrono::steady_clock::duration pollInterval = std::chrono::milliseconds(250);
  // How long a renamed file is still read after its rotation was seen.
  std::chrono::steady_clock::duration rotatedGrace = platform::FileFollower::kRotatedGrace;
  // A multi-line record goes out at most this long after its first line was read.
  std::chrono::steady_clock::duration multilineTimeout = std::chrono::seconds(2);
  // Bound on what a file holds between two collections (the lines not yet collected and a
  // multi-line record being assembled, counted approximately, in bytes). Once reached, the file
  // is not read further until the collector has taken the lines: what is not read stays in the
  // file, where the offset finds it, instead of in the agent's memory.
  size_t maxPendingBytes = size_t{64} << 20;
  // The time of lines without a usable "timestamp" field. Null: the real clock.
  std::shared_ptr<platform::Clock> clock;
};

// Cuts lines into fields with a compiled expression. Built once per file; Match and Parse are
// called by one thread at a time (they share scratch space).
class LineParser {
 public:
  // `regex` must be valid. Only the groups whose names are "timestamp" or appear in `tags` or
  // `metadata` are extracted. A field's value is the text of the last group of its name that
  // took part in the match (an empty match counts), "" when none did: an expression made of
  // alternatives that reuse the same names (the engine's log lines) fills its fields from the
  // alternative that matched.
  LineParser(std::shared_ptr<const re2::RE2> regex, std::vector<std::string> tags,
             std::vector<std::string> metadata);

  // Finds the leftmost match; true when the line matches. The groups are kept for Build: those
  // that RE2 gives for the match with every group of the expression asked for.
  bool Match(std::string_view line);
  // The record of the line last given to Match (`matched` its result): name, message, time and
  // the fields. A "timestamp" field that StringToTime cannot read logs "Bad date format: <text>"
  // (warning) and the current time of `clock` is used.
  Line Build(const std::string& name, std::string_view line, bool matched,
             const platform::Clock& clock, logger::Logger& logger) const;

  const re2::RE2& regex() const { return *regex_; }

 private:
  std::shared_ptr<const re2::RE2> regex_;
  // What lines are matched with: `regex_`, or a copy of it in which only the groups read are
  // capturing.
  std::shared_ptr<const re2::RE2> matcher_;
  // The text of a field: of its groups (the last first), the first that took part in the last
  // match; "" when none did.
  std::string_view Value(const std::vector<int>& groups) const;
  // The groups of the match at [start, end) of `line` through `split_`, when the line allows
  // only one cut between each of its parts; false when it does not (then nothing is set).
  bool MatchSplit(std::string_view line, size_t start, size_t end);

  // `matcher_` cut around its groups (SplitAroundGroups), for expressions whose groups sit
  // between large parts that hold none (an address, a host name, quoted texts): the groups'
  // part, small enough for RE2's fast engines on short text, gives the groups once the cuts in
  // the line are known. Each cut is found with two searches without groups: the longest match
  // of what comes before it and the leftmost start of what comes after it, "$" added.
  struct Split {
    std::shared_ptr<const re2::RE2> groups;
    std::shared_ptr<const re2::RE2> head;           // null without a head
    std::shared_ptr<const re2::RE2> afterHead;      // groups and rest, to the end
    std::shared_ptr<const re2::RE2> groupsLongest;  // null without a rest
    std::shared_ptr<const re2::RE2> rest;           // to the end
  };
  std::optional<Split> split_;

  // True for an expression without groups that matches every line (".*"): no matching at all.
  bool matchesAll_ = false;
  // Each field's groups in `matcher_`, the last first; a field whose name no group has is left
  // out (and no timestamp group at all: an empty list).
  std::vector<int> timestampGroups_;
  std::vector<std::pair<std::string, std::vector<int>>> tagGroups_;
  std::vector<std::pair<std::string, std::vector<int>>> metadataGroups_;
  int groupCount_ = 0;  // groups to extract: the highest index needed
  // [0] the whole match, then each group; a group that took no part in the match has a null
  // data(), an empty one that did a non-null one.
  std::vector<std::string_view> groups_;
};

// Concurrency: Run is one thread (it alone touches the follower, the multi-line record and the
// batch being parsed); Collect is the collector's thread. `mu_` guards `lines_` and the
// offsets published with them.
class File final : public Log {
 public:
  ~File() override;

  Result<std::vector<Line>> Collect(const Context& ctx) override;
  const std::string& GetName() const override { return filepath_; }
  void Run(const Context& ctx) override;

  // The expression in use, as text (".*" without regex and pattern).
  std::string RegexText() const;

 private:
  friend Result<std::unique_ptr<File>> NewFile(const utils::Map& options,
                                               std::shared_ptr<PositionFile> position,
                                               std::shared_ptr<logger::Logger> logger,
                                               FileOptions fileOptions);
  File(std::string filepath, LineParser parser, bool multiline,
       std::shared_ptr<PositionFile> position, std::shared_ptr<logger::Logger> logger,
       FileOptions options, platform::FileFollower follower);

  // Where reading of the path stands: an offset and the follower's reading it belongs to.
  struct Mark {
    int64_t offset = 0;
    uint64_t generation = 0;
  };
  // A multi-line record being assembled. Each followed file has its own: a renamed file still
  // written to and the new one are read side by side, and a line continues only a record of its
  // own file.
  struct Record {
    uint64_t file = 0;  // the follower's number of the file it comes from
    Line line;
    Mark start;  // where its first line begins (counts only for the file at the path)
    size_t bytes = 0;
    std::chrono::steady_clock::time_point deadline;  // when it goes out at the latest
  };

  // The follower's sink: one line read. False asks the follower to pause.
  bool OnLine(std::string_view text, platform::FileFollower::Origin origin);
  // Moves the record to the batch and forgets it; returns the record after it.
  std::vector<Record>::iterator Complete(std::vector<Record>::iterator record);
  // Moves the parsed batch to `lines_` and publishes how far the file is handed over.
  void Publish();
  // Approximate bytes a line holds.
  static size_t Footprint(const Line& line);
  // Whether the bound on held bytes is reached.
  bool Full() const;

  const std::string filepath_;
  LineParser parser_;
  const bool multiline_;
  const std::shared_ptr<PositionFile> position_;
  const std::shared_ptr<logger::Logger> logger_;
  const FileOptions options_;
  const std::shared_ptr<platform::Clock> clock_;

  // Run's thread only.
  platform::FileFollower tailer_;
  Mark lastEnd_;  // the end of the last line read from the file at the path
  std::vector<Line> batch_;
  size_t batchBytes_ = 0;
  // Records being assembled, at most one per followed file, oldest first.
  std::vector<Record> records_;
  size_t recordBytes_ = 0;  // held in `records_`
  utils::Wakeup wakeup_;

  std::mutex mu_;
  std::vector<Line> lines_;
  // Bytes held in `lines_`; written under `mu_`, read by Run's thread without it.
  std::atomic<size_t> linesBytes_{0};
  // Everything before `published_` is in `lines_`, already collected, or dropped on purpose.
  Mark published_;
  // `published_` as of the last Collect: where a restart must resume so that every line not yet
  // collected is read again.
  Mark collected_;
  bool stopped_ = false;  // the follower stopped with an error
};

// Builds a file from one `collect.logs` entry and starts following it: from its stored offset,
// or from its end when none is stored. Errors: a path that cannot be made absolute, a `regex`
// that is not a text or does not compile, a `pattern` that is not a text or does not compile
// (RE2's error text unchanged), a follower that cannot start.
Result<std::unique_ptr<File>> NewFile(const utils::Map& options,
                                      std::shared_ptr<PositionFile> position,
                                      std::shared_ptr<logger::Logger> logger,
                                      FileOptions fileOptions = {});

}  // namespace ostrel::collectdata::log
