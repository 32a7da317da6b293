#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "metrics/assets.hpp"
#include "util/text.hpp"

namespace metrics {
namespace {

std::string read_source(const char* name) {
  std::ifstream in(std::string(PALVO_METRICS_SOURCE_DIR) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::uint32_t be32(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

TEST(Assets, EmbeddedBytesMatchTheSourceFiles) {
  std::string page = read_source("dashboard.html");
  std::string icon = read_source("icon.png");
  ASSERT_FALSE(page.empty());
  ASSERT_FALSE(icon.empty());
#ifndef _WIN32  // the Windows build carries the page with CRLF line ends
  EXPECT_EQ(dashboard_page(), page);
#endif
  EXPECT_EQ(dashboard_icon_png(), icon);
}

TEST(Assets, PageIsSelfContained) {
  std::string_view page = dashboard_page();
  EXPECT_TRUE(util::is_valid_utf8(page));
#ifndef _WIN32
  EXPECT_EQ(page.find('\r'), std::string_view::npos);
#endif
  // Nothing is loaded from another origin: the page works offline.
  for (std::string_view outside : {"http://", "https://", "src=\"//", "href=\"//", "@import"}) {
    EXPECT_EQ(page.find(outside), std::string_view::npos) << outside;
  }
  // Every route the page uses is one the telemetry listener serves.
  for (std::string_view route : {"\"/api/dashboard\"", "\"/dashboard/icon.png\"", "\"/favicon.ico\"", "\"/metrics\""}) {
    EXPECT_NE(page.find(route), std::string_view::npos) << route;
  }
  EXPECT_EQ(page.find("/healthz"), std::string_view::npos);
}

TEST(Assets, IconIs128By128Rgba) {
  std::string_view png = dashboard_icon_png();
  ASSERT_GE(png.size(), 8u + 25u + 12u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(be32(png, 8), 13u);
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(png, 16), 128u);  // width
  EXPECT_EQ(be32(png, 20), 128u);  // height
  EXPECT_EQ(png[24], 8);           // bits per channel
  EXPECT_EQ(png[25], 6);           // red, green, blue, alpha
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
}

}  // namespace
}  // namespace metrics
