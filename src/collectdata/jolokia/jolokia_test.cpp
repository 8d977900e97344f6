// The Jolokia client and collectJolokia against the real Jolokia agent of the test run
// (tests/jolokia/JolokiaAgent.java): the JVM's own MBeans and MBeans of the tests' making.
#include "collectdata/jolokia/jolokia.h"

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collectdata/jolokia/jolokia_testing.h"
#include "collectdata/readme_testing.h"
#include "eventmanager/sink_testing.h"
#include "platform/tracing.h"
#include "utils/logger/logger_testing.h"

namespace ostrel::collectdata::jolokia {
namespace {

// The README's Metrics table, held to what these tests queue.
[[maybe_unused]] const bool kReadmeChecked =
    collectdata::readme::CheckAfterTests("src/collectdata/jolokia");

using eventmanager::testing::RecordingSink;
using logger::Level;
using logger::testing::LogLine;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::TestAgent;
using ::testing::UnorderedElementsAreArray;

using Tags = std::map<std::string, std::string>;

// A reading with its own copies of the texts.
struct Reading {
  std::string mbean;
  std::string attribute;
  std::string name;
  std::string value;
  Tags tags;
  bool operator==(const Reading&) const = default;
};

void PrintTo(const Reading& r, std::ostream* os) {
  *os << "{" << r.mbean << " | " << r.attribute << " | " << r.name << " | " << r.value << " |";
  for (const auto& [k, v] : r.tags) *os << " " << k << "=" << v;
  *os << "}";
}

std::vector<Reading> Owned(const Readings& readings) {
  std::vector<Reading> out;
  for (const Metrics& m : readings) {
    out.push_back({std::string(m.Mbean), std::string(m.Attribute), std::string(m.Name),
                   std::string(m.Value), Tags(m.AdditionalTags->begin(), m.AdditionalTags->end())});
  }
  return out;
}

// The readings of one MBean, as (name, value).
std::map<std::string, std::string> ByName(const std::vector<Reading>& readings,
                                          std::string_view attribute) {
  std::map<std::string, std::string> out;
  for (const Reading& r : readings) {
    if (r.attribute == attribute) out[r.name] = r.value;
  }
  return out;
}

bool IsUnsigned(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

class ScopedProvider {
 public:
  explicit ScopedProvider(std::shared_ptr<tracing::Provider> provider) {
    tracing::SetProvider(std::move(provider));
  }
  ~ScopedProvider() { tracing::SetProvider(nullptr); }
};

class JolokiaAgentTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(TestAgent().ok) << testing::kNoAgent; }

  std::shared_ptr<logger::testing::RecordingBackend> log =
      std::make_shared<logger::testing::RecordingBackend>();
  std::shared_ptr<logger::Logger> logger = std::make_shared<logger::Logger>(log);

  std::unique_ptr<Jolokia> Client(std::vector<configurator::CollectJolokiaMBean> mbeans,
                                  configurator::StringMap tags = {}, std::string name = "app",
                                  std::string url = TestAgent().OpenURL()) {
    auto client =
        std::make_unique<Jolokia>(configurator::CollectJolokia{.Name = std::move(name),
                                                               .Endpoint = std::move(url),
                                                               .MBeans = std::move(mbeans),
                                                               .Tags = std::move(tags)},
                                  logger);
    EXPECT_TRUE(client->Init().has_value());
    return client;
  }

  std::vector<Reading> Read(Jolokia& client) {
    Result<Readings> readings = client.Collect(Context{});
    EXPECT_TRUE(readings.has_value()) << readings.error().message;
    return readings ? Owned(*readings) : std::vector<Reading>{};
  }
};

// Every kind of value the endpoint writes comes back as its JSON text, exactly as written:
// numbers in their own form, strings with their quotes and escapes, arrays whole, composite
// attributes one reading per member (a nested composite whole), null attributes not at all.
TEST_F(JolokiaAgentTest, ValuesOfEveryShapeAsTheEndpointWroteThem) {
  auto client = Client({{.Mbean = "ostrel.test:type=Values"}}, {{"env", "prod"}});
  const std::vector<Reading> got = Read(*client);
  const Tags tags = {{"env", "prod"}};
  auto reading = [&](std::string attribute, std::string name, std::string value) {
    return Reading{"ostrel.test:type=Values", attribute, name, value, tags};
  };
  auto scalar = [&](std::string attribute, std::string value) {
    return reading(attribute, attribute, value);
  };
  std::vector<Reading> want = {
      scalar("Count", "42"),
      scalar("Negative", "-1"),
      scalar("Small", "1.5E-7"),
      scalar("Large", "6.02E23"),
      scalar("Ratio", "0.25"),
      scalar("State", R"("RUNNABLE")"),
      scalar("Quoted", R"("say \"hi\" \\ <ok>")"),
      scalar("Enabled", "true"),
      scalar("Sizes", "[1,2,3]"),
      scalar("Names", R"(["a","b,c"])"),
      reading("Usage", "init", "1024"),
      reading("Usage", "used", "512"),
      reading("Usage", "committed", "2048"),
      reading("Usage", "max", "-1"),
      reading("Nested", "label", R"("tab\there")"),
      reading("Nested", "ratio", "2.5E-9"),
      reading("Nested", "none", "null"),
  };
  // The nested composite is one reading whose value is the object's text; its members come in
  // the endpoint's order, so it is checked against the endpoint's own reply below.
  std::vector<Reading> rest;
  std::string inner;
  for (const Reading& r : got) {
    if (r.attribute == "Nested" && r.name == "inner") {
      inner = r.value;
    } else {
      rest.push_back(r);
    }
  }
  EXPECT_THAT(rest, UnorderedElementsAreArray(want));
  ASSERT_FALSE(inner.empty());
  EXPECT_EQ(inner.front(), '{');
  EXPECT_EQ(inner.back(), '}');
  for (const char* member : {R"("init":1)", R"("used":2)", R"("committed":3)", R"("max":4)"}) {
    EXPECT_NE(inner.find(member), std::string::npos) << inner;
  }
  // Each value stands in the endpoint's reply right after its name: nothing was re-encoded.
  const std::string reply = testing::Read(client->requestQuery());
  for (const Reading& r : got) {
    EXPECT_NE(reply.find(fmt::format("\"{}\":{}", r.name, r.value)), std::string::npos)
        << r.name << " = " << r.value;
  }
}

// The JVM's own MBeans: a composite attribute, scalars, and patterns over the garbage
// collectors and memory pools with their names lifted into a tag. A pool whose CollectionUsage
// is null gives nothing for it.
TEST_F(JolokiaAgentTest, TheJVMsOwnMBeans) {
  auto client = Client({
      {.Mbean = "java.lang:type=Memory", .Attributes = {"HeapMemoryUsage"}},
      {.Mbean = "java.lang:type=Threading", .Attributes = {"ThreadCount", "PeakThreadCount"}},
      {.Mbean = "java.lang:name=*,type=GarbageCollector",
       .Attributes = {"CollectionTime", "CollectionCount"},
       .Name = {"name"}},
      {.Mbean = "java.lang:name=*,type=MemoryPool",
       .Attributes = {"CollectionUsage"},
       .Name = {"name"}},
  });
  const std::vector<Reading> got = Read(*client);

  std::vector<std::string> shapes;
  for (const Reading& r : got) {
    EXPECT_TRUE(IsUnsigned(r.value)) << r.mbean << " " << r.name << " = " << r.value;
    std::string shape = r.mbean + " " + r.attribute + " " + r.name;
    for (const auto& [k, v] : r.tags) shape += " " + k + "=" + v;
    shapes.push_back(shape);
  }
  std::vector<std::string> want = {
      "java.lang:type=Memory HeapMemoryUsage init",
      "java.lang:type=Memory HeapMemoryUsage used",
      "java.lang:type=Memory HeapMemoryUsage committed",
      "java.lang:type=Memory HeapMemoryUsage max",
      "java.lang:type=Threading ThreadCount ThreadCount",
      "java.lang:type=Threading PeakThreadCount PeakThreadCount",
  };
  for (const char* gc : {"Copy", "MarkSweepCompact"}) {
    for (const char* attribute : {"CollectionTime", "CollectionCount"}) {
      want.push_back(
          fmt::format("java.lang:name=*,type=GarbageCollector {0} {0} name={1}", attribute, gc));
    }
  }
  // The serial collector's pools; Metaspace, CodeCache and Compressed Class Space have no
  // collection usage.
  for (const char* pool : {"Eden Space", "Survivor Space", "Tenured Gen"}) {
    for (const char* member : {"init", "used", "committed", "max"}) {
      want.push_back(
          fmt::format("java.lang:name=*,type=MemoryPool CollectionUsage {} name={}", member, pool));
    }
  }
  EXPECT_THAT(shapes, UnorderedElementsAreArray(want));

  // The figures that do not move are the endpoint's own.
  const std::string reply = testing::Read(client->requestQuery());
  const std::map<std::string, std::string> heap = ByName(got, "HeapMemoryUsage");
  EXPECT_NE(reply.find(fmt::format("\"max\":{}", heap.at("max"))), std::string::npos);
  EXPECT_NE(reply.find(fmt::format("\"init\":{}", heap.at("init"))), std::string::npos);
}

// Keys lifted from the names a pattern matched: each reading carries its own MBean's keys
// and no other's, the value up to the next comma (a quoted value with a comma is cut there),
// and the pattern as its MBean. Without a Name list the matched name is the MBean. A pattern
// written with its keys in another order than the endpoint's lifts nothing: the endpoint
// answers for the canonical form.
TEST_F(JolokiaAgentTest, PatternsAndLiftedKeys) {
  auto client = Client(
      {
          {.Mbean = "ostrel.test:name=*,type=Pool", .Attributes = {"Size"}, .Name = {"name"}},
          {.Mbean = "ostrel.test:type=Queue,*", .Name = {"broker", "name"}},
          {.Mbean = "java.lang:type=GarbageCollector,name=*",
           .Attributes = {"CollectionCount"},
           .Name = {"name"}},
      },
      {{"env", "prod"}, {"name", "configured"}});
  const std::vector<Reading> got = Read(*client);
  auto tags = [](Tags lifted) {
    Tags t = {{"env", "prod"}, {"name", "configured"}};
    for (auto& [k, v] : lifted) t[k] = v;
    return t;
  };
  const std::string pool = "ostrel.test:name=*,type=Pool";
  const std::string queue = "ostrel.test:type=Queue,*";
  std::vector<Reading> want = {
      {pool, "Size", "Size", "3", tags({{"name", "Alpha"}})},
      {pool, "Size", "Size", "5", tags({{"name", "Beta"}})},
      {pool, "Size", "Size", "7", tags({{"name", "\"x"}})},
      {queue, "Depth", "Depth", "10", tags({{"broker", "b1"}, {"name", "in"}})},
      {queue, "Depth", "Depth", "20", tags({{"broker", "b2"}, {"name", "out"}})},
      {queue, "Depth", "Depth", "30", tags({{"name", "orphan"}})},
  };
  for (const char* gc : {"Copy", "MarkSweepCompact"}) {
    const std::string matched = fmt::format("java.lang:name={},type=GarbageCollector", gc);
    for (const Reading& r : got) {
      if (r.mbean == matched)
        want.push_back({matched, "CollectionCount", "CollectionCount", r.value, tags({})});
    }
  }
  EXPECT_THAT(got, UnorderedElementsAreArray(want));
  EXPECT_EQ(got.size(), 8u);

  auto plain = Client({{.Mbean = "ostrel.test:name=*,type=Pool", .Attributes = {"Size"}}});
  EXPECT_THAT(Read(*plain), UnorderedElementsAreArray(std::vector<Reading>{
                                {"ostrel.test:name=Alpha,type=Pool", "Size", "Size", "3", {}},
                                {"ostrel.test:name=Beta,type=Pool", "Size", "Size", "5", {}},
                                {R"(ostrel.test:name="x,y=z",type=Pool)", "Size", "Size", "7", {}},
                            }));
}

const utils::Tags kBase = {{"hostname", "app-01"}, {"os", "linux"}, {"osfamily", "debian"}};

// collectJolokia: "jmx_" names, the tags in their order of precedence, values that the event
// manager writes bare only when they are unsigned decimals; a failing endpoint between two
// others logs and queues nothing, and the others report.
TEST_F(JolokiaAgentTest, CollectJolokiaQueuesEveryEndpointInTurn) {
  std::vector<std::unique_ptr<Jolokia>> clients;
  clients.push_back(
      Client({{.Mbean = "ostrel.test:type=Values",
               .Attributes = {"Count", "Negative", "Small", "State", "Usage"}},
              {.Mbean = "ostrel.test:name=*,type=Pool", .Attributes = {"Size"}, .Name = {"name"}}},
             {{"env", "prod"}}, "app"));
  clients.push_back(Client({{.Mbean = "ostrel.test:type=Values", .Attributes = {"Count"}}}, {},
                           "locked",
                           fmt::format("http://{}:wrong@127.0.0.1:{}/secure/jolokia/",
                                       TestAgent().user, TestAgent().port)));
  auto secure = std::make_unique<Jolokia>(
      configurator::CollectJolokia{
          .Name = "secure",
          .Endpoint = TestAgent().SecureURL(),
          .HTTPUsername = TestAgent().user,
          .HTTPPassword = TestAgent().password,
          .MBeans = {{.Mbean = "ostrel.test:type=Values", .Attributes = {"Count"}}}},
      logger);
  ASSERT_TRUE(secure->Init().has_value());
  clients.push_back(std::move(secure));

  RecordingSink sink;
  collectJolokia(Context{}, clients, kBase, sink, *logger, nullptr);
  const std::string app =
      "_collectData=jolokia,attribute={},env=prod,hostname=app-01,mbean={},name={},os=linux,"
      "osfamily=debian";
  auto line = [&](std::string metric, std::string attribute, std::string mbean, std::string name,
                  std::string value) {
    return fmt::format("{}{{{}}} {}", metric,
                       fmt::format(fmt::runtime(app), attribute, mbean, name), value);
  };
  const std::string values = "ostrel.test:type%3DValues";
  const std::string pool = "ostrel.test:name%3D*%2Ctype%3DPool";
  std::vector<std::string> want = {
      line("jmx_Count", "Count", values, "app", "42"),
      line("jmx_Negative", "Negative", values, "app", R"("-1")"),
      line("jmx_Small", "Small", values, "app", R"("1.5E-7")"),
      line("jmx_State", "State", values, "app", R"("\"RUNNABLE\"")"),
      line("jmx_init", "Usage", values, "app", "1024"),
      line("jmx_used", "Usage", values, "app", "512"),
      line("jmx_committed", "Usage", values, "app", "2048"),
      line("jmx_max", "Usage", values, "app", R"("-1")"),
      // The lifted "name" replaces the endpoint's.
      line("jmx_Size", "Size", pool, "Alpha", "3"),
      line("jmx_Size", "Size", pool, "Beta", "5"),
      line("jmx_Size", "Size", pool, "\"x", "7"),
      "jmx_Count{_collectData=jolokia,attribute=Count,hostname=app-01,mbean=" + values +
          ",name=secure,os=linux,osfamily=debian} 42",
  };
  EXPECT_THAT(sink.Lines(), UnorderedElementsAreArray(want));
  // Every metric is a string as the endpoint wrote it, never quoted by force.
  for (const auto& m : sink.Metrics()) {
    EXPECT_EQ(eventmonitoring::KindName(m.value), "string") << m.name;
    EXPECT_FALSE(m.quoted) << m.name;
  }
  // The secure endpoint comes after the locked one, which failed on its own.
  EXPECT_TRUE(log->HasRun({{Level::Error, "Failed to get Jolokia metrics"},
                           {Level::Debug, "HTTP[401]: 401 Unauthorized"}}));
  EXPECT_EQ(log->Count("Failed to get Jolokia metrics"), 1u);
}

// One bulk read per endpoint per cycle, counted by the endpoint itself; the body is built once
// and sent unchanged.
TEST_F(JolokiaAgentTest, OneRequestPerEndpointPerCycle) {
  std::vector<std::unique_ptr<Jolokia>> clients;
  clients.push_back(Client({{.Mbean = "java.lang:type=Memory"},
                            {.Mbean = "java.lang:name=*,type=MemoryPool", .Name = {"name"}},
                            {.Mbean = "ostrel.test:type=Values"}}));
  auto secure = std::make_unique<Jolokia>(
      configurator::CollectJolokia{.Name = "secure",
                                   .Endpoint = TestAgent().SecureURL(),
                                   .HTTPUsername = TestAgent().user,
                                   .HTTPPassword = TestAgent().password,
                                   .MBeans = {{.Mbean = "java.lang:type=Threading"},
                                              {.Mbean = "java.lang:type=ClassLoading"}}},
      logger);
  ASSERT_TRUE(secure->Init().has_value());
  clients.push_back(std::move(secure));

  const auto [open, locked] = testing::Posts();
  RecordingSink sink;
  std::string firstBody;
  for (int cycle = 0; cycle < 3; ++cycle) {
    collectJolokia(Context{}, clients, kBase, sink, *logger, nullptr);
    if (cycle == 0) firstBody = clients[0]->requestQuery();
    EXPECT_EQ(clients[0]->requestQuery(), firstBody);
  }
  EXPECT_EQ(testing::Posts(), std::make_pair(open + 3, locked + 3));
  EXPECT_EQ(log->Count("Failed to get Jolokia metrics"), 0u);
  EXPECT_EQ(firstBody,
            R"([{"mbean":"java.lang:type=Memory","attribute":null,"type":"READ"},)"
            R"({"mbean":"java.lang:name=*,type=MemoryPool","attribute":null,"type":"READ"},)"
            R"({"mbean":"ostrel.test:type=Values","attribute":null,"type":"READ"}])");
}

// The password given for basic authentication, or written into the endpoint's URL, reaches
// no log line, no error text and no span, whatever happens to the request.
TEST_F(JolokiaAgentTest, ThePasswordNeverLeaves) {
  auto exporter = std::make_shared<tracing::InMemoryExporter>();
  ScopedProvider scoped(tracing::NewSimpleProvider(tracing::AlwaysOnSampler(), exporter));
  const std::string secret = "Pw:d3@sEcReT/x";
  const std::string inUrl = "in-URL-s3cr3t";
  const unsigned port = TestAgent().port;
  struct Case {
    std::string url;
    std::string user;
    std::string password;
  };
  const Case cases[] = {
      {TestAgent().SecureURL(), TestAgent().user, secret},
      {TestAgent().SecureURL(), TestAgent().user, TestAgent().password},
      {fmt::format("http://127.0.0.1:{}/nowhere/", port), "u", secret},
      {"http://127.0.0.1:1/jolokia/", "u", secret},
      {fmt::format("http://u:{}@127.0.0.1:{}/secure/jolokia/", inUrl, port), "", ""},
      {fmt::format("http://u:{}@127.0.0.1:1/jolokia/", inUrl), "", ""},
  };
  std::vector<std::unique_ptr<Jolokia>> clients;
  for (const Case& c : cases) {
    auto client = std::make_unique<Jolokia>(
        configurator::CollectJolokia{.Name = "app",
                                     .Endpoint = c.url,
                                     .HTTPUsername = c.user,
                                     .HTTPPassword = c.password,
                                     .MBeans = {{.Mbean = "java.lang:type=Memory"}}},
        logger);
    ASSERT_TRUE(client->Init().has_value());
    clients.push_back(std::move(client));
  }
  RecordingSink sink;
  auto [cycle, cycleCtx] =
      tracing::GetTracer("ostrel-agent/collector")->Start(Context{}, "Collect");
  collectJolokia(cycleCtx, clients, kBase, sink, *logger, nullptr);
  cycle->End();

  // One endpoint answered; the others failed, each in its own way.
  EXPECT_EQ(log->Count("Failed to get Jolokia metrics"), 5u);
  std::vector<std::string> debug;
  for (const LogLine& l : log->Lines()) {
    EXPECT_EQ(l.message.find(secret), std::string::npos) << l.message;
    EXPECT_EQ(l.message.find(inUrl), std::string::npos) << l.message;
    if (l.level == Level::Debug) debug.push_back(l.message);
  }
  EXPECT_THAT(debug, Contains("HTTP[401]: 401 Unauthorized"));
  EXPECT_THAT(debug, Contains("HTTP[404]: 404 Not Found"));
  EXPECT_TRUE(log->Has(Level::Info, fmt::format("Initialize the Jolokia collect data for "
                                                "\"http://u:***@127.0.0.1:{}/secure/jolokia/\"",
                                                port)));
  const auto spans = exporter->Spans();
  EXPECT_GE(spans.size(), 2 * std::size(cases) + 1);
  for (const tracing::SpanData& span : spans) {
    std::vector<std::string> texts = {span.name, span.status_description};
    for (const tracing::Attribute& a : span.attributes) {
      if (const auto* s = std::get_if<std::string>(&a.value)) texts.push_back(*s);
    }
    for (const tracing::SpanEvent& e : span.events) {
      for (const tracing::Attribute& a : e.attributes) {
        if (const auto* s = std::get_if<std::string>(&a.value)) texts.push_back(*s);
      }
    }
    for (const std::string& t : texts) {
      EXPECT_EQ(t.find(secret), std::string::npos) << span.name << ": " << t;
      EXPECT_EQ(t.find(inUrl), std::string::npos) << span.name << ": " << t;
    }
  }
}

// The spans of a cycle: "collectJolokia" under the cycle's, one child per endpoint named
// after it, each with "memory_alloc" whether its endpoint answered or not, on the tracer
// "collector/jolokia"; the request runs under the endpoint's span.
TEST_F(JolokiaAgentTest, OneSpanWithAChildPerEndpoint) {
  auto exporter = std::make_shared<tracing::InMemoryExporter>();
  ScopedProvider scoped(tracing::NewSimpleProvider(tracing::AlwaysOnSampler(), exporter));
  std::vector<std::unique_ptr<Jolokia>> clients;
  clients.push_back(Client({{.Mbean = "java.lang:type=Threading"}}, {}, "first"));
  clients.push_back(
      Client({{.Mbean = "java.lang:type=Threading"}}, {}, "down", "http://127.0.0.1:1/"));
  auto [cycle, cycleCtx] =
      tracing::GetTracer("ostrel-agent/collector")->Start(Context{}, "Collect");
  uint64_t reads = 0;
  RecordingSink sink;
  collectJolokia(cycleCtx, clients, kBase, sink, *logger, [&] { return 1000 * ++reads; });
  cycle->End();

  std::vector<tracing::SpanData> spans;
  std::vector<tracing::SpanData> requests;
  for (const auto& s : exporter->Spans()) {
    if (s.scope == "collector/jolokia") spans.push_back(s);
    if (s.scope == "ostrel-agent/http") requests.push_back(s);
  }
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].name, "collectJolokia-first");
  EXPECT_EQ(spans[1].name, "collectJolokia-down");
  EXPECT_EQ(spans[2].name, "collectJolokia");
  EXPECT_EQ(spans[2].parent_span_id, cycle->context().span_id);
  for (int i = 0; i < 3; ++i) {
    if (i < 2) {
      EXPECT_EQ(spans[i].parent_span_id, spans[2].context.span_id);
    }
    const tracing::AttributeValue* value = spans[i].FindAttribute("memory_alloc");
    ASSERT_NE(value, nullptr) << spans[i].name;
    EXPECT_EQ(*value, tracing::AttributeValue(int64_t{1000} * (i + 1))) << spans[i].name;
  }
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].parent_span_id, spans[0].context.span_id);
  EXPECT_EQ(requests[1].parent_span_id, spans[1].context.span_id);
}

// The agent stops between two cycles and starts again: the cycle without it logs the failure
// with the request's error, and the next cycle reads again over a new connection.
TEST_F(JolokiaAgentTest, AnAgentThatStopsAndStartsAgain) {
  std::vector<std::unique_ptr<Jolokia>> clients;
  clients.push_back(Client({{.Mbean = "ostrel.test:type=Values", .Attributes = {"Count"}}}));
  RecordingSink sink;
  const std::string count =
      "jmx_Count{_collectData=jolokia,attribute=Count,hostname=app-01,mbean=ostrel.test:type%3D"
      "Values,name=app,os=linux,osfamily=debian} 42";

  collectJolokia(Context{}, clients, kBase, sink, *logger, nullptr);
  EXPECT_THAT(sink.Lines(), ElementsAre(count));
  sink.Clear();

  ASSERT_TRUE(testing::AgentAction("down"));
  collectJolokia(Context{}, clients, kBase, sink, *logger, nullptr);
  EXPECT_THAT(sink.Lines(), IsEmpty());
  const std::vector<LogLine> lines = log->Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], (LogLine{Level::Error, "Failed to get Jolokia metrics"}));
  EXPECT_THAT(lines.back().message,
              ::testing::StartsWith(fmt::format("Post \"{}\": ", TestAgent().OpenURL())));

  ASSERT_TRUE(testing::AgentAction("up"));
  collectJolokia(Context{}, clients, kBase, sink, *logger, nullptr);
  EXPECT_THAT(sink.Lines(), ElementsAre(count));
  EXPECT_EQ(log->Count("Failed to get Jolokia metrics"), 1u);
}

}  // namespace
}  // namespace ostrel::collectdata::jolokia
