// The read offsets of every followed log file, kept in the file "position" of the retention
// directory so that after an orderly restart each file resumes where it stopped.
//
// The file is one compact JSON object mapping absolute file paths to byte offsets, keys in
// ascending byte order, for example {"/var/log/app.log":1234}; permission 0600.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/error.h"
#include "utils/fileops.h"
#include "utils/logger/logger.h"

namespace ostrel::collectdata::log {

// Concurrency: `mu_` guards `list_`, and is never held while the file is read or written;
// every follower's stop step and the collector's hand-overs go through GetPosition and
// SetPosition. Save is called by one thread at a time (the manager's stop).
class PositionFile {
 public:
  // `filename` is the retention directory followed by "/position" (see PositionFileName). The
  // file operations left empty are the local file system's.
  PositionFile(std::string filename, std::shared_ptr<logger::Logger> logger,
               utils::FileOps ops = {});

  // Replaces the map with the file's content. A missing file logs "Position file does not
  // exists, use a new one" (info); an unreadable or malformed one (anything but one JSON object
  // of integers) logs "Position file cannot be read, use a new one" (error, then the reason at
  // debug). Either way the map is then empty.
  void Load();

  // Writes the map, replacing the file atomically: a temporary file beside it is written and
  // synced, renamed over it, and the directory synced (see utils/fileops.h), so a crash leaves
  // the old content or the new one, never a cut one, and the new one once the save is done. A
  // failure logs "Error saving position status file" (error) and the reason (debug); the old file
  // then stays as it was.
  void Save();

  // The stored offset of the absolute path, or -1 when none is stored.
  int64_t GetPosition(const std::string& path) const;
  void SetPosition(const std::string& path, int64_t offset);

  const std::string& filename() const { return filename_; }

 private:
  Result<> Write(const std::string& body) const;

  const std::string filename_;
  const std::shared_ptr<logger::Logger> logger_;
  const utils::FileOps ops_;
  mutable std::mutex mu_;
  std::map<std::string, int64_t> list_;
};

// The position file of a retention directory: the directory followed by "/position", by plain
// concatenation.
std::string PositionFileName(const std::string& retentionPath);

// The JSON text of the map: {"<path>":<offset>,...} in ascending byte order of the paths.
std::string EncodePositions(const std::map<std::string, int64_t>& list);
// The map of a JSON text, which must be one object whose values are all integers (null counts as
// an empty object). Errors: "Invalid JSON: <reason>" or "Bad position for <path>".
Result<std::map<std::string, int64_t>> DecodePositions(const std::string& text);

}  // namespace ostrel::collectdata::log
