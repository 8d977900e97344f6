// The configuration record tree. Every component receives the sub-record it uses; a reload hands
// out a fresh copy of the whole tree, so a component never sees a record change under it.
//
// YAML keys are given beside each field. Defaults are applied in three places only, after the
// files are read and before validation: the reader's default of `file_number_limit`, `Load`
// (logger format) and `DefaultOutput`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "utils/value.h"

namespace ostrel::configurator {

// Free string maps (tags, driver options, key material). Ordered, so that written YAML is sorted.
using StringMap = std::map<std::string, std::string>;

struct AgentConfig {
  bool Profiling = false;         // profiling
  std::string ProfilingPort;      // profiling_port
  bool AutoReload = false;        // auto_reload
};

struct OutputGaterwayConfig {
  std::string URL;        // url
  std::string AuthToken;  // auth_token
  std::string CertCA;     // cert_ca
};

struct OutputRetentionConfig {
  std::string StorePath;        // store_path
  int64_t MaxEvent = 0;         // max_event
  std::string RetryTimeout;     // retry_timeout: comma-separated durations
  std::string SendTimeout;      // send_timeout
  int64_t FileNumberLimit = 0;  // file_number_limit: 0 means no limit
};

struct OutputUpdaterKeyConfig {
  std::string KeyType;  // keytype
  StringMap KeyVal;     // keyval
};

struct OutputUpdaterConfig {
  std::string Endpoint;                      // endpoint
  std::vector<OutputUpdaterKeyConfig> Keys;  // keys
};

struct OutputConfig {
  std::string Token;               // token
  OutputGaterwayConfig Gateway;    // gateway
  std::string DataEndpoint;        // data_endpoint
  std::string SendInterval;        // send_interval
  uint16_t SendMaxEvents = 0;      // send_max_events
  std::string ProxyURL;            // proxy_url
  bool ProxySSLInsecure = false;   // proxy_ssl_insecure
  OutputRetentionConfig Retention; // retention
  OutputUpdaterConfig Updater;     // updater
};

struct CollectOstrelWebConfig {
  std::string ConfigDatabaseDSN;   // config_dsn
  std::string StorageDatabaseDSN;  // storage_dsn
};

struct CollectOstrelMAPConfig {
  std::string DSN;           // dsn
  std::string URL;           // url
  std::string HTTPUsername;  // http_username
  std::string HTTPPassword;  // http_password
};

struct CollectOstrelConfig {
  std::string OstrelEngineStatsFile;                // ostrelengine_stats_file
  std::vector<std::string> OstrelBrokerStatsFiles;  // ostrelbroker_stats_files
  CollectOstrelWebConfig OstrelWeb;                 // ostrelweb
  CollectOstrelMAPConfig OstrelMAP;                 // ostrelmap
};

struct CollectDatabasePartition {
  std::string TableName;   // tablename
  bool TypeRange = false;  // type_range
};

struct CollectDatabaseConfig {
  std::string Type;                                  // type
  std::string DSN;                                   // dsn
  bool Metrics = false;                              // metrics
  std::vector<CollectDatabasePartition> Partitions;  // partitions
  std::vector<std::string> TableSize;                // table_size
  StringMap Tags;                                    // tags
};

struct CollectJolokiaMBean {
  std::string Mbean;                    // mbean
  std::vector<std::string> Attributes;  // attributes
  std::vector<std::string> Name;        // name
  std::string PrefixName;               // prefixname
};

struct CollectJolokia {
  std::string Name;                         // name
  std::string Endpoint;                     // endpoint
  std::string HTTPUsername;                 // http_username
  std::string HTTPPassword;                 // http_password
  std::vector<CollectJolokiaMBean> MBeans;  // mbeans
  StringMap Tags;                           // tags
};

struct CollectPromConfig {
  std::string Name;            // name
  std::string URL;             // url
  bool SslSkipVerify = false;  // ssl_skip_verify
  std::string BearerToken;     // bearer_token
  StringMap Tags;              // tags
};

struct CollectProcess {
  std::string Name;            // name
  std::string Pidfile;         // pidfile
  std::string CommandName;     // cmd_name
  std::string CommandPattern;  // cmd_pattern
  std::string User;            // user
};

struct CollectProcesses {
  bool Metrics = false;                 // metrics
  std::string CacheTTL;                 // cache_ttl
  std::vector<CollectProcess> Process;  // process
};

struct CollectExternalLuaScript {
  std::string ScriptName;  // name
  StringMap Config;        // config
};

struct CollectExternalLua {
  std::string ScriptPath;                         // scriptpath
  std::vector<CollectExternalLuaScript> Scripts;  // scripts
};

struct CollectConfig {
  std::string Hostname;                         // hostname
  std::string Interval;                         // interval
  StringMap Tags;                               // tags
  bool System = false;                          // system
  CollectOstrelConfig Ostrel;                   // ostrel
  std::vector<CollectDatabaseConfig> Database;  // databases
  std::vector<CollectJolokia> Jolokia;          // jolokia
  std::vector<CollectPromConfig> Prometheus;    // prometheus
  CollectProcesses Processes;                   // processes
  CollectExternalLua ExternalLua;               // externallua
  std::vector<utils::Map> Logs;                 // logs: one free map per followed file
};

struct LoggerConfig {
  std::string Level;         // level
  std::string Filename;      // filename
  std::string Format;        // format
  bool SendToCloud = false;  // send_to_cloud
  std::string LevelCloud;    // level_cloud
};

struct TracerExporterConfig {
  std::string Driver;       // driver
  StringMap DriverOptions;  // driveroptions
};

struct TracerConfig {
  bool Enable = false;             // enable
  bool Always = false;             // always
  double ProbabilitySample = 0;    // probability_sample
  TracerExporterConfig Exporter;   // exporter
};

struct GatewayConfig {
  bool Enable = false;      // enable
  int64_t ListenPort = 0;   // listen_port
  std::string TLSCertFile;  // tls_cert
  std::string TLSKeyFile;   // tls_key
  std::string AuthToken;    // auth_token
  // Limits of the relay; zero or empty takes the gateway's default (gateway/gateway.h).
  int64_t MaxBodySize = 0;     // max_body_size: bytes of one request body
  int64_t MaxConnections = 0;  // max_connections: connections served at once
  std::string ReadTimeout;     // read_timeout: silence while a request arrives
  std::string WriteTimeout;    // write_timeout: wait for the client to take the reply
  std::string RequestTimeout;  // request_timeout: the whole request, from the connection on
};

struct Configurator {
  AgentConfig Agent;      // agent
  OutputConfig Output;    // output (deprecated name: kelvo)
  CollectConfig Collect;  // collect
  LoggerConfig Logger;    // logger
  TracerConfig Tracer;    // tracer
  GatewayConfig Gateway;  // gateway

  // Not a key: how validation tests that a path exists. Empty means the shared helper.
  std::function<bool(const std::string&)> FileExists;
};

// The default line layout of the agent's log: "[2024-03-18 18:37:06][ERROR] - message".
inline constexpr const char* kDefaultLogFormat = "[%{time:%Y-%m-%d %H:%M:%S}][%{level}] - %{message}";

// Default of `output.retention.file_number_limit` when no file sets the key.
inline constexpr int64_t kDefaultFileNumberLimit = 200;

// Fills the empty fields of the output block with the deployment's defaults, in this order:
// data endpoint, update endpoint, update keys, store path, max events, send timeout, retry steps.
void DefaultOutput(OutputConfig& output);

}  // namespace ostrel::configurator
