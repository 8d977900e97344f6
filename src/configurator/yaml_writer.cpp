/*
 * Turns a Configurator into YAML text in two passes. The From functions first build a tree of Node
 * values through Record, which drops empty fields as it goes, so a record left with nothing is
 * itself dropped by the record around it. The Emit functions then walk the tree, calling each
 * other, and append to one output string while passing the indentation down. Texts stay raw in the
 * tree and are quoted only while printing, in YAMLScalar; invalid UTF-8 is therefore found in the
 * second pass and travels back up to EncodeYAML as an error.
 */
#include "configurator/yaml_writer.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ostrel::configurator {

namespace {

// A document is first built as a small tree and then printed, because whether a record is
// written at all depends on whether anything below it is.
struct Entry;

// The kind decides which other fields count: text and literal for a scalar, entries for a map,
// items for a sequence. A default-made Node is an empty map. Entry holds a Node by value, so a
// Node can reach its entries only through a container such as the vector.
struct Node {
  enum class Kind { kScalar, kMap, kSeq };
  Kind kind = Kind::kMap;
  // For scalars: the text, and whether it is already in YAML form (numbers, booleans, null) or
  // is a string that still has to be quoted as needed.
  std::string text;
  bool literal = false;
  std::vector<Entry> entries;  // kMap, in output order
  std::vector<Node> items;     // kSeq

  // A scalar is never empty here, even with no text. Record::Add has its own test for scalars, and
  // EmitSeq uses this one to find collections that have no lines of their own.
  bool Empty() const {
    return (kind == Kind::kMap && entries.empty()) || (kind == Kind::kSeq && items.empty());
  }
};

// Entries sit in a vector, so they print in the order they were added, and nothing here checks for
// a repeated key.
struct Entry {
  std::string key;
  Node value;
};

// The text is printed exactly as given, with no quoting and no UTF-8 check, so it must already be
// valid YAML on one line.
Node Literal(std::string text) {
  return Node{.kind = Node::Kind::kScalar, .text = std::move(text), .literal = true};
}
Node Text(std::string text) {
  return Node{.kind = Node::Kind::kScalar, .text = std::move(text)};
}
Node Bool(bool v) {
  return Literal(v ? "true" : "false");
}
Node Int(int64_t v) {
  return Literal(std::to_string(v));
}

// Without a format, to_chars gives the shortest text that reads back as the same double, such as
// 0.25 or 1e-07. Infinities and not-a-number are handled first because "inf" and "nan" hold
// neither '.' nor 'e' and would come out as "inf.0" and "nan.0".
Node Double(double v) {
  if (std::isnan(v)) return Literal(".nan");
  if (std::isinf(v)) return Literal(v > 0 ? ".inf" : "-.inf");
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, ec == std::errc() ? end : buf);
  // A whole number keeps a fraction so that it reads back as a floating number, not an integer.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return Literal(std::move(s));
}

Node Seq() {
  return Node{.kind = Node::Kind::kSeq};
}
Node Map() {
  return Node{.kind = Node::Kind::kMap};
}

// Adds the fields of one record in order, leaving out empty ones unless told to keep them.
class Record {
 public:
  // Emptiness is worked out before the value is moved into the tree. Collections are judged by
  // Node::Empty and scalars by IsZero; `always` overrides both.
  Record& Add(std::string key, Node value, bool always = false) {
    bool empty = value.Empty() || (value.kind == Node::Kind::kScalar && IsZero(value));
    if (always || !empty) node_.entries.push_back({std::move(key), std::move(value)});
    return *this;
  }
  Record& Add(std::string key, const std::string& v, bool always = false) {
    return Add(std::move(key), Text(v), always);
  }
  // A const char* argument would land here and not in the string overload, because pointer to bool
  // is a built-in conversion; pass a std::string.
  Record& Add(std::string key, bool v, bool always = false) {
    return Add(std::move(key), Bool(v), always);
  }
  // A narrower integer converts equally well to bool and to int64_t, so the call would be
  // ambiguous. The caller has to widen it first, as FromOutput does for SendMaxEvents.
  Record& Add(std::string key, int64_t v, bool always = false) {
    return Add(std::move(key), Int(v), always);
  }
  // Moves the tree out, so it must be the last call on a Record. With no field kept it returns an
  // empty map, which an enclosing Add then leaves out.
  Node Done() { return std::move(node_); }

 private:
  // Compares the printed form, so negative zero needs its own spelling. A text counts as zero only
  // when it has no characters: a string field holding "0" or "false" is still written. A null
  // literal is not zero either.
  static bool IsZero(const Node& n) {
    if (!n.literal) return n.text.empty();
    return n.text == "false" || n.text == "0" || n.text == "0.0" || n.text == "-0.0";
  }
  Node node_ = Map();
};

// Items are pushed directly and not through Record, so an empty text keeps its place in the list.
Node StringList(const std::vector<std::string>& list) {
  Node n = Seq();
  for (const auto& s : list) n.items.push_back(Text(s));
  return n;
}

// Also bypasses Record, so a key with an empty text is kept. The entries follow the iteration
// order of the map.
Node Strings(const StringMap& map) {
  Node n = Map();
  for (const auto& [k, v] : map) n.entries.push_back({k, Text(v)});
  return n;
}

// Recurses through nested lists and maps and, unlike a Record, keeps null, false, zero and empty
// values. A value that passes none of the tests is taken to be a map, so a new kind of value needs
// its own branch before that point.
Node FromValue(const utils::Value& value) {
  if (value.IsNull()) return Literal("null");
  if (value.IsBool()) return Bool(value.AsBool());
  if (value.IsInt()) return Int(value.AsInt());
  if (value.IsDouble()) return Double(value.AsDouble());
  if (value.IsString()) return Text(value.AsString());
  if (value.IsList()) {
    Node n = Seq();
    for (const auto& item : value.AsList()) n.items.push_back(FromValue(item));
    return n;
  }
  Node n = Map();
  for (const auto& [k, v] : value.AsMap()) n.entries.push_back({k, FromValue(v)});
  return n;
}

// Each element gives one item, even when its record has no fields left; such an item prints as {}.
// `item` can be a lambda or a function such as FromDatabase.
template <typename T, typename F>
Node ListOf(const std::vector<T>& list, F&& item) {
  Node n = Seq();
  for (const auto& v : list) n.items.push_back(item(v));
  return n;
}

// ProfilingPort is a text, so a port of 6060 is printed as "6060" in quotes, whereas the integer
// listen_port in FromGateway is not.
Node FromAgent(const AgentConfig& c) {
  return Record()
      .Add("profiling", c.Profiling)
      .Add("profiling_port", c.ProfilingPort)
      .Add("auto_reload", c.AutoReload)
      .Done();
}

// Sub-records are finished before the outer one so that Add can see whether they are empty. The
// two fields added with `always` keep the output block from ever being empty.
Node FromOutput(const OutputConfig& c) {
  Node gateway = Record()
                     .Add("url", c.Gateway.URL)
                     .Add("auth_token", c.Gateway.AuthToken)
                     .Add("cert_ca", c.Gateway.CertCA)
                     .Done();
  const auto& r = c.Retention;
  Node retention = Record()
                       .Add("store_path", r.StorePath)
                       .Add("max_event", r.MaxEvent)
                       .Add("retry_timeout", r.RetryTimeout)
                       .Add("send_timeout", r.SendTimeout)
                       .Add("file_number_limit", r.FileNumberLimit)
                       .Done();
  Node keys = ListOf(c.Updater.Keys, [](const OutputUpdaterKeyConfig& k) {
    return Record().Add("keytype", k.KeyType).Add("keyval", Strings(k.KeyVal)).Done();
  });
  Node updater = Record().Add("endpoint", c.Updater.Endpoint).Add("keys", std::move(keys)).Done();
  return Record()
      .Add("token", c.Token)
      .Add("gateway", std::move(gateway))
      .Add("data_endpoint", c.DataEndpoint)
      .Add("send_interval", c.SendInterval, true)
      .Add("send_max_events", int64_t{c.SendMaxEvents}, true)
      .Add("proxy_url", c.ProxyURL)
      .Add("proxy_ssl_insecure", c.ProxySSLInsecure)
      .Add("retention", std::move(retention))
      .Add("updater", std::move(updater))
      .Done();
}

// Emptiness can climb several levels: with both DSNs unset `web` is an empty map and is left out,
// and if the other three values are empty too, FromCollect leaves out the whole ostrel block.
Node FromOstrel(const CollectOstrelConfig& c) {
  Node web = Record()
                 .Add("config_dsn", c.OstrelWeb.ConfigDatabaseDSN)
                 .Add("storage_dsn", c.OstrelWeb.StorageDatabaseDSN)
                 .Done();
  Node map = Record()
                 .Add("dsn", c.OstrelMAP.DSN)
                 .Add("url", c.OstrelMAP.URL)
                 .Add("http_username", c.OstrelMAP.HTTPUsername)
                 .Add("http_password", c.OstrelMAP.HTTPPassword)
                 .Done();
  return Record()
      .Add("ostrelengine_stats_file", c.OstrelEngineStatsFile)
      .Add("ostrelbroker_stats_files", StringList(c.OstrelBrokerStatsFiles))
      .Add("ostrelweb", std::move(web))
      .Add("ostrelmap", std::move(map))
      .Done();
}

Node FromDatabase(const CollectDatabaseConfig& c) {
  Node partitions = ListOf(c.Partitions, [](const CollectDatabasePartition& p) {
    return Record().Add("tablename", p.TableName).Add("type_range", p.TypeRange).Done();
  });
  return Record()
      .Add("type", c.Type)
      .Add("dsn", c.DSN)
      .Add("metrics", c.Metrics)
      .Add("partitions", std::move(partitions))
      .Add("table_size", StringList(c.TableSize))
      .Add("tags", Strings(c.Tags))
      .Done();
}

Node FromJolokia(const CollectJolokia& c) {
  Node mbeans = ListOf(c.MBeans, [](const CollectJolokiaMBean& m) {
    return Record()
        .Add("mbean", m.Mbean)
        .Add("attributes", StringList(m.Attributes))
        .Add("name", StringList(m.Name))
        .Add("prefixname", m.PrefixName)
        .Done();
  });
  return Record()
      .Add("name", c.Name)
      .Add("endpoint", c.Endpoint)
      .Add("http_username", c.HTTPUsername)
      .Add("http_password", c.HTTPPassword)
      .Add("mbeans", std::move(mbeans))
      .Add("tags", Strings(c.Tags))
      .Done();
}

Node FromPrometheus(const CollectPromConfig& c) {
  return Record()
      .Add("name", c.Name)
      .Add("url", c.URL)
      .Add("ssl_skip_verify", c.SslSkipVerify)
      .Add("bearer_token", c.BearerToken)
      .Add("tags", Strings(c.Tags))
      .Done();
}

Node FromProcesses(const CollectProcesses& c) {
  Node process = ListOf(c.Process, [](const CollectProcess& p) {
    return Record()
        .Add("name", p.Name)
        .Add("pidfile", p.Pidfile)
        .Add("cmd_name", p.CommandName)
        .Add("cmd_pattern", p.CommandPattern)
        .Add("user", p.User)
        .Done();
  });
  return Record()
      .Add("metrics", c.Metrics)
      .Add("cache_ttl", c.CacheTTL)
      .Add("process", std::move(process))
      .Done();
}

// Config goes through Strings, so an option set to an empty text is still written, while an empty
// script name is left out.
Node FromExternalLua(const CollectExternalLua& c) {
  Node scripts = ListOf(c.Scripts, [](const CollectExternalLuaScript& s) {
    return Record().Add("name", s.ScriptName).Add("config", Strings(s.Config)).Done();
  });
  return Record().Add("scriptpath", c.ScriptPath).Add("scripts", std::move(scripts)).Done();
}

Node FromCollect(const CollectConfig& c) {
  // Log entries are free-form maps and not records with known fields, so they go through FromValue
  // and keep their false, zero and empty values.
  Node logs = ListOf(c.Logs, [](const utils::Map& m) { return FromValue(utils::Value(m)); });
  return Record()
      .Add("hostname", c.Hostname)
      .Add("interval", c.Interval)
      .Add("tags", Strings(c.Tags))
      .Add("system", c.System, true)
      .Add("ostrel", FromOstrel(c.Ostrel))
      .Add("databases", ListOf(c.Database, FromDatabase))
      .Add("jolokia", ListOf(c.Jolokia, FromJolokia))
      .Add("prometheus", ListOf(c.Prometheus, FromPrometheus))
      .Add("processes", FromProcesses(c.Processes))
      .Add("externallua", FromExternalLua(c.ExternalLua))
      .Add("logs", std::move(logs))
      .Done();
}

Node FromLogger(const LoggerConfig& c) {
  return Record()
      .Add("level", c.Level, true)
      .Add("filename", c.Filename)
      .Add("format", c.Format)
      .Add("send_to_cloud", c.SendToCloud)
      .Add("level_cloud", c.LevelCloud)
      .Done();
}

// ProbabilitySample is wrapped in Double by hand: Record has no overload for floating numbers, and
// a bare one would match bool and int64_t equally well.
Node FromTracer(const TracerConfig& c) {
  Node exporter = Record()
                      .Add("driver", c.Exporter.Driver)
                      .Add("driveroptions", Strings(c.Exporter.DriverOptions))
                      .Done();
  return Record()
      .Add("enable", c.Enable)
      .Add("always", c.Always)
      .Add("probability_sample", Double(c.ProbabilitySample))
      .Add("exporter", std::move(exporter))
      .Done();
}

// A port or limit of 0 is left out just like an unset one, so the output does not tell the two
// apart.
Node FromGateway(const GatewayConfig& c) {
  return Record()
      .Add("enable", c.Enable)
      .Add("listen_port", c.ListenPort)
      .Add("tls_cert", c.TLSCertFile)
      .Add("tls_key", c.TLSKeyFile)
      .Add("auth_token", c.AuthToken)
      .Add("max_body_size", c.MaxBodySize)
      .Add("max_connections", c.MaxConnections)
      .Add("read_timeout", c.ReadTimeout)
      .Add("write_timeout", c.WriteTimeout)
      .Add("request_timeout", c.RequestTimeout)
      .Done();
}

// ---- Scalars ----

// Decodes one UTF-8 sequence at s[i]; nothing when it is not valid UTF-8 (overlong forms,
// surrogates and values above U+10FFFF included).
std::optional<char32_t> DecodeUTF8(std::string_view s, size_t& i) {
  // The caller must keep i below s.size(); i moves only on success. The cast matters where char is
  // signed: a byte such as 0xC3 would be negative and pass the b < 0x80 test.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) {
    ++i;
    return b;
  }
  // The lead byte gives the length, the first payload bits and the smallest code point allowed at
  // that length. For "é", bytes C3 A9, len is 2 and cp starts at 3; the loop makes it (3 << 6) |
  // 0x29 = 0xE9, which is above the minimum of 0x80.
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // Checked before the loop so that a sequence cut off by the end of the text is not read past it.
  if (i + len > s.size()) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // The bytes C0 AF give 0x2F, below the minimum of 0x80, and so are refused as an overlong form.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

// Characters that may stand as they are in a plain scalar. Line breaks of any kind (including
// NEL and the Unicode line and paragraph separators), tabs, control characters, the byte order
// mark and non-characters need the escapes of a double-quoted scalar.
bool PlainSafe(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) return false;
  return true;
}

// Only `a` is lowered, so `b` must already be in lower case, as the entries of kWords are.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// Texts that a YAML 1.1 or 1.2 reader would resolve to something other than a string: booleans
// of both versions, null, the merge and value keys, infinities and not-a-number, and anything
// made only of the characters of numbers, times and dates (integers in every base, floats,
// sexagesimal numbers, timestamps). The last test is broader than the grammars it stands for; a
// text it catches by mistake is only quoted without need.
bool ResolvesToNonString(std::string_view s) {
  static constexpr std::string_view kWords[] = {"y",    "n",     "yes",   "no",  "true", "false",
                                                "on",   "off",   "null",  "~",   "<<",   "=",
                                                ".inf", "+.inf", "-.inf", ".nan"};
  for (auto word : kWords) {
    if (EqualsIgnoreCase(s, word)) return true;
  }
  // front() needs a text with at least one character, which NeedsQuotes has settled before
  // calling. The first character is tested because the set below also holds letters: without this
  // a word such as "dead" would be quoted. "5m" stays plain because m is not in the set, while
  // "12:30" is caught.
  char first = s.front();
  if (!(std::isdigit(static_cast<unsigned char>(first)) || first == '+' || first == '-' ||
        first == '.')) {
    return false;
  }
  return s.find_first_not_of("0123456789abcdefABCDEFxXoOtTzZ_+-.: ") == std::string_view::npos;
}

// Judges position and meaning only; YAMLScalar finds the characters that need an escape. Commas
// and brackets count just at the start because the writer prints no filled flow collections, so
// "1m,2m" stays plain.
bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) return true;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
  // Inside a text, a colon or hash matters only beside a space: "a: b" would read as a key with a
  // value, and "a #b" would lose its end to a comment.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    return true;
  }
  return ResolvesToNonString(s);
}

// NEL is written as \u0085 rather than \N: some readers turn \N into the bare byte 0x85, which
// is not UTF-8.
void AppendEscaped(std::string& out, char32_t cp, std::string_view raw) {
  // `raw` holds the source bytes of cp, copied when no escape is needed. The quote and the
  // backslash are listed because they are special between double quotes, although PlainSafe
  // accepts them.
  switch (cp) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case 0x00:
      out += "\\0";
      return;
    case 0x07:
      out += "\\a";
      return;
    case 0x08:
      out += "\\b";
      return;
    case 0x09:
      out += "\\t";
      return;
    case 0x0A:
      out += "\\n";
      return;
    case 0x0B:
      out += "\\v";
      return;
    case 0x0C:
      out += "\\f";
      return;
    case 0x0D:
      out += "\\r";
      return;
    case 0x1B:
      out += "\\e";
      return;
    case 0x2028:
      out += "\\L";
      return;
    case 0x2029:
      out += "\\P";
      return;
  }
  if (cp < 0x20 || cp == 0x7F) {
    out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
  } else if (!PlainSafe(cp)) {
    // Four digits are enough because the highest code point PlainSafe refuses is 0xFFFF; refusing
    // a higher one there would call for the eight-digit escape.
    out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
  } else {
    out += raw;
  }
}

// n must not be negative, since the cast would turn it into a huge length.
std::string Spaces(int n) {
  return std::string(static_cast<size_t>(n), ' ');
}

Result<> EmitMap(const Node& node, int indent, std::string& out);
Result<> EmitSeq(const Node& node, int indent, std::string& out);

Result<std::string> ScalarText(const Node& n) {
  if (n.literal) return n.text;
  return YAMLScalar(n.text);
}

// Prints a value that follows "key:" on the same line or, for a non-empty collection, on the
// lines below, one level deeper.
Result<> EmitValue(const Node& value, int indent, std::string& out) {
  // The caller has written "key:" or "-" with no space after it, so each branch adds its own space
  // or line break. `indent` is the column of that key or dash.
  switch (value.kind) {
    case Node::Kind::kScalar: {
      auto text = ScalarText(value);
      if (!text) return std::unexpected(text.error());
      out += ' ';
      out += *text;
      out += '\n';
      return {};
    }
    case Node::Kind::kMap:
      // A key with nothing after it would read back as null, so an empty map needs an explicit {}.
      if (value.entries.empty()) {
        out += " {}\n";
        return {};
      }
      out += '\n';
      return EmitMap(value, indent + 2, out);
    case Node::Kind::kSeq:
      if (value.items.empty()) {
        out += " []\n";
        return {};
      }
      out += '\n';
      return EmitSeq(value, indent + 2, out);
  }
  return {};
}

Result<> EmitMap(const Node& node, int indent, std::string& out) {
  for (const auto& entry : node.entries) {
    // Keys follow the same rules as values: a plain key n would be a boolean to a YAML 1.1 reader.
    // On an error `out` keeps what was already appended.
    auto key = YAMLScalar(entry.key);
    if (!key) return std::unexpected(key.error());
    out += Spaces(indent);
    out += *key;
    out += ':';
    if (auto r = EmitValue(entry.value, indent, out); !r) return r;
  }
  return {};
}

Result<> EmitSeq(const Node& node, int indent, std::string& out) {
  for (const auto& item : node.items) {
    // These fit on the dash line, so EmitValue prints them as it does after a key, giving "- a" or
    // "- {}".
    if (item.kind == Node::Kind::kScalar || item.Empty()) {
      out += Spaces(indent);
      out += '-';
      if (auto r = EmitValue(item, indent, out); !r) return r;
      continue;
    }
    // A collection item is printed as if it stood two columns deeper, and the dash then takes
    // the place of the first line's indentation: "- key: v" followed by "  key2: w".
    std::string sub;
    auto r = item.kind == Node::Kind::kMap ? EmitMap(item, indent + 2, sub)
                                           : EmitSeq(item, indent + 2, sub);
    if (!r) return r;
    // The item is not empty, so sub starts with at least indent + 2 spaces and only spaces are
    // replaced. For a list within a list at indent 10, the inner call prints twelve spaces and "-
    // 1", which becomes ten spaces and "- - 1".
    sub.replace(static_cast<size_t>(indent), 2, "- ");
    out += sub;
  }
  return {};
}

}  // namespace

// Builds the quoted form alongside the checks, because the last character may be the one that
// demands quotes. Walking the whole text also means that a plain result has been checked as UTF-8.
Result<std::string> YAMLScalar(const std::string& text) {
  bool quote = NeedsQuotes(text);
  std::string quoted = "\"";
  // There is no step in the loop header: DecodeUTF8 moves i past the sequence it read, and `start`
  // marks where that sequence began.
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    auto cp = DecodeUTF8(text, i);
    // The message shows at most the first 64 bytes, and the {:?} format escapes the invalid ones
    // so that the message stays readable.
    if (!cp) return Failf("invalid UTF-8 in text {:?}", text.substr(0, 64));
    if (!PlainSafe(*cp)) quote = true;
    AppendEscaped(quoted, *cp, std::string_view(text).substr(start, i - start));
  }
  if (!quote) return text;
  quoted += '"';
  return quoted;
}

// The three blocks added without `always` disappear when all their fields are empty.
Result<std::string> EncodeYAML(const Configurator& config) {
  Node root = Record()
                  .Add("agent", FromAgent(config.Agent))
                  .Add("output", FromOutput(config.Output), true)
                  .Add("collect", FromCollect(config.Collect), true)
                  .Add("logger", FromLogger(config.Logger), true)
                  .Add("tracer", FromTracer(config.Tracer))
                  .Add("gateway", FromGateway(config.Gateway))
                  .Done();
  std::string out;
  // The partly filled `out` is dropped on an error, so a caller gets a whole document or none.
  if (auto r = EmitMap(root, 0, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace ostrel::configurator
