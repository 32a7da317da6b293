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

bool describes_body(std::string_view name) { return util::iequals_ascii(name, "content-type"); }

std::optional<RedirectStep> redirect_to_follow(const std::string& url, std::uint16_t status,
                                               const std::vector<Header>& headers) {
  // Only the statuses that ask to repeat the request elsewhere; a 300's choices, a
  // 304 or a 305 are the answer.
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return std::nullopt;
  for (const Header& h : headers) {
    if (h.name != "location") continue;
    // curl follows the first Location of a 3xx, when it is not empty.
    if (h.value.empty()) return std::nullopt;
    auto next = same_origin_redirect(url, h.value);
    if (!next) return std::nullopt;  // another origin: the 3xx is the answer
    return RedirectStep{std::move(*next), status == 303};
  }
  return std::nullopt;
}

}  // namespace upstream::detail
