#include "collectdata/log/position.h"

#include <sys/stat.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <simdjson.h>

#include "utils/json.h"

namespace ostrel::collectdata::log {
namespace {

constexpr mode_t kFileMode = 0600;
// The file holds one path and one offset per followed file, some 100 bytes each: room for far
// more files than one agent follows.
constexpr size_t kMaxPositionFileBytes = size_t{16} << 20;

}  // namespace

std::string PositionFileName(const std::string& retentionPath) {
  return retentionPath + "/position";
}

std::string EncodePositions(const std::map<std::string, int64_t>& list) {
  std::string out = "{";
  bool first = true;
  for (const auto& [path, offset] : list) {  // std::map: ascending byte order
    if (!first) out += ',';
    first = false;
    utils::AppendJSONKey(out, path);
    fmt::format_to(std::back_inserter(out), "{}", offset);
  }
  out += '}';
  return out;
}

Result<std::map<std::string, int64_t>> DecodePositions(const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto error = parser.parse(text).get(root); error != simdjson::SUCCESS) {
    return Failf("Invalid JSON: {}", simdjson::error_message(error));
  }
  std::map<std::string, int64_t> list;
  if (root.is_null()) return list;
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) {
    return Fail("Invalid JSON: not an object");
  }
  for (simdjson::dom::key_value_pair member : object) {
    int64_t offset = 0;
    if (member.value.get_int64().get(offset) != simdjson::SUCCESS) {
      return Failf("Bad position for {}", member.key);
    }
    list[std::string(member.key)] = offset;  // a repeated key: the last one wins
  }
  return list;
}

PositionFile::PositionFile(std::string filename, std::shared_ptr<logger::Logger> logger,
                           utils::FileOps ops)
    : filename_(std::move(filename)),
      logger_(logger ? std::move(logger) : logger::Discard()),
      ops_(utils::WithLocalFileOps(std::move(ops))) {}

void PositionFile::Load() {
  std::map<std::string, int64_t> loaded;
  if (!ops_.fileExists(filename_)) {
    logger_->Info("Position file does not exists, use a new one");
  } else {
    Result<std::string> text = ops_.readFile(filename_, kMaxPositionFileBytes);
    Result<std::map<std::string, int64_t>> list =
        text ? DecodePositions(*text) : std::unexpected(text.error());
    if (list) {
      loaded = std::move(*list);
    } else {
      logger_->Failure("Position file cannot be read, use a new one", list.error());
    }
  }
  std::lock_guard lock(mu_);
  list_ = std::move(loaded);
}

Result<> PositionFile::Write(const std::string& body) const {
  // Beside the file, so the rename stays on one file system; the leading "." keeps it out of
  // the retention store's listing.
  const std::filesystem::path target(filename_);
  const std::string temporary =
      (target.parent_path() / fmt::format(".{}.tmp", target.filename().string())).string();
  return utils::WriteFileInPlace(ops_, temporary, filename_, body, kFileMode, true);
}

void PositionFile::Save() {
  std::string encoded;
  {
    std::lock_guard lock(mu_);
    encoded = EncodePositions(list_);
  }
  // Written outside the lock: the followers' offsets may move meanwhile, and the next save
  // writes them. Saves come one at a time, from the manager's stop.
  Result<> done = Write(encoded);
  if (!done) {
    logger_->Failure("Error saving position status file", done.error());
  }
}

int64_t PositionFile::GetPosition(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = list_.find(path);
  return it == list_.end() ? -1 : it->second;
}

void PositionFile::SetPosition(const std::string& path, int64_t offset) {
  std::lock_guard lock(mu_);
  list_[path] = offset;
}

}  // namespace ostrel::collectdata::log
