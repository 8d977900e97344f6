// A client of signed update repositories in the format of The Update Framework (TUF 1.0): it
// establishes trust in the repository's root metadata from keys the operator configured, follows
// the root's key rotations, checks the timestamp, snapshot and targets metadata (signature
// thresholds, versions, expiry, lengths and hashes) and downloads a target file only to hand it
// over once its length and hashes match what the targets metadata signed.
//
// What it trusts is kept in memory for the life of the object: every process starts from the
// configured keys again, and versions only go forward within one object's life.
//
// Delegated targets roles are not followed: only the targets the top-level targets role lists
// are seen. A target that exists only in a delegated role is therefore never offered, which is
// the safe side of leaving them out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/signature.h"

namespace ostrel::platform::tuf {

// A trusted root key as configured: its type ("ed25519", "ecdsa", "rsa") and its values, of
// which "public" holds the public key (see platform/signature.h for the forms accepted).
struct RootKey {
  std::string keytype;
  std::map<std::string, std::string> keyval;
};

// One target file of the repository as its targets metadata describes it.
struct Target {
  std::string name;
  uint64_t length = 0;
  std::map<std::string, std::string> hashes;  // algorithm -> lower-case hexadecimal digest
  // The canonical JSON text of the target's "custom" object; empty when it has none.
  std::string custom;
};

// Where a download goes. Write receives the file once its length and hashes match what the
// targets metadata signed; when they do not, Delete is called instead and Write never sees the
// bytes.
class Destination {
 public:
  virtual ~Destination() = default;
  virtual Result<> Write(std::string_view bytes) = 0;
  virtual void Delete() = 0;
};

// Bounds on what one client downloads and waits for.
struct Limits {
  // Metadata whose size no signed metadata states: root versions and the timestamp.
  size_t rootBytes = size_t{512} << 10;
  size_t timestampBytes = size_t{64} << 10;
  // Snapshot and targets metadata when the metadata that lists them gives no length.
  size_t snapshotBytes = size_t{4} << 20;
  size_t targetsBytes = size_t{16} << 20;
  // Root versions followed in one update; a repository rotates its root keys a few times a year.
  int maxRootRotations = 1024;
  std::chrono::milliseconds connectTimeout{30'000};
  // A peer that sends nothing for this long is given up on, and so is one whole request that
  // takes longer than its kind's bound.
  std::chrono::seconds stallTimeout{60};
  std::chrono::milliseconds metadataTimeout{120'000};
  std::chrono::milliseconds targetTimeout{1'800'000};
};

class Client {
 public:
  // A client of the repository at `endpoint`: metadata files at "<endpoint>/<name>", target files
  // at "<endpoint>/targets/<name>". An endpoint that does not begin with "http" fails with
  // "invalid update repository URL \"<endpoint>\"".
  static Result<std::unique_ptr<Client>> Make(std::shared_ptr<HTTPClient> http,
                                              std::string endpoint,
                                              std::shared_ptr<const Clock> clock,
                                              Limits limits = {});
  ~Client();

  // Fetches the repository's root metadata and trusts it when at least `threshold` of the given
  // keys (each distinct key counted once) signed it, and it also carries the signatures its own
  // root role asks for. "root.json" is tried first; when the keys did not sign it (the
  // repository has rotated its root keys since they were handed out), "1.root.json", from which
  // Update follows the rotations.
  Result<> Init(const std::vector<RootKey>& keys, int threshold);

  // Brings the trusted metadata up to date (root versions, timestamp, snapshot, targets) and
  // returns every target of the top-level targets role, in name order.
  Result<std::vector<Target>> Update();

  // Downloads the target named `name` of the last Update, checks its length and hashes and then
  // gives it to `destination`; on a mismatch the destination's Delete is called instead and an
  // error returned.
  Result<> Download(const std::string& name, Destination& destination);

  struct State;

 private:
  Client(std::shared_ptr<HTTPClient> http, std::string endpoint, std::shared_ptr<const Clock> clock,
         Limits limits);
  Result<std::string> Fetch(const std::string& url, size_t maxBytes,
                            std::chrono::milliseconds timeout, bool* missing = nullptr);
  Result<> UpdateRoot(std::chrono::system_clock::time_point start);
  Result<> UpdateTimestamp(std::chrono::system_clock::time_point start);
  Result<> UpdateSnapshot(std::chrono::system_clock::time_point start);
  Result<> UpdateTargets(std::chrono::system_clock::time_point start);

  std::shared_ptr<HTTPClient> http_;
  std::string endpoint_;
  std::shared_ptr<const Clock> clock_;
  Limits limits_;
  std::unique_ptr<State> state_;
};

// "YYYY-MM-DDTHH:MM:SSZ", the only date form of the metadata. Error: "bad date \"<text>\"".
Result<std::chrono::system_clock::time_point> ParseExpiry(std::string_view text);

}  // namespace ostrel::platform::tuf
