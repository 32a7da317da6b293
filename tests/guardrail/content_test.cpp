// Content shapes keep their form: each text is redacted where it stands.
#include <gtest/gtest.h>

#include <string>

#include "guardrail/redactor.hpp"

namespace guardrail::redactor {
namespace {

using redaction_map::RedactionMap;
using redaction_map::restore_text_counted;

struct ContentCase {
  const char* name;
  const char* content;   // JSON
  const char* expected;  // JSON
  const char* restored;  // placeholders 1..n restored in order, joined by '|'
};

void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

class ContentShapes : public ::testing::TestWithParam<ContentCase> {};

TEST_P(ContentShapes, KeepShapeAndNumberInOrder) {
  const ContentCase& c = GetParam();
  RedactionMap map;
  EXPECT_EQ(set_content_text(json::Value::parse(c.content), map), json::Value::parse(c.expected));
  auto all = restore_text_counted("[REDACTED_SECRET_1]|[REDACTED_SECRET_2]", map);
  EXPECT_EQ(all.text, c.restored);
}

INSTANTIATE_TEST_SUITE_P(
    Contents, ContentShapes,
    ::testing::Values(
        ContentCase{"string", R"("k AKIAIOSFODNN7EXAMPLE")", R"("k [REDACTED_SECRET_1]")",
                    "AKIAIOSFODNN7EXAMPLE|[REDACTED_SECRET_2]"},
        // Each text part on its own; the image part between them stays; nothing is joined.
        ContentCase{"array_parts",
                    R"([{"type":"text","text":"A sk-abcdefghij0123456789"},{"type":"image_url","image_url":{"url":"AKIAIOSFODNN7EXAMPLE"}},{"type":"text","text":"B AKIAIOSFODNN7EXAMPLE"}])",
                    R"([{"type":"text","text":"A [REDACTED_SECRET_1]"},{"type":"image_url","image_url":{"url":"AKIAIOSFODNN7EXAMPLE"}},{"type":"text","text":"B [REDACTED_SECRET_2]"}])",
                    "sk-abcdefghij0123456789|AKIAIOSFODNN7EXAMPLE"},
        ContentCase{"array_plain_parts", R"([{"type":"text","text":"A"},{"type":"image"},{"type":"text","text":"B"}])",
                    R"([{"type":"text","text":"A"},{"type":"image"},{"type":"text","text":"B"}])",
                    "[REDACTED_SECRET_1]|[REDACTED_SECRET_2]"},
        // Parts that are not text parts are neither redacted nor changed.
        ContentCase{"array_without_text_parts",
                    R"([{"type":"tool_result","text":"AKIAIOSFODNN7EXAMPLE"},{"type":"text","text":7},"AKIAIOSFODNN7EXAMPLE"])",
                    R"([{"type":"tool_result","text":"AKIAIOSFODNN7EXAMPLE"},{"type":"text","text":7},"AKIAIOSFODNN7EXAMPLE"])",
                    "[REDACTED_SECRET_1]|[REDACTED_SECRET_2]"},
        ContentCase{"null", "null", "null", "[REDACTED_SECRET_1]|[REDACTED_SECRET_2]"},
        ContentCase{"boolean", "true", "true", "[REDACTED_SECRET_1]|[REDACTED_SECRET_2]"},
        ContentCase{"number", "42", "42", "[REDACTED_SECRET_1]|[REDACTED_SECRET_2]"},
        ContentCase{"double", "1.5", "1.5", "[REDACTED_SECRET_1]|[REDACTED_SECRET_2]"},
        // Object: member names stay, strings at any depth are redacted in member order.
        ContentCase{"object",
                    R"({"b":"AKIAIOSFODNN7EXAMPLE","a":{"x":["sk-abcdefghij0123456789",3]},"token=abcdefghij":false})",
                    R"({"b":"[REDACTED_SECRET_2]","a":{"x":["[REDACTED_SECRET_1]",3]},"token=abcdefghij":false})",
                    "sk-abcdefghij0123456789|AKIAIOSFODNN7EXAMPLE"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ContentShapes, DeeplyNestedObjectIsWalkedWithoutRecursion) {
  json::Value content;
  json::Value* node = &content;
  for (int i = 0; i < 100000; ++i) node = &(*node)["k"];
  *node = "AKIAIOSFODNN7EXAMPLE";
  RedactionMap map;
  json::Value out = set_content_text(std::move(content), map);
  const json::Value* leaf = &out;
  while (leaf->is_object()) leaf = &(*leaf)["k"];
  EXPECT_EQ(*leaf, "[REDACTED_SECRET_1]");
}

}  // namespace
}  // namespace guardrail::redactor
