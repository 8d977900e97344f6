// Small helpers shared by every subsystem: membership in a loose list, a recursive file lister
// with a name filter, file opening and reading bounded by a time-out, an existence test and the
// conversion of loose configuration values. None logs, all are safe to call from any thread. The
// only state kept is which paths the time-out helpers are still waiting for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "utils/tags.h"
#include "utils/timeparse.h"
#include "utils/value.h"

namespace ostrel::utils {

// Looks for the first element of `haystack` deeply equal to `needle` (same kind, same value).
// Gives (true, index), or (false, -1) when there is none or `haystack` is not a list.
std::pair<bool, int64_t> InArray(const Value& needle, const Value& haystack);

// Every entry below `basepath` (resolved through symbolic links first) whose base name contains
// a match of the regular expression `pattern` (RE2, unanchored; empty = everything; a pattern
// that does not compile matches nothing). Directories are listed like files.
//
// Order: depth first, each directory's entries in byte order of their names, a directory before
// its contents. The base itself is never listed. Symbolic links are listed, never followed.
// Entries that cannot be read are skipped without error; an unreadable directory is left out
// together with its contents. The only error is a base path that does not resolve
// ("realpath <basepath>: <reason>"). Paths are given under the resolved base.
Result<std::vector<std::string>> ListFiles(const std::string& basepath, const std::string& pattern);

// The open file of the time-out helpers below, with the bounded whole-file reader.
using File = platform::File;

// Opens `filename` read-only on a thread of its own and waits at most `timeout_seconds` (0 or
// less: only if it is already done). A stalled file system (a hung NFS mount, a FIFO without a
// writer) would otherwise block the caller's whole collection cycle.
//
// Errors: "open <filename>: <reason>" as the system reports it, or on time-out
// "Failed to read file <filename>, timed out". A timed-out open is abandoned: if it completes
// later the file is closed at once.
//
// At most one open or read of a path runs at a time, here or in ReadFileWithTimeout: while an
// earlier one is still under way (typically abandoned and stuck in the kernel), a call for the
// same path fails with the time-out message at once, without a thread, and so does a call for
// any path while 64 paths are stuck. A path that never answers thus holds one thread, however
// often it is asked for; once that access returns, the path is tried normally again.
Result<File> OpenFileWithTimeout(const std::string& filename, int timeout_seconds);

// Reads the whole file the same way, up to `maxBytes` bytes (see File::ReadAll), with the same
// one access per path at a time. Errors: "open <filename>: <reason>", "read <filename>:
// <reason>", or the time-out message above.
Result<std::string> ReadFileWithTimeout(const std::string& filename, int timeout_seconds,
                                        size_t maxBytes);

// False only when the path names nothing: its status query fails with ENOENT, or with ENOTDIR
// (a path element is a regular file, so the path cannot exist either). Any other failure, such
// as a permission error, counts as existing. Symbolic links are followed, so a dangling link
// does not exist.
bool FileExists(const std::string& filename);

// The path of the file `name` inside the directory `dir`: the two joined and cleaned ("." parts,
// repeated and trailing slashes dropped), for files that the configuration names relative to a
// directory it also names (Lua scripts under their script path). nullopt for a name that could
// lead out of `dir` or that names `dir` itself: an absolute name, a name with a ".." part, an
// empty one or one made of "." parts only. Only the text is looked at; a symbolic link inside
// `dir` is the operator's own choice.
std::optional<std::string> PathInside(std::string_view dir, std::string_view name);

// The strings of a list whose every element is a string, in order; anything else fails with
// "Bad format" (never a partial list).
Result<std::vector<std::string>> ToArrayOfString(const Value& in);

}  // namespace ostrel::utils
