/*
 * Builds problem documents as compact JSON written by hand, members in a fixed order, and wraps
 * one as a response whose HTTP status and body status always agree.
 */
#include "router/problem.hpp"

#include "json/escape.hpp"

namespace router::handlers {

std::string ProblemDetails::to_json() const {
  std::string out;
  // This is only a size hint: the string still grows if escaping makes the type, title or detail
  // longer.
  out.reserve(96 + title.size() + detail.size());
  out.append("{\"type\":");
  json::write_string(out, type);
  out.append(",\"title\":");
  json::write_string(out, title);
  out.append(",\"status\":");
  json::write_uint(out, status);
  out.append(",\"detail\":");
  json::write_string(out, detail);
  out.push_back('}');
  return out;
}

http::Response problem_response(std::uint16_t status, std::string_view title, std::string_view detail) {
  ProblemDetails p{std::string(kProblemType), std::string(title), std::string(detail), status};
  return http::Response::with_body(status, "application/problem+json", p.to_json());
}

}  // namespace router::handlers
