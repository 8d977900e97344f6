/*
 * Checks DSN parsing and password masking through the public functions, without a server. Most of
 * the tests walk a table of inputs and expected results, with the input attached to each failure.
 * Successful parses are compared field by field, failed ones by their complete message, so a
 * change of wording in the parser has to be made here as well. The charset cases ask the linked
 * client library which names it knows, so they rely on it having utf8mb4 and latin1 and lacking
 * the invented names.
 */
#include "collectdata/database/dsn.h"

#include <string>

#include <gtest/gtest.h>

namespace ostrel::collectdata::database {
namespace {

using namespace std::chrono_literals;

// One row of the table below: the DSN text, then the five string fields expected from it. The rows
// fill it by position, so the order of the members matters.
struct Parsed {
  std::string text;
  std::string user, password, protocol, address, dbname;
};

// Covers the optional parts, present and absent, and the address after normalisation: a "tcp"
// address is expected with its port even where the text gives none.
TEST(ParseDSN, PartsAndDefaults) {
  const Parsed cases[] = {
      // The example operators know: credentials, nothing between "@" and "/", the database.
      {"monitor:secret@/monitoring", "monitor", "secret", "tcp", "127.0.0.1:3306", "monitoring"},
      {"/db", "", "", "tcp", "127.0.0.1:3306", "db"},
      {"user@/db", "user", "", "tcp", "127.0.0.1:3306", "db"},
      {"user:@/db", "user", "", "tcp", "127.0.0.1:3306", "db"},
      {"u:p@tcp/db", "u", "p", "tcp", "127.0.0.1:3306", "db"},
      {"u:p@tcp()/db", "u", "p", "tcp", "127.0.0.1:3306", "db"},
      {"u:p@tcp(db.example:3307)/app", "u", "p", "tcp", "db.example:3307", "app"},
      {"u:p@tcp(db.example)/app", "u", "p", "tcp", "db.example:3306", "app"},
      {"u:p@tcp([::1]:3310)/app", "u", "p", "tcp", "[::1]:3310", "app"},
      {"u:p@tcp([::1])/app", "u", "p", "tcp", "[::1]:3306", "app"},
      {"u:p@tcp(::1)/app", "u", "p", "tcp", "[::1]:3306", "app"},
      {"u:p@(10.0.0.5:3306)/app", "u", "p", "tcp", "10.0.0.5:3306", "app"},
      {"u:p@unix/app", "u", "p", "unix", "/tmp/mysql.sock", "app"},
      {"u:p@unix(/run/mysqld/mysqld.sock)/app", "u", "p", "unix", "/run/mysqld/mysqld.sock", "app"},
      // The first ":" of the credentials splits them; the last "@" before the last "/" ends
      // them: a password may hold ":", "@", "/" and "(".
      {"u:p:a@s/s(w@tcp(h:1)/db", "u", "p:a@s/s(w", "tcp", "h:1", "db"},
      // The last "/" separates the database, so a socket path keeps its own slashes.
      {"u@unix(/var/run/a/b.sock)/", "u", "", "unix", "/var/run/a/b.sock", ""},
      {"u:p@tcp(h:1)/db?timeout=2s", "u", "p", "tcp", "h:1", "db"},
  };
  for (const Parsed& c : cases) {
    // Adds the DSN text to any failure in this iteration, as the assertions below show only the
    // differing values.
    SCOPED_TRACE(c.text);
    auto dsn = ParseDSN(c.text);
    // The fatal form is needed because the lines below dereference the result, which is not
    // allowed when it holds an error. A failure here leaves the whole test, so later rows are not
    // tried.
    ASSERT_TRUE(dsn.has_value()) << dsn.error().message;
    EXPECT_EQ(dsn->user, c.user);
    EXPECT_EQ(dsn->password, c.password);
    EXPECT_EQ(dsn->protocol, c.protocol);
    EXPECT_EQ(dsn->address, c.address);
    EXPECT_EQ(dsn->dbname, c.dbname);
  }
}

// Host and Port split the normalised address again. The bare "::1" row checks the full round trip:
// it is stored as "[::1]:3306" and must come back as "::1" and 3306.
TEST(ParseDSN, HostAndPortForTheClient) {
  const std::tuple<std::string, std::string, unsigned> cases[] = {
      {"/db", "127.0.0.1", 3306},
      {"u@tcp(db.example:3307)/db", "db.example", 3307},
      {"u@tcp([fe80::1]:3310)/db", "fe80::1", 3310},
      {"u@tcp(::1)/db", "::1", 3306},
  };
  for (const auto& [text, host, port] : cases) {
    SCOPED_TRACE(text);
    auto dsn = ParseDSN(text);
    ASSERT_TRUE(dsn.has_value()) << dsn.error().message;
    EXPECT_EQ(dsn->Host(), host);
    EXPECT_EQ(dsn->Port(), port);
  }
}

TEST(ParseDSN, ParametersMappedOntoTheClient) {
  // The expected defaults are written out as literals rather than taken from the header's
  // constants, so changing a default there fails here.
  auto defaults = ParseDSN("u:p@/db");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->timeout, 5s);
  EXPECT_EQ(defaults->readTimeout, 10s);
  EXPECT_EQ(defaults->writeTimeout, 10s);
  EXPECT_EQ(defaults->tls, TLSMode::kOff);
  EXPECT_EQ(defaults->charset, "utf8mb4");

  // Every parameter differs from its default, so one that was parsed but not stored would show.
  // The read time-out mixes units: 1m30s is 60 + 30 = 90 seconds.
  auto set = ParseDSN(
      "u:p@/db?timeout=2s&readTimeout=1m30s&writeTimeout=250ms&tls=skip-verify&charset=latin1");
  ASSERT_TRUE(set.has_value()) << set.error().message;
  EXPECT_EQ(set->timeout, 2s);
  EXPECT_EQ(set->readTimeout, 90s);
  // The client counts whole seconds: a fraction is rounded up, never down to "no limit".
  EXPECT_EQ(set->writeTimeout, 1s);
  EXPECT_EQ(set->tls, TLSMode::kSkipVerify);
  EXPECT_EQ(set->charset, "latin1");

  // One entry for each accepted spelling. Since kOff is also the default, the "false" entry mainly
  // shows that the word is accepted.
  const std::pair<std::string, TLSMode> tls[] = {{"true", TLSMode::kVerify},
                                                 {"false", TLSMode::kOff},
                                                 {"skip-verify", TLSMode::kSkipVerify},
                                                 {"preferred", TLSMode::kPreferred}};
  for (const auto& [value, mode] : tls) {
    auto dsn = ParseDSN("u@/db?tls=" + value);
    ASSERT_TRUE(dsn.has_value()) << value;
    EXPECT_EQ(dsn->tls, mode) << value;
  }

  // A list of character sets: the first one the client knows; escapes decoded.
  auto charsets = ParseDSN("u@/db?charset=nosuchset%2Cutf8mb4&parseTime=true&loc=Europe%2FParis");
  // The value is decoded before the list is split: "%2C" becomes a comma, giving
  // "nosuchset,utf8mb4", whose first item is unknown and whose second is taken. parseTime and loc
  // must be accepted without effect.
  ASSERT_TRUE(charsets.has_value()) << charsets.error().message;
  EXPECT_EQ(charsets->charset, "utf8mb4");
  // An empty parameter list, or empty pieces of it, are nothing.
  EXPECT_TRUE(ParseDSN("u@/db?").has_value());
  // The pieces are an empty one, "tls=false", and nothing after the last "&"; the empty one is
  // skipped instead of being refused as not name=value.
  EXPECT_TRUE(ParseDSN("u@/db?&tls=false&").has_value());
}

// Each input has a single problem, and the expected text includes the prefix ParseDSN adds, so
// these rows check the masking of the input together with the specific message.
TEST(ParseDSN, ErrorsNameTheProblemAndMaskThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"u:secret@tcp(h:1)",
       "invalid DSN \"u:***@tcp(h:1)\": missing the slash separating the database name"},
      {"", "invalid DSN \"\": missing the slash separating the database name"},
      {"u:secret@tcp(h:1/db",
       "invalid DSN \"u:***@tcp(h:1/db\": network address not terminated (missing closing "
       "parenthesis)"},
      {"u:secret@tcp(h:1)x/db",
       "invalid DSN \"u:***@tcp(h:1)x/db\": network address not terminated (missing closing "
       "parenthesis)"},
      {"u:secret@udp(h:1)/db",
       "invalid DSN \"u:***@udp(h:1)/db\": unknown protocol \"udp\" (tcp or unix)"},
      {"u:secret@pipe/db",
       "invalid DSN \"u:***@pipe/db\": unknown protocol \"pipe\" (tcp or unix)"},
      // The "@" forgotten: the credentials read as a protocol, and are masked all the same.
      {"u:secret/db", "invalid DSN \"u:***/db\": unknown protocol \"u:***\" (tcp or unix)"},
      {"u:secret@tcp(h:port)/db",
       "invalid DSN \"u:***@tcp(h:port)/db\": invalid port \"port\" in address \"h:port\""},
      {"u:secret@tcp(h:70000)/db",
       "invalid DSN \"u:***@tcp(h:70000)/db\": invalid port \"70000\" in address \"h:70000\""},
      {"u:secret@/db?collation=utf8mb4_bin",
       "invalid DSN \"u:***@/db?collation=utf8mb4_bin\": unknown parameter \"collation\""},
      {"u:secret@/db?tls", "invalid DSN \"u:***@/db?tls\": parameter \"tls\" is not name=value"},
      {"u:secret@/db?tls=maybe",
       "invalid DSN \"u:***@/db?tls=maybe\": invalid value \"maybe\" for parameter tls (true, "
       "false, skip-verify or preferred)"},
      {"u:secret@/db?timeout=soon",
       "invalid DSN \"u:***@/db?timeout=soon\": invalid value \"soon\" for parameter timeout (a "
       "positive duration such as 5s)"},
      {"u:secret@/db?readTimeout=0s",
       "invalid DSN \"u:***@/db?readTimeout=0s\": invalid value \"0s\" for parameter readTimeout "
       "(a positive duration such as 5s)"},
      {"u:secret@/db?writeTimeout=-1s",
       "invalid DSN \"u:***@/db?writeTimeout=-1s\": invalid value \"-1s\" for parameter "
       "writeTimeout (a positive duration such as 5s)"},
      {"u:secret@/db?charset=klingon",
       "invalid DSN \"u:***@/db?charset=klingon\": invalid value \"klingon\" for parameter "
       "charset (no character set the client knows)"},
      {"u:secret@/db?loc=%zz",
       "invalid DSN \"u:***@/db?loc=%zz\": parameter loc: bad escape in \"%zz\""},
      {"u:secret@/db?loc=%2",
       "invalid DSN \"u:***@/db?loc=%2\": parameter loc: bad escape in \"%2\""},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto dsn = ParseDSN(text);
    // Fatal, because error() may be called only on a result that holds no value.
    ASSERT_FALSE(dsn.has_value());
    EXPECT_EQ(dsn.error().message, message);
    // Not redundant with the comparison above: that one would still pass if the expected text in
    // the table itself contained the password.
    EXPECT_EQ(dsn.error().message.find("secret"), std::string::npos);
  }
}

// Calls the masking directly, also on texts the parser refuses. In "u:pa/ss@tcp(h)" the last slash
// lies inside the password, so it does not parse, yet the password must still be hidden. Rows
// without a password must come back unchanged, including a socket path that contains a colon.
TEST(RedactDSN, MasksWhatCouldBeAPassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"u:secret@tcp(h:3306)/db", "u:***@tcp(h:3306)/db"},
      {"u:se:cr@et@tcp(h:3306)/db?tls=true", "u:***@tcp(h:3306)/db?tls=true"},
      {"u:pa/ss@tcp(h)", "u:***@tcp(h)"},
      {"u@tcp(h:3306)/db", "u@tcp(h:3306)/db"},
      {"tcp(h:3306)/db", "tcp(h:3306)/db"},
      {"unix(/a:b.sock)/db", "unix(/a:b.sock)/db"},
      {"/db", "/db"},
      {"u:secret/db", "u:***/db"},
      {"u:secret", "u:***"},
      // An "@" in a parameter value masks too much rather than too little.
      {"u:secret@/db?x=a@b", "u:***@b"},
  };
  // A plain EXPECT_EQ is enough here: RedactDSN returns a string and cannot fail, so one bad row
  // does not stop the others.
  for (const auto& [text, shown] : cases) EXPECT_EQ(RedactDSN(text), shown) << text;
}

}  // namespace
}  // namespace ostrel::collectdata::database
