/*
 * Scans a complete raw head line by line, counting Host, Content-Length and Transfer-Encoding
 * fields in a Framing record, then derives the status and body framing from those counts.
 * HeadScanner checks bytes as the head arrives and remembers how far it got, so each feed looks
 * only at new bytes. It must be given the same growing text on every call.
 */
#include "http/request_head.hpp"

#include <cstdint>

#include "util/text.hpp"

namespace http {

namespace {

constexpr HeadVerdict kBad{400, false, 0};

// Calls f on each element of a comma-separated list, blanks around it removed.
template <class F>
void for_each_element(std::string_view list, F&& f) {
  for (;;) {
    std::size_t comma = list.find(',');
    // With no comma, substr(0, npos) takes the whole rest, so even an empty list yields one empty
    // element.
    f(util::trim_blank_tab(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// A length is digits only; the shared parser also takes a leading '+'.
std::optional<std::uint64_t> parse_length(std::string_view s) {
  if (s.starts_with('+')) return std::nullopt;
  return util::parse_u64(s);
}

struct Framing {
  int hosts = 0;
  bool has_length = false;
  bool bad_length = false;  // not digits, or two lengths that differ
  std::uint64_t length = 0;
  int codings = 0;
  int chunked = 0;
  bool last_chunked = false;
  bool other_coding = false;

  void add_length(std::string_view value) {
    for_each_element(value, [&](std::string_view e) {
      auto v = parse_length(e);
      // "5, 5" passes as length 5, while "5, 6" sets bad_length.
      if (!v || (has_length && *v != length)) bad_length = true;
      if (v) length = *v;
      has_length = true;
    });
  }

  void add_codings(std::string_view value) {
    for_each_element(value, [&](std::string_view e) {
      if (e.empty()) return;  // empty list elements carry nothing
      ++codings;
      // Only the last listed coding sets last_chunked. So "chunked, gzip" ends false and gets 400,
      // while "gzip, chunked" passes the chunked checks and gets 501 for the other coding.
      last_chunked = util::iequals_ascii(e, "chunked");
      if (last_chunked) ++chunked;
      else other_coding = true;
    });
  }
};

}  // namespace

HeadVerdict check_request_head(std::string_view head) {
  std::size_t eol = head.find("\r\n");
  if (eol == std::string_view::npos) return kBad;
  std::string_view request_line = head.substr(0, eol);
  std::string_view method = request_line.substr(0, request_line.find(' '));
  if (method.size() == request_line.size() || method.size() > kMaxMethodLength || !util::is_http_token(method)) return kBad;
  const bool http11 = request_line.ends_with(" HTTP/1.1");

  Framing f;
  bool has_coding_field = false;
  std::size_t pos = eol + 2;
  for (;;) {
    eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) return kBad;
    std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    if (line.empty()) break;
    // A folded line continues the field above it; parsers disagree on how.
    if (line.front() == ' ' || line.front() == '\t') return kBad;
    // The line was cut at the first CR LF, so any CR or LF still inside it is a lone one, and the
    // head is refused.
    if (line.find_first_of("\r\n") != std::string_view::npos) return kBad;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return kBad;
    std::string_view name = line.substr(0, colon);
    if (!util::is_http_token(name)) return kBad;
    std::string_view value = util::trim_blank_tab(line.substr(colon + 1));
    if (util::iequals_ascii(name, "host")) {
      ++f.hosts;
    } else if (util::iequals_ascii(name, "content-length")) {
      f.add_length(value);
    } else if (util::iequals_ascii(name, "transfer-encoding")) {
      has_coding_field = true;
      f.add_codings(value);
    }
  }

  if (f.bad_length) return kBad;
  if (has_coding_field) {
    // With both, or in HTTP/1.0, the length of the body is anyone's guess.
    if (f.has_length || !http11) return kBad;
    // Chunked must be the final coding and appear exactly once. A value such as "," counts no
    // codings and is refused.
    if (f.codings == 0 || !f.last_chunked || f.chunked > 1) return kBad;
    if (f.other_coding) return {501, false, 0};
  }
  // A head without the HTTP/1.1 suffix may leave out Host, but no head may repeat it.
  if (f.hosts > 1 || (http11 && f.hosts == 0)) return kBad;
  return {0, has_coding_field, has_coding_field ? 0 : f.length};
}

bool HeadScanner::feed(std::string_view so_far) {
  for (; checked_ < so_far.size(); ++checked_) {
    const char ch = so_far[checked_];
    if (in_method_) {
      // The checked_ > 0 test refuses a request line that opens with a space, since its method
      // would be empty.
      if (ch == ' ' && checked_ > 0) {
        in_method_ = false;
        continue;
      }
      if (checked_ >= kMaxMethodLength || !util::is_http_token_char(ch)) return false;
      continue;
    }
    if (ch == '\n' && so_far[checked_ - 1] != '\r') return false;
    if (ch == '\r') {
      // checked_ is not advanced here, so a CR that is the last byte so far is looked at again
      // with its follower on the next feed.
      if (checked_ + 1 == so_far.size()) return true;  // its LF may be on its way
      if (so_far[checked_ + 1] != '\n') return false;
      continue;
    }
    const auto byte = static_cast<unsigned char>(ch);
    if ((byte < 0x20 && ch != '\t' && ch != '\n') || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace http
