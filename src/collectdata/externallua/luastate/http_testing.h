// A loopback HTTP server for the scripts' tests: it answers each request with what it received,
// so a script can show what its request carried.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace ostrel::collectdata::externallua::testing {

class ScriptServer {
 public:
  // /gate answers once `gate` requests are in at the same time ("together"), or after two
  // seconds alone ("alone").
  explicit ScriptServer(int gate = 3) : gate_(gate) {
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
    server_.Get("/echo", echo);
    server_.Post("/echo", echo);
    server_.Put("/echo", echo);
    server_.Delete("/echo", echo);
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/echo?from=redirect");
    });
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(2), [this] { return stopping_; });
      res.set_content("late", "text/plain");
    });
    server_.Get("/gate", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++arrived_;
      cv_.notify_all();
      const bool together = cv_.wait_for(lock, std::chrono::seconds(2),
                                         [this] { return arrived_ >= gate_ || stopping_; });
      res.set_content(together && !stopping_ ? "together" : "alone", "text/plain");
    });
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string Base() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int arrived_ = 0;
  const int gate_;
};

}  // namespace ostrel::collectdata::externallua::testing
