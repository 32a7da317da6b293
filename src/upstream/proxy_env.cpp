/*
 * Picks proxies from the environment variables and judges which hosts the NO_PROXY list surely
 * sends direct. read_proxy_env collects the variables, each taken from its upper-case name first.
 * proxy_for_url then picks one by the URL's scheme. no_proxy_covers walks the list entry by entry,
 * comparing addresses for IP literals and name suffixes for everything else.
 */
#include "upstream/proxy_env.hpp"

#include <boost/asio/ip/address.hpp>

#include "util/text.hpp"

namespace upstream {

namespace {

// An empty upper-case value falls through to the lower-case one, and an empty result means no
// proxy.
std::string first_set(const util::EnvLookup& env, std::string_view upper, std::string_view lower) {
  if (auto v = env(upper); v && !v->empty()) return *v;
  if (auto v = env(lower); v && !v->empty()) return *v;
  return {};
}

bool has_scheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() && util::iequals_ascii(url.substr(0, scheme.size()), scheme);
}

// Parsing both sides lets two spellings of one address match, such as "::1" and "0:0:0:0:0:0:0:1".
// If either side fails to parse, there is no match.
bool same_address(std::string_view a, std::string_view b) {
  boost::system::error_code ea, eb;
  const auto x = boost::asio::ip::make_address(std::string(a), ea);
  const auto y = boost::asio::ip::make_address(std::string(b), eb);
  return !ea && !eb && x == y;
}

}  // namespace

ProxyEnv read_proxy_env(const util::EnvLookup& env) {
  ProxyEnv out;
  const std::string all = first_set(env, "ALL_PROXY", "all_proxy");
  // Only whether REQUEST_METHOD is present counts; its value is ignored. The http entry then stays
  // empty until ALL_PROXY fills it below.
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

bool no_proxy_covers(std::string_view no_proxy, std::string_view host, bool ip_literal) {
  // Only a list that is exactly "*" covers everything.
  if (no_proxy == "*") return true;
  std::size_t i = 0;
  while (i < no_proxy.size()) {
    const auto start = no_proxy.find_first_not_of(", \t", i);
    if (start == std::string_view::npos) break;
    // Entries are split on commas, spaces and tabs, and a run of separators yields no empty entry.
    const auto end = std::min(no_proxy.find_first_of(", \t", start), no_proxy.size());
    std::string_view entry = no_proxy.substr(start, end - start);
    i = end;
    if (ip_literal) {
      if (same_address(entry, host)) return true;
      continue;
    }
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (entry.empty() || entry.size() > host.size()) continue;
    if (entry.size() == host.size()) {
      if (util::iequals_ascii(entry, host)) return true;
      continue;
    }
    // Entry "example.com" against host "api.example.com": the tail matches and the character
    // before it is a dot, so the host is covered. For "notexample.com" that character is 't', so
    // it is not.
    const std::string_view tail = host.substr(host.size() - entry.size());
    if (host[host.size() - entry.size() - 1] == '.' && util::iequals_ascii(tail, entry)) return true;
  }
  return false;
}

}  // namespace upstream
