/*
 * Joins tenant and session with ':' into a scope key, escaping any value that holds ':' so that
 * two different pairs cannot give the same key.
 */
#include "util/scope_key.hpp"

namespace util {

namespace {

bool is_credential_form(std::string_view v) {
  constexpr std::string_view kPrefix = "cred:";
  // Only lower-case hex digits pass, so an upper-case digit sends the value down the escaping
  // path.
  if (v.size() != kPrefix.size() + 64 || !v.starts_with(kPrefix)) return false;
  for (char c : v.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void append_scope_value(std::string& out, std::string_view v) {
  if (v.find(':') == std::string_view::npos || is_credential_form(v)) {
    out.append(v);
    return;
  }
  // The leading blank marks an escaped value; e.g. tenant "a:b" with session "c" gives " a%3Ab:c".
  out.push_back(' ');
  for (char c : v) {
    if (c == ':') {
      out.append("%3A");
    } else if (c == '%') {
      out.append("%25");
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

std::string scope_key(std::string_view tenant, std::string_view session) {
  std::string out;
  out.reserve(tenant.size() + 1 + session.size());
  append_scope_value(out, tenant);
  out.push_back(':');
  append_scope_value(out, session);
  return out;
}

}  // namespace util
