/*
 * Implements the FileOps table on the local file system and builds crash-resistant file writing on
 * top of it. The writing functions reach the disk only through the table they are given, so a test
 * can replace single operations. WriteFileInPlace creates a temporary, writes, syncs and closes
 * it, moves it to its final name and then syncs the directory. The order matters: a rename that
 * reached the disk before the data could leave an incomplete file under the final name after a
 * crash.
 */
#include "utils/fileops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "platform/file.h"
#include "utils/helpers.h"

namespace ostrel::utils {
namespace {

class LocalWritableFile final : public WritableFile {
 public:
  explicit LocalWritableFile(platform::File file) : file_(std::move(file)) {}

  Result<> Append(std::string_view data) override {
    // write may take only part of the data: if it takes 4 of 10 bytes, the next round sends the
    // remaining 6. An interruption by a signal is no failure and is tried again.
    while (!data.empty()) {
      const ssize_t n = ::write(file_.fd(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return SysFail("write", file_.name(), errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  Result<> Sync() override {
    if (::fsync(file_.fd()) != 0) return SysFail("fsync", file_.name(), errno);
    return {};
  }

  Result<> Close() override {
    // The name is copied before the descriptor is released, for the error text. Closing can report
    // a write error that showed up late, so its result counts. It is not repeated on EINTR, since
    // Linux has freed the descriptor by then.
    const std::string name = file_.name();
    if (::close(file_.Release()) != 0) return SysFail("close", name, errno);
    return {};
  }

 private:
  platform::File file_;
};

// Empties an existing file, unlike LocalCreateAs. The mode is set again with fchmod because open
// reduces it by the umask and ignores it for a file that exists: 0666 under umask 022 would become
// 0644.
Result<std::unique_ptr<WritableFile>> LocalCreate(const std::string& path, uint32_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysFail("open", path, errno);
  platform::File file(fd, path);
  if (::fchmod(fd, mode) != 0) return SysFail("chmod", path, errno);
  return std::make_unique<LocalWritableFile>(std::move(file));
}

// O_EXCL makes an existing name an error, including a symbolic link, so the file is always a new
// one. It is opened without set-ID bits, which are added only once the owner is right. Without
// how.owner the file keeps the owner it was created with.
Result<std::unique_ptr<WritableFile>> LocalCreateAs(const std::string& path, const NewFile& how) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, how.mode & 0777);
  if (fd < 0) return SysFail("open", path, errno);
  platform::File file(fd, path);
  if (how.owner && ::fchown(fd, how.owner->uid, how.owner->gid) != 0) {
    return SysFail("chown", path, errno);
  }
  // After fchown, which clears the set-user-ID and set-group-ID bits.
  if (::fchmod(fd, how.mode) != 0) return SysFail("chmod", path, errno);
  return std::make_unique<LocalWritableFile>(std::move(file));
}

Result<FileAttributes> LocalStat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SysFail("stat", path, errno);
  // The mask drops the file type: 0100755 becomes 0755.
  return FileAttributes{.mode = st.st_mode & 07777, .uid = st.st_uid, .gid = st.st_gid};
}

// Moves a file without ever overwriting the target; an existing name is an error. In the fallback
// the file has both names until the old one is unlinked.
Result<> LocalRename(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return Failf("rename {} {}: {}", from, to, ErrnoText(err));
  // File systems without RENAME_NOREPLACE: a hard link fails just the same on an existing name.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return Failf("rename {} {}: {}", from, to, ErrnoText(errno));
  }
  ::unlink(from.c_str());
  return {};
}

// rename swaps the target in one step, so others see either the old file or the new one. Both
// names must be on the same file system.
Result<> LocalReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Failf("rename {} {}: {}", from, to, ErrnoText(errno));
  }
  return {};
}

// Takes the path of a file and syncs the directory that holds it, which makes a rename there last
// through a crash. A bare name such as "agent" has no parent, so "." is used.
Result<> LocalSyncDirectory(const std::string& path) {
  // Built in one step: assigning "." afterwards makes GCC 12 warn falsely (-Wrestrict).
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysFail("open", dir, errno);
  platform::File file(fd, dir);
  if (::fsync(fd) != 0) return SysFail("fsync", dir, errno);
  return {};
}

Result<> LocalRemove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return SysFail("remove", path, errno);
  return {};
}

}  // namespace

FileOps LocalFileOps() {
  FileOps ops;
  ops.listFiles = [](const std::string& base, const std::string& pattern) {
    return ListFiles(base, pattern);
  };
  ops.readFile = [](const std::string& path, size_t maxBytes) {
    return platform::ReadWholeFile(path, maxBytes);
  };
  ops.fileExists = [](const std::string& path) { return FileExists(path); };
  ops.createFile = LocalCreate;
  ops.createFileAs = LocalCreateAs;
  ops.statFile = LocalStat;
  ops.renameFile = LocalRename;
  ops.replaceFile = LocalReplace;
  ops.syncDirectory = LocalSyncDirectory;
  ops.removeFile = LocalRemove;
  return ops;
}

// Fills only the empty members, so a caller can replace one operation and keep the local ones for
// the rest.
FileOps WithLocalFileOps(FileOps ops) {
  FileOps local = LocalFileOps();
  if (!ops.listFiles) ops.listFiles = std::move(local.listFiles);
  if (!ops.readFile) ops.readFile = std::move(local.readFile);
  if (!ops.fileExists) ops.fileExists = std::move(local.fileExists);
  if (!ops.createFile) ops.createFile = std::move(local.createFile);
  if (!ops.createFileAs) ops.createFileAs = std::move(local.createFileAs);
  if (!ops.statFile) ops.statFile = std::move(local.statFile);
  if (!ops.renameFile) ops.renameFile = std::move(local.renameFile);
  if (!ops.replaceFile) ops.replaceFile = std::move(local.replaceFile);
  if (!ops.syncDirectory) ops.syncDirectory = std::move(local.syncDirectory);
  if (!ops.removeFile) ops.removeFile = std::move(local.removeFile);
  return ops;
}

namespace {

// Takes the result of the creation itself, so a failed one passes straight through. The first
// failing step ends the sequence and its error is returned.
Result<> WriteSynced(Result<std::unique_ptr<WritableFile>> file, std::string_view data) {
  if (!file) return std::unexpected(file.error());
  if (Result<> done = (*file)->Append(data); !done) return done;
  if (Result<> done = (*file)->Sync(); !done) return done;
  return (*file)->Close();
}

// done is the outcome of writing the temporary; after a failure nothing is moved. With replace
// false an existing path makes the move fail. The result of the directory sync is ignored, because
// the file is already in place by then.
Result<> MoveInPlace(const FileOps& ops, Result<> done, const std::string& temporary,
                     const std::string& path, bool replace) {
  if (done) done = replace ? ops.replaceFile(temporary, path) : ops.renameFile(temporary, path);
  if (!done) {
    (void)ops.removeFile(temporary);  // may not exist; a full disk needs the space back
    return done;
  }
  (void)ops.syncDirectory(path);
  return {};
}

}  // namespace

// Writes directly to path, so a failure can leave part of the data there. WriteFileInPlace avoids
// that by using it on the temporary.
Result<> WriteFileSynced(const FileOps& ops, const std::string& path, std::string_view data,
                         uint32_t mode) {
  return WriteSynced(ops.createFile(path, mode), data);
}

Result<> WriteFileInPlace(const FileOps& ops, const std::string& temporary, const std::string& path,
                          std::string_view data, uint32_t mode, bool replace) {
  return MoveInPlace(ops, WriteFileSynced(ops, temporary, data, mode), temporary, path, replace);
}

// Unlike the overload above, a failed creation returns before MoveInPlace, which would remove the
// temporary.
Result<> WriteFileInPlace(const FileOps& ops, const std::string& temporary, const std::string& path,
                          std::string_view data, const NewFile& how, bool replace) {
  Result<std::unique_ptr<WritableFile>> file = ops.createFileAs(temporary, how);
  // Not made here: whatever has the name is someone else's.
  if (!file) return std::unexpected(file.error());
  return MoveInPlace(ops, WriteSynced(std::move(file), data), temporary, path, replace);
}

// Two 32-bit draws form one number, printed as 16 hex digits: halves 1 and 2 with the tag "update"
// give "agent.update-0000000100000002" for "agent". The name stays in the directory of path, as
// the later rename requires. A clash is only unlikely; createFileAs is what rules out sharing a
// file.
std::string UniqueTemporaryName(const std::string& path, std::string_view tag) {
  std::random_device random;
  const uint64_t n = (uint64_t{random()} << 32) | random();
  return fmt::format("{}.{}-{:016x}", path, tag, n);
}

}  // namespace ostrel::utils
