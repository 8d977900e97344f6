// The Jolokia agent of the test run (tests/jolokia/agent.sh, started by CTest): where it
// listens, its credentials, what it has served, and its switches.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "support/testsupport.h"

namespace ostrel::collectdata::jolokia::testing {

struct Agent {
  std::string dir;
  std::string script;
  unsigned port = 0;
  std::string user;
  std::string password;
  bool ok = false;

  // The open path, and the one behind basic authentication.
  std::string OpenURL() const { return fmt::format("http://127.0.0.1:{}/jolokia/", port); }
  std::string SecureURL() const { return fmt::format("http://127.0.0.1:{}/secure/jolokia/", port); }
};

inline std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// From OSTREL_JOLOKIA_DIR; `ok` is false when no agent runs (the tests were not started by
// CTest, whose fixture starts one).
inline const Agent& TestAgent() {
  static const Agent agent = [] {
    Agent a;
    const char* dir = std::getenv("OSTREL_JOLOKIA_DIR");
    const char* script = std::getenv("OSTREL_JOLOKIA_SCRIPT");
    if (dir == nullptr || script == nullptr) return a;
    a.dir = dir;
    a.script = script;
    a.port = static_cast<unsigned>(
        std::strtoul(ostrel::testing::ReadFile(a.dir + "/port").c_str(), nullptr, 10));
    a.user = Trimmed(ostrel::testing::ReadFile(a.dir + "/user"));
    a.password = Trimmed(ostrel::testing::ReadFile(a.dir + "/password"));
    a.ok = a.port != 0 && !a.user.empty();
    return a;
  }();
  return agent;
}

inline constexpr std::string_view kNoAgent =
    "no Jolokia agent: these tests run under ctest, whose fixture starts one "
    "(tests/jolokia/agent.sh)";

// "down" stops the agent, "up" starts it again on the same port.
inline bool AgentAction(std::string_view action) {
  const Agent& a = TestAgent();
  auto r = ostrel::testing::Run({a.script, std::string(action), a.dir}, {.timeout_seconds = 120});
  EXPECT_EQ(r.status, 0) << action << ": " << r.out << r.err;
  return r.status == 0;
}

// A request of the test's own to the agent's control paths.
inline std::string Control(std::string_view method, std::string_view path, std::string body = "") {
  auto response = platform::CreateHTTPClient({})->Do(
      Context{}, {.method = std::string(method),
                  .url = fmt::format("http://127.0.0.1:{}{}", TestAgent().port, path),
                  .body = std::move(body)});
  EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
  if (!response) return "";
  EXPECT_EQ(response->status, 200) << response->body;
  return response->body;
}

// The bulk reads the agent has served since it started, on the open and on the secure path.
inline std::pair<long, long> Posts() {
  const std::string counts = Control("GET", "/control/requests");
  long open = -1;
  long secure = -1;
  EXPECT_EQ(std::sscanf(counts.c_str(), "%ld %ld", &open, &secure), 2) << counts;
  return {open, secure};
}

// Registers ("on") or unregisters ("off") the servlet container's request processors.
inline void Catalina(bool on) {
  EXPECT_EQ(Control("POST", "/control/catalina", on ? "on" : "off"), on ? "on" : "off");
}

// The agent's own reply to a bulk read, for comparing what the source made of it.
inline std::string Read(const std::string& body) {
  auto response = platform::CreateHTTPClient({})->Do(
      Context{}, {.method = "POST", .url = TestAgent().OpenURL(), .body = body});
  EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
  return response ? response->body : "";
}

}  // namespace ostrel::collectdata::jolokia::testing
