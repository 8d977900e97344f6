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
  ostrel::testing::TestFixture fixture;
  unsigned port = 0;
  std::string user;
  std::string password;
  bool ok = false;

  // The open path, and the one behind basic authentication.
  std::string OpenURL() const { return fmt::format("http://127.0.0.1:{}/jolokia/", port); }
  std::string SecureURL() const { return fmt::format("http://127.0.0.1:{}/secure/jolokia/", port); }
};

// The "jolokia" test fixture; `ok` is false when no agent runs (the tests were not started by
// CTest, whose fixture starts one).
inline const Agent& TestAgent() {
  static const Agent agent = [] {
    Agent a;
    a.fixture = ostrel::testing::Fixture("jolokia");
    if (!a.fixture.ready()) return a;
    a.port = static_cast<unsigned>(std::strtoul(a.fixture.Read("port").c_str(), nullptr, 10));
    a.user = a.fixture.Read("user");
    a.password = a.fixture.Read("password");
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
  return TestAgent().fixture.Run(action);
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
