// Events and their wire forms. Everything that leaves the agent is an event: one metric line or
// one log record, wrapped in a record that names its type and content type. Events travel in
// batches (`EventDataSend`), the JSON body of every post to the platform, of the gateway's
// requests and of every retention file.
//
// The queue may hold millions of events, so an event is kept small: its type and content type
// are validated enumerations, not texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "utils/tags.h"

namespace ostrel::eventmonitoring {

enum class EventType : uint8_t { kMetric, kLog };

// The content types an event may carry; which ones a type allows is checked by MakeEvent.
enum class ContentKind : uint8_t {
  kOpenMetricPlain,   // "openmetric/plaintext"  (metric)
  kOpenMetricBinary,  // "openmetric/binary"     (metric)
  kWarp10Plain,       // "warp10/plaintext"      (metric, log)
  kOstrelLogVnd,      // "application/vnd.ostrel+log" (log)
  kOstrelLogJson,     // "ostrellog/json"        (log)
};

std::string_view Name(EventType type);    // "metric", "log"
std::string_view Name(ContentKind kind);  // "warp10/plaintext", ...

inline constexpr std::string_view kVersion = "1.0.0";

// One event. JSON keys: "type", "version", "contentType", "content".
struct EventMonitoring {
  EventType TypeEvent = EventType::kMetric;
  ContentKind ContentType = ContentKind::kWarp10Plain;
  std::string Version{kVersion};
  std::string Content;

  bool operator==(const EventMonitoring&) const = default;
};

// Builds an event from its texts, as other agents send them through the gateway: the type must
// be "metric" or "log" ("Bad event type"), the content type one of those the type allows
// ("Bad content-type for type <type>"). The version is not checked.
Result<EventMonitoring> MakeEvent(std::string_view type, std::string version,
                                  std::string_view content_type, std::string content);

// An event as decoded from JSON, before validation: missing keys give empty texts.
struct RawEvent {
  std::string Type, Version, ContentType, Content;
};

// One batch as decoded from JSON. JSON keys: "version", "data".
struct RawBatch {
  std::string Version;
  std::vector<RawEvent> Data;
};

// Decodes a batch body leniently: keys match in any case, unknown keys are ignored, missing keys
// leave empty texts, and only the first JSON value of the input is read (whatever follows it is
// not looked at). Of repeated keys the last wins. null stands for a missing value: a null body,
// "data" or event decodes as empty, a null field as an empty text.
// Errors, each one message: empty or white-space-only input ("Invalid JSON: empty input"), a
// value cut short ("Invalid JSON: unexpected end of input"), malformed JSON inside the first
// value, invalid UTF-8 or a lone surrogate escape included ("Invalid JSON: <parser message>"),
// and a value of the wrong kind: a body that is not an object, a "data" that is not a list, an
// event that is not an object, a field that is not a string ("Invalid batch: data[3].type is a
// number, not a string"). A wrong kind is a sender's bug, so it is reported, not skipped.
Result<RawBatch> DecodeBatch(std::string_view json);

// One event of a batch body read in place: its texts view the reader's buffers.
struct EventView {
  std::string_view Type, Version, ContentType, Content;
};

// Reads batch bodies one after the other with the same buffers, for those that read many (a
// gateway, a receiver): no allocation per event, and none per body once the buffers have grown
// to the largest body read (several times its size: keep one only for bodies of bounded size).
// The views of a Read are valid until the next Read or the reader's end. Not for concurrent use.
class BatchReader {
 public:
  BatchReader();
  ~BatchReader();
  BatchReader(const BatchReader&) = delete;
  BatchReader& operator=(const BatchReader&) = delete;

  // The events of "data", in order, read with DecodeBatch's rules and errors.
  Result<std::span<const EventView>> Read(std::string_view json);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes a batch and validates every event with MakeEvent (for retention files, which hold
// only events the agent queued itself). Errors are DecodeBatch's, or MakeEvent's for the first
// event that does not pass ("Bad event type", "Bad content-type for type <type>").
Result<std::vector<EventMonitoring>> DecodeEvents(std::string_view json);

// The events of a retention file. Its body must be a batch (DecodeBatch's errors otherwise); an
// element of "data" that is not a valid event (not an object, a field that is not a string, an
// unknown type or content type) is counted in `Invalid` and left out, so that one bad event does
// not hold back the others. `FirstInvalid` names the first one: "data[<index>]: <error>".
struct StoredEvents {
  std::vector<EventMonitoring> Events;
  size_t Invalid = 0;
  std::string FirstInvalid;
};
Result<StoredEvents> DecodeStoredEvents(std::string_view json);

// Appends the JSON batch body {"version":"1.0.0","data":[...]} of the events, then of `extra`
// when given (the count metric a send appends without copying the batch). Compact, keys in the
// order type, version, contentType, content, strings escaped by utils::AppendJSONString. A batch
// always has a list: no events give "data":[], never null (receivers read both as empty).
void AppendBatch(std::string& out, std::span<const EventMonitoring> events,
                 const EventMonitoring* extra = nullptr);
std::string EncodeBatch(std::span<const EventMonitoring> events,
                        const EventMonitoring* extra = nullptr);

// A value handed to AddMetric. Kinds outside the accepted ones (booleans, 8-bit integers, values
// a dynamic source could not map) are rejected with "Bad type of value".
struct OtherValue {
  std::string kind;  // the name of its kind, for the debug line
  std::string text;  // its default text form
};
using MetricValue =
    std::variant<std::monostate, bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t,
                 int64_t, uint64_t, float, double, std::string, std::string_view, OtherValue>;

// The value's kind name and default text form, for the "[%s]%v => %s" debug line.
std::string KindName(const MetricValue& value);
std::string ValueText(const MetricValue& value);

// Appends the metric line "<ts>// <name>{<tags>} <value>" (no line terminator). Fails with
// "Bad type of value" (appending nothing) for a rejected kind, with or without `force_quote`.
// Value forms: integers in decimal; float and double with six decimals of their exact value
// ("NaN", "+Inf", "-Inf"); a string of digits with an optional fraction bare; any other string,
// and every string when `force_quote` is set, in platform::Quote's form. With `force_quote` a
// number is written as its usual text in double quotes: "42", "12.500000".
Result<> AppendMetricLine(std::string& out, int64_t timestamp_us, std::string_view name,
                          const utils::Tags& tags, const MetricValue& value, bool force_quote);

// Appends the log line in metric-line form "<ts>// <name>{<tags>} <quoted message>".
void AppendLogLine(std::string& out, int64_t timestamp_us, std::string_view name,
                   const utils::Tags& tags, std::string_view message);

// The JSON log record of followed log files. JSON keys in this order: "loggroup", "timestamp",
// "message", "tags", "metadata"; the two maps are left out when empty.
struct logLine {
  std::string Loggroup;
  std::string Timestamp;  // RFC 3339, whole seconds
  std::string Message;
  utils::Tags Tags;
  utils::Tags Metadata;
};
// Never fails today: invalid UTF-8 is written as \ufffd rather than refused.
Result<std::string> EncodeLogLine(const logLine& line);
// The same record appended to `out`, from its parts: what a caller that queues many records
// uses, with one buffer for all of them.
void AppendLogRecord(std::string& out, std::string_view loggroup,
                     std::chrono::system_clock::time_point time, std::chrono::seconds utcOffset,
                     std::string_view message, const utils::Tags& tags,
                     const utils::Tags& metadata);

// RFC 3339 with whole seconds (rounded down) in the given zone offset: "2024-03-18T18:37:06Z"
// for offset 0, "2024-03-18T19:37:06+01:00" otherwise. Seconds of an offset are not shown.
std::string FormatRFC3339(std::chrono::system_clock::time_point time,
                          std::chrono::seconds utc_offset);
// The same text written to `out`; returns its length.
size_t AppendRFC3339(char (&out)[64], std::chrono::system_clock::time_point time,
                     std::chrono::seconds utc_offset);
// The same in the host's local zone.
std::string FormatRFC3339Local(std::chrono::system_clock::time_point time);

// Timestamp of metric lines: the time rounded down to whole seconds, in microseconds.
int64_t WholeSecondMicros(std::chrono::system_clock::time_point time);

}  // namespace ostrel::eventmonitoring
