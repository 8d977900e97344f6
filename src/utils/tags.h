// The tag map carried by every metric and log event, and its rendering into the label part of a
// metric line ("{name=value,...}" without the braces).
#pragma once

#include <string>
#include <unordered_map>

namespace ostrel::utils {

// Tag name -> tag value.
using Tags = std::unordered_map<std::string, std::string>;

// Renders the tags as name=value pairs joined by ",": names in ascending byte order, tags whose
// value is empty left out, and in values only "," "=" "}" written as %2C %3D %7D (they would
// break the label syntax; nothing else is escaped, names never are). No tags gives "".
std::string TagsToString(const Tags& tags);

// The same text appended to `out`. Every metric line goes through here, so callers that build a
// line in a reused buffer avoid a temporary string per event.
void AppendTags(std::string& out, const Tags& tags);

}  // namespace ostrel::utils
