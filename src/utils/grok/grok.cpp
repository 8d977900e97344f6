#include "utils/grok/grok.h"

#include <re2/re2.h>

#include "utils/grok/tables.h"

namespace ostrel::utils::grok {
namespace {

// One reference "%{...}" of a level's text: its offset and length.
struct Ref {
  size_t pos;
  size_t len;
};

// The references of text, left to right, without overlap: "%{", one or more characters other
// than "}", "}". Scanned by hand; this is the whole grammar of a reference.
void FindRefs(std::string_view text, std::vector<Ref>* refs) {
  refs->clear();
  size_t i = 0;
  while (true) {
    i = text.find("%{", i);
    if (i == std::string_view::npos) return;
    size_t close = text.find('}', i + 2);
    if (close == std::string_view::npos) return;  // no "}" further on: no reference either
    if (close == i + 2) {                         // "%{}" is not one; a later "%{" may be
      ++i;
      continue;
    }
    refs->push_back({i, close + 1 - i});
    i = close + 1;
  }
}

// The text of one level being rebuilt. The level's text is processed reference by reference;
// the current text is always `out` followed by the untouched rest of the level's text. A
// reference's first occurrence in the current text can only start inside `out` or at the
// reference itself (the rest holds no reference before it), so only `out` is searched, and only
// at its "%{" positions, which are kept in `opens`.
class LevelBuilder {
 public:
  explicit LevelBuilder(size_t reserve) { out_.reserve(reserve); }

  void Append(std::string_view s) {
    size_t from = out_.empty() ? 0 : out_.size() - 1;  // a "%{" may straddle the join
    out_.append(s);
    IndexFrom(from);
    work_ += s.size();
  }

  // Replaces the first occurrence of ref in out_ + ref (the current text up to the end of the
  // reference) by repl. An earlier occurrence lies wholly inside out_: a reference holds one "}",
  // its last character, so no occurrence can run into the reference's own text.
  void ReplaceFirst(std::string_view ref, std::string_view repl) {
    size_t at = std::string::npos;
    for (size_t q : opens_) {
      ++work_;
      if (q + ref.size() > out_.size()) break;
      if (std::string_view(out_).substr(q, ref.size()) == ref) {
        at = q;
        break;
      }
    }
    if (at == std::string::npos) {  // the usual case: the reference itself
      Append(repl);
      return;
    }
    out_.append(ref);
    out_.replace(at, ref.size(), repl);
    work_ += out_.size() - at;
    while (!opens_.empty() && opens_.back() + 1 >= at) opens_.pop_back();
    IndexFrom(at == 0 ? 0 : at - 1);
  }

  std::string& text() { return out_; }
  size_t work() const { return work_; }

 private:
  void IndexFrom(size_t from) {
    for (size_t i = out_.find("%{", from); i != std::string::npos; i = out_.find("%{", i + 1)) {
      if (opens_.empty() || opens_.back() < i) opens_.push_back(i);
    }
  }

  std::string out_;
  std::vector<size_t> opens_;
  size_t work_ = 0;
};

}  // namespace

Grok Grok::Init() {
  static const PatternMap builtin = [] {
    PatternMap m;
    for (auto table : {BaseTable(), EngineTable(), PlatformTable()}) {
      for (const auto& e : table) m.insert_or_assign(std::string(e.name), std::string(e.text));
    }
    return m;
  }();
  Grok g;
  g.patternList_ = builtin;
  return g;
}

void Grok::AddPatternList(const std::map<std::string, std::string>& patterns) {
  for (const auto& [name, text] : patterns) patternList_.insert_or_assign(name, text);
}

bool Grok::expand(std::string_view pattern, std::string* result) const {
  std::string text(pattern);
  std::vector<Ref> refs;
  std::string repl;
  size_t work = 0;
  while (true) {
    FindRefs(text, &refs);
    if (refs.empty()) break;
    LevelBuilder b(text.size() * 2);
    size_t cursor = 0;
    for (const Ref& r : refs) {
      if (work + b.work() > kWorkBudget) {  // cut here: the text reached so far
        b.Append(std::string_view(text).substr(cursor));
        *result = std::move(b.text());
        return !HasKnownRef(*result);
      }
      b.Append(std::string_view(text).substr(cursor, r.pos - cursor));
      cursor = r.pos + r.len;
      std::string_view ref = std::string_view(text).substr(r.pos, r.len);
      std::string_view inside = ref.substr(2, ref.size() - 3);
      size_t colon = inside.find(':');
      auto it = patternList_.find(inside.substr(0, colon));
      if (it == patternList_.end()) {  // unknown: stays, and matches its own text
        b.Append(ref);
        continue;
      }
      if (colon == std::string_view::npos) {
        b.ReplaceFirst(ref, it->second);
        continue;
      }
      std::string_view field = inside.substr(colon + 1);
      field = field.substr(0, field.find(':'));  // a further part (a type hint) is dropped
      repl.assign("(?P<").append(field).append(">").append(it->second).append(")");
      b.ReplaceFirst(ref, repl);
    }
    b.Append(std::string_view(text).substr(cursor));
    work += b.work();
    if (b.text() == text) break;
    text.swap(b.text());
  }
  *result = std::move(text);
  return true;
}

bool Grok::HasKnownRef(std::string_view text) const {
  std::vector<Ref> refs;
  FindRefs(text, &refs);
  for (const Ref& r : refs) {
    std::string_view inside = text.substr(r.pos + 2, r.len - 3);
    if (patternList_.contains(inside.substr(0, inside.find(':')))) return true;
  }
  return false;
}

std::string Grok::toRegexString(std::string_view pattern) const {
  std::string out;
  expand(pattern, &out);
  return out;
}

Result<std::shared_ptr<const re2::RE2>> Grok::Compile(std::string_view pattern) const {
  std::string expr;
  if (!expand(pattern, &expr)) {
    return Failf(
        "grok pattern {} does not expand within the size limit: a pattern may refer to itself",
        pattern);
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(expr, opts);
  if (!re->ok()) return Fail(re->error());
  return re;
}

std::vector<std::string> GroupNames(const re2::RE2& re) {
  std::vector<std::string> names(static_cast<size_t>(re.NumberOfCapturingGroups()));
  for (const auto& [index, name] : re.CapturingGroupNames()) {
    names[static_cast<size_t>(index - 1)] = name;
  }
  return names;
}

std::optional<std::map<std::string, std::string>> Fields(const re2::RE2& re,
                                                         std::string_view line) {
  const int n = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n) + 1);
  if (!re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED,
                groups.data(), n + 1)) {
    return std::nullopt;
  }
  std::map<std::string, std::string> fields;
  for (const auto& [index, name] : re.CapturingGroupNames()) {  // ascending: the last one wins
    const re2::StringPiece& g = groups[static_cast<size_t>(index)];
    if (g.data() == nullptr) {
      // The group took no part in the match: it gives the name an empty value, and only when
      // no other group of the name did take part.
      fields.try_emplace(name);
    } else {
      fields.insert_or_assign(name, std::string(g.data(), g.size()));
    }
  }
  return fields;
}

}  // namespace ostrel::utils::grok
