/*
 * Builds an HTTP/1.1 request head as text: the request line, Host, a default Accept, the caller's
 * headers and, when given, Content-Length.
 */
#include "upstream/request_head.hpp"

#include "util/text.hpp"

namespace upstream::detail {

std::optional<std::size_t> content_length_for(std::string_view method, std::size_t body_size) {
  // An empty GET sends no length, while an empty POST, PUT or PATCH sends Content-Length: 0.
  if (body_size > 0 || method == "POST" || method == "PUT" || method == "PATCH") return body_size;
  return std::nullopt;
}

void write_request_head(std::string& out, std::string_view method, std::string_view target,
                        std::string_view authority, const std::vector<Header>& headers,
                        std::optional<std::size_t> content_length) {
  const Header* host = nullptr;
  bool accept = false;
  std::size_t size = method.size() + target.size() + authority.size() + 64;
  for (const Header& h : headers) {
    // Only the first Host header is used; every Host header is skipped in the copy below.
    if (host == nullptr && util::iequals_ascii(h.name, "host")) host = &h;
    accept = accept || util::iequals_ascii(h.name, "accept");
    size += h.name.size() + h.value.size() + 4;
  }
  out.reserve(out.size() + size);
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ");
  out.append(host != nullptr ? std::string_view(host->value) : authority).append("\r\n");
  if (!accept) out.append("Accept: */*\r\n");
  for (const Header& h : headers) {
    if (util::iequals_ascii(h.name, "host")) continue;
    // An empty value is written as "Name:" with no trailing space.
    out.append(h.name).append(h.value.empty() ? ":" : ": ").append(h.value).append("\r\n");
  }
  if (content_length) out.append("Content-Length: ").append(std::to_string(*content_length)).append("\r\n");
  out.append("\r\n");
}

}  // namespace upstream::detail
