// The MariaDB server of the test run (tests/mariadb/server.sh, started by CTest), and an
// administrator's connection to it with which tests make their schemas and read what the server
// itself reports.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "collectdata/database/connection.h"
#include "support/testsupport.h"

namespace ostrel::collectdata::database::testing {

struct Server {
  ostrel::testing::TestFixture fixture;
  std::string socket;
  std::string ca;  // the authority that signed the server's certificate
  unsigned port = 0;
  bool ok = false;
};

// The "mariadb" test fixture; `ok` is false when no server runs (the tests were not started by
// CTest, whose fixture starts one).
inline const Server& TestServer() {
  static const Server server = [] {
    Server s;
    s.fixture = ostrel::testing::Fixture("mariadb");
    if (!s.fixture.ready()) return s;
    s.socket = s.fixture.dir + "/socket";
    s.ca = s.fixture.dir + "/ca.pem";
    s.port = static_cast<unsigned>(std::strtoul(s.fixture.Read("port").c_str(), nullptr, 10));
    s.ok = s.port != 0;
    return s;
  }();
  return server;
}

inline constexpr std::string_view kNoServer =
    "no MariaDB server: these tests run under ctest, whose fixture starts one "
    "(tests/mariadb/server.sh)";

// "down" stops the server keeping its data, "up" starts it again on the same port and socket.
inline bool Server(std::string_view action) {
  return TestServer().fixture.Run(action);
}

// "user:password@tcp(127.0.0.1:<port>)/<db>[?params]".
inline std::string TcpDSN(std::string_view user, std::string_view password, std::string_view db,
                          std::string_view params = "") {
  return fmt::format("{}:{}@tcp(127.0.0.1:{})/{}{}{}", user, password, TestServer().port, db,
                     params.empty() ? "" : "?", params);
}

// root over the socket. Every failure is a test failure.
class Admin {
 public:
  Admin() {
    handle_ = mysql_init(nullptr);
    const unsigned protocol = MYSQL_PROTOCOL_SOCKET;
    mysql_optionsv(handle_, MYSQL_OPT_PROTOCOL, &protocol);
    if (mysql_real_connect(handle_, "localhost", "root", "", nullptr, 0,
                           TestServer().socket.c_str(), 0) == nullptr) {
      ADD_FAILURE() << "administrator: " << mysql_error(handle_);
      mysql_close(handle_);
      handle_ = nullptr;
    }
  }
  ~Admin() {
    if (handle_ != nullptr) mysql_close(handle_);
  }
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  bool ok() const { return handle_ != nullptr; }

  Rows Query(std::string_view sql) {
    Rows rows;
    if (handle_ == nullptr) return rows;
    if (mysql_real_query(handle_, sql.data(), sql.size()) != 0) {
      ADD_FAILURE() << sql << ": " << mysql_error(handle_);
      return rows;
    }
    MYSQL_RES* result = mysql_store_result(handle_);
    if (result == nullptr) return rows;
    const unsigned columns = mysql_num_fields(result);
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
      const unsigned long* lengths = mysql_fetch_lengths(result);
      Row& out = rows.emplace_back(columns);
      for (unsigned i = 0; i < columns; ++i) {
        if (row[i] != nullptr) out[i].emplace(row[i], lengths[i]);
      }
    }
    mysql_free_result(result);
    return rows;
  }

  void Exec(std::string_view sql) { (void)Query(sql); }

  // The first column of the first row ("" when there is none).
  std::string Text(std::string_view sql) {
    Rows rows = Query(sql);
    if (rows.empty() || rows[0].empty() || !rows[0][0]) return "";
    return *rows[0][0];
  }

  uint64_t Status(std::string_view name) {
    Rows rows = Query(fmt::format("SHOW GLOBAL STATUS LIKE '{}'", name));
    if (rows.size() != 1 || !rows[0][1]) {
      ADD_FAILURE() << "no status " << name;
      return 0;
    }
    return std::stoull(*rows[0][1]);
  }

  std::string Variable(std::string_view name) {
    Rows rows = Query(fmt::format("SHOW GLOBAL VARIABLES LIKE '{}'", name));
    if (rows.size() != 1 || !rows[0][1]) return "";
    return *rows[0][1];
  }

  // Connections of `user` the server holds now.
  uint64_t Sessions(std::string_view user) {
    return std::stoull(Text(fmt::format(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '{}'", user)));
  }

 private:
  MYSQL* handle_ = nullptr;
};

}  // namespace ostrel::collectdata::database::testing
