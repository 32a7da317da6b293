// A head the check lets through must be read by the HTTP parser the same way: the
// same end, a chunked body exactly when the check says so, and else a body of the
// same length. (The server refuses a disagreement on the end or the coding; a crash
// here names the head that caused it.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/beast/http.hpp>

#include "http/request_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t end = input.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  const std::string_view head = input.substr(0, end + 4);
  const http::HeadVerdict verdict = http::check_request_head(head);
  if (verdict.status != 0) return 0;

  boost::beast::http::request_parser<boost::beast::http::string_body> parser;
  parser.body_limit(boost::none);
  boost::beast::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  if (ec) return 0;  // the parser refuses it: so does the server
  if (used != head.size() || !parser.is_header_done() || parser.chunked() != verdict.chunked) std::abort();
  if (!verdict.chunked && parser.content_length().value_or(0) != verdict.length) std::abort();
  return 0;
}
