/*
 * Checks objects that keep their members sorted by the bytes of their names. It edits such an
 * object through json::Value by inserting, replacing, finding and erasing members. It also builds
 * one from an initializer list and reads a large object whose members arrive in descending order.
 */
#include "json/sorted_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace {

TEST(SortedMembers, EditsKeepByteOrderAndLookupsFindByName) {
  json::Value v = json::Value::object();
  for (const char* name : {"m", "b", "z", "ab", "a", "\xC3\xA9", "B"}) v[name] = name;
  // Order compares bytes, not letters, so uppercase comes before lowercase and the multi-byte name
  // comes last.
  EXPECT_EQ(json::to_compact(v), "{\"B\":\"B\",\"a\":\"a\",\"ab\":\"ab\",\"b\":\"b\",\"m\":\"m\",\"z\":\"z\",\"\xC3\xA9\":\"\xC3\xA9\"}");

  v["ab"] = 1;  // a name already there is replaced in place
  EXPECT_EQ(v.size(), 7u);
  EXPECT_EQ(v.find(std::string_view("ab"))->get<int>(), 1);
  EXPECT_TRUE(v.contains("m"));
  EXPECT_FALSE(v.contains("a "));
  EXPECT_EQ(v.find("c"), v.end());

  // Erase by name returns how many members were removed, so a second erase of the same name gives
  // 0.
  EXPECT_EQ(v.erase("m"), 1u);
  EXPECT_EQ(v.erase("m"), 0u);
  v.erase(v.find("B"));
  EXPECT_EQ(json::to_compact(v), "{\"a\":\"a\",\"ab\":1,\"b\":\"b\",\"z\":\"z\",\"\xC3\xA9\":\"\xC3\xA9\"}");

  // As with a tree of members, a name given twice when building keeps its first value.
  const json::Value built = {{"y", 1}, {"x", 2}, {"y", 3}};
  EXPECT_EQ(json::to_compact(built), R"({"x":2,"y":1})");
  // Equality compares names and values, not the order in which the text listed them.
  EXPECT_EQ(built, json::read(R"({"y":1,"x":2})").value());
}

TEST(SortedMembers, AnObjectOfManyMembersInReverseIsReadWhole) {
  constexpr int kMembers = 100'000;
  std::string text = "{";
  for (int i = kMembers - 1; i >= 0; --i) {
    text += "\"" + std::to_string(1'000'000 + i) + "\":" + std::to_string(i) + (i == 0 ? "}" : ",");
  }
  auto v = json::read(text);
  ASSERT_TRUE(v.has_value()) << v.error().message;
  // Every name here arrives before all the names already stored. The loop below checks that they
  // still come out ascending, each with its own value.
  ASSERT_EQ(v->size(), static_cast<std::size_t>(kMembers));
  int expected = 0;
  for (const auto& [name, value] : v->items()) {
    ASSERT_EQ(name, std::to_string(1'000'000 + expected));
    ASSERT_EQ(value.get<int>(), expected);
    ++expected;
  }
}

}  // namespace
