// Database against the real server of the test run: every reading checked against what the
// server itself reports, the statements as the server receives them, the connection kept from
// one collection to the next, and what failures and stalls do.
#include "collectdata/database/database.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collectdata/database/mariadb_testing.h"
#include "utils/logger/logger_testing.h"

namespace ostrel::collectdata::database {
namespace {

using namespace std::chrono_literals;
using configurator::CollectDatabaseConfig;
using configurator::CollectDatabasePartition;
using logger::Level;
using logger::testing::LogLine;
using testing::Admin;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TcpDSN;
using testing::TestServer;

// Holds ":", "@", "/" and "(" as DSN passwords may.
constexpr std::string_view kUser = "ostrel_db";
// In MakeSchema this text goes between single quotes in CREATE USER, so it must hold no quote or
// backslash. In a DSN it stands before "@tcp(", where a parser that cut at the first "@" or "/"
// would lose part of it.
constexpr std::string_view kPassword = "S3cr:t@p/ss(w";

// The fixed figures the checks rely on.
constexpr std::string_view kSchema = "dbtest";

// A schema of known content, made once for the program.
void MakeSchema() {
  // ASSERT_TRUE returns from this function alone, which is why it has to be void. The tests start
  // afterwards all the same.
  Admin admin;
  ASSERT_TRUE(admin.ok());
  // The order matters: the DROP statements come first so that a run on a used server starts from
  // the same content, and tables come after their database. In the recursive queries, n starts at
  // 1 and grows while it is below the limit, so "small" gets 10 rows and "big" 1000. The account
  // may read the one schema and nothing else, which decides the error that the unknown database
  // case expects.
  for (const std::string& sql : std::vector<std::string>{
           fmt::format("DROP DATABASE IF EXISTS {}", kSchema),
           fmt::format("CREATE DATABASE {}", kSchema),
           "CREATE TABLE dbtest.small (id INT PRIMARY KEY, v CHAR(50)) ENGINE=MyISAM",
           "INSERT INTO dbtest.small WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM "
           "s WHERE n < 10) SELECT n, 'x' FROM s",
           "CREATE TABLE dbtest.big (id INT PRIMARY KEY, v CHAR(200)) ENGINE=MyISAM",
           "INSERT INTO dbtest.big WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s "
           "WHERE n < 1000) SELECT n, REPEAT('y', 200) FROM s",
           "CREATE TABLE dbtest.counter (id INT PRIMARY KEY) ENGINE=InnoDB",
           // Bounds whose text maximum ("20") is not their numeric one (100).
           "CREATE TABLE dbtest.ranged (id INT NOT NULL) PARTITION BY RANGE (id) (PARTITION p0 "
           "VALUES LESS THAN (10), PARTITION p1 VALUES LESS THAN (20), PARTITION p2 VALUES LESS "
           "THAN (100), PARTITION pmax VALUES LESS THAN MAXVALUE)",
           "CREATE TABLE dbtest.ranged_nomax (ts INT NOT NULL) PARTITION BY RANGE (ts) (PARTITION "
           "d1 VALUES LESS THAN (1700000000), PARTITION d2 VALUES LESS THAN (1700086400))",
           "CREATE TABLE dbtest.only_max (id INT NOT NULL) PARTITION BY RANGE (id) (PARTITION "
           "pmax VALUES LESS THAN MAXVALUE)",
           "CREATE TABLE dbtest.hashed (id INT NOT NULL) PARTITION BY HASH (id) PARTITIONS 3",
           "CREATE TABLE dbtest.plain (id INT NOT NULL)",
           "CREATE VIEW dbtest.a_view AS SELECT 1 AS one",
           fmt::format("DROP USER IF EXISTS '{}'@'%'", kUser),
           fmt::format("CREATE USER '{}'@'%' IDENTIFIED BY '{}'", kUser, kPassword),
           fmt::format("GRANT SELECT ON {}.* TO '{}'@'%'", kSchema, kUser),
       }) {
    admin.Exec(sql);
  }
}

// The schema is shared by the whole suite, while GoogleTest builds a new fixture object for each
// test, so each test starts with an empty log. A test that changes global server settings, stops
// the server or alters a table has to leave things usable for the next one.
class DatabaseTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. Without a server there is nothing to fill, and
  // the failure is left to SetUp, which reports it for each test.
  static void SetUpTestSuite() {
    if (TestServer().ok) MakeSchema();
  }
  // A fatal failure here makes GoogleTest skip the test's body, so the bodies can rely on a
  // running server.
  void SetUp() override { ASSERT_TRUE(TestServer().ok) << testing::kNoServer; }

  std::shared_ptr<logger::testing::RecordingBackend> log =
      std::make_shared<logger::testing::RecordingBackend>();

  // Connect only reads the DSN and prepares the connection, so it succeeds even for a port nobody
  // listens on or a wrong password; those failures come out in Collect or GetConn. The check is an
  // EXPECT because an ASSERT cannot be used in a function that returns a value. A DSN or type that
  // Connect must refuse needs a Database built directly.
  std::unique_ptr<Database> Make(std::string dsn, bool metrics,
                                 std::vector<std::string> tables = {},
                                 std::vector<CollectDatabasePartition> partitions = {}) {
    // Designated initializers must follow the order in which the struct declares its fields, which
    // is why the partitions come before the table sizes here although the parameters are the other
    // way round.
    auto db = NewDatabase(CollectDatabaseConfig{.Type = "mysql",
                                                .DSN = std::move(dsn),
                                                .Metrics = metrics,
                                                .Partitions = std::move(partitions),
                                                .TableSize = std::move(tables)},
                          std::make_shared<logger::Logger>(log));
    EXPECT_TRUE(db->Connect().has_value());
    return db;
  }
  // Inside the fixture and its tests this name hides the type DSN of the header.
  std::string DSN(std::string_view params = "") const {
    return TcpDSN(kUser, kPassword, kSchema, params);
  }
};

// One entry per outcome, the flag asking for the range: numeric bounds with and without a MAXVALUE
// partition, MAXVALUE alone, partitions that have no range, a table without partitions and a table
// that does not exist. The last two must give a warning each and no entry, so six entries here
// become four results.
const std::vector<CollectDatabasePartition> kPartitions = {
    {"ranged", true},  {"ranged_nomax", true}, {"only_max", true},
    {"hashed", false}, {"plain", true},        {"missing_p", false},
};

TEST_F(DatabaseTest, EveryReadingAgainstWhatTheServerReports) {
  // Two sessions, so that the slow query threshold changed below applies to the worker's
  // statements and not to the readings made through the administrator.
  Admin admin;
  Admin worker;
  ASSERT_TRUE(admin.ok() && worker.ok());
  const char* counters[] = {"Com_begin",  "Com_commit",   "Com_delete", "Com_insert",
                            "Com_select", "Com_truncate", "Com_update", "Slow_queries"};
  std::map<std::string, uint64_t> base;
  // The server counts since its start and other tests have run statements too, so only the growth
  // from this point can be predicted.
  for (const char* c : counters) base[c] = admin.Status(c);

  // Distinct numbers of each statement, so that a counter read into another's field shows.
  auto times = [&](int n, const std::string& sql) {
    for (int i = 0; i < n; ++i) worker.Exec(sql);
  };
  // The server counts statements and not their effect: a COMMIT with no transaction open, an
  // UPDATE that changes nothing and a DELETE that finds no row each add one.
  times(4, "BEGIN");
  times(6, "COMMIT");
  // The first of the nine inserts the row and the other eight meet the duplicate key. All nine
  // count as Com_insert, and none as Com_update, despite the UPDATE clause.
  times(9, "INSERT INTO dbtest.counter VALUES (1) ON DUPLICATE KEY UPDATE id = id");
  times(11, "UPDATE dbtest.counter SET id = 1");
  times(14, "DELETE FROM dbtest.counter WHERE id = 2");
  times(2, "TRUNCATE TABLE dbtest.counter");
  times(40, "SELECT 1");
  // With a threshold of 0 every statement of this session counts as slow, so the three "DO 1" give
  // the 3 expected of Slow_queries. Should the SET statements around them count as well, the total
  // is 5 at most, still within the slack allowed below. The threshold then goes back to 10
  // seconds.
  worker.Exec("SET SESSION long_query_time = 0");
  times(3, "DO 1");
  worker.Exec("SET SESSION long_query_time = 10");

  auto db = Make(DSN(), true, {"small", "big", "missing"}, kPartitions);
  // Uptime and Queries move on their own, so they are read before and after the collection and its
  // figures must fall between the two.
  const uint64_t uptimeBefore = admin.Status("Uptime");
  const uint64_t queriesBefore = admin.Status("Queries");
  auto m = db->Collect(Context{});
  ASSERT_TRUE(m.has_value()) << m.error().message;
  // Read right after, in this order: nothing the administrator does opens a table or a
  // connection.
  const uint64_t openTables = admin.Status("Open_tables");
  const uint64_t threads = admin.Status("Threads_connected");
  const uint64_t uptimeAfter = admin.Status("Uptime");
  const uint64_t queriesAfter = admin.Status("Queries");

  EXPECT_EQ(m->Version, admin.Text("SELECT VERSION()"));
  EXPECT_THAT(m->Version, HasSubstr("MariaDB"));
  // Uptime is in whole seconds and the collection usually ends within the same one, so both ends
  // are included. Queries is strict on both sides, since the collection's own statement and the
  // administrator's later ones each add to it.
  EXPECT_GE(m->Stats.Uptime, uptimeBefore);
  EXPECT_LE(m->Stats.Uptime, uptimeAfter);
  EXPECT_GT(m->Stats.Queries, queriesBefore);
  EXPECT_LT(m->Stats.Queries, queriesAfter);
  // The same server counter is read twice in one collection, the general figures first and the
  // statement counters later, so the second value cannot be the smaller one.
  EXPECT_GE(m->QueriesCount.Queries, m->Stats.Queries);
  EXPECT_LT(m->QueriesCount.Queries, queriesAfter);

  EXPECT_EQ(m->OpenTables.MaxOpen, 417u) << "table_open_cache as the server was started";
  EXPECT_EQ(std::to_string(m->OpenTables.MaxOpen), admin.Variable("table_open_cache"));
  EXPECT_EQ(m->OpenTables.Opened, openTables);
  EXPECT_GT(m->OpenTables.Opened, 0u);
  EXPECT_EQ(m->ConnectionsCount, threads);
  EXPECT_GE(m->ConnectionsCount, 3u) << "the administrator, the worker and the database";

  // What this test's statements added, and at most a few of the collection's own.
  const std::pair<const char*, std::pair<uint64_t, uint64_t>> deltas[] = {
      {"Com_begin", {m->QueriesCount.Begin, 4}},    {"Com_commit", {m->QueriesCount.Commit, 6}},
      {"Com_insert", {m->QueriesCount.Insert, 9}},  {"Com_update", {m->QueriesCount.Update, 11}},
      {"Com_delete", {m->QueriesCount.Delete, 14}}, {"Com_truncate", {m->QueriesCount.Truncate, 2}},
      {"Com_select", {m->QueriesCount.Select, 40}}, {"Slow_queries", {m->SlowQueries, 3}},
  };
  for (const auto& [name, got] : deltas) {
    const auto [value, n] = got;
    // With a base of 100, Com_begin may read from 104 to 109: the 4 of this test and up to 5 more.
    // The lower bound shows a statement that was not counted, the upper one a value taken from
    // elsewhere.
    EXPECT_GE(value, base[name] + n) << name;
    EXPECT_LE(value, base[name] + n + 5) << name;
  }

  uint64_t total = 0;
  std::map<std::string, uint64_t> sizes;
  // The sizes are computed here from the server's own tables with a separate query. The filter on
  // BASE TABLE matters twice: the total must leave the view out, and a view's lengths are NULL,
  // which the dereference of the second column could not take.
  for (const Row& row : admin.Query(
           "SELECT TABLE_NAME, DATA_LENGTH + INDEX_LENGTH FROM information_schema.TABLES WHERE "
           "TABLE_SCHEMA = 'dbtest' AND TABLE_TYPE = 'BASE TABLE'")) {
    sizes[*row[0]] = std::stoull(*row[1]);
    total += sizes[*row[0]];
  }
  // The total covers all the base tables, also those not listed, while the map holds the listed
  // ones alone. "missing" must not appear in it, not even with a size of 0.
  EXPECT_EQ(m->Size.TotalSize, total);
  EXPECT_EQ(m->Size.TablesSize,
            (std::map<std::string, uint64_t>{{"big", sizes["big"]}, {"small", sizes["small"]}}));
  // The 1000 rows of 200 characters take at least 200000 bytes, so a size of rows instead of
  // bytes, or of the index alone, would fail.
  EXPECT_GT(sizes["big"], 1000u * 200u);
  EXPECT_LT(sizes["small"], sizes["big"]);

  // The MAXVALUE partition counts as a partition but gives no bound: "ranged" has 4 partitions and
  // a last range of 100, and "only_max" has 1 and a last range of 0, with TypeRange still true
  // because the entry asked for it.
  EXPECT_EQ(m->Partitions,
            (PartitionMap{
                {"ranged", {.Count = 4, .LastRange = 100, .TypeRange = true}},
                {"ranged_nomax", {.Count = 2, .LastRange = 1700086400, .TypeRange = true}},
                {"only_max", {.Count = 1, .LastRange = 0, .TypeRange = true}},
                {"hashed", {.Count = 3, .LastRange = 0, .TypeRange = false}},
            }));

  // The whole log is compared, in order, so one extra line fails the test. The table sizes are
  // read before the partitions, and the two partition warnings follow the order of the configured
  // list.
  EXPECT_THAT(log->Lines(),
              ElementsAreArray({
                  LogLine{Level::Warning,
                          "Table missing listed in table_size of database dbtest does not exist"},
                  LogLine{Level::Warning,
                          "Table plain listed in partitions of database dbtest is not partitioned"},
                  LogLine{Level::Warning,
                          "Table missing_p listed in partitions of database dbtest does not exist"},
              }));
}

// The general log shows each statement as the server received it: the texts are the fixed
// ones, and a table name from the configuration only ever arrives as a bound value.
TEST_F(DatabaseTest, StatementsAsTheServerReceivesThem) {
  Admin admin;
  ASSERT_TRUE(admin.ok());
  // Pasted between the quotes of an IN list, this name would end the text and read IN ('x') OR
  // ('1'='1'), a condition true for every row. The results would then hold tables that nobody
  // listed, which the checks on the map sizes would show.
  const std::string hostile = "x') OR ('1'='1";
  // The name goes into both lists, so it reaches the size reading and the partition reading. Three
  // partition entries with one range among them give three placeholders in the first partition
  // statement and one in the second.
  auto db = Make(DSN(), true, {hostile}, {{"ranged", true}, {hostile, false}, {"hashed", false}});
  ASSERT_TRUE(db->Collect(Context{}).has_value());  // connected, statements prepared

  // The log is sent to a table so that it can be queried, and emptied before it is switched on, so
  // that it holds the second collection and nothing of the first, whose connection and
  // preparations would add lines of their own.
  admin.Exec("SET GLOBAL log_output = 'TABLE'");
  admin.Exec("TRUNCATE TABLE mysql.general_log");
  admin.Exec("SET GLOBAL general_log = 1");
  auto m = db->Collect(Context{});
  // Switched off before the first ASSERT, which could leave the test: the setting is global and
  // would stay on for the tests that follow.
  admin.Exec("SET GLOBAL general_log = 0");
  ASSERT_TRUE(m.has_value());
  // The hostile name was only ever a name: no table of that name, no other effect.
  EXPECT_EQ(m->Partitions.size(), 2u);
  EXPECT_TRUE(m->Size.TablesSize.empty());
  EXPECT_TRUE(
      log->Has(Level::Warning,
               "Table " + hostile + " listed in partitions of database dbtest does not exist"));

  std::vector<std::string> statements;
  // The filter on the user leaves out the administrator's statements, which the same log receives.
  // It works because user_host starts with the account's name.
  for (const Row& row : admin.Query(fmt::format(
           "SELECT command_type, CONVERT(argument USING utf8mb4) FROM mysql.general_log WHERE "
           "user_host LIKE '{}%' ORDER BY event_time",
           kUser))) {
    // The command type shows how a statement travelled: "Query" is sent as text, "Execute" runs a
    // prepared statement with its values apart.
    statements.push_back(*row[0] + ": " + *row[1]);
  }
  // Ten statements in the order of the readings, compared down to their tabs and line breaks, so a
  // change of layout in a statement has to be made here too. The seven sent as text hold nothing
  // from the configuration; the three executed ones take the schema and the table names as
  // parameters. The ping leaves no line.
  EXPECT_THAT(
      statements,
      ElementsAreArray(std::vector<std::string>{
          std::string("Query: SELECT VERSION()"),
          std::string("Query: SHOW GLOBAL STATUS\n\t\t\tWHERE Variable_name IN (\n\t\t\t\t"
                      "\"Uptime\",\n\t\t\t\t\"Queries\"\n\t\t\t)"),
          "Execute: SELECT TABLE_NAME, (DATA_LENGTH + INDEX_LENGTH) as size\n\t\t\tFROM "
          "information_schema.TABLES\n\t\t\tWHERE TABLE_TYPE = 'BASE TABLE' AND TABLE_SCHEMA = ?",
          std::string("Query: SHOW VARIABLES LIKE 'table_open_cache'"),
          std::string("Query: SHOW /*!50000 global */ STATUS LIKE 'Open_tables'"),
          std::string("Query: SHOW /*!50000 global */ STATUS WHERE Variable_name IN ('Queries', "
                      "'Com_update', 'Com_delete', 'Com_insert', 'Com_truncate', 'Com_select', "
                      "'Com_commit', 'Com_begin')"),
          std::string("Query: SHOW /*!50000 global */ STATUS LIKE 'Threads_connected'"),
          std::string("Query: SHOW /*!50000 global */ STATUS LIKE 'Slow_queries'"),
          "Execute: SELECT TABLE_NAME, COUNT(PARTITION_NAME) as parts\n\t\t\tFROM "
          "information_schema.PARTITIONS\n\t\t\tWHERE TABLE_SCHEMA = ?\n\t\t\t\tAND TABLE_NAME IN "
          "(?, ?, ?)\n\t\t\tGROUP BY TABLE_NAME",
          "Execute: SELECT TABLE_NAME, MAX(CAST(PARTITION_DESCRIPTION AS DECIMAL(65,0))) as "
          "part_range\n\t\t\t\tFROM information_schema.PARTITIONS\n\t\t\t\tWHERE TABLE_SCHEMA = "
          "?\n\t\t\t\t\tAND PARTITION_DESCRIPTION != 'MAXVALUE'\n\t\t\t\t\tAND TABLE_NAME IN "
          "(?)\n\t\t\t\tGROUP BY TABLE_NAME",
      }));
}

TEST_F(DatabaseTest, PlaceholdersOnePerListedTable) {
  Admin admin;
  ASSERT_TRUE(admin.ok());
  const std::pair<std::vector<CollectDatabasePartition>, std::vector<std::string>> cases[] = {
      // One table: a single placeholder in the list, two parameters in all.
      {{{"ranged", false}},
       {"SELECT TABLE_NAME, COUNT(PARTITION_NAME) as parts\n\t\t\tFROM "
        "information_schema.PARTITIONS\n\t\t\tWHERE TABLE_SCHEMA = ?\n\t\t\t\tAND TABLE_NAME IN "
        "(?)\n\t\t\tGROUP BY TABLE_NAME"}},
      // Three tables, one of them by range: three placeholders, then one.
      {{{"ranged", false}, {"ranged_nomax", true}, {"hashed", false}},
       {"SELECT TABLE_NAME, COUNT(PARTITION_NAME) as parts\n\t\t\tFROM "
        "information_schema.PARTITIONS\n\t\t\tWHERE TABLE_SCHEMA = ?\n\t\t\t\tAND TABLE_NAME IN "
        "(?, ?, ?)\n\t\t\tGROUP BY TABLE_NAME",
        "SELECT TABLE_NAME, MAX(CAST(PARTITION_DESCRIPTION AS DECIMAL(65,0))) as "
        "part_range\n\t\t\t\tFROM information_schema.PARTITIONS\n\t\t\t\tWHERE TABLE_SCHEMA = "
        "?\n\t\t\t\t\tAND PARTITION_DESCRIPTION != 'MAXVALUE'\n\t\t\t\t\tAND TABLE_NAME IN "
        "(?)\n\t\t\t\tGROUP BY TABLE_NAME"}},
  };
  for (const auto& [list, prepared] : cases) {
    // A new object for each case, with the log switched on before its first collection, because a
    // statement is prepared once per connection and a later collection would show no "Prepare"
    // line. Metrics are off so that the partition statements are the only ones.
    auto db = Make(DSN(), false, {}, list);
    admin.Exec("SET GLOBAL log_output = 'TABLE'");
    admin.Exec("TRUNCATE TABLE mysql.general_log");
    admin.Exec("SET GLOBAL general_log = 1");
    auto m = db->Collect(Context{});
    admin.Exec("SET GLOBAL general_log = 0");
    ASSERT_TRUE(m.has_value());
    // Holds because each table listed in the cases exists and is partitioned: 1 result, then 3.
    EXPECT_EQ(m->Partitions.size(), list.size());
    std::vector<std::string> got;
    for (const Row& row : admin.Query(fmt::format(
             "SELECT CONVERT(argument USING utf8mb4) FROM mysql.general_log WHERE user_host LIKE "
             "'{}%' AND command_type = 'Prepare' ORDER BY event_time",
             kUser))) {
      got.push_back(*row[0]);
    }
    EXPECT_EQ(got, prepared);
  }
}

// In steady state a collection costs the server no connection and no preparation: the server's
// own counters do not move between collections.
TEST_F(DatabaseTest, SteadyStateOpensNothingAndPreparesNothingTwice) {
  Admin admin;
  ASSERT_TRUE(admin.ok());
  auto db = Make(DSN(), true, {"small", "big"}, {{"ranged", true}, {"hashed", false}});
  ASSERT_TRUE(db->Collect(Context{}).has_value());
  const ConnectionStats first = db->connection()->stats();
  EXPECT_EQ(first.opens, 1u);
  // The size, the partition counts and the partition ranges; the other statements are sent as text
  // and need no preparation.
  EXPECT_EQ(first.prepares, 3u);
  // Read after the first collection, which had to connect and prepare. The administrator's session
  // is already open and adds to neither counter, so any growth would come from the collections.
  const uint64_t connections = admin.Status("Connections");
  const uint64_t prepares = admin.Status("Com_stmt_prepare");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->Collect(Context{}).has_value());
  EXPECT_EQ(admin.Status("Connections"), connections);
  EXPECT_EQ(admin.Status("Com_stmt_prepare"), prepares);
  const ConnectionStats later = db->connection()->stats();
  EXPECT_EQ(later.opens, 1u);
  EXPECT_EQ(later.prepares, 3u);
  // A ping, the version, the general figures, the size, two for the open tables, the counters,
  // the connections, the slow queries, the partition counts and ranges.
  EXPECT_EQ((later.roundTrips - first.roundTrips) / 3, 11u);
  EXPECT_EQ(admin.Sessions(kUser), 1u);
}

TEST_F(DatabaseTest, MetricsOffRunsOnlyThePartitionStatements) {
  auto db = Make(DSN(), false, {"small"}, {{"ranged", true}, {"hashed", false}});
  ASSERT_TRUE(db->Collect(Context{}).has_value());
  // Counted from the second collection on, since the first one also pays for preparing the two
  // statements.
  const uint64_t before = db->connection()->stats().roundTrips;
  auto m = db->Collect(Context{});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(db->connection()->stats().roundTrips - before, 3u) << "a ping and two statements";
  EXPECT_EQ(m->Version, "");
  EXPECT_EQ(m->Stats, MetricsStats{});
  // "small" is listed, yet its size is not read: the list of tables has no effect while metrics
  // are off.
  EXPECT_EQ(m->Size, MetricsSize{});
  EXPECT_EQ(m->OpenTables, MetricsOpenTables{});
  EXPECT_EQ(m->QueriesCount, MetricsQueriesCount{});
  EXPECT_EQ(m->ConnectionsCount, 0u);
  EXPECT_EQ(m->SlowQueries, 0u);
  EXPECT_EQ(m->Partitions, (PartitionMap{{"ranged", {4, 100, true}}, {"hashed", {3, 0, false}}}));
  // Zeros because a reading was not asked for are not failures, so nothing is logged.
  EXPECT_TRUE(log->Lines().empty());
}

// A server that cannot be used: each reading logs its message with the connection's error,
// the figures stay zero, and the collection itself does not fail.
TEST_F(DatabaseTest, UnreachableWrongCredentialsUnknownDatabase) {
  // A port that refuses: bound, then closed.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose a free port, which getsockname then tells. The number has to be
  // taken before the socket is closed.
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  const unsigned closedPort = ntohs(addr.sin_port);
  ::close(s);

  const std::string port = std::to_string(TestServer().port);
  // The three cases fail at different steps: no connection, a refused login, a refused database.
  // The last one reads "Access denied" and not "unknown database" because the account has rights
  // on the test schema alone, and the server does not tell it whether another one exists. In all
  // the expected texts the password is replaced by ***.
  const std::pair<std::string, std::string> cases[] = {
      {fmt::format("{}:{}@tcp(127.0.0.1:{})/dbtest", kUser, kPassword, closedPort),
       fmt::format("connect to ostrel_db:***@tcp(127.0.0.1:{})/dbtest: Can't connect to server "
                   "on '127.0.0.1' (115)",
                   closedPort)},
      {TcpDSN(kUser, "wrong", kSchema),
       fmt::format("connect to ostrel_db:***@tcp(127.0.0.1:{})/dbtest: Error 1045 (28000): "
                   "Access denied for user 'ostrel_db'@'127.0.0.1' (using password: YES)",
                   port)},
      {TcpDSN(kUser, kPassword, "nosuchdb"),
       fmt::format("connect to ostrel_db:***@tcp(127.0.0.1:{})/nosuchdb: Error 1044 (42000): "
                   "Access denied for user 'ostrel_db'@'%' to database 'nosuchdb'",
                   port)},
  };
  for (const auto& [dsn, error] : cases) {
    SCOPED_TRACE(dsn);
    // Replaced before Make, which hands the current backend to the new logger, so that each case
    // is compared from an empty log.
    log = std::make_shared<logger::testing::RecordingBackend>();
    auto db = Make(dsn, true, {"small"}, {{"ranged", true}});
    auto m = db->Collect(Context{});
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->Version, "");
    EXPECT_EQ(m->Stats, MetricsStats{});
    EXPECT_EQ(m->ConnectionsCount, 0u);
    EXPECT_TRUE(m->Partitions.empty());
    std::vector<LogLine> want;
    // Seven messages in the order of the readings, each followed by the same connection error at
    // debug level, 14 lines in all. The version has no message of its own: its failure shows only
    // as the empty text.
    for (const char* message :
         {"Failed to get general metrics for database", "Failed to get size metrics for database",
          "Failed to get opened tables metrics", "Failed to get queries count metrics",
          "Failed to get connections count metrics", "Failed to get slow queries count metrics",
          "Failed to get partitions metrics for database"}) {
      want.push_back({Level::Error, message});
      want.push_back({Level::Debug, error});
    }
    EXPECT_THAT(log->Lines(), ElementsAreArray(want));
    // Opened once for the whole collection: the statements did not each try again.
    EXPECT_EQ(db->connection()->stats().opens, 1u);
  }
}

TEST_F(DatabaseTest, ConnectRefusesAnUnknownTypeAndABadDSN) {
  const std::pair<CollectDatabaseConfig, std::string> cases[] = {
      {{.Type = "postgres", .DSN = "u:p@/db"},
       "unknown database type \"postgres\" (the only type is mysql)"},
      {{.Type = "", .DSN = "u:p@/db"}, "unknown database type \"\" (the only type is mysql)"},
      {{.Type = "mysql", .DSN = "u:secret@tcp(h:1)"},
       "invalid DSN \"u:***@tcp(h:1)\": missing the slash separating the database name"},
  };
  for (const auto& [config, error] : cases) {
    // Built directly, since Make expects Connect to succeed. The null logger must be accepted even
    // though there are failures to report, and GetName must answer without a driver having been
    // made.
    Database db(config, nullptr);
    auto r = db.Connect();
    ASSERT_FALSE(r.has_value()) << error;
    EXPECT_EQ(r.error().message, error);
    EXPECT_EQ(db.GetName(), "");
  }
}

// A server that takes the connection and then says nothing holds a collection only as long as
// the DSN's time-outs allow.
TEST_F(DatabaseTest, AStalledServerHoldsTheCollectionOnlyForTheTimeouts) {
  // Listening, never accepting: the kernel completes the TCP handshake, the greeting never comes.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  auto silent = Make(fmt::format("{}:{}@tcp(127.0.0.1:{})/dbtest?timeout=1s&readTimeout=1s", kUser,
                                 kPassword, ntohs(addr.sin_port)),
                     true, {}, {{"ranged", true}});
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(silent->Collect(Context{}).has_value());
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the 1 second time-out was really waited for, less a little for the
  // clock. If each of the seven failing readings waited for a greeting of its own, it would take
  // about 7 seconds.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms) << "one wait for the greeting, not one per statement";
  EXPECT_EQ(log->Count({Level::Error, "Failed to get general metrics for database"}), 1u);
  EXPECT_THAT(
      log->Messages(),
      ::testing::Contains(fmt::format(
          "connect to ostrel_db:***@tcp(127.0.0.1:{})/dbtest?timeout=1s&readTimeout=1s: Lost "
          "connection to server at "
          "'handshake: reading initial communication packet', system error: 110",
          ntohs(addr.sin_port))));
  ::close(s);

  // The real server, stopped in the middle of a kept connection: the ping waits readTimeout,
  // the new connection's greeting `timeout`, and everything after fails at once.
  log = std::make_shared<logger::testing::RecordingBackend>();
  auto db =
      Make(DSN("timeout=1s&readTimeout=1s&writeTimeout=1s"), true, {"small"}, {{"ranged", true}});
  // Opens the connection that the stopped server will leave hanging; without this collection the
  // test would only repeat the silent greeting above.
  ASSERT_TRUE(db->Collect(Context{}).has_value());
  ASSERT_TRUE(log->Lines().empty());
  const pid_t server = std::stoi(ostrel::testing::ReadFile(TestServer().fixture.dir + "/mariadbd.pid"));
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  // Wakes the server on every way out of the test, also when an ASSERT returns early; left
  // stopped, it would stall all the tests after this one. A second SIGCONT to a running process
  // does no harm.
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{server};
  // The signal is delivered asynchronously: on a busy host the server may still answer for a
  // moment after kill() returned. Measure from when it is really stopped.
  auto stopped = [server] {
    // The server has many threads and each stops on its own, so the state of every one is read and
    // a single running thread means "not yet".
    const std::string tasks = fmt::format("/proc/{}/task", server);
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      const std::string stat = ostrel::testing::ReadFile(task.path() / "stat");
      // The state letter follows the thread's name, which stands in parentheses and may itself
      // hold spaces or a ")", so the last ")" is the one to look for. In "42 (a) b) T 1" it is at
      // position 8 and the state at 10. A text too short to hold a state counts as not stopped.
      const size_t end = stat.rfind(')');
      if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'T') return false;
    }
    return true;
  };
  // Waits at most 500 times 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && !stopped(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(stopped()) << "mariadbd " << server << " did not stop";
  start = std::chrono::steady_clock::now();
  auto m = db->Collect(Context{});
  took = std::chrono::steady_clock::now() - start;
  ::kill(server, SIGCONT);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Stats, MetricsStats{});
  // With time-outs of 1 second the message's formula gives 3 seconds, and half a second is left
  // for a busy host.
  EXPECT_LT(took, 3500ms) << "at most timeout + 2 x readTimeout";
  for (const char* message :
       {"Failed to get general metrics for database", "Failed to get size metrics for database",
        "Failed to get opened tables metrics", "Failed to get queries count metrics",
        "Failed to get connections count metrics", "Failed to get slow queries count metrics",
        "Failed to get partitions metrics for database"}) {
    EXPECT_EQ(log->Count({Level::Error, message}), 1u) << message;
  }

  // Going again, the next collection is whole, over one new connection.
  log = std::make_shared<logger::testing::RecordingBackend>();
  auto again = db->Collect(Context{});
  ASSERT_TRUE(again.has_value());
  EXPECT_GT(again->Stats.Uptime, 0u);
  EXPECT_EQ(again->Partitions.size(), 1u);
  EXPECT_TRUE(log->Lines().empty());
  Admin admin;
  // The server could not notice the abandoned connection while it was stopped, so it gets up to 5
  // seconds to end that session before the count is checked.
  for (int i = 0; i < 50 && admin.Sessions(kUser) != 1; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(admin.Sessions(kUser), 1u) << "the stalled connection was not left behind";
}

// The server stopped between two collections and started again: while it is away every reading
// says so and the figures are zero; once it is back the next collection is whole again, over
// one connection.
TEST_F(DatabaseTest, TheServerStoppedAndStartedAgain) {
  auto db = Make(DSN(), true, {"small"}, {{"ranged", true}});
  auto before = db->Collect(Context{});
  ASSERT_TRUE(before.has_value());
  ASSERT_GT(before->Stats.Uptime, 0u);

  ASSERT_TRUE(testing::Server("down"));
  // Starts the server again if an ASSERT leaves the test while it is down. The flag is cleared
  // just before the test starts the server itself, so that the guard does not start it a second
  // time.
  struct Up {
    ~Up() {
      if (!down) return;
      testing::Server("up");
    }
    bool down = true;
  } up;
  auto away = db->Collect(Context{});
  ASSERT_TRUE(away.has_value());
  EXPECT_EQ(away->Stats, MetricsStats{});
  EXPECT_TRUE(away->Partitions.empty());
  const std::string error = fmt::format(
      "connect to ostrel_db:***@tcp(127.0.0.1:{})/dbtest: Can't connect to server on "
      "'127.0.0.1' (115)",
      TestServer().port);
  EXPECT_TRUE(log->HasRun({{Level::Error, "Failed to get general metrics for database"},
                           {Level::Debug, error},
                           {Level::Error, "Failed to get size metrics for database"},
                           {Level::Debug, error}}));
  EXPECT_EQ(log->Count({Level::Error, "Failed to get partitions metrics for database"}), 1u);

  up.down = false;
  ASSERT_TRUE(testing::Server("up"));
  log = std::make_shared<logger::testing::RecordingBackend>();
  // The first round has to open a new connection; the other two show that it is kept, which the
  // single session counted at the end confirms.
  for (int i = 0; i < 3; ++i) {
    auto back = db->Collect(Context{});
    ASSERT_TRUE(back.has_value());
    EXPECT_LT(back->Stats.Uptime, before->Stats.Uptime + 120);
    EXPECT_GT(back->Stats.Queries, 0u);
    EXPECT_EQ(back->Partitions.at("ranged"), (MetricsPartition{4, 100, true}));
  }
  EXPECT_TRUE(log->Lines().empty());
  Admin admin;
  EXPECT_EQ(admin.Sessions(kUser), 1u);
}

// What each "tls" value does to the connection, seen from the session itself; the character
// set; the unix socket.
TEST_F(DatabaseTest, ParametersReachTheConnection) {
  // Opens a connection with the given DSN, runs one statement on it and returns the last column of
  // its row. That column is the value both for SHOW STATUS, which gives name and value, and for a
  // SELECT of one column. A failure to connect or to run comes back as the error, so that a test
  // can look at its text.
  auto session = [&](const std::string& dsn, std::string_view sql) -> Result<std::string> {
    auto db = Make(dsn, false);
    auto conn = db->GetConn(Context{});
    if (!conn) return std::unexpected(conn.error());
    auto rows = (*conn)->Query(sql);
    if (!rows) return std::unexpected(rows.error());
    EXPECT_EQ(rows->size(), 1u);
    return rows->empty() ? "" : rows->at(0).back().value_or("NULL");
  };
  // The server reports an empty cipher for a session without TLS. Comparing the result with ""
  // fails for an error too, so a connection that did not come about cannot pass as a plain one.
  const std::string_view cipher = "SHOW SESSION STATUS LIKE 'Ssl_cipher'";
  EXPECT_EQ(session(DSN(), cipher), "") << "no TLS unless asked";
  EXPECT_EQ(session(DSN("tls=false"), cipher), "");
  EXPECT_THAT(session(DSN("tls=skip-verify"), cipher).value_or(""), HasSubstr("TLS_"));
  EXPECT_THAT(session(DSN("tls=preferred"), cipher).value_or(""), HasSubstr("TLS_"));
  // "true" checks the certificate against the system's authorities, which do not know the test
  // server's; told of it, it connects.
  auto unknown = session(DSN("tls=true"), cipher);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_THAT(unknown.error().message, HasSubstr("TLS/SSL error"));
  ::setenv("SSL_CERT_FILE", TestServer().ca.c_str(), 1);
  // SSL_CERT_FILE names the file OpenSSL takes its default authorities from. It is set for this
  // one connection and removed at once, so that later connections see the system's own again.
  auto trusted = session(DSN("tls=true"), cipher);
  ::unsetenv("SSL_CERT_FILE");
  // On failure the error's text is compared instead, so the report shows the reason; "TLS/SSL
  // error" does not contain "TLS_" and cannot pass.
  EXPECT_THAT(trusted.value_or(trusted.error().message), HasSubstr("TLS_"));

  EXPECT_EQ(session(DSN(), "SELECT @@character_set_client"), "utf8mb4");
  EXPECT_EQ(session(DSN("charset=latin1"), "SELECT @@character_set_client"), "latin1");

  // The server shows a TCP client as address and port and a client on the unix socket as
  // "localhost", so this column tells which way the session came in.
  const std::string where =
      "SELECT HOST FROM information_schema.PROCESSLIST WHERE ID = CONNECTION_ID()";
  EXPECT_THAT(session(DSN(), where).value_or(""), HasSubstr("127.0.0.1:"));
  EXPECT_EQ(
      session(fmt::format("{}:{}@unix({})/dbtest", kUser, kPassword, TestServer().socket), where),
      "localhost");
}

}  // namespace
}  // namespace ostrel::collectdata::database
