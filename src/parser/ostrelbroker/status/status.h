// The reader of the broker's statistics files. The broker writes one JSON file per module; each
// member named "endpoint <name>" describes one endpoint (throughput, queues, connection times,
// the queue file being replayed). Files written before 20.04 give every figure as a JSON string
// ("12", "0x1f", "42.5%"); from 20.04 on figures are JSON numbers. The file's "version" member
// tells the two apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace ostrel::parser::ostrelbroker::status {

// A figure whose member is missing or does not decode is 0.
struct Endpoint {
  std::string Name;  // the member's name without its leading "endpoint "
  float EventProcessingSpeed = 0;
  int64_t LastConnectionAttempt = 0;
  int64_t LastConnectionSuccess = 0;
  int64_t LastEventAt = 0;
  int64_t QueuedEvents = 0;
  int64_t UnacknowledgedEvents = 0;
  // The last connection attempt is later than the last success.
  bool Disconnected = false;
  // From the "queue_file" object; 0 for an endpoint without one.
  int64_t FileExpectedTerminateAt = 0;
  float FilePercentProcessed = 0;

  bool operator==(const Endpoint&) const = default;
};

struct Information {
  std::string Version;  // empty when absent or not a JSON string
  std::string Name;     // the module name, GetName() of the reader
  std::vector<status::Endpoint> Endpoint;

  bool operator==(const Information&) const = default;
};

class IStatus {
 public:
  virtual ~IStatus() = default;
  virtual std::string GetName() const = 0;
  virtual Result<Information> Parse() const = 0;
};

// How a whole file is read: (path, time limit in seconds) -> its bytes.
using ReadFileFunc = std::function<Result<std::string>(const std::string& path, int timeout)>;

// A statistics file larger than this is refused without being decoded. Real files hold a few
// hundred bytes per endpoint, so this leaves room for tens of thousands of endpoints; decoding
// needs several times the file's size in memory, and a path that names a device or a runaway
// file must not make the agent take gigabytes.
inline constexpr size_t kMaxFileBytes = size_t{16} << 20;

// How long reading one file may take before the collection gives up on it.
inline constexpr int kReadTimeoutSeconds = 5;

// The whole file, read on a thread of its own so that a stalled file system (a hung network
// mount, a FIFO without writer) costs the caller at most `timeout` seconds. Errors:
// "open <path>: <reason>", "read <path>: <reason>", "Failed to read file <path>, timed out", and
// "read <path>: larger than <kMaxFileBytes> bytes". A read that times out is abandoned and its
// bytes are dropped when it completes.
Result<std::string> ReadStatsFile(const std::string& path, int timeout);

// One statistics file. Keeps nothing between calls: each Parse reads the file again.
class Status final : public IStatus {
 public:
  // An empty `readFile` means ReadStatsFile.
  explicit Status(std::string filename, ReadFileFunc readFile = nullptr);

  // The module name: the file's last path element (trailing slashes ignored; "." for an empty
  // path, "/" for slashes only) with the first occurrence of its extension (the text from its
  // last dot) removed. central-broker-master-stats.json gives central-broker-master-stats.
  std::string GetName() const override;

  // Reads and decodes the file. Fails when it cannot be read (within kReadTimeoutSeconds) or is
  // not one well-formed JSON object; a figure that does not decode is 0 without error.
  // Endpoints keep the file's order; a name given twice keeps its last value.
  Result<Information> Parse() const override;

  const std::string& filename() const { return filename_; }

 private:
  std::string filename_;
  ReadFileFunc readFile_;
};

// The decoding of one file's bytes, without the reading: what Parse does once it has them.
// `name` becomes Information.Name; errors carry `filename`.
Result<Information> Decode(std::string content, std::string_view filename, std::string name);

// The figure decoders of the string form, exposed for their tests. Integers take their base from
// their prefix ("0x" hexadecimal, "0o" or a leading "0" octal, "0b" binary, else decimal), may
// carry a sign and underscores between digits, and must fit 64 bits; floats are decimal numbers
// rounded to 32 bits; a percent loses its first "%" before being read as a float. Anything else
// is 0.
int64_t StringFormInteger(std::string_view text);
float StringFormFloat(std::string_view text);
float StringFormPercent(std::string_view text);

}  // namespace ostrel::parser::ostrelbroker::status
