/*
 * Checks json::read against fixed expectations. Accepted texts are read and written back through
 * json::to_compact, so member order, repeated names, escapes and number forms are all compared as
 * one string. Rejected texts must give an exact message that puts the member path first and ends
 * with a 1-based line and column. Number kinds and the nesting limit are checked directly on the
 * result. Each parameterized suite shares one test body, and PrintTo labels every case by its
 * input text.
 */
#include "json/read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>

#include "json/write.hpp"

namespace {

// Gives depth opening brackets followed by depth closing ones, so depth 2 yields "[[]]", an array
// nested two levels deep.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One accepted input and the exact compact text it must produce; the expected texts list members
// in byte order of their names, whatever order they were read in.
struct Accepted {
  std::string text;
  std::string compact;  // the value written back
};
// Makes gtest print a failing parameter as its input text rather than as raw struct bytes.
void PrintTo(const Accepted& c, std::ostream* os) { *os << c.text; }

class ReadAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(ReadAccepts, WritesBackAsExpected) {
  auto v = json::read(GetParam().text);
  // The dereference on the next line needs a value, so ASSERT ends the test here and prints the
  // reader's message instead.
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ(json::to_compact(*v), GetParam().compact);
}

// More members than an insertion sort takes, read in reverse order with a repeat.
Accepted many_members_reversed() {
  Accepted c{"{", "{"};
  // Writes names k119 down to k100, each followed by a comma, so the final repeat of k105 closes
  // the object with no trailing comma.
  for (int i = 19; i >= 0; --i) c.text += "\"k" + std::to_string(100 + i) + "\":" + std::to_string(i) + ",";
  c.text += "\"k105\":\"again\"}";
  for (int i = 0; i <= 19; ++i) {
    // The expected text lists the twenty names in ascending order; k105 carries the later string
    // value because the last repeat wins, yet it keeps its sorted place.
    c.compact += "\"k" + std::to_string(100 + i) + "\":" + (i == 5 ? std::string("\"again\"") : std::to_string(i));
    c.compact += i == 19 ? "}" : ",";
  }
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Members, ReadAccepts,
    ::testing::Values(
        // Objects and arrays read inside each other keep their own members and elements.
        Accepted{R"({"z":[{"b":1,"a":2},{"d":[{"y":1,"x":0},[]],"c":3}],"a":{"q":1,"p":{}},"m":[[1,[2]],3]})",
                 R"({"a":{"p":{},"q":1},"m":[[1,[2]],3],"z":[{"a":2,"b":1},{"c":3,"d":[{"x":0,"y":1},[]]}]})"},
        Accepted{R"({"b":1,"ab":2,"a":3,"é":4,"B":5,"":6})", "{\"\":6,\"B\":5,\"a\":3,\"ab\":2,\"b\":1,\"\xC3\xA9\":4}"},
        Accepted{R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
        many_members_reversed()));

INSTANTIATE_TEST_SUITE_P(
    Values, ReadAccepts,
    ::testing::Values(
        Accepted{R"( {"b" : 1 ,"a":[true,false,null] } )", R"({"a":[true,false,null],"b":1})"},
        Accepted{R"({"a":1,"b":{"x":1},"a":{"y":2}})", R"({"a":{"y":2},"b":{"x":1}})"},  // last repeat wins
        Accepted{"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\u00e9\\u20ac\"", "\"\\\"\\\\/\\b\\f\\n\\r\\tAé€\""},
        Accepted{R"("\ud83d\ude00 \uD83D\uDE00")", "\"\xF0\x9F\x98\x80 \xF0\x9F\x98\x80\""},
        Accepted{R"(["a\nb","\tc",{"k\"":"plain"},"x\u00e9"])", R"(["a\nb","\tc",{"k\"":"plain"},"xé"])"},
        Accepted{"\"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\"",
                 "\"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\""},
        Accepted{"[0.5,1E2,-2.5e-3,1e-400,-1e-400,123456789012345678901234567890]",
                 "[0.5,100.0,-0.0025,0.0,-0.0,1.2345678901234568e29]"},
        Accepted{"[]", "[]"}, Accepted{"{}", "{}"}, Accepted{"\"\"", "\"\""}));

// Only the first complete value is read.
INSTANTIATE_TEST_SUITE_P(TrailingBytes, ReadAccepts,
                         ::testing::Values(Accepted{R"({"a":1} {"b")", R"({"a":1})"},
                                           Accepted{"truex", "true"}, Accepted{"1 2", "1"},
                                           Accepted{"[1]]", "[1]"}, Accepted{"\"a\"\xFF", "\"a\""}));

TEST(ReadNumbers, KeepsThreeKinds) {
  struct Case {
    std::string text;
    json::Value::value_t kind;
  };
  // Unsigned covers 0 up to UINT64_MAX, and one more becomes a float. Signed covers values down to
  // INT64_MIN, and one below becomes a float. "-0" is a float so that its sign survives. A
  // fraction or an exponent always makes a float, even for a whole value.
  const Case cases[] = {
      {"0", json::Value::value_t::number_unsigned},
      {"18446744073709551615", json::Value::value_t::number_unsigned},
      {"18446744073709551616", json::Value::value_t::number_float},
      {"-1", json::Value::value_t::number_integer},
      {"-9223372036854775808", json::Value::value_t::number_integer},
      {"-9223372036854775809", json::Value::value_t::number_float},
      {"-0", json::Value::value_t::number_float},
      {"1.0", json::Value::value_t::number_float},
      {"1e0", json::Value::value_t::number_float},
  };
  for (const auto& c : cases) {
    auto v = json::read(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->type(), c.kind) << c.text;
  }
  // The boundary integers come back exact, not rounded through a double.
  EXPECT_EQ(json::read("18446744073709551615")->get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(json::read("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
  // signbit shows that the negative zero kept its sign.
  EXPECT_TRUE(std::signbit(json::read("-0")->get<double>()));
}

// The path is built from object names joined by dots and array indices in brackets, as in
// "messages[1].content"; a failure at the top level has no path.
struct Rejected {
  std::string text;
  std::string message;
};
void PrintTo(const Rejected& c, std::ostream* os) { *os << c.text; }

class ReadRejects : public ::testing::TestWithParam<Rejected> {};

TEST_P(ReadRejects, NamesPathLineAndColumn) {
  auto v = json::read(GetParam().text);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Structure, ReadRejects,
    ::testing::Values(
        Rejected{"", "EOF while parsing a value at line 1 column 1"},
        Rejected{"  \n ", "EOF while parsing a value at line 2 column 2"},
        Rejected{"{\"model\":\"m\",\n \"messages\":[{\"role\":\"user\"},\n  {\"content\":tru}]}",
                 "messages[1].content: invalid literal at line 3 column 17"},
        Rejected{"[[1],[2,x]]", "[1][1]: expected value at line 1 column 9"},
        Rejected{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        Rejected{R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        Rejected{R"({"a" 1})", "expected `:` at line 1 column 6"},
        Rejected{R"({"a":{1:2}})", "a: key must be a string at line 1 column 7"},
        Rejected{"[1,]", "trailing comma at line 1 column 4"},
        Rejected{R"({"a":1,})", "trailing comma at line 1 column 8"},
        Rejected{"[1,", "[1]: EOF while parsing a value at line 1 column 4"},
        Rejected{"[1", "EOF while parsing a list at line 1 column 3"},
        Rejected{R"({"a":1)", "EOF while parsing an object at line 1 column 7"},
        Rejected{"nul", "EOF while parsing a value at line 1 column 4"},
        Rejected{"+1", "expected value at line 1 column 1"}));

// "01" points at its second digit, column 2. In "[1e400]" column 2 is where the number starts. An
// exponent sign with no digits after it, as in "1e+", reports EOF rather than a bad number.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ReadRejects,
    ::testing::Values(Rejected{"01", "invalid number at line 1 column 2"},
                      Rejected{"[-]", "[0]: invalid number at line 1 column 3"},
                      Rejected{"1.e5", "invalid number at line 1 column 3"},
                      Rejected{"1e+", "EOF while parsing a value at line 1 column 4"},
                      Rejected{"[1e400]", "[0]: number out of range at line 1 column 2"},
                      Rejected{"-1e99999999999999999999", "number out of range at line 1 column 1"}));

// Positions name the offending byte. Column 3 is the tab, column 2 is the backslash of a bad
// escape or surrogate, and column 6 is the non-hex G. A bad UTF-8 sequence reports its first byte,
// so in "ab" followed by a cut sequence the column is 4.
INSTANTIATE_TEST_SUITE_P(
    Strings, ReadRejects,
    ::testing::Values(
        Rejected{"\"abc", "EOF while parsing a string at line 1 column 5"},
        Rejected{"\"a\tb\"", "control character (\\u0000-\\u001F) in string at line 1 column 3"},
        Rejected{R"("\q")", "invalid escape at line 1 column 2"},
        Rejected{R"("\u12G4")", "invalid `\\u` escape at line 1 column 6"},
        Rejected{R"("\ud800")", "lone surrogate in `\\u` escape at line 1 column 2"},
        Rejected{R"("\ud800\u0041")", "lone surrogate in `\\u` escape at line 1 column 2"},
        Rejected{R"("\udc00\ud800")", "lone surrogate in `\\u` escape at line 1 column 2"},
        Rejected{"{\"k\":\"\xFF\"}", "k: invalid UTF-8 in string at line 1 column 7"},
        Rejected{"\"\xC0\xAF\"", "invalid UTF-8 in string at line 1 column 2"},          // overlong '/'
        Rejected{"\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 2"},      // encoded surrogate
        Rejected{"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},  // beyond U+10FFFF
        Rejected{"\"ab\xE2\x82\"", "invalid UTF-8 in string at line 1 column 4"},        // cut short
        Rejected{"{\"\xFF\":1}", "invalid UTF-8 in string at line 1 column 3"}));

TEST(ReadDepth, AcceptsLevel127AndRefusesLevel128) {
  // Each opening bracket adds one level of nesting.
  EXPECT_TRUE(json::read(nested_arrays(127)).has_value());

  // The 128th bracket, at column 128, is refused. The path records the 127 enclosing arrays as one
  // "[0]" step each.
  auto arrays = json::read(nested_arrays(128));
  ASSERT_FALSE(arrays.has_value());
  EXPECT_EQ(arrays.error().what, "nesting deeper than 127 levels");
  EXPECT_EQ(arrays.error().column, 128U);
  std::string path;
  for (int i = 0; i < 127; ++i) path += "[0]";
  EXPECT_EQ(arrays.error().path, path);

  std::string objects;
  // Objects count toward the same depth limit as arrays.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  auto deep_objects = json::read(objects + "1" + std::string(128, '}'));
  ASSERT_FALSE(deep_objects.has_value());
  EXPECT_EQ(deep_objects.error().what, "nesting deeper than 127 levels");
}

TEST(ReadDepth, HugeNestingFailsWithoutExhaustingTheStack) {
  // A million opening brackets must stop with the same depth error rather than crash.
  auto v = json::read(std::string(1'000'000, '['));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().what, "nesting deeper than 127 levels");
}

}  // namespace
