/*
 * Checks a request's Content-Type for a JSON media type with a small hand parser, and turns body
 * read failures and JSON syntax errors into plain-text rejections with status codes. The parser's
 * helpers consume from the front of the caller's string_view, so each one advances the view it is
 * given.
 */
#include "http/json_body.hpp"

#include "json/read.hpp"
#include "util/text.hpp"

namespace http {

namespace {

constexpr std::string_view kWrongContentType = "Expected request with `Content-Type: application/json`";

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

// Takes a token from the front of s.
std::string_view take_token(std::string_view& s) noexcept {
  std::size_t n = 0;
  while (n < s.size() && util::is_http_token_char(s[n])) ++n;
  const std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

void skip_blanks(std::string_view& s) noexcept {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
}

// Takes a quoted-string (its quotes and escapes included) from the front of s.
bool take_quoted(std::string_view& s) noexcept {
  // Starting at 1 skips the opening quote at s.front(). A backslash skips the byte after it, so \"
  // does not end the string. An unclosed string, or a backslash as the last byte, leaves i at or
  // past the size and fails.
  std::size_t i = 1;
  while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  if (i >= s.size()) return false;
  s.remove_prefix(i + 1);
  return true;
}

struct MediaType {
  std::string_view type;
  std::string_view subtype;
};

// type "/" subtype *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] );
// parameters are checked for form only.
std::optional<MediaType> parse_media_type(std::string_view s) {
  skip_blanks(s);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  MediaType m;
  m.type = take_token(s);
  // A type with nothing after it, or one not followed by '/', is malformed.
  if (m.type.empty() || s.empty() || s.front() != '/') return std::nullopt;
  s.remove_prefix(1);
  m.subtype = take_token(s);
  if (m.subtype.empty()) return std::nullopt;
  for (;;) {
    skip_blanks(s);
    if (s.empty()) return m;
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    skip_blanks(s);
    // An empty parameter, as in "application/json;;charset=utf-8" or a trailing ";", is allowed
    // and skipped.
    if (s.empty() || s.front() == ';') continue;
    if (take_token(s).empty() || s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '"') {
      if (!take_quoted(s)) return std::nullopt;
    } else if (take_token(s).empty()) {
      return std::nullopt;
    }
  }
}

bool ends_with_ignoring_case(std::string_view s, std::string_view suffix) noexcept {
  // The size check comes first so that the substr offset is valid. For subtype "ld+json" the last
  // five bytes are compared.
  return s.size() >= suffix.size() && util::iequals_ascii(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

std::optional<PlainRejection> check_json_content_type(std::optional<std::string_view> content_type) {
  const PlainRejection refused{415, std::string(kWrongContentType)};
  if (!content_type || !util::is_visible_ascii_or_tab(*content_type)) return refused;
  const auto media = parse_media_type(*content_type);
  if (!media || !util::iequals_ascii(media->type, "application")) return refused;
  // So "Application/JSON; charset=utf-8" and "application/ld+json" pass, while "text/json" and
  // "application/jsonx" are refused.
  if (util::iequals_ascii(media->subtype, "json") || ends_with_ignoring_case(media->subtype, "+json")) {
    return std::nullopt;
  }
  return refused;
}

PlainRejection body_read_rejection(bool length_limit, std::string_view error_text) {
  std::string body = "Failed to buffer the request body: ";
  body += length_limit ? std::string_view("length limit exceeded") : error_text;
  return PlainRejection{length_limit ? 413U : 400U, std::move(body)};
}

util::Result<json::Value, PlainRejection> parse_json_body(std::string_view body) {
  auto value = json::read(body);
  if (!value) {
    return util::Err{PlainRejection{400, "Failed to parse the request body as JSON: " + value.error().message}};
  }
  return std::move(*value);
}

}  // namespace http
