#include "collectdata/log/file.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/quote.h"
#include "utils/grok/grok.h"
#include "utils/helpers.h"
#include "utils/timeparse.h"

namespace ostrel::collectdata::log {
namespace {

using Steady = std::chrono::steady_clock;

// Lines parsed before they are handed to the collector's side in one locked step; the run
// thread also looks at its stop request between two such batches.
constexpr size_t kBatchLines = 1024;

constexpr std::string_view kMatchAll = ".*";

const utils::Value* Find(const utils::Map& entry, const char* key) {
  auto it = entry.find(key);
  return it == entry.end() ? nullptr : &it->second;
}

std::vector<std::string> StringList(const utils::Map& entry, const char* key) {
  const utils::Value* value = Find(entry, key);
  if (value == nullptr) return {};
  auto list = utils::ToArrayOfString(*value);
  return list ? std::move(*list) : std::vector<std::string>{};
}

// Absolute and clean: "." and ".." resolved by name, repeated and trailing slashes dropped,
// symbolic links kept (the path is what the user wrote, followed across rotations).
Result<std::string> AbsolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return Failf("abs {}: {}", path, ec.message());
  std::string clean = absolute.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

Result<std::shared_ptr<const re2::RE2>> CompileRegex(std::string_view text) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(text.data(), text.size()), options);
  if (!re->ok()) return Fail(re->error());
  return re;
}

std::string TagList(const std::vector<std::string>& tags) {
  return fmt::format("[{}]", fmt::join(tags, " "));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// LineParser

namespace {

// The end of the escape at `i` (a backslash): past "\Q...\E" (or the end without "\E"), else
// past the backslash and the character it escapes.
size_t EscapeEnd(std::string_view pattern, size_t i) {
  if (i + 1 < pattern.size() && pattern[i + 1] == 'Q') {
    const size_t end = pattern.find("\\E", i + 2);
    return end == std::string_view::npos ? pattern.size() : end + 2;
  }
  return std::min(i + 2, pattern.size());
}

// The end of the character class opening at `i` (past its "]"); nullopt when unterminated. A
// "]" right after "[" or "[^" is a member; "[:name:]" is a class name; escapes hide the next
// character.
std::optional<size_t> ClassEnd(std::string_view pattern, size_t i) {
  const size_t n = pattern.size();
  size_t j = i + 1;
  if (j < n && pattern[j] == '^') ++j;
  if (j < n && pattern[j] == ']') ++j;
  while (j < n && pattern[j] != ']') {
    if (pattern[j] == '\\') {
      j += 2;
    } else if (pattern[j] == '[' && j + 1 < n && pattern[j + 1] == ':') {
      const size_t end = pattern.find(":]", j + 2);
      j = end == std::string_view::npos ? j + 1 : end + 2;
    } else {
      ++j;
    }
  }
  if (j >= n) return std::nullopt;
  return j + 1;
}

// For the group opening at `i` ("("): whether it captures, and where its body starts (past
// "(", "(?:", "(?P<name>", "(?<name>", ...). nullopt for a name without its ">".
struct GroupOpen {
  bool capturing = false;
  bool flagsOnly = false;  // "(?i)": sets flags for the rest of the enclosing group
  size_t body = 0;
};
std::optional<GroupOpen> ReadGroupOpen(std::string_view pattern, size_t i) {
  const size_t n = pattern.size();
  if (i + 1 >= n || pattern[i + 1] != '?') return GroupOpen{.capturing = true, .body = i + 1};
  size_t nameStart = 0;
  if (pattern.substr(i + 2, 2) == "P<") {
    nameStart = i + 4;
  } else if (i + 3 < n && pattern[i + 2] == '<' && pattern[i + 3] != '=' && pattern[i + 3] != '!') {
    nameStart = i + 3;
  }
  if (nameStart > 0) {
    const size_t close = pattern.find('>', nameStart);
    if (close == std::string_view::npos) return std::nullopt;
    return GroupOpen{.capturing = true, .body = close + 1};
  }
  // "(?flags:" opens a group, "(?flags)" only sets flags.
  size_t j = i + 2;
  while (j < n && pattern[j] != ':' && pattern[j] != ')') ++j;
  return GroupOpen{.flagsOnly = j < n && pattern[j] == ')', .body = std::min(j + 1, n)};
}

// The end of a counted repetition "{n}", "{n,}", "{n,m}" opening at `i`; 0 when the brace is
// a literal one.
size_t RepetitionEnd(std::string_view pattern, size_t i) {
  size_t j = i + 1;
  const auto digits = [&] {
    const size_t from = j;
    while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') ++j;
    return j > from;
  };
  if (!digits()) return 0;
  if (j < pattern.size() && pattern[j] == ',') {
    ++j;
    digits();
  }
  return j < pattern.size() && pattern[j] == '}' ? j + 1 : 0;
}

}  // namespace

std::optional<std::string> KeepOnlyGroups(std::string_view pattern, const std::vector<bool>& keep) {
  std::string out;
  out.reserve(pattern.size());
  size_t group = 0;  // capturing groups seen so far
  size_t i = 0;
  const size_t n = pattern.size();
  while (i < n) {
    const char c = pattern[i];
    if (c == '\\') {
      const size_t end = EscapeEnd(pattern, i);
      out.append(pattern.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '[') {
      const auto end = ClassEnd(pattern, i);
      if (!end) return std::nullopt;  // unterminated: leave the expression alone
      out.append(pattern.substr(i, *end - i));
      i = *end;
      continue;
    }
    if (c == '(') {
      const auto open = ReadGroupOpen(pattern, i);
      if (!open) return std::nullopt;
      if (open->capturing) {
        ++group;
        if (group >= keep.size()) return std::nullopt;
        if (!keep[group]) {
          out.append("(?:");
          i = open->body;
          continue;
        }
      }
    }
    out += c;
    ++i;
  }
  if (group + 1 != keep.size()) return std::nullopt;
  return out;
}

std::optional<GroupSplit> SplitAroundGroups(std::string_view pattern) {
  const size_t n = pattern.size();
  int depth = 0;
  std::vector<size_t> items;                        // where each top-level item begins
  size_t first = std::string_view::npos, last = 0;  // items holding the first and last group
  size_t i = 0;
  while (i < n) {
    const char c = pattern[i];
    if (depth == 0 && c != ')' && c != '|' && c != '*' && c != '+' && c != '?' &&
        !(c == '{' && RepetitionEnd(pattern, i) > 0)) {
      items.push_back(i);
    }
    if (c == '\\') {
      i = EscapeEnd(pattern, i);
    } else if (c == '[') {
      const auto end = ClassEnd(pattern, i);
      if (!end) return std::nullopt;
      i = *end;
    } else if (c == '{') {
      const size_t end = RepetitionEnd(pattern, i);
      i = end > 0 ? end : i + 1;
    } else if (c == '(') {
      const auto open = ReadGroupOpen(pattern, i);
      // Flags set in one part would hold on in the next: no split.
      if (!open || open->flagsOnly) return std::nullopt;
      if (open->capturing) {
        if (first == std::string_view::npos) first = items.size() - 1;
        last = items.size() - 1;
      }
      ++depth;
      i = open->body;
    } else if (c == ')') {
      if (--depth < 0) return std::nullopt;
      ++i;
    } else if (c == '|' && depth == 0) {
      return std::nullopt;  // the top level is a choice, not a sequence
    } else {
      ++i;
    }
  }
  if (depth != 0 || first == std::string_view::npos) return std::nullopt;
  const size_t from = items[first];
  const size_t to = last + 1 < items.size() ? items[last + 1] : n;
  if (from == 0 && to == n) return std::nullopt;
  return GroupSplit{.head = std::string(pattern.substr(0, from)),
                    .groups = std::string(pattern.substr(from, to - from)),
                    .rest = std::string(pattern.substr(to))};
}

LineParser::LineParser(std::shared_ptr<const re2::RE2> regex, std::vector<std::string> tags,
                       std::vector<std::string> metadata)
    : regex_(std::move(regex)), matcher_(regex_) {
  // Every group of each name, the last first: a field takes the last of them that matched.
  std::map<std::string, std::vector<int>, std::less<>> byName;
  for (const auto& [index, name] : regex_->CapturingGroupNames()) byName[name].push_back(index);
  for (auto& [name, groups] : byName) std::reverse(groups.begin(), groups.end());
  auto groupsOf = [&](std::string_view name) {
    auto it = byName.find(name);
    return it == byName.end() ? std::vector<int>{} : it->second;
  };
  timestampGroups_ = groupsOf("timestamp");
  for (std::string& name : tags) {
    if (auto groups = groupsOf(name); !groups.empty()) {
      tagGroups_.emplace_back(std::move(name), std::move(groups));
    }
  }
  for (std::string& name : metadata) {
    if (auto groups = groupsOf(name); !groups.empty()) {
      metadataGroups_.emplace_back(std::move(name), std::move(groups));
    }
  }
  matchesAll_ = regex_->pattern() == kMatchAll;

  // Matching with groups costs in proportion to the groups asked for, and grok expressions
  // carry dozens that no field needs (COMBINEDAPACHELOG has over a hundred). The groups nobody
  // reads become non-capturing in a copy of the expression used for matching: the same
  // matches, the same text for the groups kept.
  const int total = regex_->NumberOfCapturingGroups();
  std::vector<bool> keep(static_cast<size_t>(total) + 1, false);
  auto forEachGroup = [&](auto&& f) {
    for (int& group : timestampGroups_) f(group);
    for (auto& [name, groups] : tagGroups_) {
      for (int& group : groups) f(group);
    }
    for (auto& [name, groups] : metadataGroups_) {
      for (int& group : groups) f(group);
    }
  };
  forEachGroup([&](int group) { keep[group] = true; });
  std::vector<int> renumber(keep.size(), 0);
  int kept = 0;
  for (size_t g = 1; g < keep.size(); ++g) {
    if (keep[g]) renumber[g] = ++kept;
  }
  if (kept < total) {
    if (auto text = KeepOnlyGroups(regex_->pattern(), keep)) {
      // With the expression's own options (case folding, ...): the same matches.
      RE2::Options options = regex_->options();
      options.set_log_errors(false);
      auto stripped = std::make_shared<const re2::RE2>(*text, options);
      // Trust the copy only if its groups are exactly the kept ones, in order.
      bool same = stripped->ok() && stripped->NumberOfCapturingGroups() == kept;
      const auto& names = regex_->CapturingGroupNames();
      const auto& strippedNames = stripped->CapturingGroupNames();
      for (size_t g = 1; same && g < keep.size(); ++g) {
        if (!keep[g]) continue;
        auto want = names.find(static_cast<int>(g));
        auto got = strippedNames.find(renumber[g]);
        same = want != names.end() && got != strippedNames.end() && want->second == got->second;
      }
      if (same) {
        matcher_ = std::move(stripped);
        forEachGroup([&](int& group) { group = renumber[group]; });
      }
    }
  }
  forEachGroup([&](int group) { groupCount_ = std::max(groupCount_, group); });
  groups_.resize(groupCount_ + 1);

  // RE2 takes the groups of a long expression (over 500 instructions: COMBINEDAPACHELOG's host
  // part alone makes 1,800) with its slowest engine, which steps every live thread over every
  // byte. The items before the first group and after the last one need no groups at all: if the
  // line allows only one place where each of them can end or begin, the middle part alone,
  // matched on its share of the line, gives the groups, and it is short enough for the engines
  // that are several times faster. Leftmost-first choice only: with longest_match the preferred
  // cut is another one.
  if (groupCount_ == 0 || matchesAll_ || regex_->options().longest_match()) return;
  auto split = SplitAroundGroups(matcher_->pattern());
  if (!split) return;
  RE2::Options options = matcher_->options();
  options.set_log_errors(false);
  RE2::Options longest = options;
  longest.set_longest_match(true);
  bool ok = true;
  auto compile = [&](const std::string& text, const RE2::Options& with, int groups) {
    auto re = std::make_shared<const re2::RE2>(text, with);
    ok = ok && re->ok() && re->NumberOfCapturingGroups() == groups;
    return re;
  };
  const int groups = matcher_->NumberOfCapturingGroups();
  Split cut;
  cut.groups = compile(split->groups, options, groups);
  if (!split->head.empty()) {
    cut.head = compile(split->head, longest, 0);
    cut.afterHead = compile("(?:" + split->groups + split->rest + ")$", longest, groups);
  }
  if (!split->rest.empty()) {
    cut.groupsLongest = compile(split->groups, longest, groups);
    cut.rest = compile("(?:" + split->rest + ")$", longest, 0);
  }
  if (ok) split_ = std::move(cut);
}

bool LineParser::MatchSplit(std::string_view line, size_t start, size_t end) {
  // The searches for a leftmost start end at the end of the line ("$"): a match that ends
  // before it is left to the full expression.
  if (!split_ || end != line.size()) return false;
  const re2::StringPiece text(line.data(), line.size());
  // Every cut between the head and the rest of the match lies where the head can end (at most
  // its longest match from the start) and where the rest can begin (at least the leftmost start
  // of a rest that reaches the end). When the two meet, only one cut is left, and what follows
  // it matches as it would alone: whichever way the head gets there, the rest's own preferred
  // match follows it. The same holds between the groups and what comes after them.
  auto onlyCut = [&](const re2::RE2& before, const re2::RE2& after, size_t from, size_t& cut) {
    re2::StringPiece longest, leftmost;
    if (!before.Match(text, from, end, RE2::ANCHOR_START, &longest, 1) ||
        !after.Match(text, from, end, RE2::UNANCHORED, &leftmost, 1) ||
        longest.data() + longest.size() != leftmost.data()) {
      return false;
    }
    cut = static_cast<size_t>(leftmost.data() - line.data());
    return true;
  };
  size_t from = start, to = end;
  if (split_->head && !onlyCut(*split_->head, *split_->afterHead, start, from)) return false;
  if (split_->rest && !onlyCut(*split_->groupsLongest, *split_->rest, from, to)) return false;
  thread_local std::vector<re2::StringPiece> scratch;
  scratch.assign(groupCount_ + 1, re2::StringPiece());
  if (!split_->groups->Match(text, from, to, RE2::ANCHOR_BOTH, scratch.data(), groupCount_ + 1)) {
    return false;
  }
  groups_[0] = line.substr(start, end - start);
  for (int i = 1; i <= groupCount_; ++i) {
    groups_[i] = scratch[i].data() == nullptr
                     ? std::string_view()
                     : std::string_view(scratch[i].data(), scratch[i].size());
  }
  return true;
}

bool LineParser::Match(std::string_view line) {
  if (matchesAll_) return true;
  const re2::StringPiece text(line.data(), line.size());
  // Without groups to read, RE2 answers from its DFA alone.
  if (groupCount_ == 0) return matcher_->Match(text, 0, line.size(), RE2::UNANCHORED, nullptr, 0);
  if (split_) {
    // The match's bounds come from the DFAs; a line that does not match costs nothing more.
    re2::StringPiece whole;
    if (!matcher_->Match(text, 0, line.size(), RE2::UNANCHORED, &whole, 1)) return false;
    const size_t start = static_cast<size_t>(whole.data() - line.data());
    if (MatchSplit(line, start, start + whole.size())) return true;
  }
  // Only as many groups as some field needs. RE2's own piece type stays out of the header; one
  // scratch per thread serves every file.
  thread_local std::vector<re2::StringPiece> scratch;
  scratch.assign(groupCount_ + 1, re2::StringPiece());
  const bool matched =
      matcher_->Match(text, 0, line.size(), RE2::UNANCHORED, scratch.data(), groupCount_ + 1);
  if (matched) {
    for (int i = 0; i <= groupCount_; ++i) {
      groups_[i] = scratch[i].data() == nullptr
                       ? std::string_view()
                       : std::string_view(scratch[i].data(), scratch[i].size());
    }
  }
  return matched;
}

std::string_view LineParser::Value(const std::vector<int>& groups) const {
  for (const int group : groups) {
    if (groups_[group].data() != nullptr) return groups_[group];
  }
  return {};
}

Line LineParser::Build(const std::string& name, std::string_view line, bool matched,
                       const platform::Clock& clock, logger::Logger& logger) const {
  Line out;
  out.Name = name;
  out.MessageLine.assign(line.data(), line.size());
  bool timed = false;
  if (matched && !timestampGroups_.empty()) {
    const std::string_view text = Value(timestampGroups_);
    if (auto at = utils::StringToZonedTime(text)) {
      out.Timestamp = at->At;
      out.UTCOffset = at->Offset;
      timed = true;
    } else {
      logger.Warningf("Bad date format: {}", text);
    }
  }
  if (!timed) out.Timestamp = clock.Now();
  if (matched) {
    for (const auto& [tag, groups] : tagGroups_) out.Tags[tag] = std::string(Value(groups));
    for (const auto& [field, groups] : metadataGroups_) {
      out.Metadata[field] = std::string(Value(groups));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// File

Result<std::unique_ptr<File>> NewFile(const utils::Map& options,
                                      std::shared_ptr<PositionFile> position,
                                      std::shared_ptr<logger::Logger> logger,
                                      FileOptions fileOptions) {
  if (!logger) logger = logger::Discard();
  const utils::Value* pathValue = Find(options, "path");
  if (pathValue == nullptr || !pathValue->IsString()) return Fail("The filepath is not set");
  auto filepath = AbsolutePath(pathValue->AsString());
  if (!filepath) return std::unexpected(filepath.error());

  std::vector<std::string> tags = StringList(options, "tags");
  std::vector<std::string> metadata = StringList(options, "metadata");

  std::shared_ptr<const re2::RE2> regex;
  if (const utils::Value* value = Find(options, "regex")) {
    if (!value->IsString()) return Failf("The regex of {} is not a text", *filepath);
    auto compiled = CompileRegex(value->AsString());
    if (!compiled) return std::unexpected(compiled.error());
    regex = std::move(*compiled);
  }
  if (const utils::Value* value = Find(options, "pattern")) {
    if (!value->IsString()) return Failf("The pattern of {} is not a text", *filepath);
    auto compiled = utils::grok::Grok::Init().Compile(value->AsString());
    if (!compiled) return std::unexpected(compiled.error());
    regex = std::move(*compiled);
  }
  if (!regex) regex = *CompileRegex(kMatchAll);
  bool multiline = false;
  if (const utils::Value* value = Find(options, "multiline"); value && value->IsBool()) {
    multiline = value->AsBool();
  }

  const int64_t stored = position ? position->GetPosition(*filepath) : -1;
  logger->Infof("Add file {} at position {} to the watcher log", platform::Quote(*filepath),
                stored < 0 ? 0 : stored);
  auto tailer = platform::FileFollower::Start(
      *filepath, stored < 0 ? platform::FileFollower::kAtEnd : stored, fileOptions.rotatedGrace);
  if (!tailer) return std::unexpected(tailer.error());

  const std::string tagText = TagList(tags);
  std::unique_ptr<File> file(
      new File(*filepath, LineParser(regex, std::move(tags), std::move(metadata)), multiline,
               std::move(position), logger, std::move(fileOptions), std::move(*tailer)));
  logger->Infof("Configuration to parse logfile. file: {}, tags: {}, regex: {}", *filepath,
                platform::Quote(tagText), regex->pattern());
  return file;
}

File::File(std::string filepath, LineParser parser, bool multiline,
           std::shared_ptr<PositionFile> position, std::shared_ptr<logger::Logger> logger,
           FileOptions options, platform::FileFollower follower)
    : filepath_(std::move(filepath)),
      parser_(std::move(parser)),
      multiline_(multiline),
      position_(std::move(position)),
      logger_(std::move(logger)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : platform::RealClock()),
      tailer_(std::move(follower)) {
  lastEnd_ = {tailer_.Offset(), tailer_.Generation()};
  published_ = lastEnd_;
  collected_ = lastEnd_;
}

File::~File() = default;

std::string File::RegexText() const {
  return parser_.regex().pattern();
}

size_t File::Footprint(const Line& line) {
  // The record and its strings, plus a rough cost per map entry (node, hash, two strings).
  size_t bytes = sizeof(Line) + line.Name.size() + line.MessageLine.size();
  for (const auto& [k, v] : line.Tags) bytes += k.size() + v.size() + 96;
  for (const auto& [k, v] : line.Metadata) bytes += k.size() + v.size() + 96;
  return bytes;
}

bool File::Full() const {
  return linesBytes_.load(std::memory_order_relaxed) + batchBytes_ + recordBytes_ >=
         options_.maxPendingBytes;
}

std::vector<File::Record>::iterator File::Complete(std::vector<Record>::iterator record) {
  batch_.push_back(std::move(record->line));
  batchBytes_ += record->bytes;
  recordBytes_ -= record->bytes;
  return records_.erase(record);
}

bool File::OnLine(std::string_view text, platform::FileFollower::Origin origin) {
  // Only lines of the file at the path move the offset that is stored: a renamed file is never
  // resumed from the position file.
  Mark start;
  if (!origin.rotated) {
    const Mark end{tailer_.Offset(), tailer_.Generation()};
    start = {end.generation == lastEnd_.generation ? lastEnd_.offset : 0, end.generation};
    lastEnd_ = end;
  }

  if (!multiline_) {
    const bool matched = parser_.Match(text);
    batch_.push_back(parser_.Build(filepath_, text, matched, *clock_, *logger_));
    batchBytes_ += Footprint(batch_.back());
    return batch_.size() < kBatchLines && !Full();
  }

  auto record = std::find_if(records_.begin(), records_.end(),
                             [&](const Record& r) { return r.file == origin.file; });
  if (parser_.Match(text)) {
    // A first line: the record being assembled from this file is complete.
    if (record != records_.end()) Complete(record);
    Line line = parser_.Build(filepath_, text, true, *clock_, *logger_);
    // A record with an empty message counts as none: nothing to continue, nothing to send.
    if (!line.MessageLine.empty()) {
      const size_t bytes = Footprint(line);
      recordBytes_ += bytes;
      records_.push_back(Record{.file = origin.file,
                                .line = std::move(line),
                                .start = start,
                                .bytes = bytes,
                                .deadline = Steady::now() + options_.multilineTimeout});
    }
  } else if (record != records_.end()) {
    record->line.MessageLine += '\n';
    record->line.MessageLine.append(text);
    record->bytes += text.size() + 1;
    recordBytes_ += text.size() + 1;
  }
  // A continuation line without a record is dropped.

  return batch_.size() < kBatchLines && !Full();
}

void File::Publish() {
  // Everything of the file at the path before this is handed over (or dropped on purpose).
  Mark handedOver = lastEnd_;
  // No line of what the path names now has come yet (a rotation, a truncation): nothing of it is
  // handed over beyond where the follower stands in it.
  if (handedOver.generation != tailer_.Generation()) {
    handedOver = {tailer_.Offset(), tailer_.Generation()};
  }
  // A record still open in the file at the path is read again after a restart.
  const uint64_t current = tailer_.CurrentFile();
  for (const Record& r : records_) {
    if (current != 0 && r.file == current) handedOver = r.start;
  }
  const size_t count = batch_.size();
  {
    std::lock_guard lock(mu_);
    if (lines_.empty()) {
      lines_ = std::move(batch_);
    } else {
      lines_.insert(lines_.end(), std::make_move_iterator(batch_.begin()),
                    std::make_move_iterator(batch_.end()));
    }
    linesBytes_.fetch_add(batchBytes_, std::memory_order_relaxed);
    published_ = handedOver;
  }
  batch_.clear();
  batchBytes_ = 0;
  // A batch handed over whole takes its buffer along. Room for as many lines as it held: a busy
  // file then fills its next batch without growing it step by step (each step moves every line
  // again), and a quiet one keeps a small buffer.
  if (batch_.capacity() == 0) batch_.reserve(count);
}

void File::Run(const Context& ctx) {
  logger_->Infof("Watch log file {}", platform::Quote(filepath_));
  const platform::FileFollower::LineSink sink = [this](std::string_view text,
                                                       platform::FileFollower::Origin origin) {
    return OnLine(text, origin);
  };
  Steady::time_point nextPoll = Steady::now();
  while (true) {
    Steady::time_point deadline = nextPoll;
    for (const Record& r : records_) deadline = std::min(deadline, r.deadline);
    const utils::WaitResult woke = wakeup_.Wait(deadline, ctx.stop, [] { return false; });
    if (woke == utils::WaitResult::kCancelled) {
      int64_t offset;
      // The lines read since the last collection are not sent: the stored offset is where they
      // start, so the next start reads them again. If the path names other content by now,
      // none of it was collected: it is read from its start.
      //
      // A renamed file still read within its grace period is closed here without a last read:
      // nothing is collected after the stop, so reading on would only drop more. Its lines read
      // since the last collection are not sent, and unlike the path's they are not read again
      // after the restart: the position file names only the file at the path, since the renamed
      // one may be compressed, renamed again or deleted by the next start, and an offset of one
      // file stored under the other's name would skip or repeat lines. So nothing read from it
      // and not collected ever counts as stored; what it loses is what it received between the
      // last collection and the stop.
      {
        std::lock_guard lock(mu_);
        offset = tailer_.Generation() == collected_.generation ? collected_.offset : 0;
      }
      if (position_) position_->SetPosition(filepath_, offset);
      tailer_.Stop();
      return;
    }

    const Steady::time_point now = Steady::now();
    bool completed = false;
    for (auto it = records_.begin(); it != records_.end();) {
      if (now >= it->deadline) {
        it = Complete(it);
        completed = true;
      } else {
        ++it;
      }
    }
    if (completed) Publish();
    if (now < nextPoll) continue;

    if (Full()) {
      // The collector has not taken the lines yet; the rest waits in the file.
      nextPoll = now + options_.pollInterval;
      continue;
    }
    Result<bool> more = tailer_.Poll(sink, now);
    Publish();
    if (!more) {
      {
        std::lock_guard lock(mu_);
        stopped_ = true;
      }
      logger_->Errorf("Error tailing file {} with error {}", filepath_, more.error().message);
      return;
    }
    // A round cut short has more waiting: read on at once (after a look at the stop request).
    nextPoll = *more ? now : now + options_.pollInterval;
  }
}

Result<std::vector<Line>> File::Collect(const Context&) {
  std::vector<Line> taken;
  int64_t offset;
  {
    std::lock_guard lock(mu_);
    taken.swap(lines_);
    linesBytes_.store(0, std::memory_order_relaxed);
    collected_ = published_;
    offset = stopped_ ? 0 : published_.offset;
  }
  if (position_) position_->SetPosition(filepath_, offset);
  return taken;
}

}  // namespace ostrel::collectdata::log
