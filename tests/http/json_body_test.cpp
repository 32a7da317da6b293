#include "http/json_body.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

constexpr const char* kRefused = "Expected request with `Content-Type: application/json`";

TEST(JsonContentType, AcceptsJsonAndPlusJsonWhateverTheCaseAndParameters) {
  const char* accepted[] = {
      "application/json",
      "Application/JSON",
      "application/json; charset=utf-8",
      "application/json;charset=\"utf-8\"",
      "application/json ;\tcharset=UTF-8; q=1",
      "application/vnd.api+json",
      "application/problem+JSON",
      " application/json ",
      "application/json;",
  };
  for (const char* value : accepted) {
    EXPECT_EQ(http::check_json_content_type(std::string_view(value)), std::nullopt) << value;
  }
}

TEST(JsonContentType, RefusesMissingForeignOrMalformedValuesWith415) {
  const std::optional<std::string_view> refused[] = {
      std::nullopt,
      "",
      "text/plain",
      "text/json",
      "application/xml",
      "application/jsonx",
      "application/json+xml",
      "application/x-json",
      "application",
      "application/",
      "/json",
      "application json",
      "application/json; charset",
      "application/json; charset=\"utf-8",
      "application/json, text/plain",
      std::string_view("application/json\x01", 17),
      "application/json; x=\xC3\xA9",
  };
  for (const auto& value : refused) {
    const auto r = http::check_json_content_type(value);
    ASSERT_TRUE(r.has_value()) << value.value_or("(none)");
    EXPECT_EQ(r->status, 415U);
    EXPECT_EQ(r->body, kRefused);
  }
}

TEST(JsonBodyRead, LimitIsTwoMebibytes) {
  EXPECT_EQ(http::kJsonBodyLimit, 2'097'152U);

  // A body of exactly the limit passes the size check and parses.
  std::string body = "\"" + std::string(http::kJsonBodyLimit - 2, 'a') + "\"";
  ASSERT_EQ(body.size(), http::kJsonBodyLimit);
  EXPECT_TRUE(http::parse_json_body(body).has_value());

  // One byte more is the reader's length-limit failure.
  const auto over = http::body_read_rejection(body.size() + 1 > http::kJsonBodyLimit, "ignored");
  EXPECT_EQ(over.status, 413U);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");

  const auto broken = http::body_read_rejection(false, "connection reset");
  EXPECT_EQ(broken.status, 400U);
  EXPECT_EQ(broken.body, "Failed to buffer the request body: connection reset");
}

TEST(JsonBodyParse, NestingOf127LevelsPassesAnd128Fails) {
  EXPECT_TRUE(http::parse_json_body(std::string(127, '[') + std::string(127, ']')).has_value());

  std::string deep;
  for (int i = 0; i < 128; ++i) deep += "{\"k\":";
  const auto r = http::parse_json_body(deep + "0" + std::string(128, '}'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 400U);
  EXPECT_TRUE(r.error().body.starts_with("Failed to parse the request body as JSON: k.k.k.")) << r.error().body;
  EXPECT_TRUE(r.error().body.ends_with(": nesting deeper than 127 levels at line 1 column 636")) << r.error().body;
}

TEST(JsonBodyParse, ReadsOnlyTheFirstValue) {
  const auto r = http::parse_json_body("{\"model\":\"m\"}\n{not json at all");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["model"], "m");
}

TEST(JsonBodyParse, MalformedBodyGets400WithTheReadersMessage) {
  const auto r = http::parse_json_body("{\"model\":\"m\",\n \"messages\":[{\"role\":\"user\",\"content\":\"hi\"},]}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 400U);
  EXPECT_EQ(r.error().body,
            "Failed to parse the request body as JSON: messages: trailing comma at line 2 column 45");
}

}  // namespace
