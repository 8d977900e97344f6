// The configuration reader: YAML files turned into one tree of loosely typed values, merged
// across the main file and the drop-in files, with three layers looked up in this order:
// explicit values (the concatenated lists), values read from files, and reader defaults.
//
// Keys of mappings that are not inside a list are lower-cased when read, so record keys match in
// any case; mappings inside list entries keep their keys as written.
#pragma once

#include <cstddef>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "utils/value.h"

namespace ostrel::configurator {

// Bounds on what one YAML document may expand to. An alias stands for a whole copy of the node it
// names, so a few lines of aliases of aliases can stand for billions of values, and an alias
// inside the node it names for a tree without end. Real configurations hold a few hundred values
// at most; these bounds leave room for thousands of times more and keep a bad file from taking
// the agent's memory or stack.
inline constexpr size_t kMaxYAMLValues = 1'000'000;            // scalars, mappings and sequences
inline constexpr size_t kMaxYAMLTextBytes = size_t{64} << 20;  // bytes of scalars, keys included
inline constexpr size_t kMaxYAMLDepth = 64;                    // mappings and sequences nested

// Parses YAML text into a value tree (a document that is empty or only comments gives an empty
// map). The error names the file and the parser's reason. A document whose aliases form a cycle,
// or that goes past one of the bounds above (counting each alias as a copy of what it names), is
// refused before anything is built from it.
Result<utils::Value> ParseYAML(std::string_view text, std::string_view file);

// The kind of a value as merge rules and diagnostics speak of it: "text", "integer", ...
std::string_view KindName(const utils::Value& v);

class Reader {
 public:
  // Where kind conflicts found while merging are reported, one line each.
  explicit Reader(std::FILE* diagnostics = stderr) : diagnostics_(diagnostics) {}

  // Replaces every value read from files before with a parsed file's tree.
  void Replace(utils::Value tree) { files_ = std::move(tree); }
  // Merges an already parsed tree over the values read from files; `origin` names it in
  // diagnostics.
  void Merge(const utils::Value& tree, std::string_view origin);

  void SetExplicit(const std::string& dotted_key, utils::Value value);
  void SetDefault(const std::string& dotted_key, utils::Value value);

  // The value of a dotted key (explicit, then files, then defaults); nothing when no layer has
  // it or when it is null.
  std::optional<utils::Value> Get(const std::string& dotted_key) const;
  // The value of a dotted key in the file layer alone.
  const utils::Value* GetFromFiles(const std::string& dotted_key) const;

  // The merged view of all three layers as one tree.
  utils::Value AllSettings() const;

  // Forgets what files and explicit settings put in; the defaults stay.
  void Clear();

  const std::string& CurrentFile() const { return currentFile_; }
  void SetCurrentFile(std::string file) { currentFile_ = std::move(file); }

 private:
  std::FILE* diagnostics_;
  std::string currentFile_;
  utils::Value files_ = utils::Map{};
  std::map<std::string, utils::Value> explicit_;
  std::map<std::string, utils::Value> defaults_;
};

}  // namespace ostrel::configurator
