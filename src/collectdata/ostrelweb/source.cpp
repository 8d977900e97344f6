// The web server source as the collector calls it, and the queuing of its figures.
#include <utility>

#include "collectdata/ostrelweb/ostrelweb.h"

namespace ostrel::collectdata::ostrelweb {
namespace {

// Holds what a collection needs between calls. The web component has to be initialised before it
// gets here, which NewSource sees to; Collect itself does no setup.
class WebSource final : public Source {
 public:
  WebSource(std::unique_ptr<OstrelWeb> web, const Setup& setup)
      : web_(std::move(web)), kept_(setup) {}

  void Collect(const Context& ctx) override {
    collectOstrelWeb(ctx, *web_, kept_.baseTags, *kept_.events, kept_.memoryAlloc);
  }

 private:
  const std::unique_ptr<OstrelWeb> web_;
  const Kept kept_;
};

}  // namespace

void collectOstrelWeb(const Context& ctx, OstrelWeb& web, const utils::Tags& baseTags,
                      eventmanager::EventSink& events, const MemoryAllocReader& memoryAlloc) {
  // Opened before the collection because its context is passed on to web.Collect; it lives to the
  // end of the function, so the queuing below falls inside it too.
  Step step(ctx, kTracerName, "collectOstrelWeb", memoryAlloc);
  Result<Metrics> collected = web.Collect(step.context());
  // A failed collection does not end the function: the figures are then queued from a default
  // Metrics, so the general and database names are still reported.
  const Metrics m = collected ? std::move(*collected) : Metrics{};
  // One tag set serves the whole function. The lambda below holds it by reference and passes it as
  // it stands at the moment of the call, so a tag set for one group must be erased before the
  // next.
  utils::Tags tags = utils::WithMorvaTag(baseTags);
  auto add = [&](std::string_view name, const eventmonitoring::MetricValue& value) {
    (void)events.AddMetric(name, value, tags);
  };

  add("ostrelweb_general_version", m.Version);
  add("ostrelweb_general_user", m.Counter.User);
  add("ostrelweb_general_session", m.Counter.Session);
  add("ostrelweb_general_hostgroup", m.Counter.Hostgroup);
  add("ostrelweb_general_hostcategory", m.Counter.HostCategory);
  add("ostrelweb_general_servicegroup", m.Counter.Servicegroup);
  add("ostrelweb_general_servicecategory", m.Counter.ServiceCategory);

  const database::Metrics& c = m.ConfigDatabase;
  add("ostrelweb_dbconfig_version", c.Version);
  add("ostrelweb_dbconfig_uptime_seconds", c.Stats.Uptime);
  add("ostrelweb_dbconfig_tables_max_open", c.OpenTables.MaxOpen);
  add("ostrelweb_dbconfig_tables_opened", c.OpenTables.Opened);
  add("ostrelweb_dbconfig_queries_total", c.QueriesCount.Queries);
  add("ostrelweb_dbconfig_queries_begin_total", c.QueriesCount.Begin);
  add("ostrelweb_dbconfig_queries_commit_total", c.QueriesCount.Commit);
  add("ostrelweb_dbconfig_queries_delete_total", c.QueriesCount.Delete);
  add("ostrelweb_dbconfig_queries_insert_total", c.QueriesCount.Insert);
  add("ostrelweb_dbconfig_queries_select_total", c.QueriesCount.Select);
  add("ostrelweb_dbconfig_queries_truncate_total", c.QueriesCount.Truncate);
  add("ostrelweb_dbconfig_queries_update_total", c.QueriesCount.Update);
  add("ostrelweb_dbconfig_connections", c.ConnectionsCount);
  add("ostrelweb_dbconfig_slow_queries_total", c.SlowQueries);
  // The whole database is "global" here, without the underscore of the MySQL source.
  tags["table"] = "global";
  add("ostrelweb_dbconfig_size_bytes", c.Size.TotalSize);
  tags.erase("table");

  const database::Metrics& s = m.StorageDatabase;
  add("ostrelweb_dbstorage_version", s.Version);
  add("ostrelweb_dbstorage_uptime_seconds", s.Stats.Uptime);
  add("ostrelweb_dbstorage_queries_total", s.Stats.Queries);
  tags["table"] = "global";
  add("ostrelweb_dbstorage_size_bytes", s.Size.TotalSize);
  // The per-table sizes share the metric name of the total queued just above; only the table tag
  // tells them apart, so a sum over that tag counts the database twice.
  for (const auto& [table, bytes] : s.Size.TablesSize) {
    tags["table"] = table;
    add("ostrelweb_dbstorage_size_bytes", bytes);
  }
  tags.erase("table");
  // The key is the table's name, which goes into the partition tag. Tables not partitioned by
  // range report a count but no last range.
  for (const auto& [table, p] : s.Partitions) {
    tags["partition"] = table;
    add("ostrelweb_dbstorage_partition_count", p.Count);
    // A plain number like every other figure: the bound is an unsigned integer.
    if (p.TypeRange) add("ostrelweb_dbstorage_partition_last_range", p.LastRange);
  }
  tags.erase("partition");

  for (const auto& [name, counts] : m.Processes) {
    tags["proc"] = name;
    // Eight points per process entry, "all" first: Total 3 with Running 1 and Sleeping 2 gives
    // all=3, running=1, sleeping=2 and five zeros.
    for (const auto& [state, n] : process::CountsByState(counts)) {
      tags["state"] = state;
      add("ostrelweb_processes_count", n);
    }
  }
  tags.erase("state");
}

Result<std::unique_ptr<Source>> NewSource(const Setup& setup) {
  auto web = std::make_unique<OstrelWeb>(setup.config.Ostrel.OstrelWeb, setup.logger,
                                         setup.processes, setup.clock);
  // Init runs before the source exists, so on failure the caller gets the error and the component
  // is destroyed here.
  if (auto done = web->Init(); !done) return std::unexpected(done.error());
  return std::make_unique<WebSource>(std::move(web), setup);
}

}  // namespace ostrel::collectdata::ostrelweb
