#include "utils/helpers.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <re2/re2.h>

namespace ostrel::utils {
namespace {}  // namespace

// ---------------------------------------------------------------------------------------------
// Tags

void AppendTags(std::string& out, const Tags& tags) {
  const SortedTags sorted(tags, /*skipEmptyValues=*/true);
  if (sorted.size() == 0) return;
  size_t bytes = 0;
  for (const auto* tag : sorted) bytes += tag->first.size() + tag->second.size() + 2;  // "=" ","

  out.reserve(out.size() + bytes);  // escapes are rare; they grow the buffer if they happen
  bool first = true;
  for (const auto* tag : sorted) {
    if (!first) out.push_back(',');
    first = false;
    out.append(tag->first);
    out.push_back('=');
    const std::string& value = tag->second;
    const char* run = value.data();
    const char* const end = run + value.size();
    for (const char* p = run; p != end; ++p) {
      const char* escaped = *p == ',' ? "%2C" : *p == '=' ? "%3D" : *p == '}' ? "%7D" : nullptr;
      if (escaped == nullptr) continue;
      out.append(run, p);
      out.append(escaped, 3);
      run = p + 1;
    }
    out.append(run, end);
  }
}

std::string TagsToString(const Tags& tags) {
  std::string out;
  AppendTags(out, tags);
  return out;
}

// ---------------------------------------------------------------------------------------------
// InArray, ToArrayOfString

std::pair<bool, int64_t> InArray(const Value& needle, const Value& haystack) {
  if (!haystack.IsList()) return {false, -1};
  const List& list = haystack.AsList();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == needle) return {true, static_cast<int64_t>(i)};
  }
  return {false, -1};
}

Result<std::vector<std::string>> ToArrayOfString(const Value& in) {
  if (!in.IsList()) return Fail("Bad format");
  const List& list = in.AsList();
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const Value& item : list) {
    if (!item.IsString()) return Fail("Bad format");
    out.push_back(item.AsString());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// ListFiles

namespace {

// The names in a directory in byte order, or nothing when it cannot be read.
std::optional<std::vector<std::string>> ReadNames(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(d);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  const int err = errno;
  closedir(d);
  if (err != 0) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

void Walk(const std::string& dir, const std::vector<std::string>& names, const RE2* filter,
          bool filter_broken, std::vector<std::string>& out) {
  for (const std::string& name : names) {
    std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;  // gone or unreadable since the listing
    std::optional<std::vector<std::string>> children;
    if (S_ISDIR(st.st_mode)) {
      children = ReadNames(path);
      if (!children) continue;  // an unreadable directory is left out with its contents
    }
    const bool keep = filter == nullptr ? !filter_broken : RE2::PartialMatch(name, *filter);
    if (keep) out.push_back(path);
    if (children) Walk(path, *children, filter, filter_broken, out);
  }
}

}  // namespace

Result<std::vector<std::string>> ListFiles(const std::string& basepath,
                                           const std::string& pattern) {
  std::unique_ptr<char, decltype(&free)> real(realpath(basepath.c_str(), nullptr), &free);
  if (!real) return Failf("realpath {}: {}", basepath, ErrnoText(errno));
  const std::string root(real.get());

  std::optional<RE2> filter;
  bool filter_broken = false;
  if (!pattern.empty()) {
    RE2::Options options;
    options.set_log_errors(false);  // a bad pattern is an ordinary outcome here, not noise
    filter.emplace(pattern, options);
    if (!filter->ok()) {
      filter.reset();
      filter_broken = true;
    }
  }

  std::vector<std::string> out;
  // A root that is not a readable directory has no entries, which is not an error.
  if (std::optional<std::vector<std::string>> names = ReadNames(root)) {
    Walk(root, *names, filter ? &*filter : nullptr, filter_broken, out);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Time-bounded file access

namespace {

// The paths whose open or read runs on a thread right now, each at most once. A path that never
// answers (a FIFO without writer, a hung network mount) is asked again every cycle; without this
// set every cycle would leave one more thread stuck in the kernel for it. The lock is held only
// to look up, add and remove names, never during the file access itself.
class PendingPaths {
 public:
  // Far more than the few status and statistics files read with a time-out: only a host with
  // that many stalled paths at once reaches it, and then the threads stop growing there too.
  static constexpr size_t kMaxPending = 64;

  static PendingPaths& Shared() {
    // Never destroyed: an abandoned thread may finish after the process's statics are gone.
    static PendingPaths* const shared = new PendingPaths;
    return *shared;
  }

  // Claims `path` for one thread; false when it is claimed already or the set is full.
  bool Claim(const std::string& path) {
    std::lock_guard lock(mu_);
    if (pending_.size() >= kMaxPending) return false;
    return pending_.insert(path).second;
  }

  void Release(const std::string& path) {
    std::lock_guard lock(mu_);
    pending_.erase(path);
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string> pending_;  // guarded by mu_
};

// Runs `work` on a detached thread and waits at most `timeout_seconds` for its result.
//
// The state is shared by the caller and the thread, so a caller that gives up can return at once
// while the thread, possibly stuck in the kernel for minutes, still owns valid memory. A result
// that arrives after the caller left is destroyed by the thread (which closes a late file).
// While a thread still works on `filename`, later calls for it time out at once instead of
// starting another; the path is free again as soon as that thread's work returns.
template <typename T, typename Work>
Result<T> RunWithTimeout(const std::string& filename, int timeout_seconds, Work work) {
  const auto timedOut = [&] { return Failf("Failed to read file {}, timed out", filename); };
  PendingPaths& pending = PendingPaths::Shared();
  if (!pending.Claim(filename)) return timedOut();

  struct State {
    std::mutex mu;
    std::condition_variable done_cv;
    std::optional<Result<T>> result;  // set once, by the thread, unless abandoned
    bool abandoned = false;
  };
  auto state = std::make_shared<State>();
  try {
    std::thread([state, filename, work = std::move(work)]() mutable {
      Result<T> result = work();
      // Released before the result is handed over, so a caller that gets it can ask again.
      PendingPaths::Shared().Release(filename);
      std::lock_guard lock(state->mu);
      if (state->abandoned) return;  // `result` is destroyed here
      state->result.emplace(std::move(result));
      state->done_cv.notify_one();
    }).detach();
  } catch (const std::system_error& e) {
    pending.Release(filename);
    return Failf("Failed to read file {}: {}", filename, e.what());
  }

  std::unique_lock lock(state->mu);
  const auto timeout = std::chrono::seconds(std::max(timeout_seconds, 0));
  if (!state->done_cv.wait_for(lock, timeout, [&] { return state->result.has_value(); })) {
    state->abandoned = true;
    return timedOut();
  }
  return std::move(*state->result);
}

}  // namespace

Result<File> OpenFileWithTimeout(const std::string& filename, int timeout_seconds) {
  return RunWithTimeout<File>(filename, timeout_seconds,
                              [filename] { return platform::OpenForReading(filename); });
}

Result<std::string> ReadFileWithTimeout(const std::string& filename, int timeout_seconds,
                                        size_t maxBytes) {
  return RunWithTimeout<std::string>(filename, timeout_seconds,
                                     [filename, maxBytes]() -> Result<std::string> {
                                       return platform::ReadWholeFile(filename, maxBytes);
                                     });
}

// ---------------------------------------------------------------------------------------------
// FileExists

bool FileExists(const std::string& filename) {
  struct stat st;
  if (stat(filename.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

// ---------------------------------------------------------------------------------------------
// PathInside

std::optional<std::string> PathInside(std::string_view dir, std::string_view name) {
  const std::filesystem::path relative(name);
  if (relative.has_root_directory()) return std::nullopt;
  bool namesFile = false;
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") namesFile = true;
  }
  if (!namesFile) return std::nullopt;
  std::string path = (std::filesystem::path(dir) / relative).lexically_normal().string();
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace ostrel::utils
