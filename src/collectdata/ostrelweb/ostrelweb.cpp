/*
 * Sets up MySQL collectors for two databases and a counter for each of five daemons, then gathers
 * their figures, some object counts and a version into one Metrics value. Init has to run first,
 * because it creates the collectors that the other methods use; an empty DSN leaves its collector
 * null. Collect takes the steps in turn, logs a failing one and goes on, so one failure does not
 * cost the figures of the next step. getCounters and getVersion both borrow their connection from
 * the configuration collector and return an error when there is none.
 */
#include "collectdata/ostrelweb/ostrelweb.h"

#include <charconv>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace ostrel::collectdata::ostrelweb {
namespace {

using database::Rows;

// The tables of the storage database whose partitions are counted (all by range), and those
// whose size is reported.
const std::vector<configurator::CollectDatabasePartition> kStoragePartitions = {
    {"data_bin", true}, {"logs", true}, {"log_archive_host", true}, {"log_archive_service", true}};
// "comments" and "downtimes" are only measured for size; the other four tables are in both lists.
const std::vector<std::string> kStorageTables = {
    "comments", "downtimes", "data_bin", "logs", "log_archive_host", "log_archive_service"};

// The quotes around '1' matter for a column of type ENUM('0','1'): MySQL compares an ENUM with a
// bare number by index, and index 1 is the value '0'. The same holds for the activate columns
// below.
constexpr std::string_view kUsers =
    "SELECT COUNT(*) as users\n\t\t\tFROM contact\n\t\t\tWHERE contact_register = 1 AND "
    "contact_vespen = '1'";
constexpr std::string_view kHostgroups =
    "SELECT COUNT(*) as hg FROM hostgroup WHERE hg_activate = '1'";
constexpr std::string_view kServicegroups =
    "SELECT COUNT(*) as sg FROM servicegroup WHERE sg_activate = '1'";
constexpr std::string_view kHostCategories =
    "SELECT COUNT(*) as hc FROM hostcategories WHERE hc_activate = '1'";
constexpr std::string_view kServiceCategories =
    "SELECT COUNT(*) as sc FROM service_categories WHERE sc_activate = '1'";
// KEY is a reserved word in MySQL, so the column name needs its backticks.
constexpr std::string_view kSessionExpire =
    "SELECT `value` FROM `options` WHERE `key` = 'session_expire' LIMIT 1";
constexpr std::string_view kSessions =
    "SELECT COUNT(*) as sessions FROM session WHERE last_reload >= ?";
constexpr std::string_view kVersion =
    "SELECT `value` FROM `informations` WHERE `key` = 'version' LIMIT 1";

// The first column of the first row as a number of the given type.
template <typename T>
Result<T> FirstNumber(const Result<Rows>& rows) {
  // Passing the query's error through lets callers nest the query in the call and handle one
  // result.
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty() || rows->front().empty()) return Fail("no row in the result");
  const std::optional<std::string>& text = rows->front().front();
  if (!text) return Fail("NULL in the result");
  T value{};
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value);
  // from_chars stops at the first character it cannot use, so ptr must have reached the end: "120"
  // passes, "120m" does not. For uint32_t, "-1" and "4294967296" fail as well, rather than
  // wrapping round.
  if (text->empty() || ec != std::errc() || ptr != end) {
    return Failf("\"{}\" is not a number of {} bits{}", *text, sizeof(T) * 8,
                 std::numeric_limits<T>::is_signed ? "" : " without a sign");
  }
  return value;
}

std::unique_ptr<database::Database> MakeDatabase(
    const std::string& dsn, std::vector<configurator::CollectDatabasePartition> partitions,
    std::vector<std::string> tables, const std::shared_ptr<logger::Logger>& logger) {
  auto db = database::NewDatabase({.Type = "mysql",
                                   .DSN = dsn,
                                   .Metrics = true,
                                   .Partitions = std::move(partitions),
                                   .TableSize = std::move(tables)},
                                  logger);
  // The lists are the web server's own, not the operator's: a table that one version of the
  // web server does not have is no news.
  db->WarnAboutListedTables(false);
  return db;
}

}  // namespace

OstrelWeb::OstrelWeb(configurator::CollectOstrelWebConfig config,
                     std::shared_ptr<logger::Logger> logger,
                     std::shared_ptr<utils::Processes> processes,
                     std::shared_ptr<platform::Clock> clock)
    : config_(std::move(config)),
      logger_(logger ? std::move(logger) : logger::Discard()),
      processes_(std::move(processes)),
      clock_(clock ? std::move(clock) : platform::RealClock()) {}

// Returns at the first database that fails, before the daemon counters are built.
Result<> OstrelWeb::Init() {
  logger_->Info("Initialize Ostrel Web data collector");
  if (!config_.ConfigDatabaseDSN.empty()) {
    configDbCollector_ = MakeDatabase(config_.ConfigDatabaseDSN, {}, {}, logger_);
    if (auto c = configDbCollector_->Connect(); !c) return std::unexpected(c.error());
  }
  if (!config_.StorageDatabaseDSN.empty()) {
    storageDbCollector_ =
        MakeDatabase(config_.StorageDatabaseDSN, kStoragePartitions, kStorageTables, logger_);
    if (auto c = storageDbCollector_->Connect(); !c) return std::unexpected(c.error());
  }
  // Emptied first, so that a second Init does not list each daemon twice.
  processCollector_.clear();
  // Name is the label the counts are reported under and need not equal what is matched: "pelgram"
  // is found by a pattern for pelgramd run by perl.
  const configurator::CollectProcess daemons[] = {
      {.Name = "ntpd", .CommandName = "ntpd"},
      {.Name = "crond", .CommandName = "crond"},
      {.Name = "trelmo", .CommandPattern = ".*perl .*trelmo.*"},
      {.Name = "pelgram", .CommandPattern = ".*perl .*pelgramd.*"},
      {.Name = "httpd", .CommandName = "httpd"},
  };
  for (const configurator::CollectProcess& daemon : daemons) {
    processCollector_.push_back(std::make_shared<process::Process>(processes_, daemon, logger_));
  }
  return {};
}

// Fails only when no connection can be had. A count whose query fails is logged and stays 0, and
// the rest are still read.
Result<Counter> OstrelWeb::getCounters(const Context& ctx) {
  if (!configDbCollector_) return Fail("no configuration database");
  auto conn = configDbCollector_->GetConn(ctx);
  if (!conn) return std::unexpected(conn.error());
  database::Connection& db = **conn;
  Counter counter;
  // Each row ties a query to the Counter field it fills and the message for its failure, so
  // another plain count needs only a field, a query and a row here.
  const std::tuple<std::string_view, uint32_t Counter::*, std::string_view> counts[] = {
      {kUsers, &Counter::User, "Failed to get number of ostrel users"},
      {kHostgroups, &Counter::Hostgroup, "Failed to get the number of hostgroups of Ostrel Web"},
      {kServicegroups, &Counter::Servicegroup,
       "Failed to get the number of servicegroups of Ostrel Web"},
      {kHostCategories, &Counter::HostCategory,
       "Failed to get the number of host categories of Ostrel Web"},
      {kServiceCategories, &Counter::ServiceCategory,
       "Failed to get the number of service categories of Ostrel Web"},
  };
  for (const auto& [sql, field, message] : counts) {
    auto n = FirstNumber<uint32_t>(db.Query(sql));
    if (n) {
      counter.*field = *n;
    } else {
      logger_->Failure(std::string(message), n.error());
    }
  }

  auto minutes = FirstNumber<int64_t>(db.Query(kSessionExpire));
  // With no lifetime there is no bound to compare with, so the session query is skipped and
  // Session stays 0; only this one failure is logged.
  if (!minutes) {
    logger_->Failure("Failed to get session expire.", minutes.error());
    return counter;
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  // The lifetime is in minutes and last_reload in seconds. With now at 1750000000 and a lifetime
  // of 120, the bound is 1750000000 - 7200 = 1749992800, and a reload at exactly that second still
  // counts.
  const database::Param threshold[] = {now - *minutes * 60};
  auto sessions = FirstNumber<uint32_t>(db.Execute(std::string(kSessions), threshold));
  if (sessions) {
    counter.Session = *sessions;
  } else {
    logger_->Failure("Failed to get number of ostrel sessions", sessions.error());
  }
  return counter;
}

Result<std::string> OstrelWeb::getVersion(const Context& ctx) {
  if (!configDbCollector_) return Fail("no configuration database");
  auto conn = configDbCollector_->GetConn(ctx);
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->Query(kVersion);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty() || rows->front().empty()) return Fail("no row in the result");
  if (!rows->front().front()) return Fail("NULL in the result");
  return *rows->front().front();
}

Result<Metrics> OstrelWeb::Collect(const Context& ctx) {
  Metrics m;
  // Null when its DSN is empty; the measurement is then skipped without a log line.
  if (configDbCollector_) {
    auto config = configDbCollector_->Collect(ctx);
    if (config) {
      m.ConfigDatabase = std::move(*config);
    } else {
      logger_->Failure("Failed to get Ostrel configuration database metrics", config.error());
    }
  }
  if (storageDbCollector_) {
    auto storage = storageDbCollector_->Collect(ctx);
    if (storage) {
      m.StorageDatabase = std::move(*storage);
    } else {
      logger_->Failure("Failed to get Ostrel storage database metrics", storage.error());
    }
  }
  // Without a configuration database this call and getVersion both fail with "no configuration
  // database", and both failures are logged.
  if (auto counter = getCounters(ctx)) {
    m.Counter = *counter;
  } else {
    logger_->Failure("Failed to get counter metrics", counter.error());
  }
  if (auto version = getVersion(ctx)) {
    m.Version = std::move(*version);
  } else {
    logger_->Failure("Failed to get Ostrel Web version", version.error());
  }
  for (const std::shared_ptr<process::IProcess>& counter : processCollector_) {
    const std::string name = counter->GetName();
    auto counts = counter->Collect(ctx);
    if (!counts) {
      logger_->Failure(fmt::format("Failed to get process '{}' information", name), counts.error());
      // A failed counter gets no entry, so Processes can be shorter than processCollector_ and
      // must be matched by name, not by index.
      continue;
    }
    m.Processes.emplace_back(name, std::move(*counts));
  }
  return m;
}

}  // namespace ostrel::collectdata::ostrelweb
