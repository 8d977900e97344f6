/*
 * Carries SQL to a MySQL server through the C client library and turns the answers into rows of
 * optional text. Query and Execute first go through Open, which reuses the live handle, repeats
 * the failure stored for this round, or connects. Execute then takes its statement from a cache
 * keyed by SQL text. Request errors pass through Failed, which closes the handle and stores the
 * failure when the connection itself broke; Ping closes without storing one, so a reopening stays
 * possible until BeginRound or a later failure.
 */
#include "collectdata/database/connection.h"

#include <errmsg.h>
#include <mysql.h>

#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace ostrel::collectdata::database {
namespace {

// The client library sets itself up once per process, before any handle, and not from two
// threads at once.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Client errors (2000-2999) say the connection itself failed or can no longer be trusted (lost,
// gone away, out of sync); server errors leave it usable.
bool IsConnectionError(unsigned code) {
  // Both ends are included: 2006 (server has gone away) counts as a connection error, 1146 (no
  // such table) does not.
  return code >= CR_MIN_ERROR && code <= CR_MAX_ERROR;
}

// Copies the message, so the result outlives the handle or statement it came from. Server error
// 1146 with state 42S02 becomes "Error 1146 (42S02): ..."; a client error keeps its message alone.
std::string ErrorText(unsigned code, const char* sqlstate, const char* message) {
  if (IsConnectionError(code)) return message;
  return fmt::format("Error {} ({}): {}", code, sqlstate, message);
}

// The longest column text read in one go; longer ones are fetched again whole.
constexpr unsigned long kColumnBuffer = 128;

}  // namespace

// A null handle means closed. While a failure is stored the handle is null, and the cached
// statements belong to the current handle, so both go together.
struct Connection::Impl {
  DSN dsn;
  std::string name;
  MYSQL* handle = nullptr;
  std::unordered_map<std::string, MYSQL_STMT*> statements;
  std::optional<Error> failure;  // of this round
  ConnectionStats stats;

  ~Impl() { Close(); }

  // Statements are closed while their handle still exists. May be called repeatedly, and leaves
  // the stored failure alone.
  void Close() {
    for (auto& [sql, stmt] : statements) mysql_stmt_close(stmt);
    statements.clear();
    if (handle != nullptr) mysql_close(handle);
    handle = nullptr;
  }

  Result<> Open() {
    if (handle != nullptr) return {};
    // Without this check each statement after a failed connect would wait for the time-out again.
    if (failure) return std::unexpected(*failure);
    InitLibrary();
    handle = mysql_init(nullptr);
    if (handle == nullptr) return Fail("out of memory");
    const unsigned protocol = dsn.protocol == "unix" ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
    // Set explicitly because the library otherwise picks the transport from the host name. Options
    // have to be set between mysql_init and mysql_real_connect.
    mysql_optionsv(handle, MYSQL_OPT_PROTOCOL, &protocol);
    // The library reads these options through a pointer to unsigned int, in seconds, so each needs
    // a variable of exactly that type.
    const unsigned connectTimeout = static_cast<unsigned>(dsn.timeout.count());
    const unsigned readTimeout = static_cast<unsigned>(dsn.readTimeout.count());
    const unsigned writeTimeout = static_cast<unsigned>(dsn.writeTimeout.count());
    mysql_optionsv(handle, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    mysql_optionsv(handle, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
    mysql_optionsv(handle, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
    mysql_optionsv(handle, MYSQL_SET_CHARSET_NAME, dsn.charset.c_str());
    // A server may ask the client to send it a local file (LOAD DATA LOCAL); the agent's files
    // (its configuration holds tokens) are none of its business.
    const unsigned noLocalFiles = 0;
    mysql_optionsv(handle, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);
    const my_bool yes = 1;
    const my_bool no = 0;
    // Off sets no TLS option here; the two enforcing modes refuse a connection without TLS and
    // differ in whether the server's certificate is checked.
    switch (dsn.tls) {
      case TLSMode::kOff:
        break;
      case TLSMode::kVerify:
        mysql_optionsv(handle, MYSQL_OPT_SSL_ENFORCE, &yes);
        mysql_optionsv(handle, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
        break;
      case TLSMode::kSkipVerify:
        mysql_optionsv(handle, MYSQL_OPT_SSL_ENFORCE, &yes);
        mysql_optionsv(handle, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
        break;
      case TLSMode::kPreferred:
        // TLS when the server offers it, without enforcing it.
        mysql_ssl_set(handle, nullptr, nullptr, nullptr, nullptr, nullptr);
        mysql_optionsv(handle, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
        break;
    }
    // Counted before the attempt, so that a failed one is included.
    ++stats.opens;
    ++stats.roundTrips;
    const bool unix = dsn.protocol == "unix";
    const std::string host = unix ? "localhost" : dsn.Host();
    // A null database name selects no default database. For a unix socket the path comes from the
    // address and the port is 0.
    if (mysql_real_connect(handle, host.c_str(), dsn.user.c_str(), dsn.password.c_str(),
                           dsn.dbname.empty() ? nullptr : dsn.dbname.c_str(), unix ? 0 : dsn.Port(),
                           unix ? dsn.address.c_str() : nullptr, 0) == nullptr) {
      // The text is built before mysql_close, which frees the memory the message lives in. The
      // handle needs closing even though it never connected.
      Error error{
          fmt::format("connect to {}: {}", name,
                      ErrorText(mysql_errno(handle), mysql_sqlstate(handle), mysql_error(handle)))};
      mysql_close(handle);
      handle = nullptr;
      failure = error;
      return std::unexpected(std::move(error));
    }
    return {};
  }

  // The error of the last request on the handle; a connection error closes the connection for
  // the rest of the round.
  Error Failed(unsigned code, const char* sqlstate, const char* message) {
    // Copied first: Close frees the handle and the cached statements, and the message points into
    // one of them. After a connection error callers must not touch a cached statement again.
    Error error{ErrorText(code, sqlstate, message)};
    if (IsConnectionError(code)) {
      Close();
      failure = error;
    }
    return error;
  }
  Error HandleFailed() {
    return Failed(mysql_errno(handle), mysql_sqlstate(handle), mysql_error(handle));
  }
  Error StatementFailed(MYSQL_STMT* stmt) {
    return Failed(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
  }

  // The returned statement belongs to the cache and is valid until Close.
  Result<MYSQL_STMT*> Prepared(const std::string& sql) {
    if (auto it = statements.find(sql); it != statements.end()) return it->second;
    MYSQL_STMT* stmt = mysql_stmt_init(handle);
    if (stmt == nullptr) return std::unexpected(HandleFailed());
    ++stats.prepares;
    ++stats.roundTrips;
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
      Error error = StatementFailed(stmt);
      // A connection error has closed the handle, and mysql_stmt_close knows that.
      mysql_stmt_close(stmt);
      return std::unexpected(std::move(error));
    }
    // Stored after success only, so a text that failed to prepare is sent again next time.
    statements.emplace(sql, stmt);
    return stmt;
  }
};

Connection::Connection(DSN dsn, std::string name) : impl_(std::make_unique<Impl>()) {
  impl_->dsn = std::move(dsn);
  impl_->name = std::move(name);
}

Connection::~Connection() = default;

void Connection::BeginRound() {
  impl_->failure.reset();
}

Result<> Connection::Ping() {
  if (impl_->handle == nullptr) return impl_->Open();
  ++impl_->stats.roundTrips;
  if (mysql_ping(impl_->handle) != 0) {
    // Bypasses Failed on purpose: storing the failure would keep Open from reconnecting within
    // this round.
    Error error{ErrorText(mysql_errno(impl_->handle), mysql_sqlstate(impl_->handle),
                          mysql_error(impl_->handle))};
    // Whatever the reason, this connection is done; the next use opens another.
    impl_->Close();
    return std::unexpected(std::move(error));
  }
  return {};
}

Result<Rows> Connection::Query(std::string_view sql) {
  if (auto open = impl_->Open(); !open) return std::unexpected(open.error());
  MYSQL* handle = impl_->handle;
  ++impl_->stats.roundTrips;
  if (mysql_real_query(handle, sql.data(), sql.size()) != 0) {
    return std::unexpected(impl_->HandleFailed());
  }
  // Reads the whole result into client memory, which leaves the connection free for the next
  // request.
  MYSQL_RES* result = mysql_store_result(handle);
  if (result == nullptr) {
    // No result and no columns means a statement that returns no rows, such as an UPDATE; no
    // result with columns expected is an error.
    if (mysql_field_count(handle) == 0) return Rows{};
    return std::unexpected(impl_->HandleFailed());
  }
  const unsigned columns = mysql_num_fields(result);
  Rows rows;
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    // Values may contain zero bytes, so their size comes from here and not from a terminator.
    const unsigned long* lengths = mysql_fetch_lengths(result);
    // Columns start out empty, so NULL stays empty while an empty string becomes a present "".
    Row& out = rows.emplace_back(columns);
    for (unsigned i = 0; i < columns; ++i) {
      if (row[i] != nullptr) out[i].emplace(row[i], lengths[i]);
    }
  }
  mysql_free_result(result);
  return rows;
}

Result<Rows> Connection::Execute(const std::string& sql, std::span<const Param> params) {
  if (auto open = impl_->Open(); !open) return std::unexpected(open.error());
  auto prepared = impl_->Prepared(sql);
  if (!prepared) return std::unexpected(prepared.error());
  MYSQL_STMT* stmt = *prepared;
  // Checked before binding, because the library reads one bind per "?" and would run past a
  // shorter array.
  if (mysql_stmt_param_count(stmt) != params.size()) {
    return Failf("statement takes {} parameters, {} given", mysql_stmt_param_count(stmt),
                 params.size());
  }

  // Zeroed and sized up front: the binds keep pointers into inLengths and params, which must stay
  // put until the statement has run.
  std::vector<MYSQL_BIND> in(params.size());
  std::vector<unsigned long> inLengths(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = in[i];
    if (const auto* text = std::get_if<std::string>(&params[i])) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(text->data());
      b.buffer_length = text->size();
      inLengths[i] = text->size();
      b.length = &inLengths[i];
    } else {
      // The integer is read in place as a signed 64-bit value.
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<int64_t*>(&std::get<int64_t>(params[i]));
    }
  }
  if (!in.empty() && mysql_stmt_bind_param(stmt, in.data()) != 0) {
    return std::unexpected(impl_->StatementFailed(stmt));
  }
  ++impl_->stats.roundTrips;
  if (mysql_stmt_execute(stmt) != 0) return std::unexpected(impl_->StatementFailed(stmt));

  const unsigned columns = mysql_stmt_field_count(stmt);
  std::vector<MYSQL_BIND> out(columns);
  // One buffer per column, reused for each row.
  std::vector<std::string> buffers(columns, std::string(kColumnBuffer, '\0'));
  std::vector<unsigned long> lengths(columns);
  std::vector<my_bool> nulls(columns);
  for (unsigned i = 0; i < columns; ++i) {
    // Asking for strings makes the library convert numbers and dates to text, matching what Query
    // returns.
    out[i].buffer_type = MYSQL_TYPE_STRING;
    out[i].buffer = buffers[i].data();
    out[i].buffer_length = kColumnBuffer;
    out[i].length = &lengths[i];
    out[i].is_null = &nulls[i];
  }
  if (columns > 0 && mysql_stmt_bind_result(stmt, out.data()) != 0) {
    Error error = impl_->StatementFailed(stmt);
    // A null handle means StatementFailed has closed the connection and freed this statement with
    // it, so it must not be used here.
    if (impl_->handle != nullptr) mysql_stmt_free_result(stmt);
    return std::unexpected(std::move(error));
  }
  Rows rows;
  while (true) {
    // Rows come off the connection as they are fetched, so the result has to be read to the end or
    // freed before another request.
    const int status = mysql_stmt_fetch(stmt);
    if (status == MYSQL_NO_DATA) break;
    // Truncation has its own status and is not an error; the lengths below detect it.
    if (status == 1) {
      Error error = impl_->StatementFailed(stmt);
      if (impl_->handle != nullptr) mysql_stmt_free_result(stmt);
      return std::unexpected(std::move(error));
    }
    Row& row = rows.emplace_back(columns);
    for (unsigned i = 0; i < columns; ++i) {
      if (nulls[i]) continue;
      // The library reports the full length even when the text did not fit: 128 bytes are taken
      // from the buffer, 300 are fetched again. Bytes past the length may be left over from an
      // earlier row.
      if (lengths[i] <= kColumnBuffer) {
        row[i].emplace(buffers[i].data(), lengths[i]);
        continue;
      }
      // Truncated: fetch the whole column into a buffer of its size.
      std::string whole(lengths[i], '\0');
      MYSQL_BIND again{};
      unsigned long length = 0;
      again.buffer_type = MYSQL_TYPE_STRING;
      again.buffer = whole.data();
      again.buffer_length = whole.size();
      again.length = &length;
      if (mysql_stmt_fetch_column(stmt, &again, i, 0) != 0) {
        Error error = impl_->StatementFailed(stmt);
        if (impl_->handle != nullptr) mysql_stmt_free_result(stmt);
        return std::unexpected(std::move(error));
      }
      whole.resize(length);
      row[i] = std::move(whole);
    }
  }
  // Releases the result but keeps the statement prepared for the next call.
  mysql_stmt_free_result(stmt);
  return rows;
}

void Connection::Close() {
  impl_->Close();
}

bool Connection::IsOpen() const {
  // The client's view only: a connection the server has dropped still counts as open until a
  // request fails.
  return impl_->handle != nullptr;
}

const ConnectionStats& Connection::stats() const {
  // A reference to the live counters, which keep adding up across reconnections.
  return impl_->stats;
}

const DSN& Connection::dsn() const {
  return impl_->dsn;
}

}  // namespace ostrel::collectdata::database
