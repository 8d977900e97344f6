// One configured MySQL server and database, measured once per collection: server-wide figures
// (version, uptime, statement counters, open tables, connections, slow queries), the size of
// the database's base tables, and the partitions of listed tables. The web server and map
// server sources measure their own databases with the same object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collectdata/database/connection.h"
#include "collectdata/database/dsn.h"
#include "configurator/configurator.h"
#include "platform/context.h"
#include "platform/error.h"
#include "utils/logger/logger.h"
#include "utils/tags.h"

namespace ostrel::collectdata::database {

struct MetricsStats {
  uint64_t Uptime = 0;  // seconds
  uint64_t Queries = 0;
  bool operator==(const MetricsStats&) const = default;
};

struct MetricsSize {
  uint64_t TotalSize = 0;                      // bytes of every base table of the database
  std::map<std::string, uint64_t> TablesSize;  // bytes of the listed tables that exist
  bool operator==(const MetricsSize&) const = default;
};

struct MetricsPartition {
  uint64_t Count = 0;
  uint64_t LastRange = 0;  // the highest numeric bound below MAXVALUE
  bool TypeRange = false;  // the entry asked for the range: LastRange is reported
  bool operator==(const MetricsPartition&) const = default;
};

struct MetricsOpenTables {
  uint64_t MaxOpen = 0;  // table_open_cache
  uint64_t Opened = 0;   // Open_tables
  bool operator==(const MetricsOpenTables&) const = default;
};

struct MetricsQueriesCount {
  uint64_t Queries = 0, Select = 0, Update = 0, Delete = 0, Insert = 0, Truncate = 0, Commit = 0,
           Begin = 0;
  bool operator==(const MetricsQueriesCount&) const = default;
};

using PartitionMap = std::map<std::string, MetricsPartition>;

// One collection's figures. What a failed reading leaves is zero (or empty).
struct Metrics {
  std::string Version;
  MetricsStats Stats;
  MetricsSize Size;
  PartitionMap Partitions;
  MetricsOpenTables OpenTables;
  MetricsQueriesCount QueriesCount;
  uint64_t ConnectionsCount = 0;  // Threads_connected
  uint64_t SlowQueries = 0;
  utils::Tags AdditionalTags;  // the entry's tags
};

// The readings of one kind of server.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual Result<uint64_t> getConnectionsCount(const Context& ctx) = 0;
  virtual Result<std::string> getDBName() = 0;
  virtual Result<MetricsStats> getMetrics(const Context& ctx) = 0;
  virtual Result<MetricsOpenTables> getOpenTables(const Context& ctx) = 0;
  virtual Result<PartitionMap> getPartitions(
      const Context& ctx, const std::vector<configurator::CollectDatabasePartition>& list) = 0;
  virtual Result<MetricsQueriesCount> getQueriesCount(const Context& ctx) = 0;
  virtual Result<MetricsSize> getSize(const Context& ctx,
                                      const std::vector<std::string>& tables) = 0;
  virtual Result<uint64_t> getSlowQueriesCount(const Context& ctx) = 0;
  virtual Result<std::string> getVersion(const Context& ctx) = 0;
};

// The statements of a MySQL or MariaDB server, on a Database's connection. Values from the
// configuration (the schema, table names) are bound parameters, never part of a statement's
// text.
class MySQL final : public Driver {
 public:
  // A null logger drops the warnings about listed tables.
  MySQL(DSN dsn, std::shared_ptr<Connection> db, std::shared_ptr<logger::Logger> logger);

  Result<uint64_t> getConnectionsCount(const Context& ctx) override;
  Result<std::string> getDBName() override;
  Result<MetricsStats> getMetrics(const Context& ctx) override;
  Result<MetricsOpenTables> getOpenTables(const Context& ctx) override;
  // Tables listed but missing from the schema, or not partitioned, get no entry and a warning.
  Result<PartitionMap> getPartitions(
      const Context& ctx, const std::vector<configurator::CollectDatabasePartition>& list) override;
  Result<MetricsQueriesCount> getQueriesCount(const Context& ctx) override;
  // A listed table missing from the schema gets a warning.
  Result<MetricsSize> getSize(const Context& ctx, const std::vector<std::string>& tables) override;
  Result<uint64_t> getSlowQueriesCount(const Context& ctx) override;
  Result<std::string> getVersion(const Context& ctx) override;

  // When set, getVersion answers it without a query.
  std::string version;
  // Whether listed tables that are missing or not partitioned are warned about: yes for the
  // operator's own lists.
  bool warnListedTables = true;

 private:
  DSN dsn_;
  std::shared_ptr<Connection> db_;
  std::shared_ptr<logger::Logger> logger_;
};

// The readings of the statements' results, apart from the server so that each rule can be
// shown on rows of any content. "Unreadable" is a NULL or a text that is not an unsigned
// decimal number.
namespace reading {
// Rows of name and value, "Uptime" and "Queries"; an unreadable value fails the reading.
Result<MetricsStats> Stats(const Rows& rows);
// The value (second column) of the first row; no row or an unreadable value fails.
Result<uint64_t> FirstValue(const Rows& rows);
// The text of the first column of the first row; no row or a NULL fails.
Result<std::string> FirstText(const Rows& rows);
// Rows of name and value of the statement counters; unreadable rows are skipped.
MetricsQueriesCount QueriesCount(const Rows& rows);
// Rows of table name and size; one unreadable row gives nothing at all.
std::optional<MetricsSize> Size(const Rows& rows, const std::vector<std::string>& tables);
// Rows of table name and partition count; unreadable rows are skipped.
PartitionMap PartitionCounts(const Rows& rows);
// Rows of table name and highest bound, onto the counts: every table whose entry asks for the
// range gets TypeRange, and its bound (0 when missing or not a number).
void PartitionRanges(const Rows& rows,
                     const std::vector<configurator::CollectDatabasePartition>& list,
                     PartitionMap& partitions);
}  // namespace reading

// One configured entry. Used from one thread at a time (the collector's).
class Database {
 public:
  // A null logger drops everything.
  Database(configurator::CollectDatabaseConfig config, std::shared_ptr<logger::Logger> logger);

  // Reads the DSN and prepares the connection, without contacting the server. Fails for a type
  // other than "mysql" and for a DSN that does not parse.
  Result<> Connect();

  // One collection: the server answers (or the connection is opened again), then every reading
  // the entry asks for, each failure logged with its own message. Fails only when the server
  // cannot be reached at all.
  Result<Metrics> Collect(const Context& ctx);

  // The database name of the DSN ("" when it cannot be had, which is logged).
  std::string GetName();

  // The connection, once the server has answered a ping, for statements of the caller's own.
  Result<std::shared_ptr<Connection>> GetConn(const Context& ctx);

  void Close();

  // Whether listed tables that are missing or not partitioned are warned about (they are by
  // default): a source with lists of its own, which operators did not write, turns it off.
  void WarnAboutListedTables(bool warn);

  const configurator::CollectDatabaseConfig& config() const { return config_; }
  // After Connect: the readings, for tests to replace.
  std::unique_ptr<Driver>& driver() { return driver_; }
  // After Connect.
  const std::shared_ptr<Connection>& connection() const { return db_; }

 private:
  configurator::CollectDatabaseConfig config_;
  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<Connection> db_;
  std::unique_ptr<Driver> driver_;
  bool warnListedTables_ = true;
};

std::unique_ptr<Database> NewDatabase(configurator::CollectDatabaseConfig config,
                                      std::shared_ptr<logger::Logger> logger);

}  // namespace ostrel::collectdata::database
