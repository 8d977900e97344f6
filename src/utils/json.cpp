#include "utils/json.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "platform/utf8.h"

namespace ostrel::utils {
namespace {

// Bytes that can be copied as they are: printable ASCII except the quote, the backslash and the
// three HTML characters. Every other byte needs a look: an escape, or a UTF-8 check.
constexpr std::array<bool, 256> kCopyAsIs = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) table[static_cast<unsigned char>(c)] = false;
  return table;
}();

constexpr char kHex[] = "0123456789abcdef";

// The first byte at or after `p` that cannot be copied as it is, or `end`. Batch contents are
// almost entirely plain ASCII, so this loop is where encoding spends its time: sixteen bytes per
// step where SSE2 is there (always on x86-64), the table otherwise and for the tail.
inline const char* SkipCopyable(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i below_space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed compare flags the control bytes and, being negative, every byte >= 0x80.
    __m128i hit = _mm_cmplt_epi8(v, below_space);
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, quote));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, less));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, greater));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, amp));
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p != end && kCopyAsIs[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

void AppendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    case '\t':
      out.append("\\t", 2);
      return;
    default: {
      // Control bytes and < > &.
      const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, 6);
    }
  }
}

bool IsJSONSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Bytes that matter when finding the end of a value outside strings: the brackets and the quote.
constexpr std::array<bool, 256> kStructural = [] {
  std::array<bool, 256> table{};
  for (char c : {'"', '{', '}', '[', ']'}) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// The first structural byte at or after `p` outside a string, or `end`. Retention files reach
// megabytes, so the scan takes sixteen bytes at a time where it can.
inline const char* SkipToStructural(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i open_brace = _mm_set1_epi8('{');
  const __m128i close_brace = _mm_set1_epi8('}');
  const __m128i open_bracket = _mm_set1_epi8('[');
  const __m128i close_bracket = _mm_set1_epi8(']');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_cmpeq_epi8(v, quote);
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, open_brace));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, close_brace));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, open_bracket));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, close_bracket));
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p != end && !kStructural[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The closing quote of a string whose opening quote is just before `p`, or `end`.
inline const char* SkipString(const char* p, const char* end) {
  while (p != end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      int mask =
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      if (mask != 0) {
        p += __builtin_ctz(static_cast<unsigned>(mask));
        break;
      }
      p += 16;
    }
#endif
    while (p != end && *p != '"' && *p != '\\') ++p;
    if (p == end || *p == '"') return p;
    // A backslash: the escaped character cannot end the string.
    if (end - p < 2) return end;
    p += 2;
  }
  return end;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);  // escapes are rare; they grow the buffer if they happen
  out.push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;  // start of the bytes not written yet
  while (true) {
    p = SkipCopyable(p, end);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      out.append(run, p - run);
      AppendEscapedAscii(out, c);
      run = ++p;
      continue;
    }
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    size_t length = platform::Utf8SequenceLength(std::string_view(p, static_cast<size_t>(end - p)));
    if (length == 0) {
      out.append(run, p - run);
      out.append("\\ufffd", 6);
      run = ++p;
      continue;
    }
    if (length == 3 && u[0] == 0xE2 && u[1] == 0x80 && (u[2] == 0xA8 || u[2] == 0xA9)) {
      out.append(run, p - run);
      out.append(u[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      p += 3;
      run = p;
      continue;
    }
    p += length;  // valid text stays in the run
  }
  out.append(run, end - run);
  out.push_back('"');
}

std::string JSONString(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

void AppendJSONKey(std::string& out, std::string_view key) {
  AppendJSONString(out, key);
  out.push_back(':');
}

void AppendJSONStringMap(std::string& out, const Tags& map) {
  out.push_back('{');
  bool first = true;
  for (const auto* entry : SortedTags(map)) {
    if (!first) out.push_back(',');
    first = false;
    AppendJSONKey(out, entry->first);
    AppendJSONString(out, entry->second);
  }
  out.push_back('}');
}

bool EqualFoldKey(std::string_view key, std::string_view field) {
  auto lower = [](unsigned char c) -> unsigned char {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
  };
  if (key == field) return true;  // how our own bodies spell them
  size_t k = 0;
  for (char f : field) {
    if (k == key.size()) return false;
    const unsigned char want = lower(static_cast<unsigned char>(f));
    const auto c = static_cast<unsigned char>(key[k]);
    if (c < 0x80) {
      if (lower(c) != want) return false;
      ++k;
      continue;
    }
    // The non-ASCII letters that fold onto an ASCII one.
    std::string_view rest = key.substr(k);
    if (want == 's' && rest.starts_with("\xC5\xBF")) {  // U+017F long s
      k += 2;
    } else if (want == 'i' &&
               (rest.starts_with("\xC4\xB0") || rest.starts_with("\xC4\xB1"))) {  // U+0130/1
      k += 2;
    } else if (want == 'k' && rest.starts_with("\xE2\x84\xAA")) {  // U+212A Kelvin sign
      k += 3;
    } else {
      return false;
    }
  }
  return k == key.size();
}

Result<std::string_view> FirstJSONValue(std::string_view input) {
  size_t start = 0;
  while (start < input.size() && IsJSONSpace(input[start])) ++start;
  if (start == input.size()) return Fail("Invalid JSON: empty input");

  const char first = input[start];
  if (first == '{' || first == '[' || first == '"') {
    // Only brackets outside strings count; the parser checks that they pair up properly.
    const char* const begin = input.data();
    const char* const end = begin + input.size();
    const char* p = begin + start;
    size_t depth = 0;
    while (true) {
      p = SkipToStructural(p, end);
      if (p == end) break;
      const char c = *p++;
      if (c == '"') {
        p = SkipString(p, end);
        if (p == end) break;
        ++p;  // the closing quote
        if (depth == 0) return input.substr(start, p - begin - start);
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (--depth == 0) {  // '}' or ']'
        return input.substr(start, p - begin - start);
      }
    }
    return Fail("Invalid JSON: unexpected end of input");
  }
  if (first == '-' || (first >= '0' && first <= '9') || first == 't' || first == 'f' ||
      first == 'n') {
    // A number or a literal ends where a delimiter starts.
    size_t end = start;
    while (end < input.size()) {
      const char c = input[end];
      if (IsJSONSpace(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}' ||
          c == '"') {
        break;
      }
      ++end;
    }
    return input.substr(start, end - start);
  }
  const auto byte = static_cast<unsigned char>(first);
  if (byte >= 0x21 && byte < 0x7F) {
    return Failf("Invalid JSON: invalid character '{}' looking for beginning of value", first);
  }
  return Failf("Invalid JSON: invalid character '\\x{:02x}' looking for beginning of value", byte);
}

namespace {
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
}  // namespace

bool IsJSONNumber(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  if (s[i] == '0') {
    ++i;
  } else if (IsDigit(s[i])) {
    while (i < n && IsDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(s[i])) return false;
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !IsDigit(s[i])) return false;
    while (i < n && IsDigit(s[i])) ++i;
  }
  return i == n;
}

std::string_view TrimJSONToken(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace ostrel::utils
