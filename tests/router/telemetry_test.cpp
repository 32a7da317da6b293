// The telemetry listener's handlers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "metrics/assets.hpp"
#include "support/raw_http.hpp"
#include "support/test_app.hpp"

namespace {

using testing_support::body_of;
using testing_support::header_of;
using testing_support::raw_exchange;
using testing_support::status_of;

// Connection: close makes the server end the connection after the response, so raw_exchange can
// read the whole reply.
std::string get(unsigned short port, std::string_view path) {
  return raw_exchange(port, "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

// Scraped twice, so the second scrape must still show the gauges. Under the test app the process
// gauges read 1 thread and 0 bytes, and the default config reports the WindowN key strategy with a
// window of 4.
TEST(Telemetry, MetricsTextTwiceShowsTheProcessGauges) {
  testing_support::TestApp app{config::Config{}};
  for (int i = 0; i < 2; ++i) {
    auto r = get(app.telemetry_port(), "/metrics");
    EXPECT_EQ(status_of(r), 200);
    EXPECT_EQ(header_of(r, "content-type"), "text/plain; version=0.0.4; charset=utf-8");
    auto body = body_of(r);
    EXPECT_NE(body.find("\npalvo_process_threads 1\n"), std::string::npos) << body;
    EXPECT_NE(body.find("\npalvo_process_resident_memory_bytes 0\n"), std::string::npos);
    EXPECT_NE(body.find("palvo_cache_key_strategy{strategy=\"WindowN\",window_size=\"4\"} 1\n"), std::string::npos);
  }
}

TEST(Telemetry, DashboardDocumentPageAndIcon) {
  testing_support::TestApp app{config::Config{}};
  auto api = get(app.telemetry_port(), "/api/dashboard");
  EXPECT_EQ(header_of(api, "content-type"), "application/json");
  auto doc = body_of(api);
  // The document is indented two spaces per level, opens with updated_at, has no trailing newline,
  // and a fresh app has no recent requests.
  EXPECT_TRUE(doc.starts_with("{\n  \"updated_at\": \"UTC days since epoch: ")) << doc;
  EXPECT_FALSE(doc.ends_with("\n"));
  EXPECT_EQ(nlohmann::json::parse(doc)["recent_requests"], nlohmann::json::array());

  auto page = get(app.telemetry_port(), "/dashboard");
  EXPECT_EQ(header_of(page, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(body_of(page), metrics::dashboard_page());

  auto fav = get(app.telemetry_port(), "/favicon.ico");
  auto icon = get(app.telemetry_port(), "/dashboard/icon.png");
  // Both paths serve the same PNG, cacheable for one day.
  for (const auto& r : {fav, icon}) {
    EXPECT_EQ(status_of(r), 200);
    EXPECT_EQ(header_of(r, "content-type"), "image/png");
    EXPECT_EQ(header_of(r, "cache-control"), "public, max-age=86400");
    EXPECT_EQ(body_of(r), metrics::dashboard_icon_png());
  }
  EXPECT_TRUE(body_of(icon).starts_with("\x89PNG\r\n\x1a\n"));
}

}  // namespace
