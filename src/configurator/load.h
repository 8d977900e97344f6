// Loading the configuration: the main file, then the YAML files of the drop-in directories
// merged over it, the deprecated `kelvo` block mapped, the defaults applied. With
// `agent.auto_reload` set in the main file, the loaded files are watched and a change callback
// is called when one of them is written.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "configurator/configurator.h"
#include "configurator/reader.h"
#include "platform/error.h"
#include "platform/filewatch.h"

namespace ostrel::configurator {

// A configuration file is written by hand or by deployment tools; even with hundreds of log files,
// databases and endpoints it stays below a megabyte. A path that names a device or a runaway file
// fails with "read <file>: larger than 16777216 bytes" instead of taking the agent's memory.
inline constexpr size_t kMaxConfigFileBytes = size_t{16} << 20;

// The list keys whose entries add up across files instead of replacing each other.
inline const std::vector<std::string> kMergedListKeys = {"collect.logs", "collect.databases",
                                                         "collect.jolokia", "collect.prometheus"};

// Why getListForMerge gives no list: nothing to concatenate, or one side is not a list. The
// key is then left to the ordinary merge.
struct NoMerge {
  std::string reason;  // "No merge required", "The current data is not a list", ...
};

class Loader {
 public:
  using ChangeCallback = std::function<void(const platform::FileEvent&)>;

  // Notices go to out and err (standard output and standard error of the process).
  explicit Loader(std::FILE* out = stdout, std::FILE* err = stderr);
  ~Loader();

  // Reads the configuration afresh. `reload` is true when called from the change callback: the
  // reader then forgets everything earlier loads put in, and no watch or callback is installed.
  // On a first load with watching on, `callback` becomes the change callback.
  Result<Configurator> Load(const std::string& file, const std::vector<std::string>& directories,
                            bool reload, ChangeCallback callback);

  // Reads one file into the shared reader: the main file replaces what files put in before; a
  // drop-in file (merge) is merged over it, its listed keys concatenated.
  Result<> loadFile(const std::string& file, bool merge, bool watch, bool reload);

  // The current value of a list key followed by the file's own, or why there is none.
  std::variant<utils::List, NoMerge> getListForMerge(const std::string& key,
                                                     const Reader& own) const;

  // Stops watching (also done by the destructor).
  void StopWatching();

 private:
  void Watch(const std::string& file);
  void OnEvent(const platform::FileEvent& event);

  std::FILE* out_;
  std::FILE* err_;
  Reader reader_;
  std::recursive_mutex mu_;  // guards reader_ and callback_; held by Load
  ChangeCallback callback_;
  std::mutex callbackMu_;  // one change callback at a time
  std::unique_ptr<platform::FileWatcher> watcher_;
};

// The process-wide loader that every command's configuration goes through.
Loader& SharedLoader();

// Maps the deprecated `kelvo` block onto `output` when no file sets `output`, with its notices.
void TestDeprecated(const Reader& reader, Configurator& config, std::FILE* out);

}  // namespace ostrel::configurator
