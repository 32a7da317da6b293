// A path the pass-through lets through stays under "/v1/" however an upstream reads
// it: decoded any number of times, with "//" merged or not, and with a segment cut at
// ";". The reading here is the textbook one (remove_dot_segments over the whole
// text), written apart from the rule it checks.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "router/passthrough_path.hpp"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decode_once(std::string_view s) {
  std::string out;
  bool changed = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
      changed = true;
    } else {
      out += s[i];
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

// RFC 3986, 5.2.4.
std::string remove_dot_segments(std::string in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      const auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      const auto next = in.find('/', 1);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

std::string merge_slashes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '/' || out.empty() || out.back() != '/') out += c;
  }
  return out;
}

// Each segment up to its first ";", as servers that take path parameters read it.
std::string without_parameters(std::string_view s) {
  std::string out;
  bool in_parameter = false;
  for (char c : s) {
    if (c == '/') in_parameter = false;
    if (c == ';') in_parameter = true;
    if (!in_parameter) out += c;
  }
  return out;
}

void require_under_v1(const std::string& form) {
  require(form.find('\\') == std::string::npos && form.find('\0') == std::string::npos);
  for (const std::string& read : {form, merge_slashes(form), without_parameters(form),
                                  merge_slashes(without_parameters(form))}) {
    require(remove_dot_segments(read).starts_with("/v1/"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const std::string_view uri = router::handlers::origin_form(target);
  require(target.ends_with(uri) || uri == "/");
  const std::string_view path = uri.substr(0, uri.find('?'));
  if (!router::handlers::may_pass_through(path)) return 0;
  std::string form(path);
  // An upstream that decodes once more than the rule looks is refused by the rule.
  for (int round = 0; round < 8; ++round) {
    require_under_v1(form);
    auto next = decode_once(form);
    if (!next) return 0;
    form = std::move(*next);
  }
  __builtin_trap();
}
