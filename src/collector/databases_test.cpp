// The web server and MySQL sources as the collector builds and calls them, against the test
// run's MariaDB server: their places in the cycle, their tags, the daemon counts of the web
// server host, and a DSN that stops Init.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collectdata/database/mariadb_testing.h"
#include "collectdata/jolokia/jolokia_testing.h"
#include "collector/collector_testing.h"

namespace ostrel::collector {
namespace {

using collectdata::database::testing::Admin;
using collectdata::database::testing::TcpDSN;
using collectdata::database::testing::TestServer;
using sourcetest::FakeDaemon;
using sourcetest::SourceHarness;
using ::testing::Contains;
using ::testing::HasSubstr;

// Runs the collector against a real MariaDB server and compares what it queues and logs. The suite
// first creates a small schema and a user that may only read it. Each test then fills the
// configuration of a fresh SourceHarness and calls Build; where the sources are to run, one
// Collect and a Take follow. The configuration must be complete before Build, which hands it to
// the collector. Queue order stands for the order in which the sources ran, and First and Last
// turn it into comparable positions.
constexpr std::string_view kUser = "ostrel_collector";
// The colon and the at sign also separate the parts of a DSN, so connecting as this user covers a
// password that contains them.
constexpr std::string_view kPassword = "c0llect:or@pw";

class CollectorDatabases : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Nothing is created without a server; SetUp then fails each test with the reason, before its
    // body runs.
    if (!TestServer().ok) return;
    Admin admin;
    // The drops come first so that leftovers of an earlier run on the same server do not make the
    // creates fail. The grant needs both the database and the user to exist.
    for (const std::string& sql : std::vector<std::string>{
             "DROP DATABASE IF EXISTS collector_db",
             "CREATE DATABASE collector_db",
             "CREATE TABLE collector_db.t (id INT) ENGINE=MyISAM",
             "CREATE TABLE collector_db.informations (`key` VARCHAR(64), `value` VARCHAR(64))",
             "INSERT INTO collector_db.informations VALUES ('version', '24.10.1')",
             fmt::format("DROP USER IF EXISTS '{}'@'%'", kUser),
             fmt::format("CREATE USER '{}'@'%' IDENTIFIED BY '{}'", kUser, kPassword),
             fmt::format("GRANT SELECT ON collector_db.* TO '{}'@'%'", kUser),
         }) {
      admin.Exec(sql);
    }
  }
  void SetUp() override {
    ASSERT_TRUE(TestServer().ok) << collectdata::database::testing::kNoServer;
  }
};

// Gives lines.size() when no line has the prefix, which is past each valid position.
size_t First(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::find_if(lines.begin(), lines.end(),
                      [&](const std::string& l) { return l.starts_with(prefix); }) -
         lines.begin();
}
// Starts from lines.size(), so that a source that queued nothing fails the order checks: Last is
// then the size, and no First can be greater. With "a" lines at 1 and 2 and a "b" line at 3, Last
// of "a" is 2 and First of "b" is 3, which passes.
size_t Last(const std::vector<std::string>& lines, std::string_view prefix) {
  size_t last = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with(prefix)) last = i;
  }
  return last;
}

TEST_F(CollectorDatabases, WebFirstThenTheEngineThenTheDatabasesEachWithItsTags) {
  ostrel::testing::TempDir dir;
  ostrel::testing::WriteFile(dir / "status.dat", "");
  // A shell whose command line reads like a perl script. The no-op ":" after the sleep carries the
  // path to be matched, and because a command still follows, the shell has to wait for the sleep
  // instead of replacing itself with it, which would lose that command line.
  FakeDaemon trelmo("/bin/sh", {"/usr/bin/perl", "-c", "sleep 600; : /usr/share/trelmo", "x"});
  ASSERT_TRUE(trelmo.ready());

  SourceHarness h;
  h.config.Ostrel.OstrelWeb.ConfigDatabaseDSN = TcpDSN(kUser, kPassword, "collector_db");
  h.config.Ostrel.OstrelEngineStatsFile = dir / "status.dat";
  h.config.Database.push_back({.Type = "mysql",
                               .DSN = TcpDSN(kUser, kPassword, "collector_db"),
                               .Metrics = true,
                               .TableSize = {"t"},
                               .Tags = {{"role", "primary"}}});
  ASSERT_TRUE(h.Build());
  h.collector->Collect();
  const std::vector<std::string> lines = h.Take();

  ASSERT_LT(Last(lines, "ostrelweb_"), First(lines, "ostrelengine_"));
  ASSERT_LT(Last(lines, "ostrelengine_"), First(lines, "database_"));
  ASSERT_LT(Last(lines, "database_"), First(lines, "ostrelagent_"));
  // Asked of the server itself, so that the expectations hold for whichever version the test run
  // uses.
  const std::string version = Admin().Text("SELECT VERSION()");
  const std::string web = "_morva=tavo,hostname=web-01,os=linux,osfamily=debian,site=paris";
  EXPECT_THAT(lines, Contains(fmt::format("ostrelweb_general_version{{{}}} \"24.10.1\"", web)));
  EXPECT_THAT(lines,
              Contains(fmt::format("ostrelweb_dbconfig_version{{{}}} \"{}\"", web, version)));
  // Tags are written in name order, so "proc" falls between "osfamily" and "site", and the
  // ready-made string in web cannot be used here.
  EXPECT_THAT(lines, Contains(fmt::format(
                         "ostrelweb_processes_count{{{},proc=trelmo,site=paris,state=all}} 1",
                         "_morva=tavo,hostname=web-01,os=linux,osfamily=debian")));
  EXPECT_THAT(lines, Contains(fmt::format(
                         "ostrelweb_processes_count{{{},proc=httpd,site=paris,state=all}} 0",
                         "_morva=tavo,hostname=web-01,os=linux,osfamily=debian")));
  EXPECT_THAT(lines,
              Contains(fmt::format("database_version{{dbname=collector_db,hostname=web-01,os=linux,"
                                   "osfamily=debian,role=primary,site=paris}} \"{}\"",
                                   version)));
  // The size depends on the server, so the match ends at the space before the value.
  EXPECT_THAT(lines, Contains(HasSubstr("database_size_bytes{dbname=collector_db,hostname=web-01,"
                                        "os=linux,osfamily=debian,role=primary,site=paris,"
                                        "table=t} ")));
  // The web counts read tables this schema lacks: logged, and the cycle went on.
  EXPECT_EQ(h.log->Count("Failed to get number of ostrel users"), 1u);
  EXPECT_EQ(h.log->Count("Failed to get database metric"), 0u);
}

// The map server after the engine and before the databases, the Jolokia endpoints after the
// databases, each with its tags; the Jolokia agent of the test run serves both.
TEST_F(CollectorDatabases, TheMapServerAndJolokiaInTheirPlaces) {
  const auto& agent = collectdata::jolokia::testing::TestAgent();
  ASSERT_TRUE(agent.ok) << collectdata::jolokia::testing::kNoAgent;
  ostrel::testing::TempDir dir;
  ostrel::testing::WriteFile(dir / "status.dat", "");
  SourceHarness h;
  h.config.Ostrel.OstrelEngineStatsFile = dir / "status.dat";
  // The map server is reached at the secure address with a user and password, the plain Jolokia
  // entry below at the open address without them.
  h.config.Ostrel.OstrelMAP = {.DSN = TcpDSN(kUser, kPassword, "collector_db"),
                               .URL = agent.SecureURL(),
                               .HTTPUsername = agent.user,
                               .HTTPPassword = agent.password};
  h.config.Database.push_back(
      {.Type = "mysql", .DSN = TcpDSN(kUser, kPassword, "collector_db"), .Metrics = true});
  h.config.Jolokia.push_back(
      {.Name = "app",
       .Endpoint = agent.OpenURL(),
       .MBeans = {{.Mbean = "ostrel.test:type=Values", .Attributes = {"Count"}}},
       .Tags = {{"tier", "back"}}});
  ASSERT_TRUE(h.Build());
  h.collector->Collect();
  const std::vector<std::string> lines = h.Take();

  ASSERT_LT(Last(lines, "ostrelengine_"), First(lines, "ostrelmap_"));
  ASSERT_LT(Last(lines, "ostrelmap_"), First(lines, "database_"));
  ASSERT_LT(Last(lines, "database_"), First(lines, "jmx_"));
  ASSERT_LT(Last(lines, "jmx_"), First(lines, "ostrelagent_"));
  // Inside a tag value "=" becomes %3D and "," becomes %2C, since both characters separate tags;
  // the colon stays as it is.
  EXPECT_THAT(lines, Contains("jmx_Count{_collectData=jolokia,attribute=Count,hostname=web-01,"
                              "mbean=ostrel.test:type%3DValues,name=app,os=linux,osfamily=debian,"
                              "site=paris,tier=back} 42"));
  EXPECT_THAT(lines, Contains("ostrelmap_map_SessionCount{_morva=tavo,attribute=SessionCount,"
                              "hostname=web-01,mbean=com.ostrel.studio.map:name%3Dstatistics%2C"
                              "type%3Dsession,os=linux,osfamily=debian,site=paris} 4"));
  EXPECT_EQ(h.log->Count("Failed to get Jolokia metrics"), 0u);
  EXPECT_EQ(h.log->Count("Failed to get Ostrel Map JMX metrics"), 0u);
}

TEST_F(CollectorDatabases, ADSNThatDoesNotParseStopsInit) {
  const std::pair<std::function<void(configurator::CollectConfig&)>, std::string> cases[] = {
      {[](configurator::CollectConfig& c) {
         // Has no slash after the address. The expected message shows the password as ***.
         c.Database.push_back({.Type = "mysql", .DSN = "u:secret@tcp(db:3306)"});
       },
       "invalid DSN \"u:***@tcp(db:3306)\": missing the slash separating the database name"},
      {[](configurator::CollectConfig& c) {
         // The first entry is accepted, so the error has to come from the second one: a good entry
         // does not end the check.
         c.Database.push_back({.Type = "mysql", .DSN = "u:p@/a"});
         c.Database.push_back({.Type = "maria", .DSN = "u:p@/b"});
       },
       "unknown database type \"maria\" (the only type is mysql)"},
      {[](configurator::CollectConfig& c) {
         // The web server's DSN gets the same check and the same masking as those of the database
         // list.
         c.Ostrel.OstrelWeb.ConfigDatabaseDSN = "u:secret@/ostrel?timeout=never";
       },
       "invalid DSN \"u:***@/ostrel?timeout=never\": invalid value \"never\" for parameter "
       "timeout (a positive duration such as 5s)"},
  };
  // A harness for each case keeps the entries of one from reaching the next.
  for (const auto& [configure, error] : cases) {
    SourceHarness h;
    configure(h.config);
    auto r = h.Build();
    ASSERT_FALSE(r.has_value()) << error;
    EXPECT_EQ(r.error().message, error);
  }
}

}  // namespace
}  // namespace ostrel::collector
