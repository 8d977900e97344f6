// The Jolokia source: Java applications expose their management beans (MBeans) over HTTP
// through a Jolokia agent. For each configured endpoint a Jolokia client sends one bulk read
// per collection cycle, with the body built once, and flattens the answer into readings: one per
// scalar attribute, one per member of a composite attribute, each value kept as the endpoint
// wrote it. collectJolokia queues them as "jmx_" metrics. The map server source reads its own
// endpoint with the same client.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collectdata/source.h"
#include "configurator/configurator.h"
#include "eventmanager/sink.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "utils/logger/logger.h"
#include "utils/tags.h"

namespace re2 {
class RE2;
}

namespace ostrel::collectdata::jolokia {

inline constexpr std::string_view kTracerName = "collector/jolokia";

// The longest a bulk read may take, from the connection to the last byte of the reply: an
// endpoint that never answers holds the cycle (every later source, every later endpoint) this
// long at most.
inline constexpr std::chrono::milliseconds kRequestTimeout{10'000};

// Tags as name and value, each name once: the few tags of one MBean, cheaper to make than a map.
using TagList = std::vector<std::pair<std::string, std::string>>;

// One reading. The texts point into the Readings that hold it.
struct Metrics {
  // The MBean: the requested name for a plain MBean (as the endpoint echoes it, keys in the
  // endpoint's order); for a pattern, the pattern when the entry lifts keys into tags, else the
  // matched MBean's name.
  std::string_view Mbean;
  std::string_view Attribute;
  // The attribute for a scalar attribute, the member's key for a member of a composite one.
  std::string_view Name;
  // The JSON text of the value as the endpoint wrote it: a string keeps its quotes and escapes,
  // a number its form (1.5E-7), a composite member that is itself an object its whole text.
  std::string_view Value;
  // The endpoint's configured tags and the keys lifted from the MBean's name; shared by the
  // readings of one MBean. Never null.
  const TagList* AdditionalTags = nullptr;
};

// The readings of one bulk read, with the reply and the texts they point into. Moving keeps
// every reading valid; copying is not allowed, since the copies would point into the original.
class Readings {
 public:
  Readings() = default;
  Readings(Readings&&) = default;
  Readings& operator=(Readings&&) = default;
  Readings(const Readings&) = delete;
  Readings& operator=(const Readings&) = delete;

  const std::vector<Metrics>& metrics() const { return metrics_; }
  auto begin() const { return metrics_.begin(); }
  auto end() const { return metrics_.end(); }
  size_t size() const { return metrics_.size(); }
  bool empty() const { return metrics_.empty(); }
  const Metrics& operator[](size_t i) const { return metrics_[i]; }

 private:
  friend class Decoder;
  friend class Jolokia;
  std::string body_;               // the reply, padded for the parser
  std::deque<std::string> texts_;  // names that held escapes, unescaped, in chunks that never
                                   // grow past their first capacity
  std::deque<TagList> tags_;       // the tag lists the readings share
  std::vector<Metrics> metrics_;
};

// One key lifted from the MBean names a pattern matches: the expression "[,:]<key>=([^,]+)",
// compiled once with the request body.
struct LiftedKey {
  std::string key;
  std::shared_ptr<const re2::RE2> expression;
  // The compile error, when the key makes no valid expression.
  std::string error;
  // The key has no character that means something in an expression: it is looked for as
  // text, which gives the expression's match without running it.
  bool literal = false;
};

// The text the key's expression captures in `mbean` (the first match), if it matches.
std::optional<std::string_view> Lift(const LiftedKey& key, std::string_view mbean);

// The client of one endpoint. Used from one thread at a time (the collector's).
class Jolokia {
 public:
  // A null logger drops everything.
  Jolokia(configurator::CollectJolokia config, std::shared_ptr<logger::Logger> logger);
  ~Jolokia();

  // Logs which endpoint it reads, and makes the HTTP client when none is set. Never fails.
  Result<> Init();

  const std::string& GetName() const { return config_.Name; }
  const configurator::CollectJolokia& config() const { return config_; }

  // One bulk read: a POST of the request body to the endpoint. Fails as a whole on a transport
  // error, a status other than 200 ("HTTP[404]: 404 Not Found") or a reply that is not a JSON
  // array of response elements; an element whose readings cannot be made is logged ("Error
  // during parsing data for mbean <mbean>") and left out.
  Result<Readings> Collect(const Context& ctx);

  // Builds the request body and the lifted keys, once; later calls do nothing.
  Result<> prepareQuery();
  // Decodes a reply to the request body (after prepareQuery), logging the elements it leaves
  // out.
  Result<Readings> parseResponse(std::string body);

  const std::string& requestQuery() const { return requestQuery_; }

  // Set before Init to use another client; Init makes one from the shared factory otherwise.
  std::shared_ptr<platform::HTTPClient> httpClient;
  // The bound on each bulk read.
  std::chrono::milliseconds requestTimeout = kRequestTimeout;

 private:
  configurator::CollectJolokia config_;
  std::shared_ptr<logger::Logger> logger_;
  // The configured tags, as the readings carry them.
  TagList tags_;
  std::string requestQuery_;
  // The Name list of each Mbean text, as lifted keys.
  std::map<std::string, std::vector<LiftedKey>, std::less<>> mbeanName_;
  // The parser's buffers, kept from one reply to the next while they stay small.
  struct Parser;
  std::unique_ptr<Parser> parser_;
  // How many readings the last reply gave: the next one is read into room made at once.
  size_t lastReadings_ = 0;
};

// Queues the readings of every endpoint, in configuration order, under the span
// "collectJolokia" with one child span "collectJolokia-<name>" per endpoint. An endpoint that
// fails logs "Failed to get Jolokia metrics" and queues nothing; the others go on.
void collectJolokia(const Context& ctx, std::span<const std::unique_ptr<Jolokia>> clients,
                    const utils::Tags& baseTags, eventmanager::EventSink& events,
                    logger::Logger& logger, const MemoryAllocReader& memoryAlloc);

// The source as the collector calls it: one client per `collect.jolokia` entry, each Init'ed.
Result<std::unique_ptr<Source>> NewSource(const Setup& setup);

}  // namespace ostrel::collectdata::jolokia
