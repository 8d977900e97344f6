// The small helpers the end-to-end tests share; the agent runs as a BackgroundProcess
// (support/background.h).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "support/background.h"
#include "support/testsupport.h"

namespace ostrel::testing {

// Lines of a text, without their line breaks; a last line without a break counts too.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// A self-signed certificate for 127.0.0.1 in dir: <name>.pem and <name>-key.pem.
inline void MakeCertificate(const TempDir& dir, const std::string& name) {
  ProcessResult gen =
      Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-nodes", "-keyout", dir / (name + "-key.pem"), "-out", dir / (name + ".pem"), "-days",
           "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  if (gen.status != 0) throw std::runtime_error("openssl failed: " + gen.err);
}

}  // namespace ostrel::testing
