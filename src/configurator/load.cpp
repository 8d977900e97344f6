#include "configurator/load.h"

#include <glob.h>

#include <chrono>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "configurator/decode.h"
#include "platform/file.h"

namespace ostrel::configurator {

namespace {

using utils::List;
using utils::Value;

// Paths matching a glob pattern in lexical order; a directory that does not exist gives none.
std::vector<std::string> Glob(const std::string& pattern) {
  std::vector<std::string> paths;
  glob_t g{};
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) paths.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  return paths;
}

size_t CountCollectBlocks(const std::string& text) {
  size_t count = 0;
  const std::string needle = "\ncollect:\n";
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++count;
  }
  return count;
}

bool ReadBool(const std::optional<Value>& v) {
  if (!v) return false;
  if (v->IsBool()) return v->AsBool();
  if (v->IsInt()) return v->AsInt() != 0;
  if (v->IsString()) {
    const std::string& s = v->AsString();
    return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
  }
  return false;
}

}  // namespace

Loader::Loader(std::FILE* out, std::FILE* err) : out_(out), err_(err), reader_(err) {
  reader_.SetDefault("output.retention.file_number_limit", kDefaultFileNumberLimit);
}

Loader::~Loader() {
  StopWatching();
}

void Loader::StopWatching() {
  std::unique_ptr<platform::FileWatcher> watcher;
  {
    std::lock_guard lock(mu_);
    watcher = std::move(watcher_);
  }
  // Outside the lock: the watcher's thread may be waiting for it in OnEvent.
  watcher.reset();
}

void Loader::Watch(const std::string& file) {
  if (!watcher_) watcher_ = std::make_unique<platform::FileWatcher>();
  auto r = watcher_->Add(file, [this](const platform::FileEvent& e) { OnEvent(e); });
  if (!r)
    fmt::print(err_, "Failed to watch the configuration file {}: {}\n", file, r.error().message);
}

void Loader::OnEvent(const platform::FileEvent& event) {
  ChangeCallback callback;
  {
    std::lock_guard lock(mu_);
    callback = callback_;
  }
  if (!callback) return;
  std::lock_guard serial(callbackMu_);
  callback(event);
}

std::variant<List, NoMerge> Loader::getListForMerge(const std::string& key,
                                                    const Reader& own) const {
  auto current = reader_.Get(key);
  if (!current) return NoMerge{"No merge required"};
  auto incoming = own.Get(key);
  if (!incoming) return NoMerge{"No merge required"};
  if (!current->IsList()) return NoMerge{"The current data is not a list"};
  if (!incoming->IsList()) return NoMerge{"The new data is not a list"};
  List merged = current->AsList();
  merged.insert(merged.end(), incoming->AsList().begin(), incoming->AsList().end());
  return merged;
}

Result<> Loader::loadFile(const std::string& file, bool merge, bool watch, bool reload) {
  std::lock_guard lock(mu_);
  reader_.SetCurrentFile(file);
  // The reader's errors as they stand: "open <file>: <reason>", "read <file>: is a directory",
  // "read <file>: larger than ... bytes".
  auto text = platform::ReadWholeFile(file, kMaxConfigFileBytes);
  if (!text) return std::unexpected(text.error());
  auto tree = ParseYAML(*text, file);
  if (!tree) return std::unexpected(tree.error());
  if (merge) {
    // The file's own view gives the lists to concatenate; then it is merged.
    Reader own(nullptr);
    own.Merge(*tree, file);
    std::vector<std::pair<std::string, List>> lists;
    for (const auto& key : kMergedListKeys) {
      auto list = getListForMerge(key, own);
      if (auto* l = std::get_if<List>(&list)) lists.emplace_back(key, std::move(*l));
    }
    reader_.Merge(*tree, file);
    for (auto& [key, list] : lists) reader_.SetExplicit(key, std::move(list));
  } else {
    reader_.Replace(std::move(*tree));
    if (reader_.Get("collect")) {
      // The YAML reader keeps the last of several top-level collect blocks; say so, since the
      // others are silently lost otherwise.
      if (CountCollectBlocks(*text) > 1) {
        fmt::print(out_,
                   "INFO: It seems like you have set several \"collect\" blocks at the root of "
                   "{}. Notice only the last block will be considered and all others ignored.\n",
                   file);
      }
    } else {
      auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
      std::tm local{};
      localtime_r(&now, &local);
      fmt::print(err_, "{:%Y/%m/%d %H:%M:%S} INFO: There are no \"collect\" block set in {}\n",
                 local, file);
    }
  }
  if (watch && !reload) Watch(file);
  return {};
}

Result<Configurator> Loader::Load(const std::string& file,
                                  const std::vector<std::string>& directories, bool reload,
                                  ChangeCallback callback) {
  std::lock_guard lock(mu_);
  if (reload) reader_.Clear();
  if (auto r = loadFile(file, false, false, reload); !r) return std::unexpected(r.error());

  // Only the main file is read at this point, so only it can turn watching on.
  bool watching = ReadBool(reader_.Get("agent.auto_reload"));
  if (watching && !reload) Watch(file);

  for (const auto& dir : directories) {
    for (const auto& path : Glob(dir + "/*.y*ml")) {
      // A drop-in file that cannot be read or parsed is skipped; the others still count.
      (void)loadFile(path, true, watching, reload);
    }
  }
  if (watching && !reload) callback_ = std::move(callback);

  auto config = Decode(reader_.AllSettings());
  if (!config) return config;
  TestDeprecated(reader_, *config, out_);
  if (config->Logger.Format.empty()) config->Logger.Format = kDefaultLogFormat;
  DefaultOutput(config->Output);
  return config;
}

void TestDeprecated(const Reader& reader, Configurator& config, std::FILE* out) {
  const Value* kelvo = reader.GetFromFiles("kelvo");
  if (kelvo == nullptr) return;
  fmt::print(out,
             "Some deprecated configuration options are set. They will be removed in 2.1.\n"
             "Block: kelvo\n");
  if (reader.GetFromFiles("output") != nullptr) return;
  fmt::print(out, "Use 'output' property instead of old 'kelvo' property\n");
  // The reader's default for the number of retention files is set under `output`; the old
  // block keeps it too, rather than silently allowing an unlimited number of files.
  Value block = *kelvo;
  if (block.IsMap() || block.IsNull()) {
    if (block.IsNull()) block = utils::Map{};
    Value& retention = block.AsMap()["retention"];
    if (retention.IsNull()) retention = utils::Map{};
    if (retention.IsMap() && !retention.AsMap().contains("file_number_limit")) {
      retention.AsMap().emplace("file_number_limit", kDefaultFileNumberLimit);
    }
  }
  if (auto output = DecodeOutput(block)) config.Output = std::move(*output);
}

Loader& SharedLoader() {
  static Loader loader;
  return loader;
}

}  // namespace ostrel::configurator
