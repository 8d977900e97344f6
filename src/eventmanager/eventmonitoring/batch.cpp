// The batch body: the JSON envelope of every post to the platform, of the gateway's requests and
// of every retention file.
#include <algorithm>

#include <simdjson.h>

#include "eventmanager/eventmonitoring/eventmonitoring.h"
#include "platform/heap.h"
#include "utils/json.h"

namespace ostrel::eventmonitoring {
namespace {

// The fixed parts of an event object, built once: only the version and the content are
// escaped per event.
constexpr std::string_view kTypePart[] = {
    R"({"type":"metric","version":)",
    R"({"type":"log","version":)",
};
constexpr std::string_view kContentTypePart[] = {
    R"(,"contentType":"openmetric/plaintext","content":)",
    R"(,"contentType":"openmetric/binary","content":)",
    R"(,"contentType":"warp10/plaintext","content":)",
    R"(,"contentType":"application/vnd.ostrel+log","content":)",
    R"(,"contentType":"ostrellog/json","content":)",
};
constexpr std::string_view kQuotedVersion = R"("1.0.0")";
constexpr std::string_view kBatchStart = R"({"version":"1.0.0","data":[)";
constexpr std::string_view kBatchEnd = "]}";
// The bytes an event takes besides its content, with an ordinary version: the longest type
// part, the version, the longest content type part, the content's quotes, "}" and ",".
constexpr size_t kEventOverhead = [] {
  size_t type = 0, content_type = 0;
  for (std::string_view part : kTypePart) type = std::max(type, part.size());
  for (std::string_view part : kContentTypePart) content_type = std::max(content_type, part.size());
  return type + kQuotedVersion.size() + content_type + 4;
}();

void AppendEvent(std::string& out, const EventMonitoring& event) {
  out.append(kTypePart[static_cast<size_t>(event.TypeEvent)]);
  if (event.Version == kVersion) {
    out.append(kQuotedVersion);
  } else {
    utils::AppendJSONString(out, event.Version);
  }
  out.append(kContentTypePart[static_cast<size_t>(event.ContentType)]);
  utils::AppendJSONString(out, event.Content);
  out.push_back('}');
}

std::string_view TypeText(simdjson::dom::element_type type) {
  using simdjson::dom::element_type;
  switch (type) {
    case element_type::ARRAY:
      return "an array";
    case element_type::OBJECT:
      return "an object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      return "a number";
    case element_type::STRING:
      return "a string";
    case element_type::BOOL:
      return "a boolean";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "a value";
}

// Reads a string member into `field` (a std::string, or a view of the parser's buffers). null
// leaves the field as it is, like a missing key. Any other kind gives false: a sender that puts a
// number where a text belongs has a bug that should not be hidden.
template <typename Text>
bool ReadString(simdjson::dom::element value, Text& field) {
  std::string_view text;
  if (value.get_string().get(text) == simdjson::SUCCESS) {
    field = text;
    return true;
  }
  return value.is_null();
}

template <typename Event>
Result<> ReadEvent(simdjson::dom::element value, size_t index, Event& event) {
  if (value.is_null()) return {};  // a null event decodes as an empty one
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) {
    return Failf("Invalid batch: data[{}] is {}, not an object", index, TypeText(value.type()));
  }
  for (simdjson::dom::key_value_pair member : object) {
    decltype(&event.Type) field = nullptr;
    std::string_view name;
    if (utils::EqualFoldKey(member.key, "type")) {
      field = &event.Type, name = "type";
    } else if (utils::EqualFoldKey(member.key, "version")) {
      field = &event.Version, name = "version";
    } else if (utils::EqualFoldKey(member.key, "contentType")) {
      field = &event.ContentType, name = "contentType";
    } else if (utils::EqualFoldKey(member.key, "content")) {
      field = &event.Content, name = "content";
    } else {
      continue;
    }
    if (!ReadString(member.value, *field)) {
      return Failf("Invalid batch: data[{}].{} is {}, not a string", index, name,
                   TypeText(member.value.type()));
    }
  }
  return {};
}

}  // namespace

void AppendBatch(std::string& out, std::span<const EventMonitoring> events,
                 const EventMonitoring* extra) {
  // One allocation for the whole body: the contents are plain ASCII almost always, so their
  // lengths plus the fixed parts are what the body takes.
  size_t size = kBatchStart.size() + kBatchEnd.size();
  for (const EventMonitoring& event : events) size += event.Content.size() + kEventOverhead;
  if (extra != nullptr) size += extra->Content.size() + kEventOverhead;
  out.reserve(out.size() + size);
  platform::PrefaultForWrite(out.data() + out.size(), size);

  out.append(kBatchStart);
  // The contents lie wherever their events were made, long before, mostly out of the caches:
  // asking for those a few events ahead keeps the copy from waiting on memory at each event.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < events.size(); ++i) {
    if (i + kAhead < events.size()) {
      const std::string& ahead = events[i + kAhead].Content;
      __builtin_prefetch(ahead.data());
      if (ahead.size() > 64) __builtin_prefetch(ahead.data() + 64);
      if (ahead.size() > 128) __builtin_prefetch(ahead.data() + 128);
    }
    if (i != 0) out.push_back(',');
    AppendEvent(out, events[i]);
  }
  const bool first = events.empty();
  if (extra != nullptr) {
    if (!first) out.push_back(',');
    AppendEvent(out, *extra);
  }
  out.append(kBatchEnd);
}

std::string EncodeBatch(std::span<const EventMonitoring> events, const EventMonitoring* extra) {
  std::string out;
  AppendBatch(out, events, extra);
  return out;
}

namespace {

// The batch decoder, into texts of their own (RawEvent) or views of the parser's buffers
// (EventView). With `skipped` set, an element of "data" that cannot be read as an event is left
// out and its error appended there instead of failing the whole batch.
template <typename Event>
Result<> Decode(std::string_view json, simdjson::dom::parser& parser, std::string_view& version,
                std::vector<Event>& data, std::vector<std::pair<size_t, Error>>* skipped) {
  version = {};
  data.clear();
  Result<std::string_view> value = utils::FirstJSONValue(json);
  if (!value) return std::unexpected(value.error());

  simdjson::dom::element root;
  // The value is a slice of the caller's buffer, without the padding simdjson reads past the
  // end, so the parser copies it.
  if (auto error = parser.parse(value->data(), value->size(), true).get(root); error) {
    return Failf("Invalid JSON: {}", simdjson::error_message(error));
  }

  if (root.is_null()) return {};  // "null" is no batch at all: nothing to deliver
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) {
    return Failf("Invalid batch: the body is {}, not an object", TypeText(root.type()));
  }
  for (simdjson::dom::key_value_pair member : object) {
    if (utils::EqualFoldKey(member.key, "version")) {
      if (!ReadString(member.value, version)) {
        return Failf("Invalid batch: version is {}, not a string", TypeText(member.value.type()));
      }
    } else if (utils::EqualFoldKey(member.key, "data")) {
      // A repeated key replaces the earlier list, as it would replace any other field.
      data.clear();
      if (skipped) skipped->clear();
      if (member.value.is_null()) continue;
      simdjson::dom::array array;
      if (member.value.get_array().get(array) != simdjson::SUCCESS) {
        return Failf("Invalid batch: data is {}, not an array", TypeText(member.value.type()));
      }
      // The parser's count saturates at 2^24 - 1, so it only sizes the reservation.
      data.reserve(array.size());
      size_t index = 0;
      for (simdjson::dom::element element : array) {
        Event event;
        if (auto read = ReadEvent(element, index, event); !read) {
          if (!skipped) return std::unexpected(read.error());
          skipped->emplace_back(index, std::move(read.error()));
        } else {
          data.push_back(std::move(event));
        }
        ++index;
      }
    }
  }
  return {};
}

Result<RawBatch> DecodeRaw(std::string_view json, std::vector<std::pair<size_t, Error>>* skipped) {
  simdjson::dom::parser parser;
  std::string_view version;
  RawBatch batch;
  if (auto decoded = Decode(json, parser, version, batch.Data, skipped); !decoded) {
    return std::unexpected(decoded.error());
  }
  batch.Version = version;
  return batch;
}

}  // namespace

struct BatchReader::Impl {
  simdjson::dom::parser parser;
  std::vector<EventView> events;
};

BatchReader::BatchReader() : impl_(std::make_unique<Impl>()) {}
BatchReader::~BatchReader() = default;

Result<std::span<const EventView>> BatchReader::Read(std::string_view json) {
  std::string_view version;
  if (auto decoded = Decode(json, impl_->parser, version, impl_->events, nullptr); !decoded) {
    impl_->events.clear();
    return std::unexpected(decoded.error());
  }
  return std::span<const EventView>(impl_->events);
}

Result<RawBatch> DecodeBatch(std::string_view json) {
  return DecodeRaw(json, nullptr);
}

Result<StoredEvents> DecodeStoredEvents(std::string_view json) {
  std::vector<std::pair<size_t, Error>> skipped;
  Result<RawBatch> batch = DecodeRaw(json, &skipped);
  if (!batch) return std::unexpected(batch.error());
  StoredEvents stored;
  stored.Events.reserve(batch->Data.size());
  // Indexes of the elements read, to name the invalid ones by their place in the file.
  size_t next_skipped = 0, index = 0;
  const auto note = [&](size_t at, const Error& error) {
    if (stored.Invalid++ == 0) stored.FirstInvalid = fmt::format("data[{}]: {}", at, error.message);
  };
  for (RawEvent& raw : batch->Data) {
    while (next_skipped < skipped.size() && skipped[next_skipped].first == index) {
      note(index, skipped[next_skipped].second);
      ++next_skipped, ++index;
    }
    Result<EventMonitoring> event =
        MakeEvent(raw.Type, std::move(raw.Version), raw.ContentType, std::move(raw.Content));
    if (event) {
      stored.Events.push_back(std::move(*event));
    } else {
      note(index, event.error());
    }
    ++index;
  }
  for (; next_skipped < skipped.size(); ++next_skipped) {
    note(skipped[next_skipped].first, skipped[next_skipped].second);
  }
  return stored;
}

Result<std::vector<EventMonitoring>> DecodeEvents(std::string_view json) {
  Result<RawBatch> batch = DecodeBatch(json);
  if (!batch) return std::unexpected(batch.error());
  std::vector<EventMonitoring> events;
  events.reserve(batch->Data.size());
  for (RawEvent& raw : batch->Data) {
    Result<EventMonitoring> event =
        MakeEvent(raw.Type, std::move(raw.Version), raw.ContentType, std::move(raw.Content));
    if (!event) return std::unexpected(event.error());
    events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace ostrel::eventmonitoring
