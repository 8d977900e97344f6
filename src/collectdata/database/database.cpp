/*
 * Runs a database's metric collection on top of one long-lived connection and a driver that issues
 * the statements. Connect must succeed first: it parses the DSN and creates both. Collect then
 * starts a round, pings, reconnects if needed and asks the driver for each enabled group of
 * metrics. A group that fails does not stop the others.
 */
#include "collectdata/database/database.h"

#include <utility>

#include <fmt/format.h>

namespace ostrel::collectdata::database {

// A null logger is replaced by a discarding one, so the methods log without checking.
Database::Database(configurator::CollectDatabaseConfig config,
                   std::shared_ptr<logger::Logger> logger)
    : config_(std::move(config)), logger_(logger ? std::move(logger) : logger::Discard()) {}

std::unique_ptr<Database> NewDatabase(configurator::CollectDatabaseConfig config,
                                      std::shared_ptr<logger::Logger> logger) {
  return std::make_unique<Database>(std::move(config), std::move(logger));
}

Result<> Database::Connect() {
  if (config_.Type != "mysql") {
    return Failf("unknown database type \"{}\" (the only type is mysql)", config_.Type);
  }
  auto dsn = ParseDSN(config_.DSN);
  if (!dsn) return std::unexpected(dsn.error());
  // The connection object outlives a reconnection: a failure to open it stays known for the
  // rest of the collection, so that a dead server is waited for once, not once per statement.
  if (db_) {
    db_->Close();
  } else {
    db_ = std::make_shared<Connection>(*dsn, RedactDSN(config_.DSN));
  }
  // The DSN is moved only here, after the connection has taken its copy.
  auto driver = std::make_unique<MySQL>(std::move(*dsn), db_, logger_);
  // A reconnection makes a new driver, so the setting has to be carried over to it.
  driver->warnListedTables = warnListedTables_;
  driver_ = std::move(driver);
  return {};
}

Result<Metrics> Database::Collect(const Context& ctx) {
  if (!db_ || !driver_) return Fail("the database is not connected");
  // Must precede the ping: a failure stored in the last round would otherwise be returned without
  // contacting the server.
  db_->BeginRound();
  if (auto ping = db_->Ping(); !ping) {
    Close();
    // Prepares for reopening but does not contact the server. If the ping lost a live connection,
    // the next statement reopens it; if opening had failed, later statements return that error at
    // once.
    if (auto again = Connect(); !again) return std::unexpected(again.error());
  }

  Metrics m;
  m.AdditionalTags = utils::Tags(config_.Tags.begin(), config_.Tags.end());
  // Taken after the possible reconnection, which destroys the previous driver.
  Driver& d = *driver_;
  if (config_.Metrics) {
    // A failure here is not logged and leaves the version at its default.
    if (auto v = d.getVersion(ctx)) m.Version = std::move(*v);
    // On failure the field keeps its default value and the error is logged.
    auto keep = [&](auto result, auto& field, std::string_view message) {
      if (result) {
        field = std::move(*result);
      } else {
        logger_->Failure(std::string(message), result.error());
      }
    };
    keep(d.getMetrics(ctx), m.Stats, "Failed to get general metrics for database");
    keep(d.getSize(ctx, config_.TableSize), m.Size, "Failed to get size metrics for database");
    keep(d.getOpenTables(ctx), m.OpenTables, "Failed to get opened tables metrics");
    keep(d.getQueriesCount(ctx), m.QueriesCount, "Failed to get queries count metrics");
    keep(d.getConnectionsCount(ctx), m.ConnectionsCount, "Failed to get connections count metrics");
    keep(d.getSlowQueriesCount(ctx), m.SlowQueries, "Failed to get slow queries count metrics");
  }
  // Independent of the Metrics switch: listed partitions are collected even when that is off.
  if (!config_.Partitions.empty()) {
    auto partitions = d.getPartitions(ctx, config_.Partitions);
    if (partitions) {
      m.Partitions = std::move(*partitions);
    } else {
      logger_->Failure("Failed to get partitions metrics for database", partitions.error());
    }
  }
  return m;
}

// Returns an empty name both before Connect and when the lookup fails; only the latter is logged.
std::string Database::GetName() {
  if (!driver_) return "";
  auto name = driver_->getDBName();
  if (!name) {
    logger_->Failure("Failed to get the database name", name.error());
    return "";
  }
  return *name;
}

Result<std::shared_ptr<Connection>> Database::GetConn(const Context&) {
  if (!db_) return Fail("the database is not connected");
  // No new round begins here, so a stored opening failure is returned again.
  if (auto ping = db_->Ping(); !ping) return std::unexpected(ping.error());
  return db_;
}

void Database::WarnAboutListedTables(bool warn) {
  warnListedTables_ = warn;
  // The flag exists on MySQL, not on Driver, hence the cast; without a driver it yields null and
  // Connect applies the stored value later.
  if (auto* mysql = dynamic_cast<MySQL*>(driver_.get())) mysql->warnListedTables = warn;
}

void Database::Close() {
  // Connection object and driver are kept, so a later Collect can open again.
  if (db_) db_->Close();
}

}  // namespace ostrel::collectdata::database
