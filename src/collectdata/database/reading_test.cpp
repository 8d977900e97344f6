// The reading rules of the statements' results, on rows a server would rarely send.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "collectdata/database/database.h"

namespace ostrel::collectdata::database {
namespace {

using configurator::CollectDatabasePartition;

// Stands for an SQL NULL in a cell. The expected messages print it as NULL without quotes, while
// an empty string is printed as a pair of quotes.
const std::optional<std::string> kNull;

Row R(std::optional<std::string> a, std::optional<std::string> b) {
  return {std::move(a), std::move(b)};
}

TEST(ReadingStats, UptimeAndQueriesAndAnUnreadableRowFailsTheWhole) {
  auto stats = reading::Stats({R("Queries", "12"), R("Uptime", "34")});
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(*stats, (MetricsStats{.Uptime = 34, .Queries = 12}));

  // Each entry pairs a result with the full error text it must give. The first puts a good row
  // ahead of the bad one, so returning what was read so far would be caught. 18446744073709551616
  // is 2^64, one more than an unsigned 64-bit integer can hold.
  const std::pair<Rows, std::string> bad[] = {
      {{R("Uptime", "34"), R("Queries", kNull)},
       "status \"Queries\": NULL is not an unsigned number"},
      {{R("Uptime", "-3")}, "status \"Uptime\": \"-3\" is not an unsigned number"},
      {{R("Uptime", "3.5")}, "status \"Uptime\": \"3.5\" is not an unsigned number"},
      {{R("Uptime", "")}, "status \"Uptime\": \"\" is not an unsigned number"},
      {{R("Uptime", "18446744073709551616")},
       "status \"Uptime\": \"18446744073709551616\" is not an unsigned number"},
      {{R(kNull, "1")}, "status NULL: \"1\" is not an unsigned number"},
  };
  for (const auto& [rows, message] : bad) {
    auto r = reading::Stats(rows);
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_EQ(r.error().message, message);
  }
}

TEST(ReadingFirstValue, TheSecondColumnOfTheFirstRow) {
  EXPECT_EQ(reading::FirstValue({R("Threads_connected", "7"), R("x", "9")}), 7u);
  EXPECT_EQ(reading::FirstValue({R("x", "18446744073709551615")}), 18446744073709551615u);
  EXPECT_EQ(reading::FirstValue({}).error().message, "no row in the result");
  EXPECT_EQ(reading::FirstValue({R("Open_tables", "many")}).error().message,
            "\"Open_tables\": \"many\" is not an unsigned number");
  // A row with a single cell is reported as if its second were NULL, so a short row is an error
  // too.
  EXPECT_EQ(reading::FirstValue({Row{std::string("only")}}).error().message,
            "\"only\": NULL is not an unsigned number");
}

TEST(ReadingFirstText, TheFirstColumnOfTheFirstRow) {
  EXPECT_EQ(reading::FirstText({Row{std::string("10.11.6-MariaDB")}}), "10.11.6-MariaDB");
  EXPECT_EQ(reading::FirstText({}).error().message, "no row in the result");
  EXPECT_EQ(reading::FirstText({Row{kNull}}).error().message, "NULL in the result");
}

TEST(ReadingQueriesCount, EachCounterToItsFieldAndUnreadableRowsSkipped) {
  // The numbers differ from one counter to the next, so two swapped fields would show. The
  // unreadable second Com_update and Com_select come after good ones and must leave 7 and 5 in
  // place; Com_stmt_execute has no field and changes nothing.
  const MetricsQueriesCount q = reading::QueriesCount({
      R("Com_begin", "1"),
      R("Com_commit", "2"),
      R("Com_delete", "3"),
      R("Com_insert", "4"),
      R("Com_select", "5"),
      R("Com_truncate", "6"),
      R("Com_update", "7"),
      R("Queries", "8"),
      R("Com_update", kNull),
      R("Com_select", "lots"),
      R(kNull, "9"),
      R("Com_stmt_execute", "10"),
  });
  EXPECT_EQ(q, (MetricsQueriesCount{.Queries = 8,
                                    .Select = 5,
                                    .Update = 7,
                                    .Delete = 3,
                                    .Insert = 4,
                                    .Truncate = 6,
                                    .Commit = 2,
                                    .Begin = 1}));
}

TEST(ReadingSize, TotalOfEveryTableListedOnesApartAndAnUnreadableRowGivesNothing) {
  auto size = reading::Size({R("a", "100"), R("b", "20"), R("c", "3")}, {"c", "a", "missing"});
  ASSERT_TRUE(size.has_value());
  // 100 + 20 + 3: the total includes "b", which is not listed. The per-table map holds just the
  // listed tables that have a row, so "missing" gets no entry rather than a zero.
  EXPECT_EQ(size->TotalSize, 123u);
  EXPECT_EQ(size->TablesSize, (std::map<std::string, uint64_t>{{"a", 100}, {"c", 3}}));

  // The NULL size belongs to a table outside the list, yet the whole reading is dropped, because
  // the total would be short.
  EXPECT_EQ(reading::Size({R("a", "100"), R("b", kNull), R("c", "3")}, {"a"}), std::nullopt);
  EXPECT_EQ(reading::Size({R("a", "100"), R(kNull, "1")}, {"a"}), std::nullopt);
  auto none = reading::Size({}, {"a"});
  ASSERT_TRUE(none.has_value());
  // No rows is a valid reading with default values, unlike the nullopt of an unreadable row.
  EXPECT_EQ(*none, MetricsSize{});
}

TEST(ReadingPartitions, CountsThenTheRangeOfTheTablesThatAskForIt) {
  PartitionMap p = reading::PartitionCounts(
      {R("logs", "12"), R("data", "4"), R("hashed", "3"), R("bad", kNull), R("other", "2")});
  EXPECT_EQ(p.size(), 4u);
  EXPECT_FALSE(p.contains("bad"));

  const std::vector<CollectDatabasePartition> list = {
      {"logs", true}, {"data", true}, {"hashed", false}, {"other", true}, {"absent", true}};
  // "data" has no row (only a MAXVALUE partition), "other" a bound that is no number, "hashed"
  // a row although its entry does not ask, "absent" a row but no count.
  reading::PartitionRanges(
      {R("logs", "1700000000"), R("hashed", "5"), R("other", "'2024-01-01'"), R("absent", "9")},
      list, p);
  // The second pass fills entries that the counts created and adds none, so "absent" stays out.
  // TypeRange follows the list's flag even for "data" and "other", whose LastRange remains 0;
  // "hashed" keeps 0 although a row offers 5.
  EXPECT_EQ(p, (PartitionMap{
                   {"logs", {.Count = 12, .LastRange = 1700000000, .TypeRange = true}},
                   {"data", {.Count = 4, .LastRange = 0, .TypeRange = true}},
                   {"hashed", {.Count = 3, .LastRange = 0, .TypeRange = false}},
                   {"other", {.Count = 2, .LastRange = 0, .TypeRange = true}},
               }));
}

}  // namespace
}  // namespace ostrel::collectdata::database
