// The connection to one MySQL server that a Database keeps from one collection to the next.
//
// It is opened on first use, not when it is made, and kept while it works: in steady state a
// collection opens no connection and prepares no statement (prepared statements are kept with
// the connection, by their text). After a failure it is closed and opened again on next use.
//
// Every wait on the server is bounded by the DSN's time-outs: opening (the TCP connect and the
// server's greeting) by `timeout`, each read and write of a ping or a statement by
// `readTimeout` and `writeTimeout`. A round (a Database's collection) opens at most one
// connection: once opening has failed, or the connection was lost during the round, every
// later statement of the round fails at once with that error instead of waiting on the server
// again. So a server that stalls holds one round at most timeout + 2 x readTimeout: a ping that
// waits, one reopening, one statement that waits.
//
// Used from one thread at a time (the collector's).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "collectdata/database/dsn.h"
#include "platform/error.h"

namespace ostrel::collectdata::database {

// A value bound to one "?" of a statement: never spliced into the statement's text.
using Param = std::variant<std::string, int64_t>;
// One row of a result: each column as the text the server sent, nothing for NULL.
using Row = std::vector<std::optional<std::string>>;
using Rows = std::vector<Row>;

// What a connection has cost the server so far, for tests and benchmarks.
struct ConnectionStats {
  uint64_t opens = 0;       // connections opened (successfully or not)
  uint64_t prepares = 0;    // statements prepared
  uint64_t roundTrips = 0;  // requests that waited for the server's answer (opens count one)
};

class Connection {
 public:
  // Does not contact the server. `name` stands for the server in error texts: the DSN with its
  // password masked.
  Connection(DSN dsn, std::string name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts a round: the failure of the previous one is forgotten, the next use may open again.
  void BeginRound();

  // Checks that the server answers: opens the connection when there is none, otherwise pings
  // it. A connection that does not answer is closed, and may be opened again in this round.
  Result<> Ping();

  // A statement without parameters, sent as text.
  Result<Rows> Query(std::string_view sql);

  // A prepared statement with one value per "?", prepared once per connection.
  Result<Rows> Execute(const std::string& sql, std::span<const Param> params);

  // Closes the connection (the round's failure, if any, stays).
  void Close();
  bool IsOpen() const;

  const ConnectionStats& stats() const;
  const DSN& dsn() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::collectdata::database
