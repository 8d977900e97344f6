/*
 * Tests the queuing of database figures against a running MariaDB server, with a recording sink,
 * log and span exporter in place of the real receivers. The fixture creates two small databases
 * and a restricted user once for the suite; each test then adds entries with Add and runs one
 * collection with Cycle. Where exact figures matter, a FixedDriver replaces the connected one, so
 * the values don't depend on the server. The other tests check that entries fail independently,
 * how the spans nest, and that a password stays out of logs, errors and spans.
 */
#include "collectdata/database/collect.h"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collectdata/database/mariadb_testing.h"
#include "collectdata/readme_testing.h"
#include "eventmanager/sink_testing.h"
#include "platform/tracing.h"
#include "utils/logger/logger_testing.h"

namespace ostrel::collectdata::database {
namespace {

// The README's Metrics table, held to what these tests queue.
[[maybe_unused]] const bool kReadmeChecked =
    collectdata::readme::CheckAfterTests("src/collectdata/database");

using configurator::CollectDatabaseConfig;
using eventmanager::testing::Metric;
using eventmanager::testing::RecordingSink;
using eventmanager::testing::SameMetrics;
using logger::Level;
using logger::testing::LogLine;
using testing::Admin;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TcpDSN;
using testing::TestServer;

constexpr std::string_view kUser = "ostrel_collect";
// Holds the characters that separate the parts of a DSN, so each login with it also proves that
// the DSN is split in the right places. It is put into the CREATE USER statement as it stands, so
// it must not contain a single quote.
constexpr std::string_view kPassword = "Pw:of@the/collect(or";

// "hostname" is here for an entry's tags to override; the other two names must come through
// unchanged.
const utils::Tags kBase = {{"hostname", "web-01"}, {"os", "linux"}, {"osfamily", "debian"}};

// Readings the test chooses, so that every figure lands on its own metric.
class FixedDriver final : public Driver {
 public:
  // Each getter hands out its own part of this value. AdditionalTags has no getter, so tags set
  // there would not be seen: they have to come from the entry's configuration.
  Metrics m;
  std::string name;
  Result<uint64_t> getConnectionsCount(const Context&) override { return m.ConnectionsCount; }
  Result<std::string> getDBName() override { return name; }
  Result<MetricsStats> getMetrics(const Context&) override { return m.Stats; }
  Result<MetricsOpenTables> getOpenTables(const Context&) override { return m.OpenTables; }
  Result<PartitionMap> getPartitions(
      const Context&, const std::vector<configurator::CollectDatabasePartition>&) override {
    return m.Partitions;
  }
  Result<MetricsQueriesCount> getQueriesCount(const Context&) override { return m.QueriesCount; }
  Result<MetricsSize> getSize(const Context&, const std::vector<std::string>&) override {
    return m.Size;
  }
  Result<uint64_t> getSlowQueriesCount(const Context&) override { return m.SlowQueries; }
  Result<std::string> getVersion(const Context&) override { return m.Version; }
};

// The databases and the user are shared by the whole suite and only read by the tests, while the
// log, the sink and the list of entries are new for each test. The user may only SELECT, and only
// in the two databases.
class CollectDatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returns without a failure here; SetUp then fails each test with the message that no server
    // is available.
    if (!TestServer().ok) return;
    Admin admin;
    // The drops come first so that leftovers of an interrupted run can't make the CREATE
    // statements fail. Later tests rely on the shape of collecta.parts: two range partitions, the
    // highest bounded by 50.
    for (const std::string& sql : std::vector<std::string>{
             "DROP DATABASE IF EXISTS collecta",
             "DROP DATABASE IF EXISTS collectb",
             "CREATE DATABASE collecta",
             "CREATE DATABASE collectb",
             "CREATE TABLE collecta.t1 (id INT PRIMARY KEY, v CHAR(100)) ENGINE=MyISAM",
             "INSERT INTO collecta.t1 VALUES (1, 'a'), (2, 'b')",
             "CREATE TABLE collecta.t2 (id INT) ENGINE=MyISAM",
             "CREATE TABLE collecta.parts (id INT NOT NULL) PARTITION BY RANGE (id) (PARTITION a "
             "VALUES LESS THAN (5), PARTITION b VALUES LESS THAN (50))",
             "CREATE TABLE collectb.t3 (id INT) ENGINE=MyISAM",
             fmt::format("DROP USER IF EXISTS '{}'@'%'", kUser),
             fmt::format("CREATE USER '{}'@'%' IDENTIFIED BY '{}'", kUser, kPassword),
             fmt::format("GRANT SELECT ON collecta.* TO '{}'@'%'", kUser),
             fmt::format("GRANT SELECT ON collectb.* TO '{}'@'%'", kUser),
         }) {
      admin.Exec(sql);
    }
  }
  void SetUp() override { ASSERT_TRUE(TestServer().ok) << testing::kNoServer; }

  std::shared_ptr<logger::testing::RecordingBackend> log =
      std::make_shared<logger::testing::RecordingBackend>();
  std::shared_ptr<logger::Logger> logger = std::make_shared<logger::Logger>(log);
  RecordingSink sink;
  std::vector<std::unique_ptr<Database>> databases;

  // Connect doesn't contact the server, so it succeeds for a wrong password or an unreachable
  // address too, and such entries can be added here. The returned reference stays valid when more
  // entries are added, because the vector holds pointers and the Database itself doesn't move.
  Database& Add(CollectDatabaseConfig config) {
    databases.push_back(NewDatabase(std::move(config), logger));
    EXPECT_TRUE(databases.back()->Connect().has_value());
    return *databases.back();
  }
  // Runs one collection over the entries in the order they were added. A context that carries a
  // span makes it the parent of the source's span; with no reader given, the heap's own figure is
  // used.
  void Cycle(const Context& ctx = {}, MemoryAllocReader memory = nullptr) {
    collectDatabase(ctx, {.baseTags = kBase,
                          .databases = databases,
                          .events = sink,
                          .logger = *logger,
                          .memoryAlloc = std::move(memory)});
  }
};

// Every figure in its place, with the entry's tags over the base tags, "dbname" first "_global"
// then the database's name, and "table" for the sizes and partitions.
TEST_F(CollectDatabaseTest, EveryMetricInOrderWithItsTagsAndType) {
  // The entry repeats "hostname" with another value, so the expected tags show that the entry wins
  // over the base. Metrics has to be on, or the server-wide figures would be queued as zeros.
  Database& db = Add({.Type = "mysql",
                      .DSN = TcpDSN(kUser, kPassword, "collecta"),
                      .Metrics = true,
                      .Partitions = {{"parts", true}, {"zhash", false}},
                      .Tags = {{"env", "prod"}, {"hostname", "db-01"}}});
  auto driver = std::make_unique<FixedDriver>();
  driver->name = "collecta";
  // The two query counts differ on purpose, 1000 for the server and 1001 in Stats: both are queued
  // as "database_queries_total", and equal values would hide a swap. "zhash" leaves TypeRange off,
  // so it gives a count and no last range.
  driver->m = Metrics{
      .Version = "10.11.6-MariaDB",
      .Stats = {.Uptime = 3600, .Queries = 1001},
      .Size = {.TotalSize = 70000, .TablesSize = {{"t1", 50000}, {"t2", 20000}}},
      .Partitions = {{"parts", {.Count = 2, .LastRange = 50, .TypeRange = true}},
                     {"zhash", {.Count = 3}}},
      .OpenTables = {.MaxOpen = 400, .Opened = 37},
      .QueriesCount = {.Queries = 1000,
                       .Select = 11,
                       .Update = 12,
                       .Delete = 13,
                       .Insert = 14,
                       .Truncate = 15,
                       .Commit = 16,
                       .Begin = 17},
      .ConnectionsCount = 5,
      .SlowQueries = 2,
  };
  // Takes the place of the driver of the connected entry, so the cycle below reads the fixed
  // figures and not those of the server.
  db.driver() = std::move(driver);
  Cycle();

  utils::Tags t = {{"hostname", "db-01"},
                   {"os", "linux"},
                   {"osfamily", "debian"},
                   {"env", "prod"},
                   {"dbname", "_global"}};
  std::vector<Metric> want;
  // Takes the tags as they stand at the call, so changing `t` between the calls gives each
  // expected metric its own set.
  auto add = [&](std::string name, eventmonitoring::MetricValue v) {
    want.push_back({std::move(name), std::move(v), t});
  };
  add("database_tables_max_open", uint64_t{400});
  add("database_tables_opened", uint64_t{37});
  add("database_queries_total", uint64_t{1000});
  add("database_queries_begin_total", uint64_t{17});
  add("database_queries_commit_total", uint64_t{16});
  add("database_queries_delete_total", uint64_t{13});
  add("database_queries_insert_total", uint64_t{14});
  add("database_queries_select_total", uint64_t{11});
  add("database_queries_truncate_total", uint64_t{15});
  add("database_queries_update_total", uint64_t{12});
  add("database_connections", uint64_t{5});
  add("database_slow_queries_total", uint64_t{2});
  // The server-wide figures end here; the ones below belong to this database alone.
  t["dbname"] = "collecta";
  add("database_version", std::string("10.11.6-MariaDB"));
  add("database_uptime_seconds", uint64_t{3600});
  add("database_queries_total", uint64_t{1001});
  t["table"] = "_global";
  add("database_size_bytes", uint64_t{70000});
  t["table"] = "t1";
  add("database_size_bytes", uint64_t{50000});
  t["table"] = "t2";
  add("database_size_bytes", uint64_t{20000});
  t["table"] = "parts";
  add("database_partition", uint64_t{2});
  add("database_partition_last_range", uint64_t{50});
  t["table"] = "zhash";
  add("database_partition", uint64_t{3});
  EXPECT_TRUE(SameMetrics(sink.Metrics(), want));
  // A cycle in which each reading succeeds leaves no line in the log.
  EXPECT_TRUE(log->Lines().empty());
}

// With the server-wide figures off, the same metrics come, zero and empty, beside the real
// partition counts.
TEST_F(CollectDatabaseTest, MetricsOffQueuesZerosAndTheRealPartitions) {
  // Only the partitions are read from the server here, which shows that they don't depend on
  // Metrics.
  Add({.Type = "mysql",
       .DSN = TcpDSN(kUser, kPassword, "collecta"),
       .Metrics = false,
       .Partitions = {{"parts", true}}});
  Cycle();
  utils::Tags t = {
      {"hostname", "web-01"}, {"os", "linux"}, {"osfamily", "debian"}, {"dbname", "_global"}};
  std::vector<Metric> want;
  for (const char* name :
       {"database_tables_max_open", "database_tables_opened", "database_queries_total",
        "database_queries_begin_total", "database_queries_commit_total",
        "database_queries_delete_total", "database_queries_insert_total",
        "database_queries_select_total", "database_queries_truncate_total",
        "database_queries_update_total", "database_connections", "database_slow_queries_total"}) {
    want.push_back({name, uint64_t{0}, t});
  }
  t["dbname"] = "collecta";
  // The version is queued even when it is empty, so the series has the same metrics whether
  // Metrics is on or off.
  want.push_back({"database_version", std::string(), t});
  want.push_back({"database_uptime_seconds", uint64_t{0}, t});
  want.push_back({"database_queries_total", uint64_t{0}, t});
  t["table"] = "_global";
  want.push_back({"database_size_bytes", uint64_t{0}, t});
  t["table"] = "parts";
  // Two partitions and the bound 50 come from the CREATE TABLE of the suite's setup. The last
  // range is queued because the entry marks "parts" as partitioned by range.
  want.push_back({"database_partition", uint64_t{2}, t});
  want.push_back({"database_partition_last_range", uint64_t{50}, t});
  EXPECT_TRUE(SameMetrics(sink.Metrics(), want));
}

// Each entry keeps its own DSN, table list and tags; one that cannot be reached, or not even
// used, does not stop the others.
TEST_F(CollectDatabaseTest, EachDatabaseOnItsOwn) {
  // TableSize names only t1, so only t1 gets a line of its own, while the "_global" size still
  // covers t2 and parts as well.
  Add({.Type = "mysql",
       .DSN = TcpDSN(kUser, kPassword, "collecta"),
       .Metrics = true,
       .TableSize = {"t1"},
       .Tags = {{"role", "a"}}});
  // Never connected: its collection fails as a whole.
  databases.push_back(NewDatabase({.Type = "mysql", .DSN = "u:p@/x"}, logger));
  // The wrong password shows only when the server is asked. Unlike the entry above, this one
  // doesn't fail as a whole: it logs one error and still queues an empty version and a size of 0.
  Add({.Type = "mysql", .DSN = TcpDSN(kUser, "wrong", "collectb"), .Metrics = true});
  Add({.Type = "mysql",
       .DSN = TcpDSN(kUser, kPassword, "collectb"),
       .Metrics = true,
       .TableSize = {"t3"},
       .Tags = {{"role", "b"}}});
  Cycle();

  Admin admin;
  // The expected sizes are asked from the server, since the bytes a table takes depend on its
  // storage engine and can't be written down as constants.
  std::map<std::string, std::string> sizes;  // "db.table" -> bytes
  for (const Row& row :
       admin.Query("SELECT CONCAT(TABLE_SCHEMA, '.', TABLE_NAME), DATA_LENGTH + INDEX_LENGTH FROM "
                   "information_schema.TABLES WHERE TABLE_SCHEMA IN ('collecta', 'collectb')")) {
    sizes[*row[0]] = *row[1];
  }
  std::vector<std::string> got;
  for (const std::string& line : sink.Lines()) {
    // These two metrics are enough to tell the entries apart: the version shows which ones got an
    // answer, the sizes which tables each one reported.
    if (line.starts_with("database_size_bytes") || line.starts_with("database_version")) {
      got.push_back(line);
    }
  }
  const std::string version = admin.Text("SELECT VERSION()");
  const uint64_t totalA = std::stoull(sizes["collecta.t1"]) + std::stoull(sizes["collecta.t2"]) +
                          std::stoull(sizes["collecta.parts"]);
  const std::string base = "hostname=web-01,os=linux,osfamily=debian";
  // The tags of a line are in order of their names. "hostname", "os" and "osfamily" fall next to
  // each other between "dbname" and "role", which is why `base` can be inserted as one piece. The
  // never-connected entry has no line at all; the one with the wrong password has two, without
  // "role" because it sets no tags.
  EXPECT_EQ(got,
            (std::vector<std::string>{
                fmt::format("database_version{{dbname=collecta,{},role=a}} \"{}\"", base, version),
                fmt::format("database_size_bytes{{dbname=collecta,{},role=a,table=_global}} "
                            "{}",
                            base, totalA),
                fmt::format("database_size_bytes{{dbname=collecta,{},role=a,table=t1}} {}", base,
                            sizes["collecta.t1"]),
                fmt::format("database_version{{dbname=collectb,{}}} \"\"", base),
                fmt::format("database_size_bytes{{dbname=collectb,{},table=_global}} 0", base),
                fmt::format("database_version{{dbname=collectb,{},role=b}} \"{}\"", base, version),
                fmt::format("database_size_bytes{{dbname=collectb,{},role=b,table=_global}} "
                            "{}",
                            base, sizes["collectb.t3"]),
                fmt::format("database_size_bytes{{dbname=collectb,{},role=b,table=t3}} {}", base,
                            sizes["collectb.t3"]),
            }));
  // The failure of the never-connected entry, with its cause at Debug. The count below belongs to
  // the wrong password and shows that the two working entries logged no such error.
  EXPECT_TRUE(log->HasRun({{Level::Error, "Failed to get database metric"},
                           {Level::Debug, "the database is not connected"}}));
  EXPECT_EQ(log->Count({Level::Error, "Failed to get general metrics for database"}), 1u);
}

// Installs a provider for the length of a scope. At the end the disabled provider is installed,
// not the one from before, so two of these must not be nested.
class ScopedProvider {
 public:
  explicit ScopedProvider(std::shared_ptr<tracing::Provider> provider) {
    tracing::SetProvider(std::move(provider));
  }
  ~ScopedProvider() { tracing::SetProvider(nullptr); }
};

// One span for the source, one per database named after it; the figure of the last database
// that answered goes on the source's span.
TEST_F(CollectDatabaseTest, OneSpanWithAChildPerDatabase) {
  auto exporter = std::make_shared<tracing::InMemoryExporter>();
  ScopedProvider scoped(tracing::NewSimpleProvider(tracing::AlwaysOnSampler(), exporter));
  // Stands for the span that the collector opens around a cycle; its context goes into Cycle so
  // that the source's span becomes its child.
  auto [cycle, cycleCtx] =
      tracing::GetTracer("ostrel-agent/collector")->Start(Context{}, "Collect");
  Add({.Type = "mysql", .DSN = TcpDSN(kUser, kPassword, "collecta")});
  // Without a connection the entry has no name yet, so its span is called "collectDatabase-" with
  // nothing after the dash.
  databases.push_back(NewDatabase({.Type = "mysql", .DSN = "u:p@/never"}, logger));
  Add({.Type = "mysql", .DSN = TcpDSN(kUser, kPassword, "collectb")});
  uint64_t reads = 0;
  // Each reading gives a new figure, so the values show how often and where memory was read. The
  // first database takes 1000, the failed one reads nothing, the third takes 2000, and the
  // source's span repeats 2000. A further reading for that span would give 3000.
  Cycle(cycleCtx, [&] { return 1000 * ++reads; });
  cycle->End();

  auto spans = exporter->Spans();
  // Three databases, the source and the cycle opened by the test. Spans are exported when they
  // end, so the children come before the source's span, and the cycle comes last.
  ASSERT_EQ(spans.size(), 5u);
  const std::string names[] = {"collectDatabase-collecta", "collectDatabase-",
                               "collectDatabase-collectb", "collectDatabase"};
  // The missing value is the failed database, whose span must carry no "memory_alloc" at all, not
  // a zero.
  const std::optional<int64_t> alloc[] = {1000, std::nullopt, 2000, 2000};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(spans[i].name, names[i]);
    EXPECT_EQ(spans[i].scope, "ostrel-agent/collector/database");
    // The three children point at the source's span, which is the fourth to end; that one points
    // at the test's own cycle span.
    EXPECT_EQ(spans[i].parent_span_id, i < 3 ? spans[3].context.span_id : cycle->context().span_id);
    const tracing::AttributeValue* value = spans[i].FindAttribute("memory_alloc");
    if (alloc[i]) {
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(*value, tracing::AttributeValue(*alloc[i]));
    } else {
      EXPECT_EQ(value, nullptr);
    }
  }
}

// The password of a DSN reaches no log line, no error text and no span, whatever fails.
TEST_F(CollectDatabaseTest, ThePasswordNeverLeaves) {
  auto exporter = std::make_shared<tracing::InMemoryExporter>();
  ScopedProvider scoped(tracing::NewSimpleProvider(tracing::AlwaysOnSampler(), exporter));
  // This password contains separators of a DSN, so a message that masked it only up to one of them
  // would still show the rest. It isn't the password of the user, so the logins below fail.
  const std::string secret = "Zq9:sEcReT@x/y";
  const std::string port = std::to_string(TestServer().port);
  // These five are well-formed and pass Connect, so they fail only during the cycle: at the login,
  // at a port without a server, with a database that doesn't exist, with TLS asked for, and at a
  // missing socket.
  for (const std::string& dsn : {
           fmt::format("{}:{}@tcp(127.0.0.1:{})/collecta", kUser, secret, port),
           fmt::format("{}:{}@tcp(127.0.0.1:1)/collecta?timeout=1s", kUser, secret),
           fmt::format("{}:{}@tcp(127.0.0.1:{})/nosuchdb", kUser, secret, port),
           fmt::format("{}:{}@tcp(127.0.0.1:{})/collecta?tls=true", kUser, secret, port),
           fmt::format("nobody:{}@unix(/nonexistent/socket)/collecta", secret),
       }) {
    Add({.Type = "mysql", .DSN = dsn, .Metrics = true, .Partitions = {{"parts", true}}});
  }
  std::vector<std::string> errors;
  // These four are refused by Connect itself, for a missing database part, an unsupported network,
  // an unknown parameter and a missing "@" before the address. They are built directly because Add
  // expects Connect to succeed.
  for (const std::string& dsn :
       {fmt::format("{}:{}@tcp(h)", kUser, secret), fmt::format("{}:{}@udp(h)/db", kUser, secret),
        fmt::format("{}:{}@/db?nosuch=1", kUser, secret), fmt::format("{}:{}/db", kUser, secret)}) {
    Database db({.Type = "mysql", .DSN = dsn}, logger);
    auto r = db.Connect();
    ASSERT_FALSE(r.has_value()) << dsn;
    errors.push_back(r.error().message);
  }
  Cycle();

  // Without this lower bound the searches below would also pass on an empty log, and so prove
  // nothing.
  ASSERT_GT(log->Lines().size(), 20u) << "the failures were logged";
  // The part between the separators is searched for, not the whole password, so a text that holds
  // only a piece cut at ":" or "@" is caught as well.
  const std::string secretPart = "sEcReT";
  for (const std::string& line : log->Messages()) EXPECT_THAT(line, Not(HasSubstr(secretPart)));
  for (const std::string& e : errors) EXPECT_THAT(e, Not(HasSubstr(secretPart)));
  // The DSN must still be logged with its user and address, and with *** for the password; leaving
  // it out altogether would not pass.
  EXPECT_THAT(
      log->Messages(),
      ::testing::Contains(HasSubstr(fmt::format("ostrel_collect:***@tcp(127.0.0.1:{})", port))));
  // The name, the attributes, the events and the status of each span are searched, as an error
  // text could end up in more than one of them. Attributes that don't hold a string are passed
  // over.
  for (const tracing::SpanData& span : exporter->Spans()) {
    EXPECT_THAT(span.name, Not(HasSubstr(secretPart)));
    for (const tracing::Attribute& a : span.attributes) {
      if (const auto* text = std::get_if<std::string>(&a.value)) {
        EXPECT_THAT(*text, Not(HasSubstr(secretPart)));
      }
    }
    for (const tracing::SpanEvent& e : span.events) {
      for (const tracing::Attribute& a : e.attributes) {
        if (const auto* text = std::get_if<std::string>(&a.value)) {
          EXPECT_THAT(*text, Not(HasSubstr(secretPart)));
        }
      }
    }
    EXPECT_THAT(span.status_description, Not(HasSubstr(secretPart)));
  }
}

}  // namespace
}  // namespace ostrel::collectdata::database
