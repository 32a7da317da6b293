#include "upstream/redirect.hpp"

#include <memory>

#include <curl/curl.h>

#include "util/text.hpp"

namespace upstream::detail {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlText {
  char* p = nullptr;
  CurlText() = default;
  CurlText(const CurlText&) = delete;
  CurlText& operator=(const CurlText&) = delete;
  ~CurlText() { curl_free(p); }
};

bool same_part(CURLU* a, CURLU* b, CURLUPart part) {
  CurlText x, y;
  if (curl_url_get(a, part, &x.p, CURLU_DEFAULT_PORT) != CURLUE_OK) return false;
  if (curl_url_get(b, part, &y.p, CURLU_DEFAULT_PORT) != CURLUE_OK) return false;
  return util::iequals_ascii(x.p, y.p);
}

}  // namespace

std::optional<std::string> same_origin_redirect(const std::string& current, const std::string& location) {
  Url from(curl_url());
  if (!from || curl_url_set(from.get(), CURLUPART_URL, current.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Url to(curl_url_dup(from.get()));
  // The flags curl itself resolves a Location header with.
  if (!to ||
      curl_url_set(to.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    if (!same_part(from.get(), to.get(), part)) return std::nullopt;
  }
  CurlText url;
  if (curl_url_get(to.get(), CURLUPART_URL, &url.p, 0) != CURLUE_OK) return std::nullopt;
  return std::string(url.p);
}

}  // namespace upstream::detail
