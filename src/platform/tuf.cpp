/*
 * Verifies and follows a signed update repository, then downloads the files it lists. Init must
 * succeed first: it accepts a root file on the strength of configured keys. Update then walks
 * root, timestamp, snapshot and targets in that order, each step naming the keys or the version
 * that the next is held to. Each fetched metadata file is parsed into local objects, and moves
 * into the shared State only after its signatures have been checked. Download reads the target
 * list kept there and checks the fetched bytes against it before writing them out.
 */
#include "platform/tuf.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <simdjson.h>

#include "platform/canonical_json.h"
#include "platform/quote.h"
#include "platform/semver.h"

namespace ostrel::platform::tuf {

namespace {

using simdjson::dom::element;
using simdjson::dom::object;
using TimePoint = std::chrono::system_clock::time_point;

// ParseRoot refuses a root that lacks one of these roles, so later lookups with roles.at() on
// these names cannot throw.
constexpr const char* kRoleNames[] = {"root", "timestamp", "snapshot", "targets"};

// A key ID listed here may have no entry in Root::keys, because ParseRoot leaves out keys this
// client cannot use. The threshold is at least 1 once parsed; one larger than the number of usable
// keys can never be met.
struct Role {
  std::vector<std::string> keyids;
  int64_t threshold = 0;
};

struct Common {
  int64_t version = 0;
  TimePoint expires;
  // The date as the metadata wrote it, kept for the error message of CheckExpiry.
  std::string expiresText;
};

struct Root : Common {
  bool consistentSnapshot = false;
  // Indexed by key ID, which ParseRoot has matched against the digest of the key itself.
  std::map<std::string, PublicKey> keys;  // only the keys this client can use
  std::map<std::string, Role> roles;
};

// What one metadata file says about another: the version is required, the length and hashes are
// optional. Without a length, the fetch is capped by the client's own limit instead.
struct MetaFile {
  int64_t version = 0;
  std::optional<uint64_t> length;
  std::map<std::string, std::string> hashes;
};

struct Timestamp : Common {
  MetaFile snapshot;
};

struct Snapshot : Common {
  std::map<std::string, MetaFile> meta;
};

struct Targets : Common {
  std::vector<Target> targets;
};

// One fetched metadata file, parsed: the canonical bytes of its "signed" part, which every
// signature is checked against, and its signatures.
struct Envelope {
  // Owns the memory that `body` and the string views taken from it point into. They are valid only
  // while this envelope lives and its parser is not used for another document.
  simdjson::dom::parser parser;
  object body;
  std::string canonical;
  std::vector<std::pair<std::string, std::string>> signatures;  // key ID, raw signature
};

std::string ErrorText(simdjson::error_code err) {
  return simdjson::error_message(err);
}

// Returns a view into the parser's memory, not a copy, so a caller that keeps the value beyond the
// envelope must make a string of it. An absent member and one of another type give the same error.
Result<std::string_view> StringField(object o, std::string_view key) {
  std::string_view out;
  if (o[key].get(out) != simdjson::SUCCESS) return Failf("want a string \"{}\"", key);
  return out;
}

// Refuses a number with a fraction or exponent and one that does not fit int64_t, as well as
// values below `min`. Callers pass 1 for versions and thresholds and 0 for lengths, which is what
// makes the later casts to uint64_t keep the value.
Result<int64_t> IntField(object o, std::string_view key, int64_t min) {
  int64_t out = 0;
  element e;
  if (o[key].get(e) != simdjson::SUCCESS || e.get(out) != simdjson::SUCCESS ||
      e.type() == simdjson::dom::element_type::DOUBLE) {
    return Failf("want an integer \"{}\"", key);
  }
  if (out < min) return Failf("\"{}\" below {}", key, min);
  return out;
}

// Copies keys and values out of the parser's memory. One value that is not a string fails the
// whole map. emplace would keep the first of two equal keys, but ParseEnvelope has already refused
// documents with duplicates.
Result<std::map<std::string, std::string>> StringMap(element e, std::string_view what) {
  object o;
  if (e.get(o) != simdjson::SUCCESS) return Failf("want an object \"{}\"", what);
  std::map<std::string, std::string> out;
  for (auto field : o) {
    std::string_view value;
    if (field.value.get(value) != simdjson::SUCCESS) {
      return Failf("want strings in \"{}\"", what);
    }
    out.emplace(std::string(field.key), std::string(value));
  }
  return out;
}

// Does the part common to the four metadata types: fills `env` with the signed body, its canonical
// bytes and the signatures, and `common` with version and expiry. It verifies no signature, so
// what it fills in must not be relied on until CheckSigned has passed.
Result<> ParseEnvelope(std::string_view bytes, std::string_view type, Envelope& env,
                       Common& common) {
  // simdjson reads past the end of its input, hence the padded copy. The DOM keeps its own copies
  // of the strings, so this buffer may go when the function returns while `env` stays usable.
  simdjson::padded_string padded(bytes);
  element doc;
  if (auto err = env.parser.parse(padded).get(doc); err) return Fail(ErrorText(err));
  // The canonical form refuses duplicate members anywhere, which two readers could resolve
  // differently.
  std::string whole;
  // The text in `whole` is not used afterwards; the call is made for its refusal, which covers the
  // members outside "signed" too.
  if (auto r = AppendCanonicalJSON(doc, whole); !r) return r;
  object top;
  element signedPart, signatures;
  if (doc.get(top) != simdjson::SUCCESS || top["signed"].get(signedPart) != simdjson::SUCCESS ||
      signedPart.get(env.body) != simdjson::SUCCESS ||
      top["signatures"].get(signatures) != simdjson::SUCCESS || !signatures.is_array()) {
    return Fail("want an object with \"signed\" and \"signatures\"");
  }
  // Signatures are checked against bytes rebuilt from the parsed value, so the spacing and member
  // order of the fetched file do not affect them.
  if (auto r = AppendCanonicalJSON(signedPart, env.canonical); !r) return r;
  const simdjson::dom::array list = signatures.get_array().value_unsafe();
  for (element s : list) {
    object so;
    std::string_view keyid, sig;
    if (s.get(so) != simdjson::SUCCESS || so["keyid"].get(keyid) != simdjson::SUCCESS ||
        so["sig"].get(sig) != simdjson::SUCCESS) {
      return Fail("want signatures with \"keyid\" and \"sig\"");
    }
    // A signature that is not hexadecimal can verify nothing; it is kept out rather than
    // failing metadata that other keys signed well enough.
    if (auto raw = HexDecode(sig); raw) env.signatures.emplace_back(keyid, std::move(*raw));
  }

  auto kind = StringField(env.body, "_type");
  if (!kind) return std::unexpected(kind.error());
  // Without this match, a file signed for one role could be served in place of another where both
  // roles share a key.
  if (*kind != type) return Failf("want metadata of type \"{}\", got {}", type, Quote(*kind));
  auto spec = StringField(env.body, "spec_version");
  if (!spec) return std::unexpected(spec.error());
  auto specVersion = ParseSemVer(*spec);
  // Only the major number decides: "1.0.31" is accepted and "2.0.0" refused.
  if (!specVersion || specVersion->major != "1") {
    return Failf("unsupported metadata format version {}", Quote(*spec));
  }
  auto version = IntField(env.body, "version", 1);
  if (!version) return std::unexpected(version.error());
  common.version = *version;
  auto expires = StringField(env.body, "expires");
  if (!expires) return std::unexpected(expires.error());
  auto when = ParseExpiry(*expires);
  if (!when) return std::unexpected(when.error());
  common.expires = *when;
  common.expiresText = std::string(*expires);
  return {};
}

// Fills in the keys and roles that later signature checks use. "consistent_snapshot" may be absent
// and then stays false, but a value that is not a boolean is an error.
Result<> ParseRoot(Envelope& env, Root& root) {
  element e;
  if (env.body["consistent_snapshot"].get(e) == simdjson::SUCCESS) {
    if (e.get(root.consistentSnapshot) != simdjson::SUCCESS) {
      return Fail("want a boolean \"consistent_snapshot\"");
    }
  }
  object keys, roles;
  if (env.body["keys"].get(keys) != simdjson::SUCCESS) return Fail("want an object \"keys\"");
  for (auto field : keys) {
    object key;
    if (field.value.get(key) != simdjson::SUCCESS) return Fail("want key objects in \"keys\"");
    // A key ID is the SHA-256 of the key's canonical form: an ID that does not match could
    // make one key count as two.
    std::string canonical;
    if (auto r = AppendCanonicalJSON(field.value, canonical); !r) return r;
    // The ID must equal the encoded digest character for character, so an otherwise correct ID in
    // another letter case is refused as well.
    if (HexEncode(*Digest("sha256", canonical)) != field.key) {
      return Failf("key ID {} is not the key's", Quote(field.key));
    }
    auto keytype = StringField(key, "keytype");
    auto scheme = StringField(key, "scheme");
    element keyval;
    if (!keytype || !scheme || key["keyval"].get(keyval) != simdjson::SUCCESS) {
      return Failf("key {}: want \"keytype\", \"scheme\" and \"keyval\"", field.key);
    }
    auto values = StringMap(keyval, "keyval");
    if (!values) return Failf("key {}: {}", field.key, values.error().message);
    // A key of a kind this client cannot check counts towards no threshold; the metadata
    // stays usable when enough of the other keys signed it.
    if (auto made = PublicKey::Make(*keytype, *scheme, *values); made) {
      root.keys.emplace(std::string(field.key), std::move(*made));
    }
  }
  if (env.body["roles"].get(roles) != simdjson::SUCCESS) return Fail("want an object \"roles\"");
  for (const char* name : kRoleNames) {
    object role;
    if (roles[name].get(role) != simdjson::SUCCESS) return Failf("no role \"{}\"", name);
    Role r;
    auto threshold = IntField(role, "threshold", 1);
    if (!threshold) return Failf("role \"{}\": {}", name, threshold.error().message);
    r.threshold = *threshold;
    simdjson::dom::array ids;
    if (role["keyids"].get(ids) != simdjson::SUCCESS) {
      return Failf("role \"{}\": want an array \"keyids\"", name);
    }
    // Duplicate IDs are kept as listed; CountSigners sees to it that they do not count twice.
    for (element id : ids) {
      std::string_view s;
      if (id.get(s) != simdjson::SUCCESS) return Failf("role \"{}\": want key IDs", name);
      r.keyids.emplace_back(s);
    }
    root.roles.emplace(name, std::move(r));
  }
  return {};
}

// "length" and "hashes" are looked up first only to see whether they are present. Left out, they
// stay empty in the result; present with the wrong type, they fail the entry.
Result<MetaFile> ParseMetaFile(element e) {
  object o;
  if (e.get(o) != simdjson::SUCCESS) return Fail("want an object");
  MetaFile mf;
  auto version = IntField(o, "version", 1);
  if (!version) return std::unexpected(version.error());
  mf.version = *version;
  element x;
  if (o["length"].get(x) == simdjson::SUCCESS) {
    auto length = IntField(o, "length", 0);
    if (!length) return std::unexpected(length.error());
    mf.length = static_cast<uint64_t>(*length);
  }
  if (o["hashes"].get(x) == simdjson::SUCCESS) {
    auto hashes = StringMap(x, "hashes");
    if (!hashes) return std::unexpected(hashes.error());
    mf.hashes = std::move(*hashes);
  }
  return mf;
}

// Shared by the timestamp and the snapshot, whose "meta" objects have the same form. One bad entry
// fails the whole file.
Result<> ParseMetaFiles(Envelope& env, std::map<std::string, MetaFile>& out) {
  object meta;
  if (env.body["meta"].get(meta) != simdjson::SUCCESS) return Fail("want an object \"meta\"");
  for (auto field : meta) {
    auto mf = ParseMetaFile(field.value);
    if (!mf) return Failf("meta {}: {}", Quote(field.key), mf.error().message);
    out.emplace(std::string(field.key), std::move(*mf));
  }
  return {};
}

// Stricter than ParseMetaFile: a target must have a length and at least one hash. Download depends
// on this when it takes the first hash for the file's path. Names are not checked as paths here,
// so an unsuitable one fails only its own download.
Result<> ParseTargets(Envelope& env, Targets& out) {
  object targets;
  if (env.body["targets"].get(targets) != simdjson::SUCCESS) {
    return Fail("want an object \"targets\"");
  }
  for (auto field : targets) {
    object o;
    if (field.value.get(o) != simdjson::SUCCESS)
      return Failf("target {}: want an object", Quote(field.key));
    Target t;
    t.name = std::string(field.key);
    auto length = IntField(o, "length", 0);
    if (!length) return Failf("target {}: {}", Quote(t.name), length.error().message);
    t.length = static_cast<uint64_t>(*length);
    element x;
    if (o["hashes"].get(x) != simdjson::SUCCESS)
      return Failf("target {}: no hashes", Quote(t.name));
    auto hashes = StringMap(x, "hashes");
    if (!hashes) return Failf("target {}: {}", Quote(t.name), hashes.error().message);
    if (hashes->empty()) return Failf("target {}: no hashes", Quote(t.name));
    t.hashes = std::move(*hashes);
    if (o["custom"].get(x) == simdjson::SUCCESS) {
      if (!x.is_object()) return Failf("target {}: want an object \"custom\"", Quote(t.name));
      if (auto r = AppendCanonicalJSON(x, t.custom); !r) return r;
    }
    out.targets.push_back(std::move(t));
  }
  // Gives callers of Update a fixed order by name. Names are unique, duplicate members having been
  // refused, so the unstable sort has no ties to reorder.
  std::sort(out.targets.begin(), out.targets.end(),
            [](const Target& a, const Target& b) { return a.name < b.name; });
  return {};
}

// How many distinct keys of `role` made a good signature of the metadata. Keys are told apart
// by their DER form, not by key ID: one key written two ways (hexadecimal case, PEM or not, a
// key type alias, an extra value) has two key IDs but is still one signer.
int64_t CountSigners(const Envelope& env, const std::map<std::string, PublicKey>& keys,
                     const Role& role) {
  std::set<std::string> counted;
  for (const std::string& keyid : role.keyids) {
    auto key = keys.find(keyid);
    // A key is marked as counted only after a good signature. If the first of two IDs for the same
    // key has none, the second ID still gets its turn.
    if (key == keys.end() || counted.contains(key->second.DER())) continue;
    for (const auto& [signer, sig] : env.signatures) {
      // The loop goes on after a bad signature, so one under the same key ID does not hide a good
      // one further down the list.
      if (signer == keyid && key->second.Verify(env.canonical, sig)) {
        counted.insert(key->second.DER());
        break;
      }
    }
  }
  return static_cast<int64_t>(counted.size());
}

// `whose` only words the error. The caller chooses which root's keys and role apply, and
// UpdateRoot calls this twice for the same file with different ones.
Result<> CheckSigned(std::string_view file, const Envelope& env,
                     const std::map<std::string, PublicKey>& keys, const Role& role,
                     std::string_view whose) {
  int64_t n = CountSigners(env, keys, role);
  if (n < role.threshold) {
    return Failf("{}: signed by {} of the {} keys, {} needed", file, n, whose, role.threshold);
  }
  return {};
}

// Metadata whose expiry equals `start` already counts as expired.
Result<> CheckExpiry(std::string_view file, const Common& meta, TimePoint start) {
  if (meta.expires <= start) return Failf("{}: expired at {}", file, meta.expiresText);
  return {};
}

// Every listed hash has to match, and an algorithm that Digest does not support is a failure
// rather than skipped. With neither a length nor hashes there is nothing to compare and the data
// passes, as can happen for metadata files, which are still held to their signatures.
Result<> CheckLengthAndHashes(std::string_view file, std::string_view data,
                              std::optional<uint64_t> length,
                              const std::map<std::string, std::string>& hashes) {
  if (length && data.size() != *length) {
    return Failf("{}: length {}, want {}", file, data.size(), *length);
  }
  for (const auto& [algorithm, want] : hashes) {
    auto digest = Digest(algorithm, data);
    if (!digest) return Failf("{}: {}", file, digest.error().message);
    // Listed digests may be in either letter case, so they are lowered before the comparison with
    // HexEncode's output.
    std::string lower = want;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (HexEncode(*digest) != lower) return Failf("{}: {} hash does not match", file, algorithm);
  }
  return {};
}

// Whether the target name makes a path below the targets directory and nowhere else: no
// leading "/", no empty, "." or ".." segment, which a server or a proxy would resolve.
bool IsSafeTargetName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (size_t start = 0;;) {
    const size_t slash = name.find('/', start);
    // For the last segment `slash` is npos, and substr cuts the oversized count at the end of the
    // name. For "a//b" the second round has start 2 and slash 2, so the segment is empty and the
    // name is refused; "a/" fails the same way on its empty last segment.
    const std::string_view segment = name.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// An empty text is refused explicitly, since all_of is true for an empty range.
bool IsHex(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// Each byte outside the unreserved set and '/' percent-encoded, so that any target name makes
// one URL path.
std::string EscapePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      // A space becomes "%20", and a character of several UTF-8 bytes becomes one escape per byte.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

// What has been accepted so far; an empty member means that step must fetch afresh, with no
// earlier version to compare with. Init sets `root`. A snapshot is never held without a timestamp,
// because UpdateRoot clears both when it clears the timestamp.
struct Client::State {
  std::optional<Root> root;
  std::optional<Timestamp> timestamp;
  std::optional<Snapshot> snapshot;
  std::optional<Targets> targets;
};

// Accepts this one UTC form only, without fractions or offsets. The shape is checked before any
// digit is read, so `num` can subtract '0' without testing.
Result<TimePoint> ParseExpiry(std::string_view text) {
  auto bad = [&] { return Failf("bad date {}", Quote(text)); };
  // YYYY-MM-DDTHH:MM:SSZ
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return bad();
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != kShape[i]) return bad();
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  using namespace std::chrono;
  // Building the date does not validate it; ok() below does. February 30 passes the shape check
  // and is refused there, as is month 13. A seconds value of 60 is refused too.
  year_month_day date{year{num(0, 4)}, month{unsigned(num(5, 2))}, day{unsigned(num(8, 2))}};
  int h = num(11, 2), m = num(14, 2), s = num(17, 2);
  if (!date.ok() || h > 23 || m > 59 || s > 59) return bad();
  return sys_days{date} + hours{h} + minutes{m} + seconds{s};
}

Client::Client(std::shared_ptr<HTTPClient> http, std::string endpoint,
               std::shared_ptr<const Clock> clock, Limits limits)
    : http_(std::move(http)),
      endpoint_(std::move(endpoint)),
      clock_(std::move(clock)),
      limits_(limits),
      state_(std::make_unique<State>()) {}

// Defined here, where State is a complete type, as deleting it through the smart pointer requires.
Client::~Client() = default;

// Trailing slashes are dropped because every request path is appended with its own "/".
Result<std::unique_ptr<Client>> Client::Make(std::shared_ptr<HTTPClient> http, std::string endpoint,
                                             std::shared_ptr<const Clock> clock, Limits limits) {
  if (!endpoint.starts_with("http")) {
    return Failf("invalid update repository URL {}", Quote(endpoint));
  }
  while (endpoint.ends_with('/')) endpoint.pop_back();
  return std::unique_ptr<Client>(
      new Client(std::move(http), std::move(endpoint), std::move(clock), limits));
}

// Any status but 200 is an error. `missing`, where given, lets the caller tell an absent file from
// other failures; it is written only when a response with another status arrived, so the caller
// must set it to false beforehand.
Result<std::string> Client::Fetch(const std::string& url, size_t maxBytes,
                                  std::chrono::milliseconds timeout, bool* missing) {
  HTTPRequest request;
  request.url = url;
  request.max_response_bytes = maxBytes;
  request.timeout = timeout;
  request.connect_timeout = limits_.connectTimeout;
  request.stall_timeout = limits_.stallTimeout;
  // Plain GETs: no span of their own and no trace context header, whatever tracing does.
  request.traced = false;
  auto response = http_->Do(Context{}, request);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) {
    // Storage services answer 403 for a file that is not there.
    if (missing) *missing = response->status == 404 || response->status == 403;
    return Failf("Get {}: {}", Quote(RedactedURL(url)), StatusLine(response->status));
  }
  return std::move(response->body);
}

// Establishes the first trusted root; Update refuses to run before this has succeeded. Expiry is
// left to UpdateRoot, which looks at it after moving to the newest root.
Result<> Client::Init(const std::vector<RootKey>& keys, int threshold) {
  if (keys.empty() || threshold < 1) return Fail("no trusted root keys");
  // Each distinct key once, however it is written, so that a key listed twice cannot meet a
  // threshold of two.
  std::map<std::string, PublicKey> trusted;  // by DER form
  for (const RootKey& k : keys) {
    auto made = PublicKey::Make(k.keytype, PublicKey::DefaultScheme(k.keytype), k.keyval);
    if (!made) return std::unexpected(made.error());
    // emplace ignores a key whose DER form is already there. One key listed twice with a threshold
    // of 2 therefore leaves one entry, and no root can pass.
    trusted.emplace(made->DER(), std::move(*made));
  }

  // Fetches and checks one root file. `unsigned_` is set only when too few configured keys signed
  // it, which is the one failure that makes trying the first root worthwhile.
  auto tryRoot = [&](const std::string& file, bool& unsigned_) -> Result<Root> {
    auto body = Fetch(endpoint_ + "/" + file, limits_.rootBytes, limits_.metadataTimeout);
    if (!body) return std::unexpected(body.error());
    Envelope env;
    Root root;
    if (auto r = ParseEnvelope(*body, "root", env, root); !r) {
      return Failf("{}: {}", file, r.error().message);
    }
    if (auto r = ParseRoot(env, root); !r) return Failf("{}: {}", file, r.error().message);
    int64_t signers = 0;
    for (const auto& [id, key] : trusted) {
      // Configured keys carry no key ID, so each is tried against every signature, whatever ID the
      // signature names. The break keeps a key from counting more than once.
      for (const auto& [keyid, sig] : env.signatures) {
        if (key.Verify(env.canonical, sig)) {
          ++signers;
          break;
        }
      }
    }
    if (signers < threshold) {
      unsigned_ = true;
      return Failf("{}: signed by {} of the configured root keys, {} needed", file, signers,
                   threshold);
    }
    // The configured keys alone are not enough: the root must also meet the threshold of the root
    // role it declares itself.
    if (auto r = CheckSigned(file, env, root.keys, root.roles.at("root"), "root"); !r) {
      return std::unexpected(r.error());
    }
    if (file == "1.root.json" && root.version != 1) {
      return Failf("{}: version {}, want 1", file, root.version);
    }
    return root;
  };

  bool unsigned_ = false;
  auto root = tryRoot("root.json", unsigned_);
  // Once root keys have been rotated, the current root.json may no longer carry signatures of the
  // configured keys. Version 1 may still do so, and UpdateRoot can then follow the chain from
  // there through 2, 3 and onwards.
  if (!root && unsigned_) {
    bool ignored = false;
    if (auto first = tryRoot("1.root.json", ignored); first) root = std::move(first);
  }
  // When both files fail, the error returned is the one for root.json. The state from an earlier
  // successful Init is untouched in that case.
  if (!root) return std::unexpected(root.error());
  *state_ = State{};
  state_->root = std::move(*root);
  return {};
}

// Moves one version at a time, since each root is vouched for by the one before it. A call makes
// at most limits_.maxRootRotations steps; the roots accepted stay in state_ even if it fails
// later, so the next call goes on from there.
Result<> Client::UpdateRoot(TimePoint start) {
  for (int i = 0; i < limits_.maxRootRotations; ++i) {
    const Root& trusted = *state_->root;
    const int64_t next = trusted.version + 1;
    const std::string file = fmt::format("{}.root.json", next);
    bool missing = false;
    auto body = Fetch(endpoint_ + "/" + file, limits_.rootBytes, limits_.metadataTimeout, &missing);
    if (!body) {
      // An absent next version is the normal end of the chain. Any other fetch failure stops the
      // update, so that a newer root is not passed over unnoticed.
      if (missing) break;
      return std::unexpected(body.error());
    }
    Envelope env;
    Root root;
    if (auto r = ParseEnvelope(*body, "root", env, root); !r) {
      return Failf("{}: {}", file, r.error().message);
    }
    if (auto r = ParseRoot(env, root); !r) return Failf("{}: {}", file, r.error().message);
    // A new root must be vouched for by the keys trusted so far and by its own.
    if (auto r = CheckSigned(file, env, trusted.keys, trusted.roles.at("root"), "trusted root");
        !r) {
      return r;
    }
    if (auto r = CheckSigned(file, env, root.keys, root.roles.at("root"), "new root"); !r) {
      return r;
    }
    // The signed version must agree with the file name: a validly signed version 4 served as
    // 5.root.json is refused.
    if (root.version != next) return Failf("{}: version {}, want {}", file, root.version, next);
    // New timestamp or snapshot keys mean the old keys may have signed versions far ahead
    // (a compromise being recovered from): what they signed is no longer a floor. Each root is
    // compared with the one it replaces, so that keys changed and changed back within one
    // update still count as a change.
    auto changed = [&](const char* name) {
      const Role& a = trusted.roles.at(name);
      const Role& b = root.roles.at(name);
      // Key lists are compared in order, so the same IDs in a different order also count as a
      // change. That costs only a new fetch and the loss of the earlier version floor.
      return a.threshold != b.threshold || a.keyids != b.keyids;
    };
    if (changed("timestamp")) {
      state_->timestamp.reset();
      state_->snapshot.reset();
    }
    if (changed("snapshot")) state_->snapshot.reset();
    // Targets metadata of the same version as before is not fetched again: after a change of
    // its keys it must be, to be checked against the new ones.
    if (changed("targets")) state_->targets.reset();
    // `trusted` refers to the object replaced here, so the comparisons above have to come first.
    state_->root = std::move(root);
  }
  // Only the last root reached must be unexpired. Older ones are mere steps towards it and may
  // have run out long ago.
  return CheckExpiry("root.json", *state_->root, start);
}

// Fetched on every update, as nothing else tells whether the repository has changed. The signature
// is checked before the versions are compared, against the root that UpdateRoot has just settled
// on.
Result<> Client::UpdateTimestamp(TimePoint start) {
  const std::string file = "timestamp.json";
  auto body = Fetch(endpoint_ + "/" + file, limits_.timestampBytes, limits_.metadataTimeout);
  if (!body) return std::unexpected(body.error());
  Envelope env;
  Timestamp ts;
  if (auto r = ParseEnvelope(*body, "timestamp", env, ts); !r) {
    return Failf("{}: {}", file, r.error().message);
  }
  std::map<std::string, MetaFile> meta;
  if (auto r = ParseMetaFiles(env, meta); !r) return Failf("{}: {}", file, r.error().message);
  auto snapshot = meta.find("snapshot.json");
  if (meta.size() != 1 || snapshot == meta.end()) {
    return Failf("{}: want \"meta\" listing snapshot.json only", file);
  }
  ts.snapshot = snapshot->second;
  const Root& root = *state_->root;
  if (auto r = CheckSigned(file, env, root.keys, root.roles.at("timestamp"), "timestamp"); !r) {
    return r;
  }
  if (state_->timestamp) {
    const Timestamp& trusted = *state_->timestamp;
    if (ts.version < trusted.version) {
      return Failf("{}: version {} is older than the trusted version {}", file, ts.version,
                   trusted.version);
    }
    if (ts.version == trusted.version) {
      // Nothing new on the repository: what is trusted stays, if it has not expired since.
      return CheckExpiry(file, trusted, start);
    }
    // A newer timestamp must not point back to an older snapshot. With snapshot version 7 trusted,
    // one listing 6 is refused and one listing 7 is accepted.
    if (ts.snapshot.version < trusted.snapshot.version) {
      return Failf("{}: snapshot version {} is older than the trusted version {}", file,
                   ts.snapshot.version, trusted.snapshot.version);
    }
  }
  if (auto r = CheckExpiry(file, ts, start); !r) return r;
  // Stored before the snapshot is fetched. If that fetch fails, the next update meets an equal
  // timestamp version, keeps this one and tries the snapshot again.
  state_->timestamp = std::move(ts);
  return {};
}

// Needs the timestamp that UpdateTimestamp leaves in state_. When the version listed there is
// already held, nothing is fetched and only the expiry is looked at again.
Result<> Client::UpdateSnapshot(TimePoint start) {
  const MetaFile& listed = state_->timestamp->snapshot;
  if (state_->snapshot && state_->snapshot->version == listed.version) {
    return CheckExpiry("snapshot.json", *state_->snapshot, start);
  }
  const std::string file = state_->root->consistentSnapshot
                               ? fmt::format("{}.snapshot.json", listed.version)
                               : std::string("snapshot.json");
  // A listed length of 900 asks for at most 900 bytes; without one, the configured limit applies.
  // The length and hashes are then checked before the parser sees the data.
  auto body = Fetch(endpoint_ + "/" + file, listed.length.value_or(limits_.snapshotBytes),
                    limits_.metadataTimeout);
  if (!body) return std::unexpected(body.error());
  if (auto r = CheckLengthAndHashes(file, *body, listed.length, listed.hashes); !r) return r;
  Envelope env;
  Snapshot snap;
  if (auto r = ParseEnvelope(*body, "snapshot", env, snap); !r) {
    return Failf("{}: {}", file, r.error().message);
  }
  if (auto r = ParseMetaFiles(env, snap.meta); !r) return Failf("{}: {}", file, r.error().message);
  const Root& root = *state_->root;
  if (auto r = CheckSigned(file, env, root.keys, root.roles.at("snapshot"), "snapshot"); !r) {
    return r;
  }
  // Needed above all without consistent snapshots, where the file name holds no version and the
  // server may offer one other than the timestamp lists.
  if (snap.version != listed.version) {
    return Failf("{}: version {}, want {} as timestamp.json lists", file, snap.version,
                 listed.version);
  }
  if (state_->snapshot) {
    // Every file listed before must still be listed, at the same version or a later one; new
    // entries are accepted. This is skipped when no snapshot is held, as after a change of the
    // snapshot or timestamp keys.
    for (const auto& [name, old] : state_->snapshot->meta) {
      auto now = snap.meta.find(name);
      if (now == snap.meta.end()) return Failf("{}: {} is no longer listed", file, name);
      if (now->second.version < old.version) {
        return Failf("{}: {} version {} is older than the trusted version {}", file, name,
                     now->second.version, old.version);
      }
    }
  }
  if (auto r = CheckExpiry(file, snap, start); !r) return r;
  state_->snapshot = std::move(snap);
  return {};
}

// Works as UpdateSnapshot does, one step further along, and needs the snapshot in state_. It makes
// no version comparison of its own with the targets held before: UpdateSnapshot has already
// refused a snapshot that lists an older targets.json.
Result<> Client::UpdateTargets(TimePoint start) {
  auto entry = state_->snapshot->meta.find("targets.json");
  if (entry == state_->snapshot->meta.end()) return Fail("snapshot.json: targets.json not listed");
  const MetaFile& listed = entry->second;
  if (state_->targets && state_->targets->version == listed.version) {
    return CheckExpiry("targets.json", *state_->targets, start);
  }
  const std::string file = state_->root->consistentSnapshot
                               ? fmt::format("{}.targets.json", listed.version)
                               : std::string("targets.json");
  auto body = Fetch(endpoint_ + "/" + file, listed.length.value_or(limits_.targetsBytes),
                    limits_.metadataTimeout);
  if (!body) return std::unexpected(body.error());
  if (auto r = CheckLengthAndHashes(file, *body, listed.length, listed.hashes); !r) return r;
  Envelope env;
  Targets targets;
  if (auto r = ParseEnvelope(*body, "targets", env, targets); !r) {
    return Failf("{}: {}", file, r.error().message);
  }
  if (auto r = ParseTargets(env, targets); !r) return Failf("{}: {}", file, r.error().message);
  const Root& root = *state_->root;
  if (auto r = CheckSigned(file, env, root.keys, root.roles.at("targets"), "targets"); !r) {
    return r;
  }
  if (targets.version != listed.version) {
    return Failf("{}: version {}, want {} as snapshot.json lists", file, targets.version,
                 listed.version);
  }
  if (auto r = CheckExpiry(file, targets, start); !r) return r;
  state_->targets = std::move(targets);
  return {};
}

// Each step reads what the one before it stored, so the order is fixed and the first failure ends
// the update. Steps already completed keep their results. The returned list is a copy; Download
// uses the one in state_.
Result<std::vector<Target>> Client::Update() {
  if (!state_->root) return Fail("the update repository's root metadata is not trusted yet");
  // One time for the whole update, so that metadata valid when it began is not refused
  // half-way through.
  const TimePoint start = clock_->Now();
  if (auto r = UpdateRoot(start); !r) return std::unexpected(r.error());
  if (auto r = UpdateTimestamp(start); !r) return std::unexpected(r.error());
  if (auto r = UpdateSnapshot(start); !r) return std::unexpected(r.error());
  if (auto r = UpdateTargets(start); !r) return std::unexpected(r.error());
  return state_->targets->targets;
}

// Works from the targets last accepted and does not update them. The whole file is held in memory
// until it has been checked, and a failed fetch leaves the destination untouched.
Result<> Client::Download(const std::string& name, Destination& destination) {
  if (!state_->targets) return Fail("the update repository's targets are not known yet");
  const auto& list = state_->targets->targets;
  auto target =
      std::find_if(list.begin(), list.end(), [&](const Target& t) { return t.name == name; });
  if (target == list.end()) return Failf("no target {} in the update repository", Quote(name));
  // The name, and with consistent snapshots a digest, become the URL's path: checked before.
  if (!IsSafeTargetName(name)) return Failf("target {}: not a safe path", Quote(name));
  // A hash may become part of the path below, so any character other than a hexadecimal digit,
  // such as "/", is refused.
  for (const auto& [algorithm, hash] : target->hashes) {
    if (!IsHex(hash)) return Failf("target {}: {} hash is not hexadecimal", Quote(name), algorithm);
  }
  std::string path = name;
  if (state_->root->consistentSnapshot) {
    // The file is published under one of its digests: "<dir>/<hash>.<base name>".
    const size_t slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    // The map is ordered by algorithm name, so "sha256" comes before "sha512". ParseTargets
    // guarantees at least one entry. For "dir/app.bin" with the hash "ab12" the path becomes
    // "dir/ab12.app.bin", with the hash in the letter case in which it is listed.
    const auto& [algorithm, hash] = *target->hashes.begin();
    path = dir + hash + "." + base;
  }
  auto body =
      Fetch(endpoint_ + "/targets/" + EscapePath(path), target->length, limits_.targetTimeout);
  if (!body) return std::unexpected(body.error());
  // Checked first: the destination never holds bytes that are not the signed file.
  if (auto r = CheckLengthAndHashes(name, *body, target->length, target->hashes); !r) {
    destination.Delete();
    return r;
  }
  return destination.Write(*body);
}

}  // namespace ostrel::platform::tuf
