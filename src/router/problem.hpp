#pragma once
// Problem documents ("application/problem+json"): the one place that maps a handler's
// failure to an HTTP answer.

#include <cstdint>
#include <string>

#include "http/message.hpp"

namespace router::handlers {

// The `type` of every problem document.
inline constexpr std::string_view kProblemType = "https://palvo-proxy.dev/problems/proxy-error";

struct ProblemDetails {
  std::string type;
  std::string title;
  std::string detail;
  std::uint16_t status = 0;

  // Compact, members "type", "title", "status", "detail".
  std::string to_json() const;
};

http::Response problem_response(std::uint16_t status, std::string_view title, std::string_view detail);

}  // namespace router::handlers
