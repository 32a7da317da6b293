#include "upstream/proxy_env.hpp"

#include "util/text.hpp"

namespace upstream {

namespace {

std::string first_set(const util::EnvLookup& env, std::string_view upper, std::string_view lower) {
  if (auto v = env(upper); v && !v->empty()) return *v;
  if (auto v = env(lower); v && !v->empty()) return *v;
  return {};
}

bool has_scheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() && util::iequals_ascii(url.substr(0, scheme.size()), scheme);
}

}  // namespace

ProxyEnv read_proxy_env(const util::EnvLookup& env) {
  ProxyEnv out;
  const std::string all = first_set(env, "ALL_PROXY", "all_proxy");
  const bool cgi = env("REQUEST_METHOD").has_value();
  if (!cgi) out.http = first_set(env, "HTTP_PROXY", "http_proxy");
  out.https = first_set(env, "HTTPS_PROXY", "https_proxy");
  if (out.http.empty()) out.http = all;
  if (out.https.empty()) out.https = all;
  out.no_proxy = first_set(env, "NO_PROXY", "no_proxy");
  return out;
}

std::string_view proxy_for_url(const ProxyEnv& proxies, std::string_view url) {
  if (has_scheme(url, "https://")) return proxies.https;
  if (has_scheme(url, "http://")) return proxies.http;
  return {};
}

}  // namespace upstream
