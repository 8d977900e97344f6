// The self-updater: finds the newest build of the agent for this operating system and processor
// in the signed update repository, downloads it through the update repository client, which
// verifies it against the signed metadata, and puts it in place of the running executable.
// Nothing restarts the agent: the new executable serves from the next start.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "configurator/configurator.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/tuf.h"
#include "utils/fileops.h"
#include "utils/logger/logger.h"

namespace ostrel::updater {

// A candidate update: the target's version text and its name in the repository.
struct Version {
  std::string version;
  std::string file;
};

// The in-memory destination of a download. The repository client writes only a file that
// matches its signed length and hashes, and calls Delete instead when the download does not.
class UpdateWriter final : public platform::tuf::Destination {
 public:
  // Appends; the whole length is always taken.
  Result<> Write(std::string_view bytes) override;
  void Delete() override;
  // The bytes received, or the error "Invalid content" after Delete.
  Result<std::string> GetContent() const;

 private:
  std::string buf_;
  bool valid_ = true;
};

// The processor architecture this executable was built for, as update targets name it: "amd64"
// on x86-64, "arm64" on AArch64.
std::string_view BuildArch();

// What the tests replace; each empty member is the real one.
struct Environment {
  std::shared_ptr<platform::HTTPClient> http;
  std::shared_ptr<const platform::Clock> clock;
  utils::FileOps files;
  // The file of the running executable (/proc/self/exe resolved).
  std::string executable;
  std::string arch;
};

class Updater {
 public:
  Updater(const configurator::OutputUpdaterConfig& config, std::shared_ptr<logger::Logger> logger,
          std::string currentVersion, Environment environment = {});

  // Builds the repository client and establishes trust in the repository's root metadata:
  // every configured key must have signed it.
  Result<> Init();
  // The newest version offered, or the empty text when none is newer than the running one.
  Result<std::string> HasUpdate();
  // True when nothing needed doing or the new executable is in place; failures are logged.
  bool Update();

 private:
  Result<std::optional<Version>> chooseVersion();

  const configurator::OutputUpdaterConfig& config_;
  std::shared_ptr<logger::Logger> logger_;
  std::unique_ptr<platform::tuf::Client> client_;
  std::string currentVersion_;
  Environment env_;
};

}  // namespace ostrel::updater
