/*
 * Checks ParseText against two tables of bodies, one it must read and one it must refuse, then
 * checks where the parsed views point and how duplicate labels are found on a long line. Accepted
 * bodies go through Render, which flattens the result into text lines, so a whole exposition is
 * compared at once. Refused bodies are compared by their full error message, line number included.
 * Names and escape-free values are views into the body, so a test that reads them has to keep the
 * body alive as long as the result.
 */
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "collectdata/prometheus/exposition.h"
#include "platform/quote.h"

namespace ostrel::collectdata::prometheus {

// The exposition as lines a test can compare exactly: a line per family ("name TYPE"), then a
// line per series: its labels in the order read (values quoted, so escapes show), its values
// and its time.
std::vector<std::string> Render(const Exposition& exposition) {
  std::vector<std::string> lines;
  for (const Family& family : exposition.families) {
    // The family's line is written before its series are looked at, so a family that was only
    // declared still shows: HELP and TYPE lines for x without a sample give the single line "x
    // GAUGE".
    lines.push_back(fmt::format("{} {}", family.name, TypeName(family.type)));
    for (const Series& series : family.series) {
      // The indent tells a series from a family, and the braces are written even when there are no
      // labels, so the body "a 1" renders as "a UNTYPED" and then "  {} untyped=1".
      std::string line = "  {";
      bool first = true;
      // The labels are held by the exposition, hence the lookup through it. For a folded summary
      // or histogram the expected lines show no quantile or le here: samples that differ only in
      // that label share one series.
      for (const LabelPair& label : exposition.Labels(series)) {
        if (!first) line += ',';
        first = false;
        line += fmt::format("{}={}", label.name, platform::Quote(label.value));
      }
      line += '}';
      // Only these three kinds of value are printed. A summary or histogram series therefore shows
      // just its labels and time, and the cases below check how its samples fold together, not the
      // quantiles, buckets, sum or count it ends up with. Values are compared as text, which lets
      // a NaN match "nan" although NaN never equals itself, and keeps "-0" apart from "0".
      if (series.gauge) line += fmt::format(" gauge={}", *series.gauge);
      if (series.counter) line += fmt::format(" counter={}", *series.counter);
      if (series.untyped) line += fmt::format(" untyped={}", *series.untyped);
      // Zero stands for no timestamp, so a sample with an explicit time of 0 would render just
      // like one without a time.
      if (series.timestampMs != 0) line += fmt::format(" @{}", series.timestampMs);
      lines.push_back(line);
    }
  }
  return lines;
}

namespace {

using Lines = std::vector<std::string>;

// One accepted body. The name in `what` appears in the trace of a failure, and `want` holds the
// lines Render has to give, in order; an empty list means the body has no family at all.
struct ValidCase {
  std::string what;
  std::string body;
  Lines want;
};

TEST(ParseText, ReadsWellFormedBodies) {
  // Some results are easy to misread. 4.9e-325 is too small for a double and reads as 0, while
  // 1e400, too large, is refused in the next test. In the folded summary, service "b" shows @2000,
  // the time on its count line, not the 1000 on its quantile line. In the histogram the second
  // bucket names b before a, yet joins the series that shows a first. The UTF-8 city name is split
  // into two literals because the "be" after \xb8 would otherwise be taken as more digits of the
  // hex escape.
  const ValidCase cases[] = {
      {"a counter with its help and type",
       "# HELP requests_total The requests.\n# TYPE requests_total counter\n"
       "requests_total{code=\"200\"} 1027\nrequests_total{code=\"500\"} 3 1395066363000\n",
       {"requests_total COUNTER", "  {code=\"200\"} counter=1027",
        "  {code=\"500\"} counter=3 @1395066363000"}},
      {"no type: untyped", "a 1\n", {"a UNTYPED", "  {} untyped=1"}},
      {"a gauge", "# TYPE g gauge\ng{x=\"1\"} -2.5\n", {"g GAUGE", "  {x=\"1\"} gauge=-2.5"}},
      {"type names in any case", "# TYPE g GAUGE\ng 1\n", {"g GAUGE", "  {} gauge=1"}},
      {"escapes in label values",
       "a{path=\"C:\\\\dir\",say=\"\\\"hi\\\"\",lines=\"one\\ntwo\"} 1\n",
       {"a UNTYPED", "  {path=\"C:\\\\dir\",say=\"\\\"hi\\\"\",lines=\"one\\ntwo\"} untyped=1"}},
      {"escapes in the help text",
       "# HELP a back\\\\slash and\\nnew line\na 1\n",
       {"a UNTYPED", "  {} untyped=1"}},
      {"label values in UTF-8, empty, with braces and commas",
       "a{city=\"K\xc3\xb8"
       "benhavn\",empty=\"\",odd=\"}{,=\"} 1\n",
       {"a UNTYPED",
        "  {city=\"K\xc3\xb8"
        "benhavn\",empty=\"\",odd=\"}{,=\"} untyped=1"}},
      {"special values",
       "a NaN\nb +Inf\nc -Inf\nd Inf\ne infinity\nf nan\ng -0\nh 1e3\ni .5\nj 1.\nk +1E-2\n"
       "l 4.9e-325\nm 007\n",
       {"a UNTYPED", "  {} untyped=nan",  "b UNTYPED", "  {} untyped=inf",
        "c UNTYPED", "  {} untyped=-inf", "d UNTYPED", "  {} untyped=inf",
        "e UNTYPED", "  {} untyped=inf",  "f UNTYPED", "  {} untyped=nan",
        "g UNTYPED", "  {} untyped=-0",   "h UNTYPED", "  {} untyped=1000",
        "i UNTYPED", "  {} untyped=0.5",  "j UNTYPED", "  {} untyped=1",
        "k UNTYPED", "  {} untyped=0.01", "l UNTYPED", "  {} untyped=0",
        "m UNTYPED", "  {} untyped=7"}},
      {"timestamps with a sign, at the ends of their range",
       "a 1 -5\nb 1 +5\nc 1 9223372036854775807\nd 1 -9223372036854775808\ne 1 0012\n",
       {"a UNTYPED", "  {} untyped=1 @-5", "b UNTYPED", "  {} untyped=1 @5", "c UNTYPED",
        "  {} untyped=1 @9223372036854775807", "d UNTYPED", "  {} untyped=1 @-9223372036854775808",
        "e UNTYPED", "  {} untyped=1 @12"}},
      {"blanks: leading, around the label syntax, tabs between tokens, lines of blanks",
       "  a { x = \"1\" , y=\"2\" } 1 7\n\t\n\nb\t\t2\t8\nc{x=\"1\"}3\n   ",
       {"a UNTYPED", "  {x=\"1\",y=\"2\"} untyped=1 @7", "b UNTYPED", "  {} untyped=2 @8",
        "c UNTYPED", "  {x=\"1\"} untyped=3"}},
      {"a trailing comma and an empty label set",
       "a{x=\"1\",} 1\nb{} 2\n",
       {"a UNTYPED", "  {x=\"1\"} untyped=1", "b UNTYPED", "  {} untyped=2"}},
      {"comments, and HELP or TYPE lines that say nothing",
       "# a comment\n#\n# HELP\n# TYPE a\n#HELP a x\n  # TYPE b gauge\n# help c x\n# FOO a\n"
       "a 1\nb 2\n",
       {"a UNTYPED", "  {} untyped=1", "b GAUGE", "  {} gauge=2"}},
      {"a family with help and type but no sample", "# HELP x y\n# TYPE x gauge\n", {"x GAUGE"}},
      {"samples of a name apart from each other make one family, in order of first appearance",
       "a 1\nb 2\na{x=\"1\"} 3\n",
       {"a UNTYPED", "  {} untyped=1", "  {x=\"1\"} untyped=3", "b UNTYPED", "  {} untyped=2"}},
      {"the same series twice stays twice",
       "a 1\na 2\n",
       {"a UNTYPED", "  {} untyped=1", "  {} untyped=2"}},
      {"a summary folds its quantiles, sum and count into one series per label set",
       "# TYPE rpc summary\nrpc{quantile=\"0.5\"} 1\nrpc{quantile=\"0.9\"} 2\nrpc_sum 3\n"
       "rpc_count 4\nrpc{service=\"b\",quantile=\"0.5\"} 5 1000\nrpc_sum{service=\"b\"} 6\n"
       "rpc_count{service=\"b\"} 7 2000\n",
       {"rpc SUMMARY", "  {}", "  {service=\"b\"} @2000"}},
      {"a histogram folds its buckets, sum and count, whatever the label order",
       "# TYPE lat histogram\nlat_bucket{a=\"x\",b=\"y\",le=\"0.1\"} 1\n"
       "lat_bucket{le=\"+Inf\",b=\"y\",a=\"x\"} 2\nlat_sum{b=\"y\",a=\"x\"} 0.3\n"
       "lat_count{a=\"x\",b=\"y\"} 2\nlat_bucket{a=\"z\",b=\"y\",le=\"NaN\"} 1\n",
       {"lat HISTOGRAM", "  {a=\"x\",b=\"y\"}", "  {a=\"z\",b=\"y\"}"}},
      {"a histogram sample under its own name, and a bucket without le",
       "# TYPE h histogram\nh 1\nh_bucket 2\n",
       {"h HISTOGRAM", "  {}"}},
      {"suffixes fold only into a declared summary or histogram",
       "x_count 1\n# TYPE g gauge\ng_sum 2\n# TYPE s summary\ns_bucket 3\nh_count 4\n",
       {"x_count UNTYPED", "  {} untyped=1", "g GAUGE", "g_sum UNTYPED", "  {} untyped=2",
        "s SUMMARY", "s_bucket UNTYPED", "  {} untyped=3", "h_count UNTYPED", "  {} untyped=4"}},
      {"a _count seen before its summary was declared stays its own family; later ones fold",
       "x_count 1\n# TYPE x summary\nx_count 2\n",
       {"x_count UNTYPED", "  {} untyped=1", "x SUMMARY", "  {}"}},
      {"the special label of a summary is a plain one elsewhere",
       "# TYPE g gauge\ng{quantile=\"x\",le=\"y\"} 1\n",
       {"g GAUGE", "  {quantile=\"x\",le=\"y\"} gauge=1"}},
      {"a value right after the name", "a-1\n", {"a UNTYPED", "  {} untyped=-1"}},
      {"names with colons and underscores",
       "_a:b_c:{_x=\"1\"} 1\n",
       {"_a:b_c: UNTYPED", "  {_x=\"1\"} untyped=1"}},
      {"an empty body", "", {}},
      {"only line feeds", "\n\n", {}},
  };
  for (const ValidCase& c : cases) {
    // Names the case in each failure below it, since all cases share the same assertion lines.
    SCOPED_TRACE(c.what);
    auto parsed = ParseText(c.body);
    // This must be an ASSERT: the next line dereferences the result, which holds no exposition
    // after an error. It ends the whole test, so the cases after a refused body do not run,
    // whereas a mismatch in the comparison below lets the loop go on.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(Render(*parsed), c.want);
  }
}

// What the reader refuses, with the line and the reason.
TEST(ParseText, RefusesMalformedBodies) {
  struct Case {
    std::string body;
    std::string error;  // after "text format parsing error in line "
  };
  const Case cases[] = {
      // Values and timestamps.
      {"a 1\nb\n", "2: expected float as value, got \"\""},
      {"a{x=\"1\"}\n", "1: expected float as value, got \"\""},
      {"a 0x10\n", "1: expected float as value, got \"0x10\""},
      {"a 0x1p4\n", "1: expected float as value, got \"0x1p4\""},
      {"a 1_000\n", "1: expected float as value, got \"1_000\""},
      {"a 1e\n", "1: expected float as value, got \"1e\""},
      {"a 1e400\n", "1: expected float as value, got \"1e400\""},
      {"a +nan\n", "1: expected float as value, got \"+nan\""},
      {"a -.e1\n", "1: expected float as value, got \"-.e1\""},
      {"a 1\r\n", "1: expected float as value, got \"1\\r\""},
      {"a}1\n", "1: expected float as value, got \"}1\""},
      {"a 1 1.5\n", "1: expected integer as timestamp, got \"1.5\""},
      {"a 1 0x10\n", "1: expected integer as timestamp, got \"0x10\""},
      {"a 1 9223372036854775808\n",
       "1: expected integer as timestamp, got \"9223372036854775808\""},
      {"a 1 \n", "1: expected integer as timestamp, got \"\""},
      {"a 1 # note\n", "1: expected integer as timestamp, got \"#\""},
      {"a 1 2 3\n", "1: spurious string after timestamp: \" 3\""},
      {"a 1 2\t\n", "1: spurious string after timestamp: \"\\t\""},
      // Names and labels.
      {"1a 1\n", "1: invalid metric name"},
      {"{x=\"1\"} 1\n", "1: invalid metric name"},
      {"\xc3\xa4 1\n", "1: invalid metric name"},
      {"a{x=\"1\",x=\"2\"} 1\n", "1: duplicate label names for metric \"a\""},
      {"a{x=\"1\",y=\"\\n\",x=\"3\"} 1\n", "1: duplicate label names for metric \"a\""},
      {"# TYPE h histogram\nh_bucket{a=\"1\",a=\"2\",le=\"1\"} 1\n",
       "2: duplicate label names for metric \"h\""},
      {"a{x=\"\xff\"} 1\n", "1: invalid label value \"\\xff\""},
      {"a{x=\"ok\",y=\"\xc3\"} 1\n", "1: invalid label value \"\\xc3\""},
      {"a{1x=\"1\"} 1\n", "1: invalid label name for metric \"a\""},
      {"a{x=\"1\",,y=\"2\"} 1\n", "1: invalid label name for metric \"a\""},
      {"a{,x=\"1\"} 1\n", "1: invalid label name for metric \"a\""},
      {"a{__name__=\"x\"} 1\n", "1: label name \"__name__\" is reserved"},
      {"a{x y=\"1\"} 1\n", "1: expected '=' after label name, found 'y'"},
      {"a{x:y=\"1\"} 1\n", "1: expected '=' after label name, found ':'"},
      {"a{x\n=\"1\"} 1\n", "1: expected '=' after label name, found '\\n'"},
      {"a{x=1} 1\n", "1: expected '\"' at start of label value, found '1'"},
      {"a{x='1'} 1\n", "1: expected '\"' at start of label value, found '\\''"},
      {"a{x=} 1\n", "1: expected '\"' at start of label value, found '}'"},
      {"a{x=\"1} 1\n", "1: label value \"1} 1\" contains unescaped new-line"},
      {"a{x=\"1\" 1\n", "1: unexpected end of label value \"1\""},
      {"a{x=\"1\"y=\"2\"} 1\n", "1: unexpected end of label value \"1\""},
      {"a{x=\"\\t\"} 1\n", "1: invalid escape sequence '\\t'"},
      {"# TYPE s summary\ns{quantile=\"x\"} 1\n",
       "2: expected float as value for 'quantile' label, got \"x\""},
      {"# TYPE h histogram\nh_bucket{le=\"\"} 1\n",
       "2: expected float as value for 'le' label, got \"\""},
      // HELP and TYPE lines.
      {"# HELP a x\\ty\n", "1: invalid escape sequence '\\t'"},
      {"# HELP a say \\\"hi\\\"\n", "1: invalid escape sequence '\\\"'"},
      {"# HELP a x\\\n", "1: invalid escape sequence '\\\n'"},
      {"# HELP a x\n# HELP a y\n", "2: second HELP line for metric name \"a\""},
      {"# HELP 1a x\n", "1: invalid metric name in comment"},
      {"# HELP a{x} y\n", "1: invalid metric name in comment"},
      {"# TYPE a foo\n", "1: unknown metric type \"foo\""},
      {"# TYPE a gauge extra\n", "1: unknown metric type \"gauge extra\""},
      {"# TYPE a gauge \n", "1: unknown metric type \"gauge \""},
      {"a 1\n# TYPE a gauge\n",
       "2: second TYPE line for metric name \"a\", or TYPE reported after samples"},
      {"# TYPE a gauge\n# TYPE a counter\n",
       "2: second TYPE line for metric name \"a\", or TYPE reported after samples"},
      {"# TYPE s summary\n# TYPE s_sum gauge\n",
       "2: second TYPE line for metric name \"s\", or TYPE reported after samples"},
      // The last line, like every line, ends with a line feed.
      {"a 1", "1: unexpected end of input stream"},
      {"a 1 2", "1: unexpected end of input stream"},
      {"a{x=\"1", "1: unexpected end of input stream"},
      {"a{", "1: unexpected end of input stream"},
      {"a 1\n# c", "2: unexpected end of input stream"},
      {"#", "1: unexpected end of input stream"},
      {"# TYPE a gauge", "1: unexpected end of input stream"},
      {"# HELP a x\\", "1: unexpected end of input stream"},
  };
  for (const Case& c : cases) {
    // Quoted, because many bodies hold line feeds or bytes that are not valid UTF-8, which would
    // garble the trace.
    SCOPED_TRACE(platform::Quote(c.body));
    auto parsed = ParseText(c.body);
    // The streamed part is evaluated only when the assertion fails, which is when a result exists
    // to dereference; it shows what the reader made of a body it should have refused.
    ASSERT_FALSE(parsed.has_value()) << ::testing::PrintToString(Render(*parsed));
    EXPECT_EQ(parsed.error().message, "text format parsing error in line " + c.error);
  }
}

// The views of a parsed body point into it, except the values that had escapes.
TEST(ParseText, BorrowsFromTheBodyAndKeepsOnlyUnescapedValues) {
  // The body is a named variable because the views below point into it. In the text itself the
  // second value is y, two backslashes, z; unescaped it is y, one backslash, z, a run of
  // characters the body does not contain, so that value needs storage of its own.
  const std::string body = "a{plain=\"x\",escaped=\"y\\\\z\"} 1\n";
  auto parsed = ParseText(body);
  ASSERT_TRUE(parsed.has_value());
  // Checked with ASSERT since the lines below index the labels: 0 is the plain value, 1 the
  // escaped one.
  ASSERT_EQ(parsed->labels.size(), 2u);
  // Compares addresses, not characters: a copy would hold equal text and could not be told from a
  // view otherwise. A view that ends exactly at the end of the body still counts as inside.
  const auto inBody = [&](std::string_view view) {
    return view.data() >= body.data() && view.data() + view.size() <= body.data() + body.size();
  };
  EXPECT_TRUE(inBody(parsed->families[0].name));
  EXPECT_TRUE(inBody(parsed->labels[0].value));
  EXPECT_FALSE(inBody(parsed->labels[1].value));
  EXPECT_EQ(parsed->labels[1].value, "y\\z");
}

// A line with many labels is checked for duplicates through a set rather than label by label:
// the labels before the set was made count too.
TEST(ParseText, DuplicatesAmongManyLabels) {
  // An open label set that either ending below can complete. Each of the 5000 labels, l0 to l4999,
  // brings its own comma, so closing the brace at once relies on a trailing comma being allowed,
  // and one more label can follow without a separator.
  std::string line = "a{";
  for (int i = 0; i < 5000; ++i) line += fmt::format("l{}=\"v\",", i);
  // The body is a temporary that is gone after this statement, and the views with it, so only the
  // number of labels is read from the result, not a name or value.
  auto ok = ParseText(line + "} 1\n");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->labels.size(), 5000u);
  // l3 is the fourth label on the line and its repeat the 5001st. A set that held only the labels
  // read after it was made would miss this pair.
  auto duplicate = ParseText(line + "l3=\"again\"} 1\n");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().message,
            "text format parsing error in line 1: duplicate label names for metric \"a\"");
}

}  // namespace
}  // namespace ostrel::collectdata::prometheus
