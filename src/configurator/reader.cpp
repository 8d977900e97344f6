/*
 * Turns YAML text into a tree of typed values and answers dotted-key lookups over it. ParseYAML
 * loads the text with yaml-cpp, lets Budget walk the nodes, and only then has Convert build the
 * tree, which recurses with no bounds of its own. Merge folds parsed trees into files_, while
 * explicit values and defaults sit in flat maps keyed by the whole dotted key. Lookups depend on
 * lower case at both ends: Convert lowers mapping keys outside lists, and the Reader methods lower
 * the dotted keys they receive.
 */
#include "configurator/reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace ostrel::configurator {

namespace {

using utils::List;
using utils::Map;
using utils::Value;

// The cast to unsigned char matters for non-ASCII bytes: where char is signed they are negative,
// and std::tolower is undefined for such values.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Gives nullopt unless the whole text is an integer that fits int64_t, so callers can try another
// reading. The sign comes off before the prefix, so "-0x10" gives -16; a leading zero stays
// decimal, so "010" gives 10.
std::optional<int64_t> ParseYAMLInt(std::string_view s) {
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  }
  if (digits.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // Checking the end refuses a partial match: "12abc" stops after 12 and stays text. ec covers a
  // missing digit and a magnitude past 64 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative) {
    // The negative range reaches one further than the positive, so a magnitude of 2^63 is accepted
    // here. Subtracting while still unsigned wraps by definition, where negating a signed 2^63
    // would overflow.
    if (magnitude > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  // An unsigned-looking 9223372036854775808 is refused here, and ResolvePlain then reads it as a
  // floating number.
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// Checks the shape by hand before calling strtod, which by itself would also take "inf", "nan",
// hexadecimal floats and leading blanks. Plain integers match this shape too.
std::optional<double> ParseYAMLFloat(std::string_view s) {
  static const std::pair<std::string_view, double> kSpecial[] = {
      {".inf", HUGE_VAL},   {".Inf", HUGE_VAL},  {".INF", HUGE_VAL},   {"+.inf", HUGE_VAL},
      {"+.Inf", HUGE_VAL},  {"+.INF", HUGE_VAL}, {"-.inf", -HUGE_VAL}, {"-.Inf", -HUGE_VAL},
      {"-.INF", -HUGE_VAL}, {".nan", NAN},       {".NaN", NAN},        {".NAN", NAN}};
  for (const auto& [text, value] : kSpecial) {
    if (s == text) return value;
  }
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, while "." and "e5" do not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // A version such as "1.2.3" stops at the second dot and so remains text.
  if (i != s.size()) return std::nullopt;
  // s has at least one character here, since a digit was found. The copy supplies the terminating
  // zero that strtod needs and a string_view does not promise.
  std::string text(s[0] == '+' ? s.substr(1) : s);
  return std::strtod(text.c_str(), nullptr);
}

// Resolves a plain (unquoted) scalar the way YAML's core schema does.
Value ResolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  // Integers must be tried first: "1000" also has the shape of a float, and as 1000.0 it would be
  // a different kind to MergeInto.
  if (auto i = ParseYAMLInt(s)) return Value(*i);
  if (auto f = ParseYAMLFloat(s)) return Value(*f);
  return Value(s);
}

// Walks a document the way Convert does, building nothing, to check it against the bounds of
// reader.h first: Convert itself would follow an alias cycle until the stack runs out, and build
// an alias bomb until the memory does. yaml-cpp resolves an alias into the very node it names,
// so a cycle is a mapping or sequence found again among the nodes that contain it.
class Budget {
 public:
  // Good for one document per object: the counters are not reset, and a failed walk leaves its
  // containers in open_.
  Result<> Check(const YAML::Node& root) { return Walk(root); }

 private:
  // Counts a node at every visit, so a list of ten scalars used twice costs 22 values, and {a: 1}
  // costs three. Stopping at the first bound passed also limits the time spent and the depth of
  // this recursion.
  Result<> Walk(const YAML::Node& node) {
    if (++values_ > kMaxYAMLValues) {
      return Failf(
          "the document expands to more than {} values (an alias counts as a copy of the node it "
          "names)",
          kMaxYAMLValues);
    }
    switch (node.Type()) {
      case YAML::NodeType::Scalar:
        bytes_ += node.Scalar().size();
        if (bytes_ > kMaxYAMLTextBytes) {
          return Failf(
              "the document expands to more than {} MiB of text (an alias counts as a copy of the "
              "node it names)",
              kMaxYAMLTextBytes >> 20);
        }
        return {};
      case YAML::NodeType::Sequence:
      case YAML::NodeType::Map:
        break;
      default:
        return {};
    }
    // is() compares identity, not content, so equal lists nested in one another are no cycle. Only
    // containers still being walked are compared, which lets the same alias appear twice side by
    // side.
    for (const YAML::Node& open : open_) {
      if (open.is(node)) {
        const YAML::Mark mark = node.Mark();
        return Failf(
            "the node at line {}, column {} holds an alias of itself: aliases must not form a "
            "cycle",
            mark.line + 1, mark.column + 1);
      }
    }
    // The current node is not in open_ yet, so 64 open containers mean this one would be the 65th.
    if (open_.size() >= kMaxYAMLDepth) {
      return Failf("the document nests more than {} mappings and sequences", kMaxYAMLDepth);
    }
    open_.push_back(node);
    if (node.IsSequence()) {
      for (const auto& item : node) {
        if (auto r = Walk(item); !r) return r;
      }
    } else {
      for (auto it = node.begin(); it != node.end(); ++it) {
        if (auto r = Walk(it->first); !r) return r;
        if (auto r = Walk(it->second); !r) return r;
      }
    }
    // Without this pop, the second alias in "[*a, *a]" would find the first still open and be
    // taken for a cycle.
    open_.pop_back();
    return {};
  }

  std::vector<YAML::Node> open_;  // the mappings and sequences that contain the current node
  size_t values_ = 0;
  size_t bytes_ = 0;
};

// inside_list turns true at the first sequence and stays true for everything below it: {A: [{B:
// {C: 1}}]} keeps B and C but lowers A.
Result<Value> Convert(const YAML::Node& node, bool inside_list) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value();
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      // yaml-cpp tags a plain scalar "?" and a quoted one "!", which is how 1000 becomes an
      // integer while '1000' stays text.
      if (tag == "?") return ResolvePlain(node.Scalar());
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value(node.Scalar());
      if (tag == "tag:yaml.org,2002:int") {
        if (auto i = ParseYAMLInt(node.Scalar())) return Value(*i);
        return Failf("cannot read \"{}\" as an integer", node.Scalar());
      }
      if (tag == "tag:yaml.org,2002:float") {
        if (auto f = ParseYAMLFloat(node.Scalar())) return Value(*f);
        // Needed for prefixed integers, which the float shape lacks: a float-tagged 0x10 gives
        // 16.0.
        if (auto i = ParseYAMLInt(node.Scalar())) return Value(static_cast<double>(*i));
        return Failf("cannot read \"{}\" as a floating number", node.Scalar());
      }
      if (tag == "tag:yaml.org,2002:bool") {
        Value v = ResolvePlain(node.Scalar());
        if (v.IsBool()) return v;
        return Failf("cannot read \"{}\" as a boolean", node.Scalar());
      }
      if (tag == "tag:yaml.org,2002:null") return Value();
      return ResolvePlain(node.Scalar());  // unknown local tags: read the text as if untagged
    }
    case YAML::NodeType::Sequence: {
      List list;
      list.reserve(node.size());
      for (const auto& item : node) {
        auto v = Convert(item, true);
        if (!v) return v;
        list.push_back(std::move(*v));
      }
      return Value(std::move(list));
    }
    case YAML::NodeType::Map: {
      Map map;
      for (auto it = node.begin(); it != node.end(); ++it) {
        if (!it->first.IsScalar()) return Fail("mapping keys must be texts");
        // The key is the raw text, so 1 and '1' are the same key. Lowering can also make two keys
        // equal, such as Tags and tags.
        std::string key = inside_list ? it->first.Scalar() : Lower(it->first.Scalar());
        auto v = Convert(it->second, inside_list);
        if (!v) return v;
        // Of several equal keys the last one counts.
        map.insert_or_assign(std::move(key), std::move(*v));
      }
      return Value(std::move(map));
    }
  }
  return Value();
}

// There is no escape for a dot, so a mapping key that contains one cannot be reached. An empty
// text gives one empty part.
std::vector<std::string> SplitKey(const std::string& dotted) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = dotted.find('.', start);
    parts.push_back(dotted.substr(start, dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// Null means that the path is missing or runs into a value that is not a mapping. A key present
// without a value gives a pointer to a null Value instead, so callers test for both.
const Value* Lookup(const Value& tree, const std::string& dotted) {
  const Value* v = &tree;
  for (const auto& part : SplitKey(dotted)) {
    if (!v->IsMap()) return nullptr;
    auto it = v->AsMap().find(part);
    if (it == v->AsMap().end()) return nullptr;
    v = &it->second;
  }
  return v;
}

// Sets a dotted key in a tree, creating the mappings on the way; a text or number in the way
// is left alone (the explicit or default value does not apply under it).
void SetPath(Value& tree, const std::string& dotted, const Value& value, bool only_if_missing) {
  auto parts = SplitKey(dotted);
  Value* v = &tree;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (v->IsNull()) *v = Map{};
    if (!v->IsMap()) return;
    auto& map = v->AsMap();
    if (i + 1 == parts.size()) {
      auto it = map.find(parts[i]);
      // Null counts as missing, as it does in Get, so a default fills an empty key.
      if (only_if_missing && it != map.end() && !it->second.IsNull()) return;
      map.insert_or_assign(parts[i], value);
      return;
    }
    // A missing key is inserted here as a null Value, which the next pass turns into a mapping.
    v = &map[parts[i]];
  }
}

// Mappings merge key by key; other values, lists included, are replaced whole and only by the same
// kind. {a: 1, b: 2} with {b: 3, c: 4} gives {a: 1, b: 3, c: 4}. path serves the diagnostic alone.
void MergeInto(Value& dst, const Value& src, const std::string& path, std::string_view origin,
               std::FILE* diagnostics) {
  if (src.IsNull()) return;  // an empty key in a drop-in file changes nothing
  if (dst.IsNull()) {
    dst = src;
    return;
  }
  if (dst.IsMap() && src.IsMap()) {
    auto& map = dst.AsMap();
    for (const auto& [key, value] : src.AsMap()) {
      std::string sub = path.empty() ? key : path + "." + key;
      auto it = map.find(key);
      if (it == map.end()) {
        map.emplace(key, value);
      } else {
        MergeInto(it->second, value, sub, origin, diagnostics);
      }
    }
    return;
  }
  // Integer and floating number are different kinds here, so a later 2 does not replace 0.5.
  if (dst.storage().index() == src.storage().index()) {
    dst = src;
    return;
  }
  if (diagnostics) {
    fmt::print(diagnostics,
               "Configuration: ignoring {} in {}: its kind ({}) differs from the value already "
               "set ({})\n",
               path, origin, KindName(src), KindName(dst));
  }
}

}  // namespace

// The numbers are positions in the storage variant, so reordering its alternatives means changing
// this switch.
std::string_view KindName(const Value& v) {
  switch (v.storage().index()) {
    case 0:
      return "null";
    case 1:
      return "boolean";
    case 2:
      return "integer";
    case 3:
      return "floating number";
    case 4:
      return "text";
    case 5:
      return "list";
    default:
      return "mapping";
  }
}

Result<Value> ParseYAML(std::string_view text, std::string_view file) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (auto r = Budget().Check(root); !r) {
      return Failf("While parsing config {}: {}", file, r.error().message);
    }
    auto v = Convert(root, false);
    if (!v) return Failf("While parsing config {}: {}", file, v.error().message);
    if (v->IsNull()) return Value(Map{});
    if (!v->IsMap()) return Failf("While parsing config {}: the document is not a mapping", file);
    return v;
  } catch (const YAML::Exception& e) {
    return Failf("While parsing config {}: {}", file, e.what());
  }
}

// Keys are taken as they come: a tree with upper-case keys outside lists would hold values that
// Get cannot find.
void Reader::Merge(const Value& tree, std::string_view origin) {
  MergeInto(files_, tree, "", origin, diagnostics_);
}

void Reader::SetExplicit(const std::string& dotted_key, Value value) {
  explicit_.insert_or_assign(Lower(dotted_key), std::move(value));
}

void Reader::SetDefault(const std::string& dotted_key, Value value) {
  defaults_.insert_or_assign(Lower(dotted_key), std::move(value));
}

// A null falls through to the next layer, but 0, false and an empty text end the search. Explicit
// values match by whole key, so asking for "collect" does not show an explicit "collect.logs";
// AllSettings does combine them.
std::optional<Value> Reader::Get(const std::string& dotted_key) const {
  std::string key = Lower(dotted_key);
  if (auto it = explicit_.find(key); it != explicit_.end() && !it->second.IsNull()) {
    return it->second;
  }
  if (const Value* v = Lookup(files_, key); v && !v->IsNull()) return *v;
  if (auto it = defaults_.find(key); it != defaults_.end() && !it->second.IsNull()) {
    return it->second;
  }
  return std::nullopt;
}

// The pointer leads into files_, so it must not be kept across a Merge, Replace or Clear.
const Value* Reader::GetFromFiles(const std::string& dotted_key) const {
  return Lookup(files_, Lower(dotted_key));
}

Value Reader::AllSettings() const {
  Value tree = files_;
  // Explicit values overwrite first, then defaults fill what is still missing or null. Sorted map
  // order writes "a" before "a.b", so the longer key adds to the shorter one's mapping.
  for (const auto& [key, value] : explicit_) SetPath(tree, key, value, false);
  for (const auto& [key, value] : defaults_) SetPath(tree, key, value, true);
  return tree;
}

void Reader::Clear() {
  files_ = Map{};
  explicit_.clear();
  currentFile_.clear();
}

}  // namespace ostrel::configurator
