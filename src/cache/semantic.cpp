#include "cache/semantic.hpp"

namespace cache::semantic {

std::string generate_cache_key(std::string_view ns, std::string_view model, std::string_view provider,
                               std::string_view material) {
  util::Sha256 digest;
  if (!provider.empty()) {
    digest.update(provider);
    digest.update(std::string_view("\0", 1));
  }
  digest.update(material);
  std::string hex = to_hex(digest.finish());

  std::string key;
  key.reserve(6 + ns.size() + 1 + model.size() + 1 + hex.size());
  key.append("cache:").append(ns).append(":").append(model).append(":").append(hex);
  return key;
}

namespace {

bool is_credential_form(std::string_view v) {
  constexpr std::string_view kPrefix = "cred:";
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

std::string scope_namespace(std::string_view tenant, std::string_view session) {
  std::string out;
  out.reserve(tenant.size() + 1 + session.size());
  append_scope_value(out, tenant);
  out.push_back(':');
  append_scope_value(out, session);
  return out;
}

std::string to_hex(std::string_view bytes) { return util::to_hex(bytes); }
std::string to_hex(const util::Digest256& digest) { return util::to_hex(digest); }

}  // namespace cache::semantic
