// Writing MetricFamily messages for the tests and the benchmark, field by field, so that a test
// can build well-formed bodies and break them exactly where it wants.
#pragma once

#include <protozero/pbf_writer.hpp>
#include <protozero/varint.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collectdata/prometheus/exposition.h"

namespace ostrel::collectdata::prometheus::testing {

// A message under construction: add fields, take the bytes.
class Message {
 public:
  Message& String(uint32_t field, std::string_view text) {
    writer_.add_string(field, text.data(), text.size());
    return *this;
  }
  Message& Bytes(uint32_t field, const std::string& bytes) { return String(field, bytes); }
  Message& Double(uint32_t field, double value) {
    writer_.add_double(field, value);
    return *this;
  }
  Message& Varint(uint32_t field, uint64_t value) {
    writer_.add_uint64(field, value);
    return *this;
  }
  Message& Int64(uint32_t field, int64_t value) {
    writer_.add_int64(field, value);
    return *this;
  }
  Message& Fixed32(uint32_t field, uint32_t value) {
    writer_.add_fixed32(field, value);
    return *this;
  }
  // Bytes written as they are, for fields no writer would produce.
  Message& Raw(const std::string& bytes) {
    data_ += bytes;
    return *this;
  }
  std::string str() const { return data_; }

 private:
  std::string data_;
  protozero::pbf_writer writer_{data_};
};

inline std::string LabelPairMessage(std::string_view name, std::string_view value) {
  return Message().String(1, name).String(2, value).str();
}

inline std::string ValueMessage(double value) {
  return Message().Double(1, value).str();
}

// A Metric with labels, and at most one of the three values at field 2 (gauge), 3 (counter) or
// 5 (untyped); 0 for none.
inline std::string MetricMessage(const std::vector<std::pair<std::string, std::string>>& labels,
                                 uint32_t valueField, double value,
                                 std::optional<int64_t> timestampMs = std::nullopt) {
  Message m;
  for (const auto& [name, v] : labels) m.Bytes(1, LabelPairMessage(name, v));
  if (valueField != 0) m.Bytes(valueField, ValueMessage(value));
  if (timestampMs) m.Int64(6, *timestampMs);
  return m.str();
}

inline std::string FamilyMessage(std::string_view name, MetricType type,
                                 const std::vector<std::string>& metrics,
                                 std::string_view help = "") {
  Message m;
  m.String(1, name);
  if (!help.empty()) m.String(2, help);
  m.Varint(3, static_cast<uint64_t>(type));
  for (const std::string& metric : metrics) m.Bytes(4, metric);
  return m.str();
}

// Each message preceded by its length as a varint.
inline std::string Delimited(const std::vector<std::string>& messages) {
  std::string body;
  for (const std::string& message : messages) {
    protozero::add_varint_to_buffer(&body, message.size());
    body += message;
  }
  return body;
}

}  // namespace ostrel::collectdata::prometheus::testing
