// The operator documentation under docs/ is held to the code: the configuration reference to the
// record tree the agent decodes (its keys, their types, the defaults the loader applies), the
// metrics index to the sources' READMEs, and the troubleshooting page to the log lines the agent
// really writes. A key, a source or a message that changes without its page fails here.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configurator/fields.h"
#include "configurator/load.h"
#include "support/testsupport.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using configurator::FieldOptions;

// One key of the record tree as the reference writes it: a dotted path, "[]" for a list entry.
struct TreeKey {
  std::string type;      // the reference's name of the field's type
  bool freeMap = false;  // a map (or list of maps) whose own keys are not fields
  std::string value;     // the value in the walked record, empty when empty, zero or false
};

template <typename T>
struct ListOf : std::false_type {};
template <typename T>
struct ListOf<std::vector<T>> : std::true_type {
  using Element = T;
};
template <typename>
inline constexpr bool kUnhandled = false;

// Walks a record through the same field lists the decoder uses. Lists of records are entered
// through their entries when they have any, else through an empty entry, so that every key is
// seen and the values of a loaded tree (such as the default update key) are taken.
class TreeWalker {
 public:
  std::map<std::string, TreeKey> keys;

  template <typename R>
  void Record(const std::string& prefix, const R& r) {
    Fields(r,
           [&](const char* key, const auto& field, FieldOptions) { Field(prefix + key, field); });
  }

 private:
  void Add(const std::string& path, std::string type, std::string value, bool freeMap = false) {
    TreeKey& k = keys[path];
    k.type = std::move(type);
    k.freeMap = freeMap;
    if (k.value.empty()) k.value = std::move(value);
  }

  template <typename F>
  void Field(const std::string& path, const F& f) {
    if constexpr (configurator::Record<F>) {
      Record(path + ".", f);
    } else if constexpr (ListOf<F>::value) {
      using E = typename ListOf<F>::Element;
      if constexpr (configurator::Record<E>) {
        Add(path, "list", "");
        if (f.empty()) {
          Record(path + "[].", E{});
        } else {
          for (const E& e : f) Record(path + "[].", e);
        }
      } else if constexpr (std::is_same_v<E, std::string>) {
        Add(path, "list of strings", "");
      } else if constexpr (std::is_same_v<E, utils::Map>) {
        Add(path, "list of maps", "", true);
      } else {
        static_assert(kUnhandled<F>, "a list type the reference has no name for");
      }
    } else if constexpr (std::is_same_v<F, configurator::StringMap>) {
      Add(path, "map", "", true);
    } else if constexpr (std::is_same_v<F, std::string>) {
      Add(path, "string", f);
    } else if constexpr (std::is_same_v<F, bool>) {
      Add(path, "boolean", f ? "true" : "");
    } else if constexpr (std::is_same_v<F, int64_t>) {
      Add(path, "integer", f != 0 ? std::to_string(f) : "");
    } else if constexpr (std::is_same_v<F, uint16_t>) {
      Add(path, "integer 0 to 65535", f != 0 ? std::to_string(f) : "");
    } else if constexpr (std::is_same_v<F, double>) {
      Add(path, "number", f != 0 ? fmt::format("{}", f) : "");
    } else {
      static_assert(kUnhandled<F>, "a field type the reference has no name for");
    }
  }
};

// One row of a reference table: | `key` | type | default | meaning | example |
struct Row {
  int line = 0;
  std::string type;
  std::string defaults;
};

std::string Trim(std::string s) {
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), space));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), space).base(), s.end());
  return s;
}

std::map<std::string, Row> ReferenceRows(const std::string& text) {
  std::map<std::string, Row> rows;
  static const std::regex kRow(R"(^\| `([^`]+)` \|(.*)$)");
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    std::smatch m;
    if (!std::regex_match(line, m, kRow)) continue;
    std::vector<std::string> cells;
    std::string rest = m[2];
    size_t start = 0;
    for (size_t bar; (bar = rest.find('|', start)) != std::string::npos; start = bar + 1) {
      cells.push_back(Trim(rest.substr(start, bar - start)));
    }
    rows[m[1]] = Row{.line = n,
                     .type = cells.size() > 0 ? cells[0] : "",
                     .defaults = cells.size() > 1 ? cells[1] : ""};
  }
  return rows;
}

// "string" also names "string (duration)", "string (path)": the parenthesis says what the
// string holds.
bool TypeMatches(const std::string& cell, const std::string& type) {
  return cell == type || cell.starts_with(type + " (");
}

std::string Doc(const std::string& name) {
  return testing::ReadFile(testing::SourceRoot() + "/docs/" + name);
}

// The tree as the agent has it after loading a file that sets only what has no default: every
// other value it holds is a default of the loader's.
TreeWalker LoadedTree(std::set<std::string>& written) {
  testing::TempDir dir;
  testing::WriteFile(dir / "agent.yml",
                     "output:\n  token: t\n  send_interval: 1m\n  send_max_events: 10\n"
                     "collect:\n  interval: 1m\n");
  written = {"output.token", "output.send_interval", "output.send_max_events", "collect.interval"};
  std::FILE* sink = std::tmpfile();
  configurator::Loader loader(sink, sink);
  auto config = loader.Load(dir / "agent.yml", {dir / "conf.d"}, false, {});
  std::fclose(sink);
  EXPECT_TRUE(config.has_value()) << config.error().message;
  TreeWalker walker;
  if (config) walker.Record("", *config);
  return walker;
}

TEST(ConfigurationReference, EveryKeyOfTheTreeHasItsRowTypeAndDefault) {
  std::set<std::string> written;
  TreeWalker tree = LoadedTree(written);
  ASSERT_FALSE(tree.keys.empty());
  const auto rows = ReferenceRows(Doc("configuration.md"));

  for (const auto& [path, key] : tree.keys) {
    SCOPED_TRACE(path);
    auto row = rows.find(path);
    if (row == rows.end()) {
      ADD_FAILURE() << "docs/configuration.md has no row for `" << path << "` (" << key.type << ")";
      continue;
    }
    EXPECT_TRUE(TypeMatches(row->second.type, key.type))
        << "line " << row->second.line << ": type \"" << row->second.type << "\", the code has "
        << key.type;
    if (!key.value.empty() && !written.contains(path)) {
      EXPECT_THAT(row->second.defaults, ::testing::HasSubstr("`" + key.value + "`"))
          << "line " << row->second.line << ": the loader's default is " << key.value;
    }
  }
}

// A row names a key of the tree, or a key inside one of the tree's free maps (a logs entry's
// keys, a driver's options); anything else is a key the agent does not read.
TEST(ConfigurationReference, EveryRowNamesAKeyTheAgentReads) {
  std::set<std::string> written;
  TreeWalker tree = LoadedTree(written);
  ASSERT_FALSE(tree.keys.empty());
  for (const auto& [path, row] : ReferenceRows(Doc("configuration.md"))) {
    if (tree.keys.contains(path)) continue;
    bool inFreeMap = false;
    for (const auto& [parent, key] : tree.keys) {
      if (key.freeMap && (path.starts_with(parent + ".") || path.starts_with(parent + "[]."))) {
        inFreeMap = true;
      }
    }
    EXPECT_TRUE(inFreeMap) << "docs/configuration.md line " << row.line << ": `" << path
                           << "` is no key of the configuration";
  }
}

// Every source folder with a README is linked from the index, and every link of the index leads
// to a file that exists.
TEST(MetricsIndex, LinksEverySourceReadme) {
  const std::string root = testing::SourceRoot();
  const std::string index = Doc("metrics.md");
  std::set<std::string> readmes;
  for (const auto& entry : fs::directory_iterator(root + "/src/collectdata")) {
    if (fs::exists(entry.path() / "README.md")) {
      readmes.insert("../src/collectdata/" + entry.path().filename().string() + "/README.md");
    }
  }
  ASSERT_FALSE(readmes.empty());
  for (const auto& readme : readmes) {
    EXPECT_THAT(index, ::testing::HasSubstr("](" + readme + ")")) << readme;
  }
  static const std::regex kLink(R"(\]\(([^)#]+)\))");
  for (std::sregex_iterator it(index.begin(), index.end(), kLink), end; it != end; ++it) {
    std::string target = (*it)[1];
    if (target.starts_with("http")) continue;
    EXPECT_TRUE(fs::exists(root + "/docs/" + target)) << "broken link " << target;
  }
}

// The agent's own sources as one text per file, string literals split over lines joined again,
// so that a message is found as it is printed.
std::map<std::string, std::string> SourceTexts() {
  std::map<std::string, std::string> texts;
  static const std::regex kSplitLiteral(R"("\s*\n\s*")");
  for (const auto& entry : fs::recursive_directory_iterator(testing::SourceRoot() + "/src")) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.ends_with("_test.cpp") || name.ends_with("_testing.h"))
      continue;
    if (!name.ends_with(".cpp") && !name.ends_with(".h")) continue;
    texts[entry.path().string()] =
        std::regex_replace(testing::ReadFile(entry.path().string()), kSplitLiteral, "");
  }
  return texts;
}

// The lines quoted in the troubleshooting page are written by the agent: log lines in ```log
// blocks ("[<time>][LEVEL] - message"), lines of standard error in ```stderr blocks, with <...>
// standing for what varies. The pieces of each message between its placeholders (quotes put
// around a value are the value's) all come from one source file.
TEST(Troubleshooting, QuotedLogLinesAreTheAgentsOwn) {
  const auto sources = SourceTexts();
  ASSERT_FALSE(sources.empty());
  std::istringstream in(Doc("troubleshooting.md"));
  std::string line;
  enum class Block { kNone, kOther, kLog, kStderr } block = Block::kNone;
  int quoted = 0;
  static const std::regex kPlaceholder("<[^<>]*>");
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.starts_with("```")) {
      if (block != Block::kNone) {
        block = Block::kNone;
      } else if (line == "```log") {
        block = Block::kLog;
      } else if (line == "```stderr") {
        block = Block::kStderr;
      } else {
        block = Block::kOther;
      }
      continue;
    }
    if (block != Block::kLog && block != Block::kStderr) continue;
    std::string message = line;
    if (block == Block::kLog) {
      size_t dash = line.find("] - ");
      if (dash == std::string::npos) {
        ADD_FAILURE() << "troubleshooting.md line " << n << " is no log line: " << line;
        continue;
      }
      message = line.substr(dash + 4);
    }
    ++quoted;
    std::vector<std::string> pieces;
    std::sregex_token_iterator it(message.begin(), message.end(), kPlaceholder, -1), end;
    for (; it != end; ++it) {
      std::string piece = Trim(*it);
      while (!piece.empty() && piece.front() == '"') piece.erase(0, 1);
      while (!piece.empty() && piece.back() == '"') piece.pop_back();
      if (!piece.empty()) pieces.push_back(piece);
    }
    bool found = false;
    for (const auto& [file, text] : sources) {
      found = found || std::all_of(pieces.begin(), pieces.end(), [&](const std::string& piece) {
                return text.find(piece) != std::string::npos;
              });
    }
    EXPECT_TRUE(found) << "troubleshooting.md line " << n << ": no source writes \"" << message
                       << "\"";
  }
  EXPECT_EQ(block, Block::kNone) << "a ``` block is not closed";
  EXPECT_GT(quoted, 0) << "no ```log or ```stderr block found";
}

}  // namespace
}  // namespace ostrel
