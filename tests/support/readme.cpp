/*
 * Turns a README's pipe tables into cells, and the metrics table into one record per metric name.
 * ReadMarkdownTable scans line by line: it looks for the heading, takes the first bar line below
 * it as the header and the later ones as rows. ReadMetricsTable builds on that, checks the
 * columns, splits the tags and expands names in braces. Failures come back as false with a message
 * that starts with the path or contains it.
 */
#include "support/readme.h"

#include <fstream>
#include <map>
#include <sstream>

namespace ostrel::testing {
namespace {

// The '\r' matters for files with CRLF line ends, since getline takes off just the '\n'.
std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// A cell's text without the code marks around it. Only a cell that is one code span loses its
// marks: "`cpuname`, `mode`" is two spans, which the Tags cell splits before stripping each.
std::string Cell(std::string_view s) {
  s = Trim(s);
  if (s.size() >= 2 && s.front() == '`' && s.find('`', 1) == s.size() - 1) {
    s = Trim(s.substr(1, s.size() - 2));
  }
  return std::string(s);
}

// The cells of a table line "| a | b |". Bars inside code marks belong to the cell.
std::vector<std::string> Cells(std::string_view line) {
  line = Trim(line);
  // Without dropping the outer bars, "| a | b |" would give four cells, the first and last of them
  // empty.
  if (line.starts_with('|')) line.remove_prefix(1);
  if (line.ends_with('|')) line.remove_suffix(1);
  std::vector<std::string> cells;
  std::string current;
  bool code = false;
  for (char c : line) {
    // The mark itself is still appended below, so that Cell can see and strip it.
    if (c == '`') code = !code;
    if (c == '|' && !code) {
      cells.push_back(Cell(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The closing bar is gone, so the last cell is still pending here.
  cells.push_back(Cell(current));
  return cells;
}

bool IsDelimiterRow(const std::vector<std::string>& cells) {
  for (const std::string& cell : cells) {
    if (cell.empty() || cell.find_first_not_of(":-") != std::string::npos) return false;
  }
  return true;
}

}  // namespace

bool ReadMarkdownTable(const std::string& path, std::string_view heading, MarkdownTable& table,
                       std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  table = {};
  std::string line;
  bool under = false;
  while (std::getline(in, line)) {
    const std::string_view text = Trim(line);
    if (!under) {
      under = text == heading;
      continue;
    }
    // A deeper heading such as "### Notes" ends the search too, even when no table has been met
    // yet.
    if (text.starts_with('#')) break;
    if (!text.starts_with('|')) {
      if (!table.columns.empty()) break;  // the table has ended
      continue;
    }
    std::vector<std::string> cells = Cells(text);
    if (table.columns.empty()) {
      table.columns = std::move(cells);
      continue;
    }
    // Dashes count as the delimiter just before the first data row; further down, a row of "-"
    // cells is data.
    if (table.rows.empty() && IsDelimiterRow(cells)) continue;
    // Equal widths let callers index a row by column, as ReadMetricsTable does with row[3].
    if (cells.size() != table.columns.size()) {
      error = path + ": the row \"" + std::string(text) + "\" has " + std::to_string(cells.size()) +
              " cells, the header " + std::to_string(table.columns.size());
      return false;
    }
    table.rows.push_back(std::move(cells));
  }
  if (!under) {
    error = path + " has no heading \"" + std::string(heading) + "\"";
    return false;
  }
  if (table.columns.empty()) {
    error = path + " has no table under \"" + std::string(heading) + "\"";
    return false;
  }
  return true;
}

// Expands the first brace group and leaves the rest to the recursion. For "a{1,2}b{x,y}" the head
// is "a", the choices are "1,2" and the tails come back as "bx" and "by"; each choice is then
// joined with each tail. A pattern without a complete pair of braces is returned unchanged, which
// also ends the recursion.
std::vector<std::string> ExpandAlternatives(std::string_view pattern) {
  const size_t open = pattern.find('{');
  const size_t close = open == std::string_view::npos ? open : pattern.find('}', open);
  if (close == std::string_view::npos) return {std::string(pattern)};
  const std::string_view head = pattern.substr(0, open);
  const std::string_view choices = pattern.substr(open + 1, close - open - 1);
  const std::vector<std::string> tails = ExpandAlternatives(pattern.substr(close + 1));
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = choices.find(',', start);
    // After the last comma the length is far too large, and substr cuts it at the end of the
    // choices.
    const std::string_view choice = choices.substr(start, comma - start);
    for (const std::string& tail : tails) {
      out.push_back(std::string(head) + std::string(choice) + tail);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool ReadMetricsTable(const std::string& readme, std::vector<DocumentedMetric>& metrics,
                      std::string& error) {
  MarkdownTable table;
  if (!ReadMarkdownTable(readme, "## Metrics", table, error)) return false;
  const std::vector<std::string> want = {"Metric", "Type", "Unit", "Tags"};
  // Order and spelling must match exactly, because the rows are read by position below.
  if (table.columns != want) {
    error = readme + ": the Metrics table's columns are not Metric | Type | Unit | Tags";
    return false;
  }
  metrics.clear();
  std::map<std::string, size_t> seen;
  for (const std::vector<std::string>& row : table.rows) {
    std::vector<std::string> tags;
    std::stringstream list(row[3]);
    std::string tag;
    while (std::getline(list, tag, ',')) {
      if (std::string name = Cell(tag); !name.empty()) tags.push_back(std::move(name));
    }
    for (std::string& name : ExpandAlternatives(row[0])) {
      // Names are compared after expansion, so rows "a{1,2}" and "a2" collide.
      if (seen.contains(name)) {
        error = readme + ": " + name + " has two rows";
        return false;
      }
      // Must come before the next line, which moves the name away.
      seen[name] = metrics.size();
      metrics.push_back({std::move(name), row[1], row[2], tags});
    }
  }
  return true;
}

}  // namespace ostrel::testing
