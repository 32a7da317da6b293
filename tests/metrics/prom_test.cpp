/*
 * Checks the metric primitives and their text output. A Registry takes named counters, gauges and
 * labelled families; `gather` collects them and `encode_text` renders them, which `render` wraps.
 * The tests pin name and label checks, HELP escaping, the dropping of families that have no
 * series, plain decimal numbers, series lookup by label list, and counters that never decrease.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>

#include "metrics/prom/family.hpp"
#include "metrics/prom/registry.hpp"
#include "metrics/prom/text_format.hpp"

namespace metrics::prom {
namespace {

// Gathers and encodes into a new string on each call, so the text shows the values set just before
// the call.
std::string render(const Registry& r) {
  std::string out;
  auto families = r.gather();
  encode_text(out, families);
  return out;
}

TEST(PromRegistry, RefusesBadAndDuplicateNames) {
  Counter a;
  Counter b;
  CounterFamily<1> bad_label{{"1st"}};
  CounterFamily<1> reserved_label{{"__name"}};
  Registry r;
  EXPECT_TRUE(r.add("x_total", "help", a).has_value());
  // The first add of x_total succeeded, so the second one is refused, and the error text names the
  // metric.
  EXPECT_EQ(r.add("x_total", "help", b).error(), "duplicate metric name: x_total");
  EXPECT_FALSE(r.add("", "help", b).has_value());
  EXPECT_FALSE(r.add("9x", "help", b).has_value());
  EXPECT_FALSE(r.add("x-y", "help", b).has_value());
  // Label names are checked when the family is added: "1st" starts with a digit.
  EXPECT_EQ(r.add("y_total", "help", bad_label).error(), "invalid label name: 1st");
  EXPECT_FALSE(r.add("z_total", "help", reserved_label).has_value());
  // Colons are allowed in metric names, unlike the hyphen refused above.
  EXPECT_TRUE(r.add("ns:y_total", "help", b).has_value());
}

TEST(PromRegistry, HelpIsEscapedAndEmptyFamiliesAreDropped) {
  Gauge g;
  CounterFamily<1> never_fed{{"reason"}};
  Registry r;
  ASSERT_TRUE(r.add("b_gauge", "back\\slash\nnew line \"quoted\"", g).has_value());
  // never_fed has no series yet, so its HELP and TYPE lines are left out of the output entirely.
  ASSERT_TRUE(r.add("a_total", "never fed", never_fed).has_value());
  g.set(-2.5);
  // In HELP text, backslash and newline are escaped, while double quotes pass through unchanged.
  EXPECT_EQ(render(r),
            "# HELP b_gauge back\\\\slash\\nnew line \"quoted\"\n"
            "# TYPE b_gauge gauge\n"
            "b_gauge -2.5\n");
}

TEST(PromRegistry, NumbersHaveNoExponent) {
  Gauge g;
  Registry r;
  ASSERT_TRUE(r.add("g", "h", g).has_value());
  struct Case {
    double v;
    std::string_view text;
  };
  // 1e21 and 7.5e-7 would take exponent form under default formatting; the expected texts spell
  // out every digit.
  const Case cases[] = {{0, "0"}, {10485760, "10485760"}, {0.005, "0.005"}, {1e21, "1000000000000000000000"},
                        {7.5e-7, "0.00000075"}};
  for (const auto& c : cases) {
    g.set(c.v);
    EXPECT_EQ(render(r), "# HELP g h\n# TYPE g gauge\ng " + std::string(c.text) + "\n");
  }
}

TEST(PromFamily, OneSeriesPerLabelList) {
  CounterFamily<2> f{{"b", "a"}};
  Counter& x = f.with_label_values({"1", "2"});
  Counter& y = f.with_label_values({"2", "1"});
  // Values bind to the names by position, so ("1","2") and ("2","1") are two distinct series.
  EXPECT_NE(&x, &y);
  // The same values find the same series, so a kept reference sees later updates.
  std::string one = "1";
  f.with_label_values({one, "2"}).inc();
  EXPECT_EQ(x.get(), 1.0);
  EXPECT_EQ(y.get(), 0.0);
  // Values are not split at their boundaries: ("ab","c") and ("a","bc") differ.
  EXPECT_NE(&f.with_label_values({"ab", "c"}), &f.with_label_values({"a", "bc"}));
}

TEST(PromCounter, NeverGoesBack) {
  Counter c;
  c.inc_by(2.5);
  // A negative or NaN increment is ignored, so the value stays at 2.5.
  c.inc_by(-1);
  c.inc_by(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(c.get(), 2.5);
}

}  // namespace
}  // namespace metrics::prom
