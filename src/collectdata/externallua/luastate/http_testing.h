// A loopback HTTP server for the scripts' tests: it answers each request with what it received,
// so a script can show what its request carried.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "support/loopback_server.h"

namespace ostrel::collectdata::externallua::testing {

class ScriptServer {
 public:
  // /gate answers once `gate` requests are in at the same time ("together"), or after two
  // seconds alone ("alone").
  explicit ScriptServer(int gate = 3) : gate_(gate) {
    httplib::Server& http = loopback_.server();
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Reply", "yes");
      res.set_header("Set-Cookie", "token=\"xyz\"; Path=/; HttpOnly");
      res.set_header("Set-Cookie", "second=2");
      res.set_content(
          fmt::format("{} {} h={} c={} ct={} b={}", req.method, req.target,
                      req.get_header_value("X-Custom-Header"), req.get_header_value("Cookie"),
                      req.get_header_value("Content-Type"), req.body),
          "text/plain");
    };
    http.Get("/echo", echo);
    http.Post("/echo", echo);
    http.Put("/echo", echo);
    http.Delete("/echo", echo);
    http.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/echo?from=redirect");
    });
    http.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(2), [this] { return stopping_; });
      res.set_content("late", "text/plain");
    });
    http.Get("/gate", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++arrived_;
      cv_.notify_all();
      const bool together = cv_.wait_for(lock, std::chrono::seconds(2),
                                         [this] { return arrived_ >= gate_ || stopping_; });
      res.set_content(together && !stopping_ ? "together" : "alone", "text/plain");
    });
    http.set_keep_alive_timeout(1);
    loopback_.Start();
  }
  ~ScriptServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    loopback_.Stop();
  }

  std::string Base() const { return loopback_.URL(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int arrived_ = 0;
  const int gate_;
  // Last: it stops serving before what the handlers use goes.
  ostrel::testing::LoopbackServer loopback_;
};

}  // namespace ostrel::collectdata::externallua::testing
