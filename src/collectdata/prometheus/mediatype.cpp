/*
 * Parses a media type in one pass from left to right. ParseMediaType drives a Reader, a cursor
 * over borrowed text that only moves forward, and copies what it reads into a MediaType that owns
 * its strings. The first thing that does not fit ends the parse with nothing, never with a partial
 * result.
 */
#include "collectdata/prometheus/mediatype.h"

#include <algorithm>

namespace ostrel::collectdata::prometheus {
namespace {

// The characters of an HTTP token.
bool TokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  void SkipBlanks() {
    while (!AtEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  bool Take(char c) {
    if (AtEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // Empty when no token character stands here; the position has then not moved, so callers must
  // check.
  std::string_view Token() {
    const size_t start = pos_;
    while (!AtEnd() && TokenChar(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  // After the opening quote: the text up to the closing one, with \x read as x.
  std::optional<std::string> Quoted() {
    std::string value;
    while (!AtEnd()) {
      const char c = text_[pos_++];
      if (c == '"') return value;
      if (c == '\\') {
        if (AtEnd()) return std::nullopt;
        value += text_[pos_++];
      } else {
        value += c;
      }
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

// Compares exactly against names stored in lower case, so "Version" finds nothing. The view points
// into parameters and must not outlive them.
std::optional<std::string_view> MediaType::Parameter(std::string_view name) const {
  for (const auto& [key, value] : parameters) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<MediaType> ParseMediaType(std::string_view text) {
  Reader in(text);
  in.SkipBlanks();
  const std::string_view type = in.Token();
  if (type.empty() || !in.Take('/')) return std::nullopt;
  const std::string_view subtype = in.Token();
  if (subtype.empty()) return std::nullopt;
  MediaType media{Lower(type) + "/" + Lower(subtype), {}};
  while (true) {
    in.SkipBlanks();
    if (in.AtEnd()) return media;
    if (!in.Take(';')) return std::nullopt;
    in.SkipBlanks();
    if (in.AtEnd()) return media;  // a trailing ";"
    const std::string name = Lower(in.Token());
    // No blanks are skipped around the equals sign: "a/b; c =d" yields nothing.
    if (name.empty() || !in.Take('=')) return std::nullopt;
    std::string value;
    if (in.Take('"')) {
      auto quoted = in.Quoted();
      if (!quoted) return std::nullopt;
      value = std::move(*quoted);
    } else {
      value = in.Token();
      // An unquoted value cannot be empty, but a quoted one can: c="" passes.
      if (value.empty()) return std::nullopt;
    }
    // The name is already in lower case, so "a/b; c=1; C=2" counts as a repeat.
    if (media.Parameter(name)) return std::nullopt;
    media.parameters.emplace_back(name, std::move(value));
  }
}

}  // namespace ostrel::collectdata::prometheus
