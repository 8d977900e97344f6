// Event types, content types and the validation of events built from texts.
#include "eventmanager/eventmonitoring/eventmonitoring.h"

#include <array>

namespace ostrel::eventmonitoring {
namespace {

struct KindEntry {
  ContentKind kind;
  std::string_view name;
};

// The content types each event type accepts. The agent itself only produces warp10/plaintext
// metrics and warp10/plaintext or ostrellog/json logs; the others are passed through when other
// agents relay their batches through the gateway. The check is exact and case-sensitive.
constexpr std::array<KindEntry, 3> kMetricKinds = {{
    {ContentKind::kOpenMetricPlain, "openmetric/plaintext"},
    {ContentKind::kOpenMetricBinary, "openmetric/binary"},
    {ContentKind::kWarp10Plain, "warp10/plaintext"},
}};
constexpr std::array<KindEntry, 3> kLogKinds = {{
    {ContentKind::kOstrelLogVnd, "application/vnd.ostrel+log"},
    {ContentKind::kOstrelLogJson, "ostrellog/json"},
    {ContentKind::kWarp10Plain, "warp10/plaintext"},
}};

}  // namespace

std::string_view Name(EventType type) {
  switch (type) {
    case EventType::kMetric:
      return "metric";
    case EventType::kLog:
      return "log";
  }
  return "";
}

std::string_view Name(ContentKind kind) {
  switch (kind) {
    case ContentKind::kOpenMetricPlain:
      return "openmetric/plaintext";
    case ContentKind::kOpenMetricBinary:
      return "openmetric/binary";
    case ContentKind::kWarp10Plain:
      return "warp10/plaintext";
    case ContentKind::kOstrelLogVnd:
      return "application/vnd.ostrel+log";
    case ContentKind::kOstrelLogJson:
      return "ostrellog/json";
  }
  return "";
}

Result<EventMonitoring> MakeEvent(std::string_view type, std::string version,
                                  std::string_view content_type, std::string content) {
  EventType event_type;
  std::span<const KindEntry> allowed;
  if (type == "log") {
    event_type = EventType::kLog;
    allowed = kLogKinds;
  } else if (type == "metric") {
    event_type = EventType::kMetric;
    allowed = kMetricKinds;
  } else {
    return Fail("Bad event type");
  }
  for (const KindEntry& entry : allowed) {
    if (entry.name == content_type) {
      return EventMonitoring{.TypeEvent = event_type,
                             .ContentType = entry.kind,
                             .Version = std::move(version),
                             .Content = std::move(content)};
    }
  }
  return Failf("Bad content-type for type {}", type);
}

}  // namespace ostrel::eventmonitoring
