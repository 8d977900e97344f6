// The file operations of the state the agent keeps on disk (retention files, the log position
// file), as one replaceable set: each operation left empty is the local file system's, so a test
// can replace what it needs, down to a whole file system that loses what a crash would lose.
//
// Replacing a file so that a crash leaves the old content or the new one, never a part, takes
// these steps, each of which a crash can undo when the next one is left out:
//
//   createFile(temporary), Append, Sync, Close   the data is on disk, under a name of no use
//   renameFile or replaceFile(temporary, final)  the new name, so far in memory only
//   syncDirectory(final)                          the new name is on disk
//
// Without Sync, a crash can leave the final name on a file whose data never reached the disk
// (empty, or cut short); without syncDirectory, it can take back the rename, or the creation,
// of a file whose write was already reported done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace ostrel::utils {

// A file open for writing, from FileOps::createFile. Destroying it before Close closes it
// without syncing.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `data` after what was written before.
  virtual Result<> Append(std::string_view data) = 0;
  // Returns once what was written is on disk (fsync).
  virtual Result<> Sync() = 0;
  virtual Result<> Close() = 0;
};

// The permission bits, owner and group of a file.
struct FileAttributes {
  uint32_t mode = 0;  // the 07777 bits
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// How createFileAs makes a file: with permission `mode` and, when `owner` is set, given to that
// file's owner and group (which only a privileged process may do for another user's).
struct NewFile {
  uint32_t mode = 0600;
  std::optional<FileAttributes> owner;
};

struct FileOps {
  // Like ListFiles: every path below `base` whose base name matches `pattern`.
  std::function<Result<std::vector<std::string>>(const std::string& base,
                                                 const std::string& pattern)>
      listFiles;
  // The whole file, at most `maxBytes` bytes (see platform::ReadWholeFile).
  std::function<Result<std::string>(const std::string& path, size_t maxBytes)> readFile;
  // Like FileExists.
  std::function<bool(const std::string& path)> fileExists;
  // Creates `path`, or truncates it, with permission `mode` (given even when it existed: a
  // temporary left behind by a crash keeps its old permission through a truncation).
  std::function<Result<std::unique_ptr<WritableFile>>(const std::string& path, uint32_t mode)>
      createFile;
  // Creates the new file `path` with the permission and, when asked, the owner and group `how`
  // gives, both set on the open file before anything is written. A name already taken, by a
  // file or by a symbolic link, fails ("open <path>: file exists"): what another process made,
  // or planted there, is never written into.
  std::function<Result<std::unique_ptr<WritableFile>>(const std::string& path, const NewFile& how)>
      createFileAs;
  // The permission, owner and group of `path` (of the file a symbolic link names).
  std::function<Result<FileAttributes>(const std::string& path)> statFile;
  // Moves `from` to `to`; fails rather than replace an existing `to`.
  std::function<Result<>(const std::string& from, const std::string& to)> renameFile;
  // Moves `from` to `to`, replacing what `to` named, in one step.
  std::function<Result<>(const std::string& from, const std::string& to)> replaceFile;
  // Syncs the directory that holds `path`, so that names created, renamed or removed in it
  // survive a crash.
  std::function<Result<>(const std::string& path)> syncDirectory;
  std::function<Result<>(const std::string& path)> removeFile;
};

// The local file system. Errors read "<op> <path>: <reason>" ("open", "chmod", "chown",
// "stat", "write", "fsync", "close", "remove"), and "rename <from> <to>: <reason>".
FileOps LocalFileOps();

// `ops` with each empty operation taken from LocalFileOps().
FileOps WithLocalFileOps(FileOps ops);

// Creates (or truncates) `path` with permission `mode`, writes `data` and syncs it: the first
// steps of replacing a file (see above); the error of the first step that failed.
Result<> WriteFileSynced(const FileOps& ops, const std::string& path, std::string_view data,
                         uint32_t mode);

// Puts `data` at `path` so that a crash leaves either the old state or the whole new file: writes
// and syncs `temporary` (beside `path`, with permission `mode`), moves it to `path` (replacing an
// existing file only with `replace`), then syncs the directory. A failed directory sync is not
// reported: the file is in place and whole, and a crash can at most take the new name back. On
// failure the temporary is removed and the error of the step that failed is returned.
Result<> WriteFileInPlace(const FileOps& ops, const std::string& temporary, const std::string& path,
                          std::string_view data, uint32_t mode, bool replace);
// The same with the temporary made by createFileAs, as `how` says: `temporary` must be a name
// no one uses (see UniqueTemporaryName). When it is taken after all, the file there is left
// alone.
Result<> WriteFileInPlace(const FileOps& ops, const std::string& temporary, const std::string& path,
                          std::string_view data, const NewFile& how, bool replace);

// "<path>.<tag>-<16 random hexadecimal digits>": a name beside `path` for a temporary of its
// own, which concurrent writers of the same path do not share.
std::string UniqueTemporaryName(const std::string& path, std::string_view tag);

}  // namespace ostrel::utils
