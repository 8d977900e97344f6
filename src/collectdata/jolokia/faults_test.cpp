// What the Jolokia client makes of replies a real agent does not give: a stand-in endpoint on
// the loopback interface answers each request with the reply a case chooses (bodies that are
// not lists, broken or truncated JSON, error statuses, a reply that never comes or never ends),
// and the decoding of bodies handed straight to the client.
#include <re2/re2.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collectdata/jolokia/jolokia.h"
#include "eventmanager/sink_testing.h"
#include "support/loopback_server.h"
#include "utils/logger/logger_testing.h"

namespace ostrel::collectdata::jolokia {
namespace {

using eventmanager::testing::RecordingSink;
using logger::Level;
using logger::testing::LogLine;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using namespace std::chrono_literals;

// A reading as text: "mbean | attribute | name | value | tag=value ...".
std::vector<std::string> Texts(const Readings& readings) {
  std::vector<std::string> out;
  for (const Metrics& m : readings) {
    std::string t = fmt::format("{} | {} | {} | {}", m.Mbean, m.Attribute, m.Name, m.Value);
    const std::map<std::string, std::string> tags(m.AdditionalTags->begin(),
                                                  m.AdditionalTags->end());
    for (const auto& [k, v] : tags) t += fmt::format(" | {}={}", k, v);
    out.push_back(t);
  }
  return out;
}

// Answers POST /reply with the body set by the test, /status/<n> with that status, /stall not
// at all (until the stand-in goes away), /endless with a body that never ends, /cut with half a
// body and a closed connection.
class StandIn {
 public:
  StandIn() {
    httplib::Server& http = loopback_.server();
    http.Post("/reply", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++posts_;
      res.set_content(body_, "text/plain");
    });
    http.Post(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("[]", "text/plain");
    });
    http.Post("/stall", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      released_.wait_for(lock, 30s, [this] { return closing_; });
      res.set_content("[]", "text/plain");
    });
    http.Post("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        static const std::string block(1 << 20, ' ');
        return sink.write(block.data(), block.size());
      });
    });
    http.Post("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset > 0) return false;  // the connection closes without the last chunk
        const std::string half = R"([{"request":{"mbean":"a:b=c"},"value":{"A":)";
        return sink.write(half.data(), half.size());
      });
    });
    http.set_keep_alive_timeout(1);
    loopback_.Start();
  }
  ~StandIn() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    released_.notify_all();
    loopback_.Stop();
  }

  void Reply(std::string body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }
  int posts() const {
    std::lock_guard lock(mu_);
    return posts_;
  }
  std::string URL(std::string_view path) const { return loopback_.URL(path); }

 private:
  mutable std::mutex mu_;
  std::condition_variable released_;
  bool closing_ = false;
  std::string body_ = "[]";
  int posts_ = 0;
  // Last: it stops serving before what the handlers use goes.
  ostrel::testing::LoopbackServer loopback_;
};

class JolokiaFaultsTest : public ::testing::Test {
 protected:
  std::shared_ptr<logger::testing::RecordingBackend> log =
      std::make_shared<logger::testing::RecordingBackend>();
  std::shared_ptr<logger::Logger> logger = std::make_shared<logger::Logger>(log);

  std::unique_ptr<Jolokia> Client(std::string url,
                                  std::vector<configurator::CollectJolokiaMBean> mbeans = {},
                                  configurator::StringMap tags = {}) {
    auto client = std::make_unique<Jolokia>(
        configurator::CollectJolokia{
            .Name = "app", .Endpoint = std::move(url), .MBeans = std::move(mbeans), .Tags = tags},
        logger);
    EXPECT_TRUE(client->Init().has_value());
    EXPECT_TRUE(client->prepareQuery().has_value());
    return client;
  }
};

// Bodies that fail the whole endpoint, wherever the fault lies, even after elements that
// were fine: nothing of the reply is kept.
TEST_F(JolokiaFaultsTest, BodiesThatAreNotAListOfReadsFailTheEndpoint) {
  const std::string good = R"({"request":{"mbean":"a:b=c"},"value":{"A":1},"status":200})";
  struct Case {
    std::string body;
    std::string error;  // the whole text, or its start when it ends with "..."
  };
  const Case cases[] = {
      {R"({"request":{"mbean":"a:b=c"},"value":{"A":1}})", "decode the reply: not a JSON array"},
      {R"("a list")", "decode the reply: not a JSON array"},
      {"[" + good + ",1]", "decode the reply: element 1: not an object"},
      {"[" + good + R"(,{"request":{"mbean":"a:b=c"},"value":[1]}])",
       "decode the reply: element 1: \"value\" is not an object"},
      {R"([{"request":"a:b=c","value":{"A":1}}])",
       "decode the reply: element 0: \"request\" is not an object"},
      {R"([{"request":{"mbean":7},"value":{"A":1}}])",
       "decode the reply: element 0: \"mbean\" is not a string"},
      {"[" + good + R"(,{"request":{"mbean":"a:b=c"},"status":200.0}])",
       "decode the reply: element 1: \"status\" is not a 64-bit integer"},
      {R"([{"request":{"mbean":"a:b=c"},"timestamp":"now"}])",
       "decode the reply: element 0: \"timestamp\" is not a 64-bit integer"},
      // Broken JSON: cut short, in a part the client does not read, in a value it keeps.
      {"[" + good, "decode the reply: ..."},
      {"[" + good + R"(,{"request":{"mbean":"a:b=c"},"stacktrace":tru}])", "decode the reply: ..."},
      {R"([{"request":{"mbean":"a:b=c"},"value":{"A":01}}])", "decode the reply: ..."},
      {R"([{"request":{"mbean":"a:b=c"},"value":{"A":{"x":[1,}}}])", "decode the reply: ..."},
      {R"([{"request":{"mbean":"a:b=c"},"value":{"A":"bad \q escape"}}])", "decode the reply: ..."},
      {R"([{"request":{"mbean":"a:b=c"},"value":{"b\ad":1}}])", "decode the reply: ..."},
      {"[" + good + "] trailing", "decode the reply: ..."},
      {"", "decode the reply: ..."},
      {std::string(100000, '['), "decode the reply: ..."},
  };
  StandIn endpoint;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 120));
    auto client = Client(endpoint.URL("/reply"), {{.Mbean = "a:b=c"}});
    endpoint.Reply(c.body);
    Result<Readings> readings = client->Collect(Context{});
    ASSERT_FALSE(readings.has_value()) << ::testing::PrintToString(Texts(*readings));
    if (c.error.ends_with("...")) {
      EXPECT_THAT(readings.error().message, StartsWith(c.error.substr(0, c.error.size() - 3)));
    } else {
      EXPECT_EQ(readings.error().message, c.error);
    }
  }
  EXPECT_THAT(log->Lines(), ::testing::Each(::testing::Field(&LogLine::level, Level::Info)));
}

// Replies that are read: null for the list, failed reads (no value), a value before the request
// it answers, keys in any case and with escapes, null attributes and patterns that matched
// nothing.
TEST_F(JolokiaFaultsTest, RepliesThatAreRead) {
  struct Case {
    std::string body;
    std::vector<std::string> readings;
  };
  const Case cases[] = {
      {"null", {}},
      {"[]", {}},
      {R"([null,{"request":{"mbean":"a:b=c"},"error":"javax.management.InstanceNotFoundException",)"
       R"("error_type":"x","status":404},{"request":{"mbean":"a:b=c"},"value":{"A":1}}])",
       {"a:b=c | A | A | 1 | env=prod"}},
      {R"([{"value":{"a:name=x,type=T":{"A":1}},"timestamp":1,"request":{"mbean":"a:name=*,type=T"}}])",
       {"a:name=*,type=T | A | A | 1 | env=prod | name=x"}},
      {R"([{"Request":{"MBEAN":"a:b=c","mbean":"a:b=d"},"VALUE":{"A":true}}])",
       {"a:b=d | A | A | true | env=prod"}},
      {R"([{"request":{"mbean":"a:name=\"q\\\"x\",type=T"},"value":{"\u0041t\/tr":{"k\u00e9y":"v"}}}])",
       {R"(a:name="q\"x",type=T | At/tr | kéy | "v" | env=prod)"}},
      {R"([{"request":{"mbean":"a:name=*,type=T"},"value":{"a:name=x,type=T":null,)"
       R"("a:name=y,type=T":{"A":null,"B":{}}}},{"request":{"mbean":"n:name=*,type=T"},"value":{}}])",
       {}},
      {R"([ { "request" : { "mbean" : "a:b=c" } , "value" : { "A" : 1.5e+3 , "B" : [ 1 , 2 ] ,)"
       R"( "C" : { "x" : { "y" : [ ] } } } } ])",
       {"a:b=c | A | A | 1.5e+3 | env=prod", "a:b=c | B | B | [ 1 , 2 ] | env=prod",
        R"(a:b=c | C | x | { "y" : [ ] } | env=prod)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto client = Client("http://127.0.0.1:1/", {{.Mbean = "a:name=*,type=T", .Name = {"name"}}},
                         {{"env", "prod"}});
    Result<Readings> readings = client->parseResponse(c.body);
    ASSERT_TRUE(readings.has_value()) << readings.error().message;
    EXPECT_THAT(Texts(*readings), ElementsAreArray(c.readings));
  }
  for (const LogLine& l : log->Lines()) EXPECT_NE(l.level, Level::Error) << l.message;
}

// An element whose readings cannot be made loses them all, logged with its MBean; the other
// elements go on. A matched MBean whose attributes are not an object, and a lifted key that makes
// no valid expression.
TEST_F(JolokiaFaultsTest, AnElementThatCannotBeReadIsLeftOut) {
  const std::string other = R"({"request":{"mbean":"b:c=d"},"value":{"B":2}})";
  struct Case {
    std::vector<std::string> names;
    std::string element;
    std::vector<LogLine> log;
  };
  const Case cases[] = {
      {{"name"},
       R"({"request":{"mbean":"a:name=*,type=T"},"value":{"a:name=y,type=T":{"A":1},)"
       R"("a:name=x,type=T":5}})",
       {{Level::Debug, "the attributes of \"a:name=x,type=T\" are not an object: 5"},
        {Level::Error, "Error during parsing data for mbean a:name=*,type=T"}}},
      {{},
       R"({"request":{"mbean":"a:name=*,type=T"},"value":{"a:name=x,type=T":["A"]}})",
       {{Level::Debug, "the attributes of \"a:name=x,type=T\" are not an object: [\"A\"]"},
        {Level::Error, "Error during parsing data for mbean a:name=*,type=T"}}},
      {{"name", "na(me"},
       R"({"request":{"mbean":"a:name=*,type=T"},"value":{"a:name=x,type=T":{"A":1}}})",
       {{Level::Error, "Error during parsing data for mbean a:name=*,type=T"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    log = std::make_shared<logger::testing::RecordingBackend>();
    logger = std::make_shared<logger::Logger>(log);
    auto client = Client("http://127.0.0.1:1/", {{.Mbean = "a:name=*,type=T", .Name = c.names}});
    Result<Readings> readings =
        client->parseResponse("[" + other + "," + c.element + "," + other + "]");
    ASSERT_TRUE(readings.has_value()) << readings.error().message;
    EXPECT_THAT(Texts(*readings), ElementsAre("b:c=d | B | B | 2", "b:c=d | B | B | 2"));
    std::vector<LogLine> lines = log->Lines();
    lines.erase(lines.begin());  // Init's
    EXPECT_THAT(lines, ElementsAreArray(c.log));
  }
}

// A key that is plain text is looked for without running its expression, with the same
// result as the expression: the leftmost match, a value of at least one character that runs to
// the next comma.
TEST(JolokiaLiftedKeys, PlainKeysMatchLikeTheirExpression) {
  const std::string names[] = {
      "a:name=x,type=T", "a:type=T,name=x",  "a:name=,type=T,name=late", "a:name=,type=T",
      "a:type=T,name=",  "a:xname=1,name=2", "a:name=\"q,r\",type=T",    "a:name=x=y,type=T",
      "name=x,type=T",   "a:type=T",         "a:na-me=5,name=6",         "",
  };
  for (const std::string key : {"name", "type", "na-me", "x", "ty"}) {
    auto expression = std::make_shared<RE2>(fmt::format("[,:]{}=([^,]+)", key));
    ASSERT_TRUE(expression->ok());
    const LiftedKey literal{key, expression, "", true};
    const LiftedKey compiled{key, expression, "", false};
    for (const std::string& name : names) {
      EXPECT_EQ(Lift(literal, name), Lift(compiled, name)) << key << " in " << name;
    }
  }
  const LiftedKey dot{"n.me", std::make_shared<RE2>("[,:]n.me=([^,]+)"), "", false};
  EXPECT_EQ(Lift(dot, "a:name=x,type=T"), std::optional<std::string_view>("x"));
}

// Status lines other than 200, and replies cut short or without end: the endpoint fails with the
// reason, after one request each.
TEST_F(JolokiaFaultsTest, StatusesAndBrokenTransfers) {
  StandIn endpoint;
  struct Case {
    std::string path;
    std::string error;  // the start of the text
  };
  const Case cases[] = {
      {"/status/401", "HTTP[401]: 401 Unauthorized"},
      {"/status/404", "HTTP[404]: 404 Not Found"},
      {"/status/500", "HTTP[500]: 500 Internal Server Error"},
      {"/status/204", "HTTP[204]: 204 No Content"},
      {"/cut", fmt::format("Post \"{}\": ", endpoint.URL("/cut"))},
      {"/endless", fmt::format("Post \"{}\": response body larger than 67108864 bytes",
                               endpoint.URL("/endless"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto client = Client(endpoint.URL(c.path), {{.Mbean = "a:b=c"}});
    Result<Readings> readings = client->Collect(Context{});
    ASSERT_FALSE(readings.has_value());
    EXPECT_THAT(readings.error().message, StartsWith(c.error));
  }
}

// An endpoint that takes the request and never answers holds the cycle no longer than the
// request's time limit, and the endpoints after it still report.
TEST_F(JolokiaFaultsTest, AHungEndpointIsGivenUpOnAndTheOthersReport) {
  EXPECT_EQ(Jolokia(configurator::CollectJolokia{}, nullptr).requestTimeout, kRequestTimeout);
  StandIn endpoint;
  endpoint.Reply(R"([{"request":{"mbean":"a:b=c"},"value":{"A":1}}])");
  std::vector<std::unique_ptr<Jolokia>> clients;
  clients.push_back(Client(endpoint.URL("/stall"), {{.Mbean = "a:b=c"}}));
  clients[0]->requestTimeout = 500ms;
  clients.push_back(Client(endpoint.URL("/reply"), {{.Mbean = "a:b=c"}}));
  RecordingSink sink;
  const auto started = std::chrono::steady_clock::now();
  collectJolokia(Context{}, clients, {{"hostname", "h"}}, sink, *logger, nullptr);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5s);
  EXPECT_THAT(sink.Lines(), ElementsAre("jmx_A{_collectData=jolokia,attribute=A,hostname=h,"
                                        "mbean=a:b%3Dc,name=app} 1"));
  EXPECT_EQ(log->Count("Failed to get Jolokia metrics"), 1u);
  const std::vector<LogLine> lines = log->Lines();
  ASSERT_EQ(lines.size(), 4u);  // Init's two, then the failure
  EXPECT_EQ(lines[2], (LogLine{Level::Error, "Failed to get Jolokia metrics"}));
  EXPECT_THAT(lines[3].message, StartsWith(fmt::format("Post \"{}\": Operation timed out after ",
                                                       endpoint.URL("/stall"))));
}

}  // namespace
}  // namespace ostrel::collectdata::jolokia
