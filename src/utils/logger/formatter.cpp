#include "utils/logger/formatter.h"

#include <ctime>
#include <memory>

#include <fmt/format.h>

namespace ostrel::logger {

namespace {

// A strftime output longer than this is taken for a runaway layout and dropped.
constexpr std::size_t kMaxTimeText = 4096;

void AppendTime(std::string& out, std::chrono::system_clock::time_point time,
                const std::string& layout) {
  if (layout.empty()) return;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return;
  char small[128];
  std::size_t n = std::strftime(small, sizeof small, layout.c_str(), &local);
  if (n > 0) {
    out.append(small, n);
    return;
  }
  // strftime gives 0 both for "did not fit" and for an empty result; only a bigger buffer
  // tells them apart.
  for (std::size_t size = 1024; size <= kMaxTimeText; size *= 4) {
    auto buffer = std::make_unique<char[]>(size);
    n = std::strftime(buffer.get(), size, layout.c_str(), &local);
    if (n > 0) {
      out.append(buffer.get(), n);
      return;
    }
  }
}

}  // namespace

Formatter::Formatter(std::string_view layout) {
  // localtime_r need not read TZ again; take the zone as it is when the logger is built.
  tzset();
  std::size_t pos = 0;
  while (pos < layout.size()) {
    const std::size_t open = layout.find("%{", pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = layout.find('}', open + 2);
    if (close == std::string_view::npos) break;
    // "%{mess %{message}": the first opening is unterminated text, the second a placeholder.
    const std::size_t inner = layout.find("%{", open + 2);
    if (inner < close) {
      AddLiteral(layout.substr(pos, inner - pos));
      pos = inner;
      continue;
    }
    AddLiteral(layout.substr(pos, open - pos));
    const std::string_view inside = layout.substr(open + 2, close - open - 2);
    const std::size_t colon = inside.find(':');
    const std::string_view name = inside.substr(0, colon);
    const std::string_view option =
        colon == std::string_view::npos ? std::string_view() : inside.substr(colon + 1);
    if (name == "message") {
      parts_.push_back({Kind::Message, {}});
    } else if (name == "level") {
      parts_.push_back({Kind::Level, {}});
    } else if (name == "time") {
      parts_.push_back({Kind::Time, std::string(option.empty() ? kDefaultTimeLayout : option)});
    } else if (name == "module") {
      parts_.push_back({Kind::Module, {}});
    } else if (name == "id") {
      parts_.push_back({Kind::Id, {}});
    } else {
      AddLiteral(layout.substr(open, close + 1 - open));
    }
    pos = close + 1;
  }
  AddLiteral(layout.substr(pos));
}

void Formatter::AddLiteral(std::string_view text) {
  if (text.empty()) return;
  literalSize_ += text.size();
  if (!parts_.empty() && parts_.back().kind == Kind::Literal) {
    parts_.back().text.append(text);
  } else {
    parts_.push_back({Kind::Literal, std::string(text)});
  }
}

std::string Formatter::Format(const Record& record) const {
  std::string out;
  // Room for the literals, the message and a date: one allocation in the common case.
  out.reserve(literalSize_ + record.message.size() + 32);
  FormatTo(out, record);
  return out;
}

void Formatter::FormatTo(std::string& out, const Record& record) const {
  for (const Part& part : parts_) {
    switch (part.kind) {
      case Kind::Literal:
        out.append(part.text);
        break;
      case Kind::Message:
        out.append(record.message);
        break;
      case Kind::Level:
        out.append(LevelName(record.level));
        break;
      case Kind::Time:
        AppendTime(out, record.time, part.text);
        break;
      case Kind::Module:
        out.append(record.module);
        break;
      case Kind::Id:
        fmt::format_to(std::back_inserter(out), "{}", record.id);
        break;
    }
  }
}

}  // namespace ostrel::logger
