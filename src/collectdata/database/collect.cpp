/*
 * Turns the readings of the configured databases into metrics, one database after the other in
 * each cycle. NewSource connects the entries and hands them to a DatabaseSource, which owns them
 * and passes them to collectDatabase in every cycle. That function wraps each database in a child
 * span, collects its Metrics and lets Queue send them to the event sink. A failed collection is
 * logged and skipped, so the databases after it still get their turn.
 */
#include "collectdata/database/collect.h"

#include <optional>

#include <fmt/format.h>

namespace ostrel::collectdata::database {
namespace {

// One tag set is changed in place between the calls, so their order matters. "table" is never
// removed once set, so figures without a table must come before it. "database_queries_total" is
// queued twice, told apart by "dbname": "_global" first, then the database's name.
void Queue(const Metrics& m, const std::string& dbname, const utils::Tags& baseTags,
           eventmanager::EventSink& events) {
  utils::Tags tags = baseTags;
  // The database's own tag replaces a base tag of the same name: "hostname" web-01 in the base and
  // db-01 here gives db-01. "dbname" is assigned afterwards and so wins over both.
  for (const auto& [name, value] : m.AdditionalTags) tags.insert_or_assign(name, value);
  tags["dbname"] = "_global";
  auto add = [&](std::string_view name, const eventmonitoring::MetricValue& value) {
    (void)events.AddMetric(name, value, tags);
  };
  add("database_tables_max_open", m.OpenTables.MaxOpen);
  add("database_tables_opened", m.OpenTables.Opened);
  add("database_queries_total", m.QueriesCount.Queries);
  add("database_queries_begin_total", m.QueriesCount.Begin);
  add("database_queries_commit_total", m.QueriesCount.Commit);
  add("database_queries_delete_total", m.QueriesCount.Delete);
  add("database_queries_insert_total", m.QueriesCount.Insert);
  add("database_queries_select_total", m.QueriesCount.Select);
  add("database_queries_truncate_total", m.QueriesCount.Truncate);
  add("database_queries_update_total", m.QueriesCount.Update);
  add("database_connections", m.ConnectionsCount);
  add("database_slow_queries_total", m.SlowQueries);

  tags["dbname"] = dbname;
  add("database_version", m.Version);
  add("database_uptime_seconds", m.Stats.Uptime);
  add("database_queries_total", m.Stats.Queries);
  tags["table"] = "_global";
  add("database_size_bytes", m.Size.TotalSize);
  for (const auto& [table, bytes] : m.Size.TablesSize) {
    tags["table"] = table;
    add("database_size_bytes", bytes);
  }
  for (const auto& [table, p] : m.Partitions) {
    tags["table"] = table;
    add("database_partition", p.Count);
    // A plain number like every other figure: the bound is an unsigned integer.
    if (p.TypeRange) add("database_partition_last_range", p.LastRange);
  }
}

class DatabaseSource final : public Source {
 public:
  DatabaseSource(const Setup& setup, std::vector<std::unique_ptr<Database>> databases)
      : kept_(setup), databases_(std::move(databases)) {}

  void Collect(const Context& ctx) override {
    collectDatabase(ctx, {.baseTags = kept_.baseTags,
                          .databases = databases_,
                          .events = *kept_.events,
                          .logger = *kept_.logger,
                          .memoryAlloc = kept_.memoryAlloc});
  }

 private:
  const Kept kept_;
  const std::vector<std::unique_ptr<Database>> databases_;
};

}  // namespace

void collectDatabase(const Context& ctx, const CollectDatabaseInput& in) {
  Step step(ctx, kTracerName, "collectDatabase", in.memoryAlloc);
  const MemoryAllocReader memoryAlloc = OrHeapInUse(in.memoryAlloc);
  // The last reading of a database that answered. It also closes the outer span, so both spans
  // show the same figure; a new reading is taken only when no database answered.
  std::optional<uint64_t> lastReading;
  for (const std::unique_ptr<Database>& db : in.databases) {
    const std::string name = db->GetName();
    Step child(step.context(), kTracerName, fmt::format("collectDatabase-{}", name), memoryAlloc);
    Result<Metrics> m = db->Collect(child.context());
    if (!m) {
      in.logger.Failure("Failed to get database metric", m.error());
      child.EndWithoutMemory();
      continue;
    }
    Queue(*m, name, in.baseTags, in.events);
    lastReading = memoryAlloc();
    child.End(*lastReading);
  }
  step.End(lastReading ? *lastReading : memoryAlloc());
}

Result<std::unique_ptr<Source>> NewSource(const Setup& setup) {
  std::vector<std::unique_ptr<Database>> databases;
  for (const configurator::CollectDatabaseConfig& entry : setup.config.Database) {
    auto db = NewDatabase(entry, setup.logger);
    // The first failure ends the loop, and the databases built so far are destroyed with the
    // vector.
    if (auto connected = db->Connect(); !connected) return std::unexpected(connected.error());
    databases.push_back(std::move(db));
  }
  return std::make_unique<DatabaseSource>(setup, std::move(databases));
}

}  // namespace ostrel::collectdata::database
