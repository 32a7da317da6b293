#pragma once
// The dashboard page and its icon, built into the program from src/metrics at build time.

#include <string_view>

namespace metrics {

// The self-contained HTML page (UTF-8, inline style and script).
std::string_view dashboard_page() noexcept;
// A 128x128 RGBA PNG image.
std::string_view dashboard_icon_png() noexcept;

}  // namespace metrics
