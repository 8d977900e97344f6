// Reading the tables of a source's README.md, so that tests can hold the documentation to what
// the source really does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::testing {

// One Markdown table: the header cells and the rows, every cell trimmed and stripped of the
// backticks around it.
struct MarkdownTable {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
};

// The first table below the heading line `heading` ("## Metrics"), before the next heading.
// Fails, with the reason in `error`, when the file cannot be read, the heading is missing or no
// table follows it, or a row has another number of cells than the header.
bool ReadMarkdownTable(const std::string& path, std::string_view heading, MarkdownTable& table,
                       std::string& error);

// One metric row of a "## Metrics" table with the columns Metric, Type, Unit and Tags.
struct DocumentedMetric {
  std::string name;
  std::string type;               // the value's kind as the metric lines name it: "uint64", ...
  std::string unit;               // free text: "bytes", "seconds", ...
  std::vector<std::string> tags;  // the tags the metric adds to those every metric carries
};

// The metrics of the table, one per name: a name written with alternatives in braces
// ("system_load{1,5,15}") stands for each of its spellings, with the same type, unit and tags.
// The Tags cell lists tag names separated by commas ("cpuname, mode"), or nothing.
bool ReadMetricsTable(const std::string& readme, std::vector<DocumentedMetric>& metrics,
                      std::string& error);

// Every spelling of a name with alternatives in braces, in order: "a{1,2}b{x,y}" gives a1bx,
// a1by, a2bx, a2by.
std::vector<std::string> ExpandAlternatives(std::string_view pattern);

}  // namespace ostrel::testing
