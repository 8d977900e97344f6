// The statements of the MySQL driver and the readings of their results.
#include <charconv>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "collectdata/database/database.h"

namespace ostrel::collectdata::database {
namespace {

constexpr std::string_view kVersion = "SELECT VERSION()";
// Returns name and value pairs, one row per variable, which reading::Stats matches by name; the
// order of the rows does not matter.
constexpr std::string_view kGeneral =
    "SHOW GLOBAL STATUS\n\t\t\tWHERE Variable_name IN "
    "(\n\t\t\t\t\"Uptime\",\n\t\t\t\t\"Queries\"\n\t\t\t)";
// Views are left out by the TABLE_TYPE condition. The placeholder takes the schema name, and the
// rows cover all its base tables, because the total needs more than the listed ones.
constexpr std::string_view kSize =
    "SELECT TABLE_NAME, (DATA_LENGTH + INDEX_LENGTH) as size\n\t\t\tFROM "
    "information_schema.TABLES\n\t\t\tWHERE TABLE_TYPE = 'BASE TABLE' AND TABLE_SCHEMA = ?";
constexpr std::string_view kTableOpenCache = "SHOW VARIABLES LIKE 'table_open_cache'";
constexpr std::string_view kOpenTables = "SHOW /*!50000 global */ STATUS LIKE 'Open_tables'";
constexpr std::string_view kQueriesCount =
    "SHOW /*!50000 global */ STATUS WHERE Variable_name IN ('Queries', 'Com_update', "
    "'Com_delete', 'Com_insert', 'Com_truncate', 'Com_select', 'Com_commit', 'Com_begin')";
constexpr std::string_view kConnections = "SHOW /*!50000 global */ STATUS LIKE 'Threads_connected'";
constexpr std::string_view kSlowQueries = "SHOW /*!50000 global */ STATUS LIKE 'Slow_queries'";
// A table that is not partitioned has one row with a NULL partition name: counting the names
// gives it 0 partitions, not 1.
constexpr std::string_view kPartitionCountHead =
    "SELECT TABLE_NAME, COUNT(PARTITION_NAME) as parts\n\t\t\tFROM "
    "information_schema.PARTITIONS\n\t\t\tWHERE TABLE_SCHEMA = ?\n\t\t\t\tAND TABLE_NAME IN (?";
constexpr std::string_view kPartitionCountTail = ")\n\t\t\tGROUP BY TABLE_NAME";
// The bounds are texts: their numeric maximum is taken (as text, "20" would beat "100"); a bound
// that is not a number counts as 0.
constexpr std::string_view kPartitionRangeHead =
    "SELECT TABLE_NAME, MAX(CAST(PARTITION_DESCRIPTION AS DECIMAL(65,0))) as "
    "part_range\n\t\t\t\tFROM information_schema.PARTITIONS\n\t\t\t\tWHERE TABLE_SCHEMA = "
    "?\n\t\t\t\t\tAND PARTITION_DESCRIPTION != 'MAXVALUE'\n\t\t\t\t\tAND TABLE_NAME IN (?";
constexpr std::string_view kPartitionRangeTail = ")\n\t\t\t\tGROUP BY TABLE_NAME";

// Builds a statement with one placeholder per table name. The head already ends in "(?", so count
// - 1 more are added: a count of 3 gives "(?, ?, ?)". A count of 0 would still leave one
// placeholder, so callers must pass at least 1. The names themselves are bound as parameters and
// are not put into the SQL.
std::string InList(std::string_view head, size_t count, std::string_view tail) {
  std::string sql(head);
  for (size_t i = 1; i < count; ++i) sql += ", ?";
  sql += tail;
  return sql;
}

// Accepts a text only if all of it is a decimal number that fits in 64 bits. NULL, an empty text,
// a sign, trailing characters ("12.5" stops at the dot) and overflow all give nullopt; each reader
// decides whether that is an error, a row to skip or a zero.
std::optional<uint64_t> Unsigned(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  uint64_t value = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// For error messages: quotes keep an empty text distinguishable from NULL.
std::string Shown(const std::optional<std::string>& text) {
  return text ? fmt::format("\"{}\"", *text) : "NULL";
}

// A column beyond the end of the row reads as NULL, so the readers need no size checks. The static
// empty value lets the function return a reference in both cases; the reference into a row is
// valid only as long as that row.
const std::optional<std::string>& Column(const Row& row, size_t i) {
  static const std::optional<std::string> kNull;
  return i < row.size() ? row[i] : kNull;
}

}  // namespace

namespace reading {

// Strict: one row without a name or a readable number fails the whole reading, even if its name is
// not one of the two used. A variable missing from the rows is not an error and leaves its field
// as initialised.
Result<MetricsStats> Stats(const Rows& rows) {
  MetricsStats stats;
  for (const Row& row : rows) {
    const auto& name = Column(row, 0);
    const auto value = Unsigned(Column(row, 1));
    if (!name || !value) {
      return Failf("status {}: {} is not an unsigned number", Shown(name), Shown(Column(row, 1)));
    }
    if (*name == "Uptime") stats.Uptime = *value;
    if (*name == "Queries") stats.Queries = *value;
  }
  return stats;
}

// For statements that yield a name and a value: the number is in column 1, and column 0 only
// serves the error message. Rows after the first are ignored.
Result<uint64_t> FirstValue(const Rows& rows) {
  if (rows.empty()) return Fail("no row in the result");
  const auto value = Unsigned(Column(rows[0], 1));
  if (!value) {
    return Failf("{}: {} is not an unsigned number", Shown(Column(rows[0], 0)),
                 Shown(Column(rows[0], 1)));
  }
  return *value;
}

// Unlike FirstValue this reads column 0, as SELECT VERSION() returns a single column. An empty
// text is accepted, NULL is not.
Result<std::string> FirstText(const Rows& rows) {
  if (rows.empty()) return Fail("no row in the result");
  const auto& text = Column(rows[0], 0);
  if (!text) return Fail("NULL in the result");
  return *text;
}

MetricsQueriesCount QueriesCount(const Rows& rows) {
  MetricsQueriesCount q;
  // Pairs each status name with the member it fills, so a further counter needs a row here as well
  // as its name in kQueriesCount.
  const std::pair<std::string_view, uint64_t MetricsQueriesCount::*> fields[] = {
      {"Queries", &MetricsQueriesCount::Queries},
      {"Com_select", &MetricsQueriesCount::Select},
      {"Com_update", &MetricsQueriesCount::Update},
      {"Com_delete", &MetricsQueriesCount::Delete},
      {"Com_insert", &MetricsQueriesCount::Insert},
      {"Com_truncate", &MetricsQueriesCount::Truncate},
      {"Com_commit", &MetricsQueriesCount::Commit},
      {"Com_begin", &MetricsQueriesCount::Begin},
  };
  for (const Row& row : rows) {
    const auto& name = Column(row, 0);
    const auto value = Unsigned(Column(row, 1));
    // Lenient where Stats is strict: an unreadable row is skipped and its counter keeps its
    // initial value, while the others are still reported.
    if (!name || !value) continue;
    for (const auto& [field, member] : fields) {
      if (*name == field) q.*member = *value;
    }
  }
  return q;
}

std::optional<MetricsSize> Size(const Rows& rows, const std::vector<std::string>& tables) {
  MetricsSize size;
  // Holds views into the strings of tables, which outlive this call, so no name is copied.
  const std::set<std::string_view> listed(tables.begin(), tables.end());
  for (const Row& row : rows) {
    const auto& name = Column(row, 0);
    const auto bytes = Unsigned(Column(row, 1));
    // A single NULL or unreadable size discards the whole reading, so that no partial total is
    // returned.
    if (!name || !bytes) return std::nullopt;
    // Every table counts towards the total, listed or not; only the listed ones get an entry of
    // their own. With tables a = 10 and b = 5 and only a listed, the total is 15 and the map holds
    // a = 10.
    size.TotalSize += *bytes;
    if (listed.contains(*name)) size.TablesSize[*name] = *bytes;
  }
  return size;
}

PartitionMap PartitionCounts(const Rows& rows) {
  PartitionMap partitions;
  for (const Row& row : rows) {
    const auto& name = Column(row, 0);
    const auto count = Unsigned(Column(row, 1));
    if (!name || !count) continue;
    // A count of 0 is kept on purpose: getPartitions uses it to tell a table that is not
    // partitioned from one that does not exist.
    partitions[*name] = MetricsPartition{.Count = *count};
  }
  return partitions;
}

// Adds the range data to the map PartitionCounts has built. The first loop marks the tables
// configured as ranges, the second fills in their bounds, so the marks must be set first. Both use
// find, which keeps a table removed from the map from being added again.
void PartitionRanges(const Rows& rows,
                     const std::vector<configurator::CollectDatabasePartition>& list,
                     PartitionMap& partitions) {
  for (const auto& entry : list) {
    auto it = partitions.find(entry.TableName);
    if (entry.TypeRange && it != partitions.end()) it->second.TypeRange = true;
  }
  for (const Row& row : rows) {
    const auto& name = Column(row, 0);
    if (!name) continue;
    auto it = partitions.find(*name);
    if (it == partitions.end() || !it->second.TypeRange) continue;
    // NULL, a negative maximum or one beyond 64 bits is stored as 0. A table with no row in the
    // result keeps its initial LastRange.
    it->second.LastRange = Unsigned(Column(row, 1)).value_or(0);
  }
}

}  // namespace reading

// A null logger is replaced by a discarding one, so the methods can log without checking. There is
// no such substitute for db, which the methods dereference directly and which must not be null.
MySQL::MySQL(DSN dsn, std::shared_ptr<Connection> db, std::shared_ptr<logger::Logger> logger)
    : dsn_(std::move(dsn)),
      db_(std::move(db)),
      logger_(logger ? std::move(logger) : logger::Discard()) {}

Result<std::string> MySQL::getVersion(const Context&) {
  // A version that is already set is returned without asking the server. This method does not set
  // it itself, so while it is empty each call runs the query.
  if (!version.empty()) return version;
  auto rows = db_->Query(kVersion);
  if (!rows) return std::unexpected(rows.error());
  return reading::FirstText(*rows);
}

Result<std::string> MySQL::getDBName() {
  return dsn_.dbname;
}

Result<MetricsStats> MySQL::getMetrics(const Context&) {
  auto rows = db_->Query(kGeneral);
  if (!rows) return std::unexpected(rows.error());
  return reading::Stats(*rows);
}

Result<MetricsSize> MySQL::getSize(const Context&, const std::vector<std::string>& tables) {
  const Param params[] = {dsn_.dbname};
  // The schema name is bound as a parameter, so quotes in it cannot change the statement.
  auto rows = db_->Execute(std::string(kSize), params);
  if (!rows) return std::unexpected(rows.error());
  std::optional<MetricsSize> size = reading::Size(*rows, tables);
  // An unreadable size gives an empty result, not an error. Returning before the loop matters:
  // with no table sizes, every listed table would be reported as missing.
  if (!size) return MetricsSize{};
  for (const std::string& table : tables) {
    if (warnListedTables && !size->TablesSize.contains(table)) {
      logger_->Warningf("Table {} listed in table_size of database {} does not exist", table,
                        dsn_.dbname);
    }
  }
  return *size;
}

// Runs two statements, first the configured limit, then the tables open now. If either fails, its
// error is returned and no half-filled result.
Result<MetricsOpenTables> MySQL::getOpenTables(const Context&) {
  MetricsOpenTables open;
  auto cache = db_->Query(kTableOpenCache);
  if (!cache) return std::unexpected(cache.error());
  auto maxOpen = reading::FirstValue(*cache);
  if (!maxOpen) return std::unexpected(maxOpen.error());
  open.MaxOpen = *maxOpen;
  auto tables = db_->Query(kOpenTables);
  if (!tables) return std::unexpected(tables.error());
  auto opened = reading::FirstValue(*tables);
  if (!opened) return std::unexpected(opened.error());
  open.Opened = *opened;
  return open;
}

Result<MetricsQueriesCount> MySQL::getQueriesCount(const Context&) {
  auto rows = db_->Query(kQueriesCount);
  if (!rows) return std::unexpected(rows.error());
  return reading::QueriesCount(*rows);
}

Result<uint64_t> MySQL::getConnectionsCount(const Context&) {
  auto rows = db_->Query(kConnections);
  if (!rows) return std::unexpected(rows.error());
  return reading::FirstValue(*rows);
}

Result<uint64_t> MySQL::getSlowQueriesCount(const Context&) {
  auto rows = db_->Query(kSlowQueries);
  if (!rows) return std::unexpected(rows.error());
  return reading::FirstValue(*rows);
}

Result<PartitionMap> MySQL::getPartitions(
    const Context&, const std::vector<configurator::CollectDatabasePartition>& list) {
  // With no names InList would still produce one placeholder, with nothing to bind to it.
  if (list.empty()) return PartitionMap{};
  // The schema comes first in both lists because its placeholder stands before the IN list. With
  // three tables, one of them a range, countParams holds 4 values and rangeParams 2.
  std::vector<Param> countParams{dsn_.dbname};
  std::vector<Param> rangeParams{dsn_.dbname};
  for (const auto& entry : list) {
    countParams.emplace_back(entry.TableName);
    if (entry.TypeRange) rangeParams.emplace_back(entry.TableName);
  }
  auto counted =
      db_->Execute(InList(kPartitionCountHead, list.size(), kPartitionCountTail), countParams);
  if (!counted) return std::unexpected(counted.error());
  PartitionMap partitions = reading::PartitionCounts(*counted);
  for (const auto& entry : list) {
    auto it = partitions.find(entry.TableName);
    // The count query groups by table and returns no row for an unknown one, so absence from the
    // map means the server has no such table in this schema.
    if (it == partitions.end()) {
      if (!warnListedTables) continue;
      logger_->Warningf("Table {} listed in partitions of database {} does not exist",
                        entry.TableName, dsn_.dbname);
    } else if (it->second.Count == 0) {
      if (warnListedTables) {
        logger_->Warningf("Table {} listed in partitions of database {} is not partitioned",
                          entry.TableName, dsn_.dbname);
      }
      // The table is dropped whether or not the warning is logged. The loop walks list, not the
      // map, so erasing here does not disturb it.
      partitions.erase(it);
    }
  }
  // Only the schema name is in the list, so no table is configured as a range and the second query
  // is not needed.
  if (rangeParams.size() == 1) return partitions;
  auto ranges = db_->Execute(
      InList(kPartitionRangeHead, rangeParams.size() - 1, kPartitionRangeTail), rangeParams);
  // A failure here fails the whole call; the counts already read are not returned without their
  // ranges.
  if (!ranges) return std::unexpected(ranges.error());
  reading::PartitionRanges(*ranges, list, partitions);
  return partitions;
}

}  // namespace ostrel::collectdata::database
