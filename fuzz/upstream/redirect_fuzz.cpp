// Where a redirect's location leads from the URL it answers. A URL the client would
// follow keeps the origin (scheme, host and port, read here by hand from the text curl
// will be given) and leads to itself when given again; anything else is not followed.
// The first byte picks the URL being answered, the rest is the location.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "upstream/redirect.hpp"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::array<const char*, 5> kCurrent = {
    "http://127.0.0.1:9000/v1/chat/completions", "https://api.example/v1/messages?beta=true",
    "http://h:8/v1/a/b?x=1#f", "http://[::1]:8080/v1/", "https://user@h/v1/x"};

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

std::optional<Origin> origin_of(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  Origin o;
  o.scheme = lower(url.substr(0, colon));
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    o.host = lower(authority.substr(0, close + 1));
    port = authority.substr(close + 1);
  } else {
    const auto c = authority.find(':');
    o.host = lower(authority.substr(0, c));
    port = c == std::string_view::npos ? std::string_view() : authority.substr(c);
  }
  if (!port.empty() && port.front() != ':') return std::nullopt;
  if (!port.empty()) port.remove_prefix(1);
  o.port = port.empty() ? (o.scheme == "https" ? "443" : "80") : std::string(port);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string current = kCurrent[data[0] % kCurrent.size()];
  const std::string location(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto next = upstream::detail::same_origin_redirect(current, location);
  if (!next) return 0;
  // curl takes it as a C string: cut short, it would be another URL.
  require(next->find('\0') == std::string::npos);
  const auto from = origin_of(current);
  const auto to = origin_of(*next);
  require(from.has_value() && to.has_value() && *from == *to);
  require(upstream::detail::same_origin_redirect(current, *next) == next);
  return 0;
}
