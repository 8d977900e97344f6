// The map server source against the test run's MariaDB server (its database) and Jolokia agent
// (the map server's MBeans, which the agent's Java program registers beside the JVM's own).
#include "collectdata/ostrelmap/ostrelmap.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collectdata/database/mariadb_testing.h"
#include "collectdata/jolokia/jolokia_testing.h"
#include "collectdata/readme_testing.h"
#include "eventmanager/sink_testing.h"
#include "utils/logger/logger_testing.h"

namespace ostrel::collectdata::ostrelmap {
namespace {

// The README's Metrics table, held to what these tests queue.
[[maybe_unused]] const bool kReadmeChecked =
    collectdata::readme::CheckAfterTests("src/collectdata/ostrelmap");

using database::testing::Admin;
using database::testing::TcpDSN;
using database::testing::TestServer;
using eventmanager::testing::Metric;
using eventmanager::testing::RecordingSink;
using jolokia::testing::TestAgent;
using logger::Level;
using logger::testing::LogLine;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::StartsWith;

constexpr std::string_view kUser = "ostrel_map";
// Holds '@', ':' and '/', which also separate the parts of a DSN, so each login with it checks
// that the DSN is split in the right places.
constexpr std::string_view kPassword = "m@p:Pw/1";

const utils::Tags kBase = {{"hostname", "map-01"}, {"os", "linux"}, {"osfamily", "debian"}};
// The text form of kBase plus the "_morva" tag, in key order, as the recording sink prints it. A
// change to kBase has to be made here too.
const std::string kTags = "_morva=tavo,hostname=map-01,os=linux,osfamily=debian";

// The suite shares one database and one Jolokia agent, while each test gets its own log, logger
// and sink. Tests build a source with Make, run collectOstrelMap into the sink, and compare what
// was queued and logged.
class OstrelMapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves quietly when there is no server; SetUp then fails each test with the reason.
    if (!TestServer().ok) return;
    Admin admin;
    // Dropping before creating lets the suite run again on a server that still holds an earlier
    // run's database and user. MyISAM keeps exact data and index lengths, so the size the source
    // reads can be compared for equality with one read later. SELECT on the database is enough for
    // the source's user to see its tables in information_schema.
    for (const std::string& sql : std::vector<std::string>{
             "DROP DATABASE IF EXISTS mapdb",
             "CREATE DATABASE mapdb",
             "CREATE TABLE mapdb.views (id INT PRIMARY KEY, name VARCHAR(64)) ENGINE=MyISAM",
             "INSERT INTO mapdb.views VALUES (1, REPEAT('v', 60)), (2, 'w')",
             fmt::format("DROP USER IF EXISTS '{}'@'%'", kUser),
             fmt::format("CREATE USER '{}'@'%' IDENTIFIED BY '{}'", kUser, kPassword),
             fmt::format("GRANT SELECT ON mapdb.* TO '{}'@'%'", kUser),
         }) {
      admin.Exec(sql);
    }
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running.
    ASSERT_TRUE(TestServer().ok) << database::testing::kNoServer;
    ASSERT_TRUE(TestAgent().ok) << jolokia::testing::kNoAgent;
  }

  std::shared_ptr<logger::testing::RecordingBackend> log =
      std::make_shared<logger::testing::RecordingBackend>();
  // Declared after `log`, because members are initialized in order and this one is built from it.
  std::shared_ptr<logger::Logger> logger = std::make_shared<logger::Logger>(log);
  RecordingSink sink;

  // By default both halves answer: the suite's own database and the agent's URL that goes with its
  // user and password. A test that wants one half to fail passes its own DSN or URL.
  std::unique_ptr<OstrelMap> Make(std::string dsn = TcpDSN(kUser, kPassword, "mapdb"),
                                  std::string url = TestAgent().SecureURL()) {
    auto map = std::make_unique<OstrelMap>(
        configurator::CollectOstrelMAPConfig{.DSN = std::move(dsn),
                                             .URL = std::move(url),
                                             .HTTPUsername = TestAgent().user,
                                             .HTTPPassword = TestAgent().password},
        logger);
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
    // void.
    EXPECT_TRUE(map->Init().has_value());
    return map;
  }

  // The lines of the metrics whose name starts with `prefix`.
  std::vector<std::string> Lines(std::string_view prefix) const {
    // Keeps the order of the sink, which the database checks rely on. Prefixes end in an
    // underscore so that a group's name is matched whole.
    std::vector<std::string> out;
    for (const std::string& l : sink.Lines()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
};

// A reading's group comes from its MBean as the endpoint names it, compared whole: a name with
// its keys in another order (as the map server's own MBeans are requested) is in no group.
TEST(OstrelMapGroups, ByTheMBeanAsTheEndpointNamesIt) {
  // The last five belong to no group: keys in the requested order, a wildcard pattern with its
  // keys swapped, a real name in place of "*", a trailing space, and the empty text.
  const std::pair<std::string, std::string> cases[] = {
      {"java.lang:type=Memory", "jvm"},
      {"java.lang:name=*,type=GarbageCollector", "jvm"},
      {"java.lang:name=*,type=MemoryPool", "jvm"},
      {"java.lang:type=Threading", "jvm"},
      {"java.lang:type=ClassLoading", "jvm"},
      {"Catalina:name=*,type=GlobalRequestProcessor", "tomcat"},
      {"com.ostrel.studio.map:name=statistics,type=broker", "map"},
      {"com.ostrel.studio.map:name=statistics,type=context", "map"},
      {"com.ostrel.studio.map:name=statistics,type=engine", "map"},
      {"com.ostrel.studio.map:name=statistics,type=session", "map"},
      {"com.ostrel.studio.map:name=BusinessElement,type=repo", "map"},
      {"com.ostrel.studio.map:type=broker,name=statistics", ""},
      {"java.lang:type=GarbageCollector,name=*", ""},
      {"java.lang:name=Copy,type=GarbageCollector", ""},
      {"java.lang:type=Memory ", ""},
      {"", ""},
  };
  for (const auto& [mbean, group] : cases) EXPECT_EQ(Group(mbean), group) << mbean;
}

TEST_F(OstrelMapTest, InitPreparesTheDatabaseAndTheEndpoint) {
  OstrelMap map({.DSN = "u:p@tcp(db:3306)/map",
                 .URL = "http://map:8080/jolokia",
                 .HTTPUsername = "jmx",
                 .HTTPPassword = "pw"},
                logger);
  ASSERT_TRUE(map.Init().has_value());
  // The whole log is compared, so preparing the database must add no line of its own. The host
  // names here need not resolve, because Init contacts neither side.
  EXPECT_THAT(log->Lines(),
              ElementsAreArray({LogLine{Level::Info, "Initialize Ostrel MAP data collector"},
                                LogLine{Level::Info,
                                        "Initialize the Jolokia collect data for "
                                        "\"http://map:8080/jolokia\""}}));
  ASSERT_NE(map.db(), nullptr);
  EXPECT_EQ(map.db()->config().Type, "mysql");
  EXPECT_EQ(map.db()->config().DSN, "u:p@tcp(db:3306)/map");
  EXPECT_TRUE(map.db()->config().Metrics);
  ASSERT_NE(map.jmx(), nullptr);
  const configurator::CollectJolokia& jmx = map.jmx()->config();
  EXPECT_EQ(jmx.Endpoint, "http://map:8080/jolokia");
  EXPECT_EQ(jmx.HTTPUsername, "jmx");
  EXPECT_EQ(jmx.HTTPPassword, "pw");
  EXPECT_TRUE(jmx.Tags.empty());
  // One for each entry of MapMBeans; changes with that table.
  EXPECT_EQ(jmx.MBeans.size(), 11u);

  // A DSN that does not parse stops Init, with the password masked.
  OstrelMap bad({.DSN = "u:secret@tcp(db:3306)", .URL = "http://map:8080/jolokia"}, logger);
  // Fails in the database step: the DSN ends after the closing parenthesis, without the "/" that
  // comes before the database name.
  auto r = bad.Init();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "invalid DSN \"u:***@tcp(db:3306)\": missing the slash separating the database name");
}

// Everything the source queues from a map server whose database and endpoint answer: the
// database figures as the server reports them, and each MBean's readings in its group with
// "mbean", "attribute" and the lifted "name".
TEST_F(OstrelMapTest, EveryGroupFromTheRealEndpoint) {
  auto map = Make();
  Admin admin;
  // Queries counts statements for the whole server and the admin's own raise it too, so the
  // source's figure has to fall strictly between the readings taken before and after the
  // collection.
  const uint64_t queriesBefore = admin.Status("Queries");
  collectOstrelMap(Context{}, *map, kBase, sink, nullptr);
  const uint64_t queriesAfter = admin.Status("Queries");
  EXPECT_EQ(log->Count("Failed to get Ostrel Map database metrics"), 0u);
  EXPECT_EQ(log->Count("Failed to get Ostrel Map JMX metrics"), 0u);

  const std::vector<Metric> metrics = sink.Metrics();
  // Fatal, because the checks below index the first four metrics. Their order is fixed: version,
  // uptime, queries, size.
  ASSERT_GE(metrics.size(), 4u);
  const utils::Tags morva = utils::WithMorvaTag(kBase);
  EXPECT_EQ(metrics[0], (Metric{"ostrelmap_db_version", admin.Text("SELECT VERSION()"), morva}));
  EXPECT_EQ(metrics[1].name, "ostrelmap_db_uptime_seconds");
  const uint64_t uptime = std::get<uint64_t>(metrics[1].value);
  // The admin reads the uptime after the source did, so its figure is equal or greater. The next
  // check allows five seconds between them: a source figure of 100 passes while the admin reads
  // 100 to 105.
  EXPECT_LE(uptime, admin.Status("Uptime"));
  EXPECT_GE(uptime + 5, admin.Status("Uptime"));
  EXPECT_EQ(metrics[2].name, "ostrelmap_db_queries_total");
  const uint64_t queries = std::get<uint64_t>(metrics[2].value);
  EXPECT_GT(queries, queriesBefore);
  EXPECT_LT(queries, queriesAfter);
  const std::string size = admin.Text(
      "SELECT SUM(DATA_LENGTH + INDEX_LENGTH) FROM information_schema.TABLES WHERE "
      "TABLE_SCHEMA = 'mapdb' AND TABLE_TYPE = 'BASE TABLE'");
  EXPECT_EQ(metrics[3], (Metric{"ostrelmap_db_size_bytes", std::stoull(size), morva}));
  // Only uptime and queries are left to check here; version and size were compared above with
  // their tags included.
  for (size_t i = 1; i < 3; ++i) EXPECT_EQ(metrics[i].tags, morva);

  // The map server's own statistics, whose MBeans come back with their keys reordered.
  auto map_line = [](std::string name, std::string mbean, std::string attribute,
                     std::string value) {
    // The doubled braces print the literal ones around the tags, and the third opening brace
    // starts the placeholder that takes "_morva=tavo". Tags are printed in key order, which is why
    // the attribute comes before the host name and the MBean after it.
    return fmt::format(
        "ostrelmap_map_{}{{{},attribute={},hostname=map-01,mbean={},os=linux,"
        "osfamily=debian}} {}",
        name, "_morva=tavo", attribute, mbean, value);
  };
  // The sink's text form writes '=' as %3D and ',' as %2C inside a tag value; the tags of a
  // recorded Metric, used for the JVM below, hold the plain characters.
  const std::string stats = "com.ostrel.studio.map:name%3Dstatistics%2Ctype%3D";
  // Attributes come in the endpoint's order.
  EXPECT_THAT(
      Lines("ostrelmap_map_"),
      ::testing::UnorderedElementsAreArray({
          map_line("ReceivedPackets", stats + "broker", "ReceivedPackets", "1200"),
          map_line("ProcessedPackets", stats + "broker", "ProcessedPackets", "1187"),
          map_line("OpenContextCount", stats + "context", "OpenContextCount", "3"),
          map_line("DrilldownCandidatesQueue", stats + "engine", "DrilldownCandidatesQueue", "0"),
          map_line("Cutbackcomputation", stats + "engine", "Cutbackcomputation", "12"),
          map_line("Minimalcomputation", stats + "engine", "Minimalcomputation", "7"),
          map_line("Recursivecomputation", stats + "engine", "Recursivecomputation", "2"),
          map_line("AverageEventQueueSize", stats + "session", "AverageEventQueueSize", "1.5"),
          map_line("SessionCount", stats + "session", "SessionCount", "4"),
          map_line("LoadedModelRelationCount",
                   "com.ostrel.studio.map:name%3DBusinessElement%2Ctype%3Drepo",
                   "LoadedModelRelationCount", "250"),
      }));

  // Each request processor with its own "name" (the quoted value of the MBean's name key).
  std::vector<std::string> tomcat;
  // The agent gives the second processor values one higher than the first, so readings swapped
  // between the two would show: requestCount is 120 for the HTTP one and 121 for the AJP one.
  for (const auto& [processor, offset] : std::vector<std::pair<std::string, int>>{
           {"\"http-nio-8080\"", 0}, {"\"ajp-nio-8009\"", 1}}) {
    for (const auto& [attribute, value] :
         std::vector<std::pair<std::string, int>>{{"requestCount", 120},
                                                  {"bytesReceived", 4096},
                                                  {"bytesSent", 65536},
                                                  {"processingTime", 3500},
                                                  {"errorCount", 0}}) {
      // The "mbean" tag keeps the wildcard pattern as requested; only "name" tells the two
      // processors apart.
      tomcat.push_back(fmt::format(
          "ostrelmap_tomcat_{0}{{_morva=tavo,attribute={0},hostname=map-01,mbean=Catalina:name%3D*"
          "%2Ctype%3DGlobalRequestProcessor,name={1},os=linux,osfamily=debian}} {2}",
          attribute, processor, value + offset));
    }
  }
  EXPECT_THAT(Lines("ostrelmap_tomcat_"), ::testing::UnorderedElementsAreArray(tomcat));

  // The JVM: every metric by its name, "attribute", "mbean" and "name", with a plain number.
  std::set<std::string> jvm;
  // JVM figures differ from run to run, so each value is only checked to be a whole number, and
  // the metrics are compared by shape: name, attribute, MBean and, where present, the lifted name.
  for (const Metric& m : metrics) {
    if (!m.name.starts_with("ostrelmap_jvm_")) continue;
    // JMX values are queued as text, unlike the database counters above, which are uint64_t;
    // std::get throws on any other type.
    const std::string value = std::get<std::string>(m.value);
    // A maximum the JVM does not set is -1.
    const std::string digits = value.starts_with('-') ? value.substr(1) : value;
    EXPECT_TRUE(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
        << eventmanager::testing::Describe(m);
    // A copy, because the tags already accounted for are erased from it.
    utils::Tags rest = m.tags;
    std::string shape = m.name + " " + rest["attribute"] + " " + rest["mbean"];
    // Asked with contains first, since operator[] would add an empty "name" to MBeans that have
    // none.
    if (rest.contains("name")) shape += " " + rest["name"];
    rest.erase("attribute");
    rest.erase("mbean");
    rest.erase("name");
    // With the three reading tags gone, exactly the base tags and "_morva" must be left.
    EXPECT_EQ(rest, morva) << shape;
    jvm.insert(shape);
  }
  std::set<std::string> want;
  // A memory usage is a composite value, so its metric is named after the member and the attribute
  // stays in the tag: "ostrelmap_jvm_used HeapMemoryUsage java.lang:type=Memory".
  for (const char* usage : {"HeapMemoryUsage", "NonHeapMemoryUsage"}) {
    for (const char* member : {"init", "used", "committed", "max"}) {
      want.insert(fmt::format("ostrelmap_jvm_{} {} java.lang:type=Memory", member, usage));
    }
  }
  // These are the serial collector's names, as are the heap pools below, so the expectations hold
  // only while the agent's JVM runs with that collector.
  for (const char* gc : {"Copy", "MarkSweepCompact"}) {
    for (const char* attribute : {"CollectionTime", "CollectionCount"}) {
      want.insert(fmt::format("ostrelmap_jvm_{0} {0} java.lang:name=*,type=GarbageCollector {1}",
                              attribute, gc));
    }
  }
  for (const char* attribute :
       {"TotalStartedThreadCount", "ThreadCount", "DaemonThreadCount", "PeakThreadCount"}) {
    want.insert(fmt::format("ostrelmap_jvm_{0} {0} java.lang:type=Threading", attribute));
  }
  for (const char* attribute :
       {"LoadedClassCount", "UnloadedClassCount", "TotalLoadedClassCount"}) {
    want.insert(fmt::format("ostrelmap_jvm_{0} {0} java.lang:type=ClassLoading", attribute));
  }
  // The pools without a collector give no CollectionUsage: it is null.
  const std::set<std::string> collected = {"Eden Space", "Survivor Space", "Tenured Gen"};
  // Gives 60 shapes: six pools with two attributes of four members make 48, and CollectionUsage
  // adds 12 for the three collected pools.
  for (const char* pool : {"Eden Space", "Survivor Space", "Tenured Gen", "Metaspace",
                           "Compressed Class Space", "CodeCache"}) {
    for (const char* attribute : {"Usage", "PeakUsage", "CollectionUsage"}) {
      // The string_view makes this compare text; two `const char*` would compare addresses.
      if (std::string_view(attribute) == "CollectionUsage" && !collected.contains(pool)) continue;
      for (const char* member : {"init", "used", "committed", "max"}) {
        want.insert(fmt::format("ostrelmap_jvm_{} {} java.lang:name=*,type=MemoryPool {}", member,
                                attribute, pool));
      }
    }
  }
  EXPECT_EQ(jvm, want);
}

// A map server without the servlet container's MBeans: the other groups are still queued.
TEST_F(OstrelMapTest, WithoutTheServletContainer) {
  auto map = Make();
  jolokia::testing::Catalina(false);
  collectOstrelMap(Context{}, *map, kBase, sink, nullptr);
  // Switched back straight after the collection, because other tests use the same agent and expect
  // its request processors.
  jolokia::testing::Catalina(true);
  EXPECT_THAT(Lines("ostrelmap_tomcat_"), IsEmpty());
  // One per attribute of the map server's five MBeans: 2 + 1 + 4 + 2 + 1.
  EXPECT_EQ(Lines("ostrelmap_map_").size(), 10u);
  EXPECT_FALSE(Lines("ostrelmap_jvm_").empty());
  EXPECT_EQ(Lines("ostrelmap_db_").size(), 4u);
  // An MBean pattern that matches nothing does not count as a failed collection.
  EXPECT_EQ(log->Count("Failed to get Ostrel Map JMX metrics"), 0u);
}

// The database and the endpoint fail each on its own: the four database figures are queued
// all the same (0 and an empty version, each reading's failure logged by the database), and no
// JMX metric without the endpoint. A password in the endpoint's URL stays out of the log, even
// one the URL cannot hold unescaped.
TEST_F(OstrelMapTest, EachPartFailsOnItsOwn) {
  // The ':' and '@' in it are also separators in a URL, which makes it hard to find and mask when
  // it is written there unescaped.
  const std::string password = "Sec:ret@pw";
  {
    SCOPED_TRACE("database out of reach");
    // Nothing is expected to listen on port 1, and the timeout bounds the wait. Make still
    // succeeds, because the failure only appears once the source collects.
    auto map = Make(fmt::format("{}:{}@tcp(127.0.0.1:1)/mapdb?timeout=1s", kUser, password));
    collectOstrelMap(Context{}, *map, kBase, sink, nullptr);
    EXPECT_TRUE(log->Has(Level::Error, "Failed to get general metrics for database"));
    EXPECT_EQ(log->Count("Failed to get Ostrel Map JMX metrics"), 0u);
    EXPECT_THAT(Lines("ostrelmap_db_"),
                ElementsAreArray({"ostrelmap_db_version{" + kTags + "} \"\"",
                                  "ostrelmap_db_uptime_seconds{" + kTags + "} 0",
                                  "ostrelmap_db_queries_total{" + kTags + "} 0",
                                  "ostrelmap_db_size_bytes{" + kTags + "} 0"}));
    EXPECT_EQ(Lines("ostrelmap_map_").size(), 10u);
  }
  // The sink is shared by both halves of the test, so the first half's metrics have to go before
  // the second counts its own.
  sink.Clear();
  // Three ways for the endpoint to fail: a port where nothing listens, a path on the running agent
  // where no Jolokia answers, and a URL with the raw password in it.
  for (const std::string& url :
       {std::string("http://127.0.0.1:1/jolokia/"),
        fmt::format("http://127.0.0.1:{}/nowhere/", TestAgent().port),
        fmt::format("http://jmx:{}@127.0.0.1:{}/secure/jolokia/", password, TestAgent().port)}) {
    SCOPED_TRACE(url);
    // A fresh log for each URL, so that an error line from an earlier round cannot satisfy the
    // check. The logger is rebuilt with it because the old one writes to the old backend.
    log = std::make_shared<logger::testing::RecordingBackend>();
    logger = std::make_shared<logger::Logger>(log);
    // Built without Make, which would fill in the agent's user and password; here the only
    // credentials are those in the URL.
    auto map = std::make_unique<OstrelMap>(
        configurator::CollectOstrelMAPConfig{.DSN = TcpDSN(kUser, kPassword, "mapdb"), .URL = url},
        logger);
    ASSERT_TRUE(map->Init().has_value());
    collectOstrelMap(Context{}, *map, kBase, sink, nullptr);
    EXPECT_TRUE(log->Has(Level::Error, "Failed to get Ostrel Map JMX metrics"));
    EXPECT_EQ(Lines("ostrelmap_db_").size(), 4u);
    for (const char* group : {"ostrelmap_jvm_", "ostrelmap_tomcat_", "ostrelmap_map_"}) {
      EXPECT_THAT(Lines(group), IsEmpty()) << group;
    }
    // Looks at every line, including the one Init writes with the endpoint's URL in it.
    for (const LogLine& l : log->Lines()) {
      EXPECT_EQ(l.message.find(password), std::string::npos) << l.message;
    }
    sink.Clear();
  }
}

}  // namespace
}  // namespace ostrel::collectdata::ostrelmap
