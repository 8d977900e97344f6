// The built-in pattern tables that Grok::Init loads, in this order.
#pragma once

#include <span>
#include <string_view>

namespace ostrel::utils::grok {

struct PatternEntry {
  std::string_view name;
  std::string_view text;
};

// The common grok base patterns, written for RE2 (no look-around, no atomic groups).
std::span<const PatternEntry> BaseTable();
// Lines of the monitoring engine's log, in the Nagios style.
std::span<const PatternEntry> EngineTable();
// The platform's own log formats (engine, broker, studio, map server, pelgram).
std::span<const PatternEntry> PlatformTable();

}  // namespace ostrel::utils::grok
