#pragma once
// Proxy selection from the standard environment variables. libcurl's own reading
// skips upper-case HTTP_PROXY, so the client chooses and passes the result on.

#include <string>
#include <string_view>

#include "util/env.hpp"

namespace upstream {

struct ProxyEnv {
  std::string http;      // proxy for http:// URLs; empty for none
  std::string https;     // proxy for https:// URLs; empty for none
  std::string no_proxy;  // hosts reached directly, in curl's list syntax
};

// Each variable is read under its upper-case name first, then its lower-case one;
// an empty value counts as unset. A scheme's own variable wins over ALL_PROXY.
// When REQUEST_METHOD is set (running as a CGI script) the http proxy variables are
// ignored, since a request header can set HTTP_PROXY there.
ProxyEnv read_proxy_env(const util::EnvLookup& env);

// The proxy for a request to `url`, by its scheme; empty for none.
std::string_view proxy_for_url(const ProxyEnv& proxies, std::string_view url);

// Whether curl surely reaches `host` directly by the NO_PROXY list `no_proxy`: "*",
// a name equal to an entry or under it, an address equal to one. False also where
// it cannot tell (ranges, entries with a port), so that such calls keep curl's choice.
bool no_proxy_covers(std::string_view no_proxy, std::string_view host, bool ip_literal);

}  // namespace upstream
