// Length-delimited io.prometheus.client.MetricFamily messages, decoded with protozero from the
// field numbers of the published metrics.proto (proto2):
//
//   MetricFamily { 1 name: string, 2 help: string, 3 type: MetricType, 4 metric: Metric* }
//   Metric       { 1 label: LabelPair*, 2 gauge: Gauge, 3 counter: Counter, 4 summary: Summary,
//                  5 untyped: Untyped, 6 timestamp_ms: int64, 7 histogram: Histogram }
//   LabelPair    { 1 name: string, 2 value: string }
//   Gauge, Untyped { 1 value: double }   Counter { 1 value: double, 2 exemplar: Exemplar }
//
// Summaries and histograms are walked field by field against their schema (so a broken one fails
// like any other broken message) but nothing of them is kept: their series carry no value here.
// A field number we do not know is skipped, as the format's rules for newer producers require; a
// field we know with another wire type than its declaration is a broken message.
#include <protozero/exception.hpp>
#include <protozero/pbf_reader.hpp>
#include <protozero/varint.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "collectdata/prometheus/exposition.h"
#include "platform/quote.h"
#include "platform/utf8.h"

namespace ostrel::collectdata::prometheus {
namespace {

using protozero::pbf_wire_type;

// A broken message: why, in our words (protozero's exceptions say little).
struct Broken {
  std::string reason;
};

std::string_view WireName(pbf_wire_type type) {
  switch (type) {
    case pbf_wire_type::varint:
      return "varint";
    case pbf_wire_type::fixed64:
      return "64-bit";
    case pbf_wire_type::length_delimited:
      return "length-delimited";
    case pbf_wire_type::fixed32:
      return "32-bit";
    default:
      return "unknown";
  }
}

// One field of a message we only check: its number, its wire type, and for a message field the
// rules of that message. A repeated number field may also come packed (one length-delimited run).
struct Rule {
  uint32_t field;
  pbf_wire_type type;
  std::span<const Rule> message = {};
  bool packable = false;
};

constexpr Rule kTimestampRules[] = {
    {1, pbf_wire_type::varint},  // seconds
    {2, pbf_wire_type::varint},  // nanos
};
constexpr Rule kLabelPairRules[] = {
    {1, pbf_wire_type::length_delimited},
    {2, pbf_wire_type::length_delimited},
};
constexpr Rule kExemplarRules[] = {
    {1, pbf_wire_type::length_delimited, kLabelPairRules},
    {2, pbf_wire_type::fixed64},
    {3, pbf_wire_type::length_delimited, kTimestampRules},
};
constexpr Rule kQuantileRules[] = {
    {1, pbf_wire_type::fixed64},
    {2, pbf_wire_type::fixed64},
};
constexpr Rule kSummaryRules[] = {
    {1, pbf_wire_type::varint},   // sample_count
    {2, pbf_wire_type::fixed64},  // sample_sum
    {3, pbf_wire_type::length_delimited, kQuantileRules},
};
constexpr Rule kBucketRules[] = {
    {1, pbf_wire_type::varint},   // cumulative_count
    {2, pbf_wire_type::fixed64},  // upper_bound
    {3, pbf_wire_type::length_delimited, kExemplarRules},
    {4, pbf_wire_type::fixed64},  // cumulative_count_float
};
constexpr Rule kSpanRules[] = {
    {1, pbf_wire_type::varint},  // offset
    {2, pbf_wire_type::varint},  // length
};
constexpr Rule kSparseBucketsRules[] = {
    {1, pbf_wire_type::length_delimited, kSpanRules},
    {2, pbf_wire_type::varint, {}, true},   // delta
    {3, pbf_wire_type::fixed64, {}, true},  // count
};
constexpr Rule kHistogramRules[] = {
    {1, pbf_wire_type::varint},   // sample_count
    {2, pbf_wire_type::fixed64},  // sample_sum
    {3, pbf_wire_type::length_delimited, kBucketRules},
    {4, pbf_wire_type::varint},   // sb_schema
    {5, pbf_wire_type::fixed64},  // sb_zero_threshold
    {6, pbf_wire_type::varint},   // sb_zero_count
    {7, pbf_wire_type::length_delimited, kSparseBucketsRules},
    {8, pbf_wire_type::length_delimited, kSparseBucketsRules},
    {9, pbf_wire_type::fixed64},   // sample_count_float
    {10, pbf_wire_type::fixed64},  // sb_zero_count_float
};

void Expect(const protozero::pbf_reader& reader, pbf_wire_type type, std::string_view what) {
  if (reader.wire_type() != type) {
    throw Broken{fmt::format("field {} ({}) is {}, not {}", reader.tag(), what,
                             WireName(reader.wire_type()), WireName(type))};
  }
}

// Checks a packed run of varints or 64-bit numbers.
void CheckPacked(protozero::data_view run, pbf_wire_type element, uint32_t field) {
  if (element == pbf_wire_type::fixed64) {
    if (run.size() % 8 != 0) {
      throw Broken{fmt::format("field {}: packed 64-bit run of {} bytes", field, run.size())};
    }
    return;
  }
  const char* at = run.data();
  const char* end = run.data() + run.size();
  while (at != end) protozero::skip_varint(&at, end);
}

// Walks a message we only check: every known field has its declared wire type, every
// sub-message is well-formed, every unknown field can be skipped.
void Check(protozero::pbf_reader reader, std::span<const Rule> rules) {
  while (reader.next()) {
    const Rule* rule = nullptr;
    for (const Rule& r : rules) {
      if (r.field == reader.tag()) rule = &r;
    }
    if (rule == nullptr) {
      reader.skip();
      continue;
    }
    if (rule->packable && reader.wire_type() == pbf_wire_type::length_delimited) {
      CheckPacked(reader.get_view(), rule->type, rule->field);
      continue;
    }
    if (reader.wire_type() != rule->type) {
      throw Broken{fmt::format("field {} is {}, not {}", reader.tag(), WireName(reader.wire_type()),
                               WireName(rule->type))};
    }
    if (!rule->message.empty()) {
      Check(protozero::pbf_reader(reader.get_view()), rule->message);
    } else {
      reader.skip();
    }
  }
}

// Gauge, Counter and Untyped: the value (field 1) of the last occurrence that has one. An
// occurrence without it still makes the value present, as 0.
void ReadValue(protozero::pbf_reader reader, std::optional<double>& value, bool counter) {
  if (!value) value = 0.0;
  while (reader.next()) {
    if (reader.tag() == 1) {
      Expect(reader, pbf_wire_type::fixed64, "value");
      value = reader.get_double();
    } else if (counter && reader.tag() == 2) {
      Expect(reader, pbf_wire_type::length_delimited, "exemplar");
      Check(protozero::pbf_reader(reader.get_view()), kExemplarRules);
    } else {
      reader.skip();
    }
  }
}

std::string_view ReadString(protozero::pbf_reader& reader, std::string_view what) {
  Expect(reader, pbf_wire_type::length_delimited, what);
  const protozero::data_view view = reader.get_view();
  return std::string_view(view.data(), view.size());
}

class Decoder {
 public:
  Result<Exposition> Run(std::string_view body) {
    // A label takes 16 to 32 bytes on the wire. Reserving for one per 32 bytes spares most
    // copies of a growing array and asks for no more memory than the body holds (an entry is 32
    // bytes); pages never written are never resident.
    out_.labels.reserve(body.size() / sizeof(LabelPair));
    const char* const begin = body.data();
    const char* at = begin;
    const char* const end = body.data() + body.size();
    int number = 0;
    while (at != end) {
      ++number;
      const size_t offset = static_cast<size_t>(at - begin);
      try {
        uint64_t length = 0;
        try {
          length = protozero::decode_varint(&at, end);
        } catch (const protozero::end_of_buffer_exception&) {
          throw Broken{"the body ends inside the length of the message"};
        }
        const auto left = static_cast<uint64_t>(end - at);
        if (length > left) {
          throw Broken{
              fmt::format("length {} runs past the end of the body ({} bytes left)", length, left)};
        }
        ReadFamily(std::string_view(at, static_cast<size_t>(length)));
        at += length;
      } catch (const Broken& broken) {
        return Failf("delimited MetricFamily #{} at byte {}: {}", number, offset, broken.reason);
      } catch (const protozero::exception& e) {
        return Failf("delimited MetricFamily #{} at byte {}: {}", number, offset, Reason(e));
      }
    }
    return std::move(out_);
  }

 private:
  static std::string Reason(const protozero::exception& e) {
    if (dynamic_cast<const protozero::end_of_buffer_exception*>(&e) != nullptr) {
      return "a field runs past the end of its message";
    }
    if (dynamic_cast<const protozero::varint_too_long_exception*>(&e) != nullptr) {
      return "a varint longer than 10 bytes";
    }
    if (dynamic_cast<const protozero::unknown_pbf_wire_type_exception*>(&e) != nullptr) {
      return "a field of an unknown or unsupported wire type (groups included)";
    }
    if (dynamic_cast<const protozero::invalid_tag_exception*>(&e) != nullptr) {
      return "a field number of 0 or in the reserved range 19000-19999";
    }
    if (dynamic_cast<const protozero::invalid_length_exception*>(&e) != nullptr) {
      return "an invalid length";
    }
    return e.what();
  }

  void ReadFamily(std::string_view message) {
    Family family{.type = MetricType::kCounter};  // the declared default
    family.series.reserve(CountMetrics(message));
    protozero::pbf_reader reader(message.data(), message.size());
    while (reader.next()) {
      switch (reader.tag()) {
        case 1:
          family.name = ReadString(reader, "name");
          break;
        case 3: {
          Expect(reader, pbf_wire_type::varint, "type");
          const int32_t type = reader.get_enum();
          // An enumeration value this reader does not know leaves the field unset, as proto2
          // does with closed enumerations.
          if (type >= 0 && type <= static_cast<int32_t>(MetricType::kGaugeHistogram)) {
            family.type = static_cast<MetricType>(type);
          }
          break;
        }
        case 4:
          Expect(reader, pbf_wire_type::length_delimited, "metric");
          family.series.push_back(ReadMetric(protozero::pbf_reader(reader.get_view())));
          break;
        case 2:
          (void)ReadString(reader, "help");
          break;
        default:
          reader.skip();
      }
    }
    if (!ValidMetricName(family.name)) {
      throw Broken{fmt::format("invalid metric name {}", platform::Quote(family.name))};
    }
    for (const Series& series : family.series) {
      if (!DistinctLabelNames(out_.Labels(series))) {
        throw Broken{
            fmt::format("duplicate label names for metric {}", platform::Quote(family.name))};
      }
    }
    auto [at, added] = byName_.try_emplace(family.name, out_.families.size());
    if (added) {
      out_.families.push_back(std::move(family));
    } else {
      out_.families[at->second] = std::move(family);
    }
  }

  // The metric fields of a family message, counted by skipping from field to field (a broken
  // message ends the count; the reading proper reports it).
  static size_t CountMetrics(std::string_view message) {
    size_t count = 0;
    try {
      protozero::pbf_reader reader(message.data(), message.size());
      while (reader.next()) {
        count += reader.tag() == 4;
        reader.skip();
      }
    } catch (const protozero::exception&) {
    }
    return count;
  }

  Series ReadMetric(protozero::pbf_reader reader) {
    Series series{.firstLabel = static_cast<uint32_t>(out_.labels.size())};
    while (reader.next()) {
      switch (reader.tag()) {
        case 1:
          Expect(reader, pbf_wire_type::length_delimited, "label");
          out_.labels.push_back(ReadLabel(protozero::pbf_reader(reader.get_view())));
          ++series.labelCount;
          break;
        case 2:
          Expect(reader, pbf_wire_type::length_delimited, "gauge");
          ReadValue(protozero::pbf_reader(reader.get_view()), series.gauge, false);
          break;
        case 3:
          Expect(reader, pbf_wire_type::length_delimited, "counter");
          ReadValue(protozero::pbf_reader(reader.get_view()), series.counter, true);
          break;
        case 4:
          Expect(reader, pbf_wire_type::length_delimited, "summary");
          Check(protozero::pbf_reader(reader.get_view()), kSummaryRules);
          break;
        case 5:
          Expect(reader, pbf_wire_type::length_delimited, "untyped");
          ReadValue(protozero::pbf_reader(reader.get_view()), series.untyped, false);
          break;
        case 6:
          Expect(reader, pbf_wire_type::varint, "timestamp_ms");
          series.timestampMs = reader.get_int64();
          break;
        case 7:
          Expect(reader, pbf_wire_type::length_delimited, "histogram");
          Check(protozero::pbf_reader(reader.get_view()), kHistogramRules);
          break;
        default:
          reader.skip();
      }
    }
    return series;
  }

  LabelPair ReadLabel(protozero::pbf_reader reader) {
    LabelPair label;
    while (reader.next()) {
      if (reader.tag() == 1) {
        label.name = ReadString(reader, "name");
      } else if (reader.tag() == 2) {
        label.value = ReadString(reader, "value");
      } else {
        reader.skip();
      }
    }
    // The names end up as tag names of our metric lines, which cannot carry any other character.
    if (!ValidLabelName(label.name)) {
      throw Broken{fmt::format("invalid label name {}", platform::Quote(label.name))};
    }
    if (label.name == "__name__") {
      throw Broken{fmt::format("label name {} is reserved", platform::Quote(label.name))};
    }
    if (!platform::ValidUtf8(label.value)) {
      throw Broken{fmt::format("invalid label value {}", platform::Quote(label.value))};
    }
    return label;
  }

  Exposition out_;
  std::unordered_map<std::string_view, size_t> byName_;
};

}  // namespace

Result<Exposition> ParseDelimited(std::string_view body) {
  return Decoder().Run(body);
}

}  // namespace ostrel::collectdata::prometheus
