// The media type of a Content-Type header, which decides how a scraped body is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::collectdata::prometheus {

struct MediaType {
  // "type/subtype", in lower case.
  std::string type;
  // In the order given; names in lower case, values as sent (unquoted).
  std::vector<std::pair<std::string, std::string>> parameters;

  // The value of a parameter, or nothing.
  std::optional<std::string_view> Parameter(std::string_view name) const;
};

// Reads `type "/" subtype *( ";" name "=" ( token / quoted-string ) )` with optional blanks
// around the separators, as HTTP writes it. Nothing when the text is not such a media type, or
// names a parameter twice.
std::optional<MediaType> ParseMediaType(std::string_view text);

}  // namespace ostrel::collectdata::prometheus
