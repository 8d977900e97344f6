#include "updater/updater.h"

#include <unistd.h>

#include <climits>
#include <map>

#include <fmt/format.h>
#include <simdjson.h>

#include "platform/quote.h"
#include "platform/semver.h"

namespace ostrel::updater {

namespace {

// The executable read whole as the backup; an agent build is a few tens of megabytes.
constexpr size_t kMaxExecutableBytes = size_t{1} << 30;
constexpr uint32_t kSetIDBits = 06000;

// A target's custom metadata as a map of strings; anything else in it is refused.
Result<std::map<std::string, std::string>> DecodeCustom(const platform::tuf::Target& target) {
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  if (parser.parse(target.custom).get(object) != simdjson::SUCCESS) {
    return Failf("custom metadata of {}: want an object", platform::Quote(target.name));
  }
  std::map<std::string, std::string> out;
  for (auto field : object) {
    std::string_view value;
    if (field.value.get(value) != simdjson::SUCCESS) {
      return Failf("custom metadata of {}: {} is not a string", platform::Quote(target.name),
                   platform::Quote(field.key));
    }
    out.emplace(std::string(field.key), std::string(value));
  }
  return out;
}

Result<std::string> RunningExecutable() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) return SysFail("readlink", "/proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

Result<> UpdateWriter::Write(std::string_view bytes) {
  buf_.append(bytes);
  return {};
}

void UpdateWriter::Delete() {
  buf_.clear();
  buf_.shrink_to_fit();
  valid_ = false;
}

Result<std::string> UpdateWriter::GetContent() const {
  if (!valid_) return Fail("Invalid content");
  return buf_;
}

std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

Updater::Updater(const configurator::OutputUpdaterConfig& config,
                 std::shared_ptr<logger::Logger> logger, std::string currentVersion,
                 Environment environment)
    : config_(config),
      logger_(std::move(logger)),
      currentVersion_(std::move(currentVersion)),
      env_(std::move(environment)) {
  // The repository is reached with the process's usual settings (a proxy from the environment's
  // variables); the agent's own proxy and TLS settings are for the platform.
  if (!env_.http) env_.http = platform::CreateHTTPClient({.ProxyFromEnvironment = true});
  if (!env_.clock) env_.clock = platform::RealClock();
  env_.files = utils::WithLocalFileOps(std::move(env_.files));
  if (env_.arch.empty()) env_.arch = std::string(BuildArch());
}

Result<> Updater::Init() {
  auto client = platform::tuf::Client::Make(env_.http, config_.Endpoint, env_.clock);
  if (!client) return std::unexpected(client.error());
  std::vector<platform::tuf::RootKey> keys;
  for (const auto& k : config_.Keys) keys.push_back({.keytype = k.KeyType, .keyval = k.KeyVal});
  if (auto r = (*client)->Init(keys, static_cast<int>(keys.size())); !r) return r;
  client_ = std::move(*client);
  return {};
}

Result<std::optional<Version>> Updater::chooseVersion() {
  if (!client_) return Fail("the updater is not initialized");
  auto targets = client_->Update();
  if (!targets) return std::unexpected(targets.error());

  auto best = platform::ParseSemVer(currentVersion_);
  if (!best) best = platform::ParseSemVer("0.0.0");
  std::optional<Version> candidate;
  for (const platform::tuf::Target& target : *targets) {
    if (target.custom.empty()) continue;
    auto custom = DecodeCustom(target);
    if (!custom) {
      logger_->Failure("Failed to update", custom.error());
      continue;
    }
    const std::string& version = (*custom)["version"];
    // A build for another processor would not even start: the executable must match the one
    // running.
    if ((*custom)["os"] != "linux" || (*custom)["arch"] != env_.arch || version.empty()) continue;
    auto parsed = platform::ParseSemVer(version);
    if (!parsed) {
      logger_->Failure("Bad target version", parsed.error());
      continue;
    }
    if (platform::Compare(*parsed, *best) > 0) {
      best = std::move(parsed);
      candidate = Version{.version = version, .file = target.name};
    }
  }
  return candidate;
}

Result<std::string> Updater::HasUpdate() {
  auto candidate = chooseVersion();
  if (!candidate) return std::unexpected(candidate.error());
  return *candidate ? (*candidate)->version : std::string();
}

bool Updater::Update() {
  auto candidate = chooseVersion();
  if (!candidate) {
    // The caller reports the failure; why it failed is only seen here.
    logger_->Debug(candidate.error().message);
    return false;
  }
  if (!*candidate) return true;
  const Version& next = **candidate;

  Result<std::string> path =
      env_.executable.empty() ? RunningExecutable() : Result<std::string>(env_.executable);
  Result<std::string> backup =
      path ? env_.files.readFile(*path, kMaxExecutableBytes) : std::unexpected(path.error());
  // The new file takes the old one's permission (without set-ID bits, which an update must not
  // hand out) and, when this process may give files away, its owner and group: a service's
  // executable stays as the administrator installed it.
  Result<utils::FileAttributes> attributes =
      backup ? env_.files.statFile(*path) : std::unexpected(backup.error());
  if (!attributes) {
    logger_->Failure("Failed to backup content binary", attributes.error());
    return false;
  }
  utils::NewFile how{.mode = attributes->mode & ~kSetIDBits};
  if (::geteuid() == 0) how.owner = *attributes;

  logger_->Infof("Update to version {}", platform::Quote(next.version));
  UpdateWriter writer;
  if (auto r = client_->Download(next.file, writer); !r) {
    logger_->Failure("Failed to download new version", r.error());
    return false;
  }
  auto content = writer.GetContent();
  if (!content) {
    logger_->Error("Failed to download new version");
    return false;
  }

  // The new file is written and synced beside the old one and then renamed over it, so that a
  // crash or a full disk at any point leaves one whole executable at the path, old or new.
  // The temporary is a new file of a name of its own: two runs at once never write into each
  // other's, nor through a link planted beside the executable.
  auto written = utils::WriteFileInPlace(env_.files, utils::UniqueTemporaryName(*path, "update"),
                                         *path, *content, how, /*replace=*/true);
  if (written) return true;
  logger_->Failure("Failed to write new binary", written.error());
  // The old file is normally untouched by a failed write; put it back only when it is not.
  auto now = env_.files.readFile(*path, kMaxExecutableBytes);
  if (!now || *now != *backup) {
    auto restored = utils::WriteFileInPlace(env_.files, utils::UniqueTemporaryName(*path, "update"),
                                            *path, *backup, how, /*replace=*/true);
    if (!restored) logger_->Failure("Failed to restore old binary", restored.error());
  }
  return false;
}

}  // namespace ostrel::updater
