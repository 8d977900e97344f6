// The one description of the record tree's keys: for every record, its fields in order with their
// YAML keys. Decoding and YAML writing both walk the tree through these functions, so a field
// added here is read and written alike.
//
// A visitor is called as v(key, field, options) for every field; a record field is visited by
// calling Fields() on it from the visitor.
#pragma once

#include <type_traits>

#include "configurator/configurator.h"

namespace ostrel::configurator {

// Per-field options.
struct FieldOptions {
  // Written by the YAML writer even when empty, zero or false.
  bool always_written = false;
};

// For fields whose zero or false is itself a setting a reader of the written file should see: with
// it `system: false` stays in the file, while a field passed with FieldOptions{} carries no such
// demand.
inline constexpr FieldOptions kAlways{.always_written = true};

// Fields(record, visitor) for each record; works on const and non-const records.
#define OSTREL_FIELDS(Record)                             \
  template <typename R, typename V>                       \
  requires std::is_same_v<std::remove_const_t<R>, Record> \
  void Fields(R& r, V&& v)

// Loader::Load looks up `agent.auto_reload` by its path in the reader, before the tree is decoded
// into this record. A change of that key here has to be made there as well, or the file's setting
// would decode but no longer turn watching on.
OSTREL_FIELDS(AgentConfig) {
  v("profiling", r.Profiling, FieldOptions{});
  v("profiling_port", r.ProfilingPort, FieldOptions{});
  v("auto_reload", r.AutoReload, FieldOptions{});
}

// Visited under `output.gateway`. The top-level `gateway` block is a different record,
// GatewayConfig, although both have an `auth_token` key.
OSTREL_FIELDS(OutputGaterwayConfig) {
  v("url", r.URL, FieldOptions{});
  v("auth_token", r.AuthToken, FieldOptions{});
  v("cert_ca", r.CertCA, FieldOptions{});
}

// The key `file_number_limit` is also spelled out in load.cpp, once as the reader's default under
// `output.retention` and once where the deprecated block is mapped. All three must agree, or the
// default would land on a key that nothing decodes.
OSTREL_FIELDS(OutputRetentionConfig) {
  v("store_path", r.StorePath, FieldOptions{});
  v("max_event", r.MaxEvent, FieldOptions{});
  v("retry_timeout", r.RetryTimeout, FieldOptions{});
  v("send_timeout", r.SendTimeout, FieldOptions{});
  v("file_number_limit", r.FileNumberLimit, FieldOptions{});
}

// `keyval` is a map of texts, not a single text: an ed25519 key is given as `keyval: {public:
// ...}`.
OSTREL_FIELDS(OutputUpdaterKeyConfig) {
  v("keytype", r.KeyType, FieldOptions{});
  v("keyval", r.KeyVal, FieldOptions{});
}

// `keys` holds a list of OutputUpdaterKeyConfig, so a visitor has to go through the elements and
// call Fields() on each one.
OSTREL_FIELDS(OutputUpdaterConfig) {
  v("endpoint", r.Endpoint, FieldOptions{});
  v("keys", r.Keys, FieldOptions{});
}

// These keys serve two blocks: `output`, and the deprecated `kelvo` block that DecodeOutput reads.
// A key renamed here therefore changes what is accepted in both.
OSTREL_FIELDS(OutputConfig) {
  v("token", r.Token, FieldOptions{});
  v("gateway", r.Gateway, FieldOptions{});
  v("data_endpoint", r.DataEndpoint, FieldOptions{});
  v("send_interval", r.SendInterval, kAlways);
  v("send_max_events", r.SendMaxEvents, kAlways);
  v("proxy_url", r.ProxyURL, FieldOptions{});
  v("proxy_ssl_insecure", r.ProxySSLInsecure, FieldOptions{});
  v("retention", r.Retention, FieldOptions{});
  v("updater", r.Updater, FieldOptions{});
}

// The key, not the member name, is what users write: `config_dsn` fills ConfigDatabaseDSN. A
// member can be renamed freely, but a changed key makes existing files lose the setting without an
// error, since unknown keys are ignored.
OSTREL_FIELDS(CollectOstrelWebConfig) {
  v("config_dsn", r.ConfigDatabaseDSN, FieldOptions{});
  v("storage_dsn", r.StorageDatabaseDSN, FieldOptions{});
}

OSTREL_FIELDS(CollectOstrelMAPConfig) {
  v("dsn", r.DSN, FieldOptions{});
  v("url", r.URL, FieldOptions{});
  v("http_username", r.HTTPUsername, FieldOptions{});
  v("http_password", r.HTTPPassword, FieldOptions{});
}

OSTREL_FIELDS(CollectOstrelConfig) {
  v("ostrelengine_stats_file", r.OstrelEngineStatsFile, FieldOptions{});
  v("ostrelbroker_stats_files", r.OstrelBrokerStatsFiles, FieldOptions{});
  v("ostrelweb", r.OstrelWeb, FieldOptions{});
  v("ostrelmap", r.OstrelMAP, FieldOptions{});
}

OSTREL_FIELDS(CollectDatabasePartition) {
  v("tablename", r.TableName, FieldOptions{});
  v("type_range", r.TypeRange, FieldOptions{});
}

// The loader concatenates the entries of this record's list across files, so two files that each
// describe one database give two entries, not one merged entry.
OSTREL_FIELDS(CollectDatabaseConfig) {
  v("type", r.Type, FieldOptions{});
  v("dsn", r.DSN, FieldOptions{});
  v("metrics", r.Metrics, FieldOptions{});
  v("partitions", r.Partitions, FieldOptions{});
  v("table_size", r.TableSize, FieldOptions{});
  v("tags", r.Tags, FieldOptions{});
}

OSTREL_FIELDS(CollectJolokiaMBean) {
  v("mbean", r.Mbean, FieldOptions{});
  v("attributes", r.Attributes, FieldOptions{});
  v("name", r.Name, FieldOptions{});
  v("prefixname", r.PrefixName, FieldOptions{});
}

OSTREL_FIELDS(CollectJolokia) {
  v("name", r.Name, FieldOptions{});
  v("endpoint", r.Endpoint, FieldOptions{});
  v("http_username", r.HTTPUsername, FieldOptions{});
  v("http_password", r.HTTPPassword, FieldOptions{});
  v("mbeans", r.MBeans, FieldOptions{});
  v("tags", r.Tags, FieldOptions{});
}

OSTREL_FIELDS(CollectPromConfig) {
  v("name", r.Name, FieldOptions{});
  v("url", r.URL, FieldOptions{});
  v("ssl_skip_verify", r.SslSkipVerify, FieldOptions{});
  v("bearer_token", r.BearerToken, FieldOptions{});
  v("tags", r.Tags, FieldOptions{});
}

// `cmd_name` and `cmd_pattern` are shortened forms of the member names, so the keys can't be
// derived from the members.
OSTREL_FIELDS(CollectProcess) {
  v("name", r.Name, FieldOptions{});
  v("pidfile", r.Pidfile, FieldOptions{});
  v("cmd_name", r.CommandName, FieldOptions{});
  v("cmd_pattern", r.CommandPattern, FieldOptions{});
  v("user", r.User, FieldOptions{});
}

OSTREL_FIELDS(CollectProcesses) {
  v("metrics", r.Metrics, FieldOptions{});
  v("cache_ttl", r.CacheTTL, FieldOptions{});
  v("process", r.Process, FieldOptions{});
}

// The key is plain `name`, although the member is ScriptName.
OSTREL_FIELDS(CollectExternalLuaScript) {
  v("name", r.ScriptName, FieldOptions{});
  v("config", r.Config, FieldOptions{});
}

OSTREL_FIELDS(CollectExternalLua) {
  v("scriptpath", r.ScriptPath, FieldOptions{});
  v("scripts", r.Scripts, FieldOptions{});
}

// `logs`, `databases`, `jolokia` and `prometheus` are also listed in kMergedListKeys by their full
// path, such as `collect.logs`. If a key changes here only, entries from drop-in files stop adding
// up. The entries of `logs` are free-form maps of values rather than records, so no Fields()
// describes them.
OSTREL_FIELDS(CollectConfig) {
  v("hostname", r.Hostname, FieldOptions{});
  v("interval", r.Interval, kAlways);
  v("tags", r.Tags, FieldOptions{});
  v("system", r.System, kAlways);
  v("ostrel", r.Ostrel, FieldOptions{});
  v("databases", r.Database, FieldOptions{});
  v("jolokia", r.Jolokia, FieldOptions{});
  v("prometheus", r.Prometheus, FieldOptions{});
  v("processes", r.Processes, FieldOptions{});
  v("externallua", r.ExternalLua, FieldOptions{});
  v("logs", r.Logs, FieldOptions{});
}

// An empty `format` is not final: Loader::Load puts kDefaultLogFormat in its place after decoding.
OSTREL_FIELDS(LoggerConfig) {
  v("level", r.Level, kAlways);
  v("filename", r.Filename, FieldOptions{});
  v("format", r.Format, FieldOptions{});
  v("send_to_cloud", r.SendToCloud, FieldOptions{});
  v("level_cloud", r.LevelCloud, FieldOptions{});
}

OSTREL_FIELDS(TracerExporterConfig) {
  v("driver", r.Driver, FieldOptions{});
  v("driveroptions", r.DriverOptions, FieldOptions{});
}

OSTREL_FIELDS(TracerConfig) {
  v("enable", r.Enable, FieldOptions{});
  v("always", r.Always, FieldOptions{});
  v("probability_sample", r.ProbabilitySample, FieldOptions{});
  v("exporter", r.Exporter, FieldOptions{});
}

// The top-level `gateway` block; the one inside `output` is OutputGaterwayConfig.
OSTREL_FIELDS(GatewayConfig) {
  v("enable", r.Enable, FieldOptions{});
  v("listen_port", r.ListenPort, FieldOptions{});
  v("tls_cert", r.TLSCertFile, FieldOptions{});
  v("tls_key", r.TLSKeyFile, FieldOptions{});
  v("auth_token", r.AuthToken, FieldOptions{});
  v("max_body_size", r.MaxBodySize, FieldOptions{});
  v("max_connections", r.MaxConnections, FieldOptions{});
  v("read_timeout", r.ReadTimeout, FieldOptions{});
  v("write_timeout", r.WriteTimeout, FieldOptions{});
  v("request_timeout", r.RequestTimeout, FieldOptions{});
}

// The root of the walk: a visitor started here reaches the other records through their parents.
// `kelvo` is absent on purpose of decoding, which ignores it as an unknown key; TestDeprecated
// picks it up from the reader instead.
OSTREL_FIELDS(Configurator) {
  v("agent", r.Agent, FieldOptions{});
  v("output", r.Output, kAlways);
  v("collect", r.Collect, kAlways);
  v("logger", r.Logger, kAlways);
  v("tracer", r.Tracer, FieldOptions{});
  v("gateway", r.Gateway, FieldOptions{});
}

#undef OSTREL_FIELDS

// True for the record types that have Fields().
template <typename T>
concept Record = requires(T& t) {
  // The call is only checked, never run. The lambda takes a field of any type, so the answer
  // depends solely on whether an overload of Fields() accepts T; a text or a map fails the
  // constraint and counts as a plain value.
  Fields(t, [](const char*, auto&, FieldOptions) {});
};

}  // namespace ostrel::configurator
