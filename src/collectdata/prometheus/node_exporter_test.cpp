// Against a real exporter: Debian's prometheus-node-exporter on a free loopback port, scraped in
// both of its formats. The two readings of the same moment must agree: the same families with
// the same types, the same series with the same labels, and the same values but for figures
// that move between two scrapes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "collectdata/prometheus/prometheus.h"
#include "support/background.h"

namespace ostrel::collectdata::prometheus {
namespace {

constexpr const char* kExporter = "/usr/bin/prometheus-node-exporter";

// A loopback port free a moment ago.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  close(fd);
  return ntohs(address.sin_port);
}

// One series of a reading, by family and label set.
struct Key {
  std::string family;
  std::map<std::string, std::string> labels;
  auto operator<=>(const Key&) const = default;
};
struct Seen {
  std::string type;
  double value;
};
using Reading = std::map<Key, Seen>;

Reading ByKey(const std::vector<Metrics>& metrics) {
  Reading reading;
  for (const Metrics& m : metrics) {
    Key key{m.Name, {m.Tags.begin(), m.Tags.end()}};
    EXPECT_TRUE(reading.emplace(key, Seen{std::string(m.Type), m.Value}).second)
        << "twice: " << m.Name;
  }
  return reading;
}

// Figures that may move any way between two scrapes a few milliseconds apart: the exporter's
// own memory and threads, the host's memory and process counts, the time each collector took.
bool Moving(const std::string& family) {
  for (std::string_view prefix : {"go_", "process_", "node_memory_", "node_procs_",
                                  "node_scrape_collector_duration_seconds"}) {
    if (family.starts_with(prefix)) return true;
  }
  return false;
}

class NodeExporter {
 public:
  NodeExporter() : port_(FreePort()) {
    process_ = std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{kExporter, fmt::format("--web.listen-address=127.0.0.1:{}", port_),
                                 "--collector.disable-defaults", "--collector.cpu",
                                 "--collector.loadavg", "--collector.meminfo", "--collector.stat",
                                 "--collector.uname", "--collector.time", "--collector.netdev"});
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/metrics", port_); }
  testing::BackgroundProcess& process() { return *process_; }

 private:
  int port_;
  std::unique_ptr<testing::BackgroundProcess> process_;
};

TEST(NodeExporter, BothFormatsOfTheSameMomentAgree) {
  ASSERT_EQ(access(kExporter, X_OK), 0)
      << kExporter << " is missing: scripts/install-deps.sh installs prometheus-node-exporter";
  NodeExporter exporter;
  auto client = platform::CreateHTTPClient({});
  auto get = [&](std::string_view accept) {
    return client->Do(Context{}, {.url = exporter.URL(),
                                  .headers = {{"Accept", std::string(accept)}},
                                  .timeout = std::chrono::seconds(10)});
  };
  const std::string_view kText = "text/plain;version=0.0.4";
  ASSERT_TRUE(testing::WaitFor([&] { return get(kText).has_value(); }, std::chrono::seconds(10)))
      << exporter.process().err();

  Prometheus scraper({.Name = "node", .URL = exporter.URL()}, logger::Discard());
  ASSERT_TRUE(scraper.Init().has_value());
  // Text, protocol buffers, text: a moving counter read in protocol buffers lies between the
  // two text readings.
  auto before = get(kText);
  auto protobuf = get(kAcceptHeader);
  auto after = get(kText);
  for (const auto* r : {&before, &protobuf, &after}) {
    ASSERT_TRUE(r->has_value()) << r->error().message;
    ASSERT_EQ((*r)->status, 200);
  }
  // Our Accept header gets the exporter's protocol buffers.
  EXPECT_EQ(protobuf->Header("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited");
  EXPECT_EQ(before->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");

  auto parse = [&](const platform::HTTPResponse& response) {
    auto metrics = scraper.parse(response.body, response.Header("Content-Type"));
    EXPECT_TRUE(metrics.has_value()) << metrics.error().message;
    return metrics ? ByKey(*metrics) : Reading{};
  };
  const Reading first = parse(*before), middle = parse(*protobuf), last = parse(*after);

  std::set<std::string> families, types;
  for (const auto& [key, seen] : middle) {
    families.insert(key.family);
    types.insert(seen.type);
  }
  for (const char* family : {"node_cpu_seconds_total", "node_load1", "node_uname_info",
                             "go_gc_duration_seconds", "node_network_receive_bytes_total"}) {
    EXPECT_TRUE(families.contains(family)) << family;
  }
  EXPECT_EQ(types, (std::set<std::string>{"COUNTER", "GAUGE", "SUMMARY"}));

  // The same series: the protocol-buffer reading against each text reading.
  for (const Reading* text : {&first, &last}) {
    std::vector<std::string> onlyText, onlyProtobuf;
    for (const auto& [key, seen] : *text) {
      if (!middle.contains(key)) onlyText.push_back(key.family);
    }
    for (const auto& [key, seen] : middle) {
      if (!text->contains(key)) onlyProtobuf.push_back(key.family);
    }
    EXPECT_EQ(onlyText, std::vector<std::string>{});
    EXPECT_EQ(onlyProtobuf, std::vector<std::string>{});
  }
  size_t compared = 0;
  for (const auto& [key, seen] : middle) {
    auto a = first.find(key), b = last.find(key);
    if (a == first.end() || b == last.end()) continue;
    SCOPED_TRACE(key.family);
    EXPECT_EQ(seen.type, a->second.type);
    if (Moving(key.family)) continue;
    const double low = std::min(a->second.value, b->second.value);
    const double high = std::max(a->second.value, b->second.value);
    // Counters only grow; a gauge of these collectors may step a little past both readings.
    const double slack =
        seen.type == "COUNTER" ? 0 : 0.05 * std::max(std::abs(low), std::abs(high));
    EXPECT_GE(seen.value, low - slack);
    EXPECT_LE(seen.value, high + slack);
    ++compared;
  }
  EXPECT_GT(compared, 20u);

  // The scraper's own round trip gets the same series.
  auto collected = scraper.Collect(Context{});
  ASSERT_TRUE(collected.has_value()) << collected.error().message;
  std::set<std::string> collectedFamilies;
  for (const Metrics& m : *collected) collectedFamilies.insert(m.Name);
  EXPECT_EQ(collectedFamilies, families);
}

}  // namespace
}  // namespace ostrel::collectdata::prometheus
