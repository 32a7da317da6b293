// The head of an upstream answer, as curl hands it over line by line (interim 1xx
// heads included), against Beast's response parser: where Beast reads a head, the
// final one ends on the same line with the same status and the same fields (names in
// lower case). Whatever the bytes, a completed head has a final status and no field
// with blanks around its value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "upstream/head_parser.hpp"

namespace {

namespace http = boost::beast::http;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

bool blank(char c) { return c == ' ' || c == '\t'; }

struct Head {
  std::size_t end = 0;  // bytes up to and including the final head's empty line
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
};

// The final head as Beast reads it, when it reads every head up to it.
bool beast_head(std::string_view input, Head& out) {
  std::size_t offset = 0;
  for (;;) {
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // the body, if any, is not part of the head
    boost::beast::error_code ec;
    const std::string_view rest = input.substr(offset);
    const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (ec || !parser.is_header_done()) return false;
    offset += used;
    const auto& msg = parser.get();
    if (msg.result_int() < 200) continue;
    out.end = offset;
    out.status = msg.result_int();
    for (const auto& f : msg) {
      std::string name(f.name_string());
      for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      out.fields.emplace_back(std::move(name), std::string(f.value()));
    }
    return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  upstream::detail::HeadParser parser;
  std::size_t pos = 0;
  std::size_t completed_at = 0;  // 0: never
  while (pos < input.size()) {
    std::size_t eol = input.find('\n', pos);
    eol = eol == std::string_view::npos ? input.size() : eol + 1;
    if (parser.feed(input.substr(pos, eol - pos))) {
      require(completed_at == 0);
      completed_at = eol;
    }
    pos = eol;
  }
  if (completed_at != 0) {
    require(parser.status() >= 200);
    for (const auto& h : parser.headers()) {
      require(!h.name.empty());
      require(h.value.empty() || (!blank(h.value.front()) && !blank(h.value.back())));
    }
  }

  Head beast;
  if (!beast_head(input, beast)) return 0;
  require(completed_at == beast.end);
  require(parser.status() == beast.status);
  // Beast keeps the values of one name together; the order of the names may differ.
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& h : parser.headers()) ours.emplace_back(h.name, h.value);
  const auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::stable_sort(ours.begin(), ours.end(), by_name);
  std::stable_sort(beast.fields.begin(), beast.fields.end(), by_name);
  require(ours == beast.fields);
  return 0;
}
