// A file system in memory that loses what a crash would lose, for the tests of the components
// that promise durable files (the retention store, the log position file).
//
// It keeps, for every file, the data written and the data synced; and, for every directory, the
// names as they are and the names as of the directory's last sync. A simulated crash (Crash)
// keeps only what was made durable: a file's unsynced data is lost, or cut short; a change of
// name (creation, rename, removal) in a directory not synced since is taken back, or kept, as a
// file system may have written the directory back on its own, before the data of its files.
// Only a write that synced its data before the rename and the directory after it survives both.
// Before that, CrashAfter(n) lets the process die at any step: every operation after the first
// n fails, as nothing a dead process does reaches the disk, and Crashed() tells whether the
// process died, so that a test counts only the results it could have seen.
//
// Paths are plain strings; a file's directory is the text before its last "/". Directories
// exist implicitly. Every operation is recorded in Trace(), for failure messages.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "utils/fileops.h"

namespace ostrel::utils::testing {

class CrashingFileSystem : public std::enable_shared_from_this<CrashingFileSystem> {
 public:
  // What happens to data written but not synced when the power goes.
  enum class Loss {
    kLost,  // none of it reaches the disk
    kCut,   // the first half of it does
  };

  // What happens to the changes of name in a directory not synced since.
  enum class Names {
    kUndone,  // the directory is as of its last sync
    kKept,    // the directory is as the process last saw it
  };

  // One way the power can go, for a test that tries them all.
  struct Outcome {
    Loss loss;
    Names names;
    std::string description;
  };
  static std::vector<Outcome> Outcomes() {
    return {{Loss::kLost, Names::kUndone, "unsynced data lost, unsynced names undone"},
            {Loss::kCut, Names::kUndone, "unsynced data cut, unsynced names undone"},
            {Loss::kLost, Names::kKept, "unsynced data lost, unsynced names kept"},
            {Loss::kCut, Names::kKept, "unsynced data cut, unsynced names kept"}};
  }

  static std::shared_ptr<CrashingFileSystem> New() {
    return std::shared_ptr<CrashingFileSystem>(new CrashingFileSystem());
  }

  // The operations over this file system; they keep it alive.
  FileOps Ops() {
    std::shared_ptr<CrashingFileSystem> self = shared_from_this();
    FileOps ops;
    ops.listFiles = [self](const std::string& base, const std::string& pattern) {
      return self->List(base, pattern);
    };
    ops.readFile = [self](const std::string& path, size_t maxBytes) {
      return self->Read(path, maxBytes);
    };
    ops.fileExists = [self](const std::string& path) { return self->Exists(path); };
    ops.createFile = [self](const std::string& path, uint32_t mode) {
      return self->Create(path, mode);
    };
    ops.createFileAs = [self](const std::string& path, const NewFile& how) {
      return self->Create(path, how.mode, how.owner, /*exclusive=*/true);
    };
    ops.statFile = [self](const std::string& path) { return self->Stat(path); };
    ops.renameFile = [self](const std::string& from, const std::string& to) {
      return self->Rename(from, to, /*replace=*/false);
    };
    ops.replaceFile = [self](const std::string& from, const std::string& to) {
      return self->Rename(from, to, /*replace=*/true);
    };
    ops.syncDirectory = [self](const std::string& path) { return self->SyncDirectory(path); };
    ops.removeFile = [self](const std::string& path) { return self->Remove(path); };
    return ops;
  }

  // A file that was there, durably, before the test began.
  void Put(const std::string& path, std::string data) {
    std::lock_guard lock(mu_);
    auto node = std::make_shared<Node>(Node{data, data, 0600});
    names_[path] = node;
    durable_[path] = node;
  }

  // The process dies after `steps` more operations: every later one fails.
  void CrashAfter(int steps) {
    std::lock_guard lock(mu_);
    stepsLeft_ = steps;
  }
  bool Crashed() const {
    std::lock_guard lock(mu_);
    return crashed_;
  }
  // Operations so far, for a test that first counts the steps of a run.
  int Steps() const {
    std::lock_guard lock(mu_);
    return steps_;
  }

  // The power goes: what was made durable stays, and the rest goes as `loss` and `names` say.
  // Then the file system works again, for the process that starts next.
  void Crash(Loss loss, Names names) {
    std::lock_guard lock(mu_);
    trace_.push_back("CRASH");
    if (names == Names::kUndone) {
      names_ = durable_;
    } else {
      durable_ = names_;
    }
    for (auto& [path, node] : names_) {
      if (node->data == node->synced) continue;
      if (loss == Loss::kLost) {
        node->data = node->synced;
      } else if (node->data.starts_with(node->synced)) {
        const size_t extra = node->data.size() - node->synced.size();
        node->data.resize(node->synced.size() + extra / 2);
      } else {  // truncated since the last sync, then written again
        node->data.resize(node->data.size() / 2);
      }
      node->synced = node->data;
    }
    stepsLeft_ = -1;
    crashed_ = false;
  }

  // Every file as the running process sees it now.
  std::map<std::string, std::string> Files() const {
    std::lock_guard lock(mu_);
    std::map<std::string, std::string> files;
    for (const auto& [path, node] : names_) files[path] = node->data;
    return files;
  }
  uint32_t Mode(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = names_.find(path);
    return it == names_.end() ? 0 : it->second->mode;
  }
  // Files are made by user and group 0 unless created with another owner.
  std::pair<uint32_t, uint32_t> Owner(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = names_.find(path);
    return it == names_.end() ? std::pair<uint32_t, uint32_t>{}
                              : std::pair(it->second->uid, it->second->gid);
  }

  std::string Trace() const {
    std::lock_guard lock(mu_);
    std::string text;
    for (const std::string& line : trace_) text += line + "\n";
    return text;
  }

 private:
  struct Node {
    std::string data;    // as the running process reads it
    std::string synced;  // what a crash cannot take
    uint32_t mode;
    uint32_t uid = 0;
    uint32_t gid = 0;
  };

  class File final : public WritableFile {
   public:
    File(std::shared_ptr<CrashingFileSystem> fs, std::string path, std::shared_ptr<Node> node)
        : fs_(std::move(fs)), path_(std::move(path)), node_(std::move(node)) {}
    Result<> Append(std::string_view data) override {
      std::lock_guard lock(fs_->mu_);
      if (!fs_->Step("append " + path_)) return SysFail("write", path_, EIO);
      node_->data.append(data);
      return {};
    }
    Result<> Sync() override {
      std::lock_guard lock(fs_->mu_);
      if (!fs_->Step("sync " + path_)) return SysFail("fsync", path_, EIO);
      node_->synced = node_->data;
      return {};
    }
    Result<> Close() override {
      std::lock_guard lock(fs_->mu_);
      if (!fs_->Step("close " + path_)) return SysFail("close", path_, EIO);
      return {};
    }

   private:
    const std::shared_ptr<CrashingFileSystem> fs_;
    const std::string path_;
    const std::shared_ptr<Node> node_;
  };

  CrashingFileSystem() = default;

  static std::string Dir(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
  }

  // `mu_` held. Counts one operation; false once the process is dead.
  bool Step(std::string what) {
    ++steps_;
    if (crashed_ || stepsLeft_ == 0) {
      crashed_ = true;
      trace_.push_back("(dead) " + what);
      return false;
    }
    if (stepsLeft_ > 0) --stepsLeft_;
    trace_.push_back(std::move(what));
    return true;
  }

  Result<std::vector<std::string>> List(const std::string& base, const std::string& pattern) {
    std::lock_guard lock(mu_);
    if (!Step("list " + base)) return SysFail("realpath", base, EIO);
    const RE2 re(pattern);
    std::vector<std::string> found;
    const std::string prefix = base.ends_with('/') ? base : base + "/";
    for (const auto& [path, node] : names_) {
      if (!path.starts_with(prefix)) continue;
      const std::string name = path.substr(path.rfind('/') + 1);
      if (RE2::PartialMatch(name, re)) found.push_back(path);
    }
    return found;
  }

  Result<std::string> Read(const std::string& path, size_t maxBytes) {
    std::lock_guard lock(mu_);
    if (!Step("read " + path)) return SysFail("open", path, EIO);
    auto it = names_.find(path);
    if (it == names_.end()) return SysFail("open", path, ENOENT);
    if (it->second->data.size() > maxBytes) {
      return Failf("read {}: larger than {} bytes", path, maxBytes);
    }
    return it->second->data;
  }

  bool Exists(const std::string& path) {
    std::lock_guard lock(mu_);
    // A dead process learns nothing; "exists" is what a failed status query counts as.
    if (!Step("exists " + path)) return true;
    return names_.contains(path);
  }

  Result<std::unique_ptr<WritableFile>> Create(const std::string& path, uint32_t mode,
                                               std::optional<FileAttributes> owner = {},
                                               bool exclusive = false) {
    std::lock_guard lock(mu_);
    if (!Step(fmt::format("create {} {:o}", path, mode))) return SysFail("open", path, EIO);
    if (exclusive && names_.contains(path)) return SysFail("open", path, EEXIST);
    std::shared_ptr<Node>& node = names_[path];
    if (node) {
      node->data.clear();  // the old synced data stays what a crash brings back
      node->mode = mode;
    } else {
      node = std::make_shared<Node>(Node{"", "", mode});
    }
    if (owner) {
      node->uid = owner->uid;
      node->gid = owner->gid;
    }
    return std::make_unique<File>(shared_from_this(), path, node);
  }

  Result<FileAttributes> Stat(const std::string& path) {
    std::lock_guard lock(mu_);
    if (!Step("stat " + path)) return SysFail("stat", path, EIO);
    auto it = names_.find(path);
    if (it == names_.end()) return SysFail("stat", path, ENOENT);
    return FileAttributes{.mode = it->second->mode, .uid = it->second->uid, .gid = it->second->gid};
  }

  Result<> Rename(const std::string& from, const std::string& to, bool replace) {
    std::lock_guard lock(mu_);
    if (!Step(fmt::format("{} {} {}", replace ? "replace" : "rename", from, to))) {
      return Failf("rename {} {}: {}", from, to, ErrnoText(EIO));
    }
    auto it = names_.find(from);
    if (it == names_.end()) return Failf("rename {} {}: {}", from, to, ErrnoText(ENOENT));
    if (!replace && names_.contains(to)) {
      return Failf("rename {} {}: {}", from, to, ErrnoText(EEXIST));
    }
    std::shared_ptr<Node> node = it->second;
    names_.erase(it);
    names_[to] = std::move(node);
    return {};
  }

  Result<> SyncDirectory(const std::string& path) {
    std::lock_guard lock(mu_);
    const std::string dir = Dir(path);
    if (!Step("syncdir " + dir)) return SysFail("fsync", dir, EIO);
    std::erase_if(durable_, [&](const auto& entry) { return Dir(entry.first) == dir; });
    for (const auto& [name, node] : names_) {
      if (Dir(name) == dir) durable_[name] = node;
    }
    return {};
  }

  Result<> Remove(const std::string& path) {
    std::lock_guard lock(mu_);
    if (!Step("remove " + path)) return SysFail("remove", path, EIO);
    if (names_.erase(path) == 0) return SysFail("remove", path, ENOENT);
    return {};
  }

  mutable std::mutex mu_;                                 // guards everything below, and every Node
  std::map<std::string, std::shared_ptr<Node>> names_;    // the names as they are
  std::map<std::string, std::shared_ptr<Node>> durable_;  // as of their directory's last sync
  int stepsLeft_ = -1;                                    // -1: no crash planned
  bool crashed_ = false;
  int steps_ = 0;
  std::vector<std::string> trace_;
};

}  // namespace ostrel::utils::testing
