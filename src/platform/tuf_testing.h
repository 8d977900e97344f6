// Update repositories for the tests, built by an independent implementation: the Node script
// tests/tuf/repo.mjs (with @tufjs/models) writes the metadata and target files from a plan, a
// loopback HTTP server serves them, and the tuf-js client (tests/tuf/client.mjs) gives its own
// verdict on the same files. The Node packages are installed by the CTest fixture "tuf_node",
// whose directory the tests find through ostrel::testing::Fixture.
#pragma once

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include "platform/tuf.h"
#include "support/loopback_server.h"
#include "support/testsupport.h"

namespace ostrel::platform::tuf::testing {

inline std::string NodeDir() {
  return ostrel::testing::Fixture("tuf_node").dir;
}

// The parts of a plan (see tests/tuf/repo.mjs) that the tests vary; the defaults make a valid
// repository with one key per role, of three different types, and consistent snapshots.
struct Plan {
  std::string keys = R"({"root":"ed25519","ts":"ecdsa","snap":"rsa","targ":"ed25519"})";
  bool consistent = true;
  std::string roots =
      R"([{"version":1,"roles":)" + StandardRoles("root") + R"(,"signers":["root"]}])";
  std::string files = "[]";
  std::string targets = R"("version":1,"signers":["targ"])";
  std::string snapshot = R"("version":1,"signers":["snap"])";
  std::string timestamp = R"("version":1,"signers":["ts"])";

  // The four roles with `rootKeys` (a JSON list's inside, or one name) for the root role.
  static std::string StandardRoles(const std::string& rootKeys, int rootThreshold = 1) {
    std::string keys = rootKeys.find('"') == std::string::npos ? "\"" + rootKeys + "\"" : rootKeys;
    return fmt::format(R"({{"root":{{"keys":[{}],"threshold":{}}},"timestamp":{{"keys":["ts"]}},)"
                       R"("snapshot":{{"keys":["snap"]}},"targets":{{"keys":["targ"]}}}})",
                       keys, rootThreshold);
  }

  std::string JSON() const {
    return fmt::format(
        R"({{"keys":{},"consistent_snapshot":{},"roots":{},"targets":{{{},"files":{}}},)"
        R"("snapshot":{{{}}},"timestamp":{{{}}}}})",
        keys, consistent ? "true" : "false", roots, targets, files, snapshot, timestamp);
  }
};

// A JSON string literal of `text` (for file contents in plans).
inline std::string JSONString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Verdict {
  bool ok = false;
  std::string error;
  std::string output;
};

// One repository directory served on a loopback port for the life of the object.
class Repository {
 public:
  Repository() {
    // Recorded before the answer goes out (a logger runs after it), so that a test that has its
    // answer also sees its request here.
    httplib::Server& http = loopback_.server();
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      requests_.push_back(req.path);
      if (req.has_header("traceparent") || req.has_header("tracestate")) ++withTraceContext_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    std::filesystem::create_directories(dir_.path() / "repo");
    http.set_mount_point("/", (dir_.path() / "repo").string());
    loopback_.Start();
  }

  std::string url() const { return loopback_.URL(); }
  std::string path(const std::string& name) const { return (dir_.path() / "repo" / name).string(); }

  // Builds (or builds again, with the same keys) the repository from the plan.
  void Build(const Plan& plan) { Build(plan.JSON()); }
  void Build(const std::string& planJSON) {
    ASSERT_FALSE(NodeDir().empty()) << "no tuf_node fixture: these tests run under ctest";
    const std::string planFile = dir_ / "plan.json";
    ostrel::testing::WriteFile(planFile, planJSON);
    auto r =
        ostrel::testing::Run({"node", NodeDir() + "/repo.mjs", planFile, dir_.path().string()});
    ASSERT_EQ(r.status, 0) << r.err << "\nplan: " << planJSON;
    keys_ = ostrel::testing::ReadFile(dir_ / "keys.json");
  }

  // The key named in the plan, as the agent's configuration holds it.
  RootKey Key(const std::string& name) const {
    simdjson::dom::parser parser;
    simdjson::dom::element doc = parser.parse(keys_);
    RootKey key;
    key.keytype = std::string(std::string_view(doc[name]["keytype"]));
    key.keyval["public"] = std::string(std::string_view(doc[name]["keyval"]["public"]));
    return key;
  }

  // tuf-js's reading of the repository from the trusted root file `root` (a name under repo/),
  // downloading `target` too when given.
  Verdict ReadWithTufJs(const std::string& root, const std::string& target = "") {
    std::vector<std::string> argv = {"node", NodeDir() + "/client.mjs", url(), path(root),
                                     dir_ / "tufjs"};
    if (!target.empty()) argv.push_back(target);
    auto r = ostrel::testing::Run(argv);
    Verdict v;
    v.output = r.out;
    v.ok = r.status == 0 && r.out.find(R"({"ok":true)") == 0;
    if (!v.ok) v.error = r.out + r.err;
    return v;
  }

  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Requests that came with a trace context header.
  int WithTraceContext() {
    std::lock_guard lock(mu_);
    return withTraceContext_;
  }
  void ClearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  ostrel::testing::TempDir dir_;
  std::string keys_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  int withTraceContext_ = 0;
  // Last: it stops serving before what the handler uses goes.
  ostrel::testing::LoopbackServer loopback_;
};

// A target file entry of a plan for a build of the agent.
inline std::string AgentFile(const std::string& name, const std::string& content,
                             const std::string& os, const std::string& arch,
                             const std::string& version) {
  return fmt::format(R"({{"name":{},"content":{},"custom":{{"os":{},"arch":{},"version":{}}}}})",
                     JSONString(name), JSONString(content), JSONString(os), JSONString(arch),
                     JSONString(version));
}

}  // namespace ostrel::platform::tuf::testing
