// The tag map carried by every metric and log event, and its rendering into the label part of a
// metric line ("{name=value,...}" without the braces).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrel::utils {

// Tag name -> tag value.
using Tags = std::unordered_map<std::string, std::string>;

// The tag that marks the agent's own figures: its self-metrics, the host's and the platform
// components' metrics, the pipeline's counts and the agent's own log events.
inline constexpr std::string_view kMorvaTagName = "_morva";
inline constexpr std::string_view kMorvaTagValue = "tavo";

// `tags` with the mark of the agent's own figures.
inline Tags WithMorvaTag(Tags tags) {
  tags.insert_or_assign(std::string(kMorvaTagName), std::string(kMorvaTagValue));
  return tags;
}

// The entries of a tag map in ascending name order (optionally without those whose value is
// empty), as pointers into the map: valid while the map is unchanged. Maps hold a handful of
// entries, so the pointers are sorted in an array on the stack; only a map of more than 32
// entries costs a heap allocation.
class SortedTags {
 public:
  using Entry = const Tags::value_type*;

  explicit SortedTags(const Tags& tags, bool skipEmptyValues = false) {
    if (tags.size() > kInline) {
      heap_.resize(tags.size());
      entries_ = heap_.data();
    }
    for (const auto& entry : tags) {
      if (skipEmptyValues && entry.second.empty()) continue;
      entries_[size_++] = &entry;
    }
    std::sort(entries_, entries_ + size_, [](Entry a, Entry b) { return a->first < b->first; });
  }
  SortedTags(const SortedTags&) = delete;
  SortedTags& operator=(const SortedTags&) = delete;

  const Entry* begin() const { return entries_; }
  const Entry* end() const { return entries_ + size_; }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kInline = 32;
  std::array<Entry, kInline> inline_;
  std::vector<Entry> heap_;
  Entry* entries_ = inline_.data();
  size_t size_ = 0;
};

// Renders the tags as name=value pairs joined by ",": names in ascending byte order, tags whose
// value is empty left out, and in values only "," "=" "}" written as %2C %3D %7D (they would
// break the label syntax; nothing else is escaped, names never are). No tags gives "".
std::string TagsToString(const Tags& tags);

// The same text appended to `out`. Every metric line goes through here, so callers that build a
// line in a reused buffer avoid a temporary string per event.
void AppendTags(std::string& out, const Tags& tags);

}  // namespace ostrel::utils
