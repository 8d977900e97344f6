// The web server source against the real server of the test run, with configuration and
// storage schemas of the tests' making.
#include "collectdata/ostrelweb/ostrelweb.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collectdata/database/mariadb_testing.h"
#include "collectdata/readme_testing.h"
#include "eventmanager/sink_testing.h"
#include "platform/procfs_testing.h"
#include "platform/tracing.h"
#include "utils/logger/logger_testing.h"

namespace ostrel::collectdata::ostrelweb {
namespace {

// The README's Metrics table, held to what these tests queue.
[[maybe_unused]] const bool kReadmeChecked =
    collectdata::readme::CheckAfterTests("src/collectdata/ostrelweb");

using database::Row;
using database::testing::Admin;
using database::testing::TcpDSN;
using database::testing::TestServer;
using eventmanager::testing::Metric;
using eventmanager::testing::RecordingSink;
using logger::Level;
using logger::testing::LogLine;
using ::testing::ElementsAreArray;

constexpr std::string_view kUser = "ostrel_web";
// Holds ':', '@' and '/', which also separate the parts of a DSN, so a connection with it shows
// that they are parsed correctly inside a password.
constexpr std::string_view kPassword = "w3b:P@ss/word";
// Both the fake clock and the session rows are set from this value, which makes the session bound
// exact to the second.
constexpr int64_t kNow = 1'750'000'000;

const utils::Tags kBase = {{"hostname", "central"}, {"os", "linux"}, {"osfamily", "debian"}};

// A daemon counter whose answer the test chooses.
class FakeCounter final : public process::IProcess {
 public:
  // The given result is returned on each call, so a counter can be made to fail as easily as to
  // answer.
  FakeCounter(std::string name, Result<process::Metrics> result)
      : name_(std::move(name)), result_(std::move(result)) {}
  Result<process::Metrics> Collect(const Context&) override { return result_; }
  std::string GetName() const override { return name_; }

 private:
  std::string name_;
  Result<process::Metrics> result_;
};

// The configuration schema `schema`: every table and option the source reads, with rows that
// count differently from each other.
std::vector<std::string> ConfigSchema(const std::string& schema, bool withSessionExpire) {
  // The rows are chosen so that each condition of a query decides something. Of the four contacts,
  // 1 and 4 pass both conditions, 2 fails on contact_vespen and 3 on contact_register, giving 2
  // users. Each group and category table has one inactive row that must not be counted.
  std::vector<std::string> sql = {
      fmt::format("DROP DATABASE IF EXISTS {}", schema),
      fmt::format("CREATE DATABASE {}", schema),
      fmt::format("USE {}", schema),
      "CREATE TABLE contact (contact_id INT PRIMARY KEY, contact_register TINYINT, "
      "contact_vespen ENUM('0','1'))",
      "INSERT INTO contact VALUES (1, 1, '1'), (2, 1, '0'), (3, 0, '1'), (4, 1, '1')",
      "CREATE TABLE hostgroup (hg_id INT PRIMARY KEY, hg_activate ENUM('0','1'))",
      "INSERT INTO hostgroup VALUES (1, '1'), (2, '1'), (3, '1'), (4, '0')",
      "CREATE TABLE servicegroup (sg_id INT PRIMARY KEY, sg_activate ENUM('0','1'))",
      "INSERT INTO servicegroup VALUES (1, '1'), (2, '0')",
      "CREATE TABLE hostcategories (hc_id INT PRIMARY KEY, hc_activate ENUM('0','1'))",
      "INSERT INTO hostcategories VALUES (1, '1'), (2, '1'), (3, '1'), (4, '1'), (5, '0')",
      "CREATE TABLE service_categories (sc_id INT PRIMARY KEY, sc_activate ENUM('0','1'))",
      "INSERT INTO service_categories VALUES (1, '1'), (2, '1'), (3, '1'), (4, '1'), (5, '1'), "
      "(6, '0')",
      "CREATE TABLE options (`key` VARCHAR(255), `value` VARCHAR(255))",
      "INSERT INTO options VALUES ('session_timeout_other', '5')",
      // A lifetime of 120 minutes: reloads at the bound (7200 s ago) count, one second before
      // it does not.
      "CREATE TABLE session (session_id VARCHAR(64) PRIMARY KEY, last_reload BIGINT)",
      fmt::format("INSERT INTO session VALUES ('a', {}), ('b', {}), ('c', {}), ('d', {})",
                  kNow - 7200, kNow - 7201, kNow - 10, kNow),
      "CREATE TABLE informations (`key` VARCHAR(255), `value` VARCHAR(255))",
      "INSERT INTO informations VALUES ('version', '24.04.3'), ('appKey', 'x')",
  };
  // The options table has another row in either case, so without this one the query meets a filled
  // table with no matching key, and a query that ignored the key would wrongly read 5.
  if (withSessionExpire) sql.push_back("INSERT INTO options VALUES ('session_expire', '120')");
  return sql;
}

class OstrelWebTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Nothing can be created without a server; SetUp then fails each test with the reason.
    if (!TestServer().ok) return;
    Admin admin;
    std::vector<std::string> sql = ConfigSchema("webconf", true);
    // Each schema's list has its own USE, so the unqualified table names that follow it land in
    // the right schema. The statements must therefore run in this order.
    for (const std::string& s : ConfigSchema("webconf_noexpire", false)) sql.push_back(s);
    // Dropping servicegroup from the second schema provides the missing table for one failing
    // count. log_archive_service is left out of webstorage although the source lists it, which
    // tests that an absent listed table is passed over. The user may only read the three schemas,
    // so the source is shown to work without wider grants on them.
    for (const std::string& s : std::vector<std::string>{
             "DROP TABLE webconf_noexpire.servicegroup",
             "DROP DATABASE IF EXISTS webstorage",
             "CREATE DATABASE webstorage",
             "USE webstorage",
             "CREATE TABLE data_bin (id INT NOT NULL, ctime INT NOT NULL, value FLOAT) PARTITION "
             "BY RANGE (ctime) (PARTITION p1 VALUES LESS THAN (999), PARTITION p2 VALUES LESS "
             "THAN (1749999999), PARTITION pmax VALUES LESS THAN MAXVALUE)",
             "INSERT INTO data_bin VALUES (1, 5, 1.5), (2, 1000, 2.5)",
             "CREATE TABLE logs (ctime INT NOT NULL, output TEXT) PARTITION BY RANGE (ctime) "
             "(PARTITION d1 VALUES LESS THAN (1700000000), PARTITION d2 VALUES LESS THAN "
             "(1700086400))",
             "CREATE TABLE log_archive_host (ctime INT NOT NULL) PARTITION BY RANGE (ctime) "
             "(PARTITION pmax VALUES LESS THAN MAXVALUE)",
             "CREATE TABLE comments (id INT PRIMARY KEY, data TEXT) ENGINE=MyISAM",
             "INSERT INTO comments VALUES (1, REPEAT('c', 300))",
             "CREATE TABLE downtimes (id INT PRIMARY KEY) ENGINE=MyISAM",
             fmt::format("DROP USER IF EXISTS '{}'@'%'", kUser),
             fmt::format("CREATE USER '{}'@'%' IDENTIFIED BY '{}'", kUser, kPassword),
             fmt::format("GRANT SELECT ON webconf.* TO '{}'@'%'", kUser),
             fmt::format("GRANT SELECT ON webconf_noexpire.* TO '{}'@'%'", kUser),
             fmt::format("GRANT SELECT ON webstorage.* TO '{}'@'%'", kUser),
         }) {
      sql.push_back(s);
    }
    for (const std::string& s : sql) admin.Exec(s);
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests themselves can take
  // the server for granted.
  void SetUp() override { ASSERT_TRUE(TestServer().ok) << database::testing::kNoServer; }

  // Shared with the logger that Make builds, so a test can read afterwards what the source logged.
  // GoogleTest builds a new fixture for each test, so log and sink start out empty.
  std::shared_ptr<logger::testing::RecordingBackend> log =
      std::make_shared<logger::testing::RecordingBackend>();
  RecordingSink sink;

  std::unique_ptr<OstrelWeb> Make(std::string configDsn, std::string storageDsn) {
    auto web = std::make_unique<OstrelWeb>(
        configurator::CollectOstrelWebConfig{.ConfigDatabaseDSN = std::move(configDsn),
                                             .StorageDatabaseDSN = std::move(storageDsn)},
        std::make_shared<logger::Logger>(log), std::make_shared<utils::Processes>("1m"),
        std::make_shared<platform::testing::FakeClock>(platform::testing::AtSeconds(kNow)));
    // An EXPECT, because the ASSERT macros return without a value and so cannot be used in a
    // function that returns one.
    EXPECT_TRUE(web->Init().has_value());
    // Replaces the real daemon counters, whose figures would depend on the machine. This has to
    // follow Init, which clears and refills the list. "broken" stands between two counters that
    // answer, so "httpd" appears only if the collection goes on after a failure, and the differing
    // figures of "httpd" would reveal two swapped states.
    web->processCollector() = {
        std::make_shared<FakeCounter>("crond", process::Metrics{.Total = 1, .Sleeping = 1}),
        std::make_shared<FakeCounter>("broken", Fail("listing processes: no /proc")),
        std::make_shared<FakeCounter>("httpd", process::Metrics{.Total = 9,
                                                                .Running = 1,
                                                                .Sleeping = 2,
                                                                .Stopped = 3,
                                                                .Idle = 4,
                                                                .Zombie = 5,
                                                                .Wait = 6,
                                                                .Lock = 7})};
    return web;
  }

  // The metrics as "name{tags} kind", in order, and the values by the same key (the last one).
  static std::vector<std::string> Shapes(const std::vector<Metric>& metrics) {
    std::vector<std::string> out;
    for (const Metric& m : metrics) {
      std::string d = eventmanager::testing::Describe(m);
      // Cuts at the last space and so drops the value, which lets metrics with changing values be
      // compared by name, tags and kind.
      out.push_back(d.substr(0, d.rfind(' ')));
    }
    return out;
  }
};

TEST_F(OstrelWebTest, InitPreparesBothDatabasesAndTheDaemonCounters) {
  // The host "db" need not exist, since Init does not contact it. The null clock selects the real
  // one.
  OstrelWeb web({.ConfigDatabaseDSN = "u:p@tcp(db:3306)/ostrel",
                 .StorageDatabaseDSN = "u:p@tcp(db:3306)/ostrel_storage"},
                std::make_shared<logger::Logger>(log), std::make_shared<utils::Processes>("1m"),
                nullptr);
  ASSERT_TRUE(web.Init().has_value());
  EXPECT_THAT(log->Lines(),
              ElementsAreArray({LogLine{Level::Info, "Initialize Ostrel Web data collector"}}));
  // Fatal, because the pointer is dereferenced on the next line.
  ASSERT_NE(web.configDbCollector(), nullptr);
  const auto& config = web.configDbCollector()->config();
  EXPECT_EQ(config.Type, "mysql");
  EXPECT_EQ(config.DSN, "u:p@tcp(db:3306)/ostrel");
  EXPECT_TRUE(config.Metrics);
  EXPECT_TRUE(config.Partitions.empty());
  EXPECT_TRUE(config.TableSize.empty());
  ASSERT_NE(web.storageDbCollector(), nullptr);
  const auto& storage = web.storageDbCollector()->config();
  EXPECT_EQ(storage.DSN, "u:p@tcp(db:3306)/ostrel_storage");
  EXPECT_TRUE(storage.Metrics);
  std::vector<std::string> partitioned;
  for (const auto& p : storage.Partitions) {
    EXPECT_TRUE(p.TypeRange) << p.TableName;
    partitioned.push_back(p.TableName);
  }
  EXPECT_EQ(partitioned, (std::vector<std::string>{"data_bin", "logs", "log_archive_host",
                                                   "log_archive_service"}));
  EXPECT_EQ(storage.TableSize,
            (std::vector<std::string>{"comments", "downtimes", "data_bin", "logs",
                                      "log_archive_host", "log_archive_service"}));

  std::vector<std::tuple<std::string, std::string, std::string>> daemons;
  for (const auto& counter : web.processCollector()) {
    // The list holds the interface, while the configuration to be checked belongs to
    // process::Process. The cast also proves that Init made real counters.
    auto* p = dynamic_cast<process::Process*>(counter.get());
    ASSERT_NE(p, nullptr);
    daemons.emplace_back(p->GetName(), p->config().CommandName, p->config().CommandPattern);
  }
  EXPECT_EQ(daemons, (std::vector<std::tuple<std::string, std::string, std::string>>{
                         {"ntpd", "ntpd", ""},
                         {"crond", "crond", ""},
                         {"trelmo", "", ".*perl .*trelmo.*"},
                         {"pelgram", "", ".*perl .*pelgramd.*"},
                         {"httpd", "httpd", ""},
                     }));

  // Only a DSN that does not parse stops Init; nothing is contacted.
  OstrelWeb bad({.ConfigDatabaseDSN = "u:p@tcp(db:3306)/ostrel",
                 .StorageDatabaseDSN = "u:secret@tcp(db:3306"},
                nullptr, nullptr, nullptr);
  // The first DSN is valid and the second ends before its slash, so Init gets past the
  // configuration database and fails on the storage one. The null logger has to be replaced by the
  // discarding one, as Init logs at once.
  auto r = bad.Init();
  ASSERT_FALSE(r.has_value());
  // The error quotes the DSN with the password masked.
  EXPECT_EQ(r.error().message,
            "invalid DSN \"u:***@tcp(db:3306\": missing the slash separating "
            "the database name");
}

TEST_F(OstrelWebTest, EveryMetricAgainstTheServer) {
  Admin admin;
  auto web = Make(TcpDSN(kUser, kPassword, "webconf"), TcpDSN(kUser, kPassword, "webstorage"));
  // Read before and after the collection, so that the reported uptime can be held between the two
  // although the server's clock runs on.
  const uint64_t uptimeBefore = admin.Status("Uptime");
  collectOstrelWeb(Context{}, *web, kBase, sink, nullptr);
  const uint64_t uptimeAfter = admin.Status("Uptime");
  const std::vector<Metric> got = sink.Metrics();

  std::vector<std::string> shapes;
  utils::Tags t = utils::WithMorvaTag(kBase);
  // Takes the tags by reference, so each call uses t as it stands at that moment. The blocks below
  // add a tag, call this and erase the tag again.
  auto shape = [&](std::string name, std::string_view kind) {
    Metric m{std::move(name), {}, t};
    std::string d = eventmanager::testing::Describe(m);
    // Keeps only the name and tags of the described metric and puts the expected kind behind them,
    // so the empty value of m has no effect.
    shapes.push_back(d.substr(0, d.find(' ')) + " " + std::string(kind));
  };
  shape("ostrelweb_general_version", "string");
  // The order is that of queuing and fixes the indexes used further down: the version is 0 and
  // these six are 1 to 6.
  for (const char* name :
       {"user", "session", "hostgroup", "hostcategory", "servicegroup", "servicecategory"}) {
    shape(fmt::format("ostrelweb_general_{}", name), "uint32");
  }
  shape("ostrelweb_dbconfig_version", "string");
  // These thirteen take indexes 8 to 20, after the database version at 7; the size follows at 21.
  for (const char* name : {"uptime_seconds", "tables_max_open", "tables_opened", "queries_total",
                           "queries_begin_total", "queries_commit_total", "queries_delete_total",
                           "queries_insert_total", "queries_select_total", "queries_truncate_total",
                           "queries_update_total", "connections", "slow_queries_total"}) {
    shape(fmt::format("ostrelweb_dbconfig_{}", name), "uint64");
  }
  // The size of the whole database is queued under the table name "global".
  t["table"] = "global";
  shape("ostrelweb_dbconfig_size_bytes", "uint64");
  t.erase("table");
  shape("ostrelweb_dbstorage_version", "string");
  shape("ostrelweb_dbstorage_uptime_seconds", "uint64");
  shape("ostrelweb_dbstorage_queries_total", "uint64");
  // After "global" the tables come sorted by name, not in the order of the source's list; '_'
  // sorts before 's', so log_archive_host precedes logs. log_archive_service is not in the schema
  // and gets no metric.
  for (const char* table :
       {"global", "comments", "data_bin", "downtimes", "log_archive_host", "logs"}) {
    t["table"] = table;
    shape("ostrelweb_dbstorage_size_bytes", "uint64");
  }
  t.erase("table");
  // Two metrics for each table, count and then last range, at indexes 31 to 36.
  for (const char* table : {"data_bin", "log_archive_host", "logs"}) {
    t["partition"] = table;
    shape("ostrelweb_dbstorage_partition_count", "uint64");
    shape("ostrelweb_dbstorage_partition_last_range", "uint64");
  }
  t.erase("partition");
  // "broken" has no metrics at all, not even zeros. The two others give 2 x 8 = 16, at indexes 37
  // to 52.
  for (const char* proc : {"crond", "httpd"}) {
    t["proc"] = proc;
    for (const char* state :
         {"all", "running", "sleeping", "stopped", "idle", "zombie", "wait", "lock"}) {
      t["state"] = state;
      shape("ostrelweb_processes_count", "int64");
    }
  }
  EXPECT_THAT(Shapes(got), ElementsAreArray(shapes));
  // Fatal, since the checks below index into got and would read past its end if metrics were
  // missing.
  ASSERT_EQ(got.size(), shapes.size());

  auto value = [&](size_t i) { return eventmonitoring::ValueText(got[i].value); };
  const std::string version = admin.Text("SELECT VERSION()");
  EXPECT_EQ(value(0), "24.04.3");
  // Users, sessions (the lifetime's bound included), host groups, host categories, service
  // groups, service categories.
  EXPECT_EQ(value(1), "2");
  // Three of the four sessions: 'b' reloaded 7201 seconds ago, one more than the 120 x 60 = 7200
  // allowed.
  EXPECT_EQ(value(2), "3");
  EXPECT_EQ(value(3), "3");
  EXPECT_EQ(value(4), "4");
  EXPECT_EQ(value(5), "1");
  EXPECT_EQ(value(6), "5");
  EXPECT_EQ(value(7), version);
  EXPECT_GE(std::stoull(value(8)), uptimeBefore);
  EXPECT_LE(std::stoull(value(8)), uptimeAfter);
  // The limit is a server variable and can be compared exactly, whereas the counters after it move
  // with each query and are only given lower bounds.
  EXPECT_EQ(value(9), admin.Variable("table_open_cache"));
  EXPECT_GT(std::stoull(value(10)), 0u);
  EXPECT_GT(std::stoull(value(11)), 0u);
  EXPECT_GE(std::stoull(value(19)), 1u) << "connections";

  std::map<std::string, std::string> sizes;
  uint64_t configTotal = 0, storageTotal = 0;
  // Computes the expected sizes directly from the server's own catalogue, as data plus index
  // length, and adds them up per schema for the "global" figures.
  for (const Row& row :
       admin.Query("SELECT TABLE_SCHEMA, TABLE_NAME, DATA_LENGTH + INDEX_LENGTH FROM "
                   "information_schema.TABLES WHERE TABLE_SCHEMA IN ('webconf', 'webstorage')")) {
    (*row[0] == "webconf" ? configTotal : storageTotal) += std::stoull(*row[2]);
    if (*row[0] == "webstorage") sizes[*row[1]] = *row[2];
  }
  EXPECT_EQ(value(21), std::to_string(configTotal));
  EXPECT_EQ(value(22), version);
  // Both databases are on one server and the storage one is measured second, so its uptime and
  // query count cannot be below those read for the configuration database.
  EXPECT_GE(std::stoull(value(23)), std::stoull(value(8)));
  EXPECT_GE(std::stoull(value(24)), std::stoull(value(11)));
  EXPECT_EQ(value(25), std::to_string(storageTotal));
  EXPECT_EQ(value(26), sizes["comments"]);
  EXPECT_EQ(value(27), sizes["data_bin"]);
  EXPECT_EQ(value(28), sizes["downtimes"]);
  EXPECT_EQ(value(29), sizes["log_archive_host"]);
  EXPECT_EQ(value(30), sizes["logs"]);
  // data_bin: 3 partitions up to 1749999999; log_archive_host: its MAXVALUE partition only;
  // logs: 2 partitions up to 1700086400.
  const std::vector<std::string> partitions = {value(31), value(32), value(33),
                                               value(34), value(35), value(36)};
  // A MAXVALUE partition is counted but has no bound to report: the last range of data_bin comes
  // from p2, and log_archive_host, which has no other partition, reports 0.
  EXPECT_EQ(partitions, (std::vector<std::string>{"3", "1749999999", "1", "0", "2", "1700086400"}));
  std::vector<std::string> processes;
  // First the eight states of "crond", where only the total and sleeping are 1, then the eight of
  // "httpd".
  for (size_t i = 37; i < got.size(); ++i) processes.push_back(value(i));
  EXPECT_EQ(processes, (std::vector<std::string>{"1", "0", "1", "0", "0", "0", "0", "0", "9", "1",
                                                 "2", "3", "4", "5", "6", "7"}));
  for (const Metric& m : got) EXPECT_FALSE(m.quoted) << m.name;

  // The whole log is compared, so this also shows that the absent log_archive_service is not
  // warned about. A failure makes two lines, the message as an error and its cause at debug level.
  EXPECT_THAT(log->Lines(),
              ElementsAreArray({LogLine{Level::Info, "Initialize Ostrel Web data collector"},
                                LogLine{Level::Error, "Failed to get process 'broken' information"},
                                LogLine{Level::Debug, "listing processes: no /proc"}}));
}

// Without a storage database its figures are zero and empty, with no table or partition; an
// options table without the lifetime leaves the sessions at 0; a missing table, its count.
TEST_F(OstrelWebTest, NoStorageNoSessionLifetimeAMissingTable) {
  auto web = Make(TcpDSN(kUser, kPassword, "webconf_noexpire"), "");
  EXPECT_EQ(web->storageDbCollector(), nullptr);
  collectOstrelWeb(Context{}, *web, kBase, sink, nullptr);
  // Keeps a list for each name, so comparing with a single value also checks that the metric was
  // queued exactly once.
  std::map<std::string, std::vector<std::string>> values;
  for (const Metric& m : sink.Metrics()) {
    values[m.name].push_back(eventmonitoring::ValueText(m.value));
  }
  EXPECT_EQ(values["ostrelweb_dbstorage_version"], std::vector<std::string>{""});
  EXPECT_EQ(values["ostrelweb_dbstorage_uptime_seconds"], std::vector<std::string>{"0"});
  EXPECT_EQ(values["ostrelweb_dbstorage_queries_total"], std::vector<std::string>{"0"});
  EXPECT_EQ(values["ostrelweb_dbstorage_size_bytes"], std::vector<std::string>{"0"});
  // Uses contains because operator[] would insert the name it is asked for.
  EXPECT_FALSE(values.contains("ostrelweb_dbstorage_partition_count"));
  EXPECT_EQ(values["ostrelweb_general_session"], std::vector<std::string>{"0"});
  EXPECT_EQ(values["ostrelweb_general_servicegroup"], std::vector<std::string>{"0"});
  // The user count and the version come from the same database as the two failed figures and must
  // not suffer from them.
  EXPECT_EQ(values["ostrelweb_general_user"], std::vector<std::string>{"2"});
  EXPECT_EQ(values["ostrelweb_general_version"], std::vector<std::string>{"24.04.3"});
  EXPECT_TRUE(log->HasRun(
      {{Level::Error, "Failed to get the number of servicegroups of Ostrel Web"},
       {Level::Debug, "Error 1146 (42S02): Table 'webconf_noexpire.servicegroup' doesn't exist"}}));
  EXPECT_TRUE(log->HasRun(
      {{Level::Error, "Failed to get session expire."}, {Level::Debug, "no row in the result"}}));
  // The lifetime failed, so the session query must not have been tried.
  EXPECT_EQ(log->Count({Level::Error, "Failed to get number of ostrel sessions"}), 0u);
}

// The configuration database out of reach: its figures and the counts are zero, the version
// empty, each failure said once, and the daemons still counted.
TEST_F(OstrelWebTest, ConfigurationDatabaseUnreachable) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. The socket is
  // closed without ever listening, so a connection to that port should be refused.
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  const std::string dsn =
      fmt::format("{}:{}@tcp(127.0.0.1:{})/webconf", kUser, kPassword, ntohs(addr.sin_port));
  // Make expects Init to succeed even here, as the server is first contacted during the
  // collection.
  auto web = Make(dsn, "");
  collectOstrelWeb(Context{}, *web, kBase, sink, nullptr);
  std::map<std::string, std::string> values;
  size_t processCounts = 0;
  for (const Metric& m : sink.Metrics()) {
    values[m.name] = eventmonitoring::ValueText(m.value);
    processCounts += m.name == "ostrelweb_processes_count";
  }
  EXPECT_EQ(values["ostrelweb_general_version"], "");
  EXPECT_EQ(values["ostrelweb_general_user"], "0");
  EXPECT_EQ(values["ostrelweb_dbconfig_uptime_seconds"], "0");
  // Two answering counters with eight states each; the daemons do not depend on the database.
  EXPECT_EQ(processCounts, 16u);
  // The same text is expected for the counts and for the version, as both ask for the connection
  // that could not be opened.
  const std::string error = fmt::format(
      "connect to ostrel_web:***@tcp(127.0.0.1:{})/webconf: Can't connect to server on "
      "'127.0.0.1' (115)",
      ntohs(addr.sin_port));
  EXPECT_TRUE(log->HasRun({{Level::Error, "Failed to get counter metrics"},
                           {Level::Debug, error},
                           {Level::Error, "Failed to get Ostrel Web version"},
                           {Level::Debug, error}}));
  EXPECT_EQ(log->Count({Level::Error, "Failed to get general metrics for database"}), 1u);
  // Opened once for the whole collection, not once per step.
  EXPECT_EQ(web->configDbCollector()->connection()->stats().opens, 1u);
  // The password was part of the DSN, so it could slip into a message that quotes it; each line is
  // searched, not only those checked above.
  for (const std::string& line : log->Messages()) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  }
}

// The tracing provider is global. Resetting it in the destructor keeps it from leaking into later
// tests, even when an ASSERT leaves the test early.
class ScopedProvider {
 public:
  explicit ScopedProvider(std::shared_ptr<tracing::Provider> provider) {
    tracing::SetProvider(std::move(provider));
  }
  ~ScopedProvider() { tracing::SetProvider(nullptr); }
};

TEST_F(OstrelWebTest, OneSpanUnderTheCycle) {
  auto exporter = std::make_shared<tracing::InMemoryExporter>();
  ScopedProvider scoped(tracing::NewSimpleProvider(tracing::AlwaysOnSampler(), exporter));
  // Start returns the span along with a context that carries it; passing that context on is what
  // makes the collection's span its child.
  auto [cycle, cycleCtx] =
      tracing::GetTracer("ostrel-agent/collector")->Start(Context{}, "Collect");
  auto web = Make(TcpDSN(kUser, kPassword, "webconf"), "");
  collectOstrelWeb(cycleCtx, *web, kBase, sink, [] { return uint64_t{4242}; });
  // Ended after the collection and so exported second, which is why the collection's span is at
  // index 0 below.
  cycle->End();
  auto spans = exporter->Spans();
  // Exactly two: the collection opens a single span, with none for its separate steps.
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "collectOstrelWeb");
  EXPECT_EQ(spans[0].scope, "ostrel-agent/collector/ostrelweb");
  EXPECT_EQ(spans[0].parent_span_id, cycle->context().span_id);
  const tracing::AttributeValue* value = spans[0].FindAttribute("memory_alloc");
  ASSERT_NE(value, nullptr);
  // The reader returns an unsigned number, but the span attribute holds it as a signed one, so the
  // expected value is an int64_t.
  EXPECT_EQ(*value, tracing::AttributeValue(int64_t{4242}));
}

}  // namespace
}  // namespace ostrel::collectdata::ostrelweb
