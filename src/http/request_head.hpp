#pragma once
// Checks on the raw bytes of a request head that the HTTP parser lets through but a
// server in front of another must refuse: framing that two parsers could read two
// ways (request smuggling), folded lines, a missing or repeated Host, and methods
// that are not short tokens.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace http {

inline constexpr std::size_t kMaxMethodLength = 32;

struct HeadVerdict {
  // 0 when the head may be served; else 400, or 501 for a transfer coding the server
  // does not implement. A refused request is answered and its connection closed.
  unsigned status = 0;
  bool chunked = false;  // the body is chunked (the only transfer coding taken)
  std::uint64_t length = 0;  // else its length: content-length, 0 without one
};

// `head` runs from the request line to the empty line that ends it, both line ends
// included.
HeadVerdict check_request_head(std::string_view head);

// Looks at a head while it arrives, so that one that can never be valid is refused at
// once rather than after a time-out: a line ended by a bare LF or CR, a control byte,
// or a request line that does not open with a method.
class HeadScanner {
 public:
  // `so_far`: every byte of the head read yet, a longer text on each call. False once
  // the head cannot be valid.
  bool feed(std::string_view so_far);

 private:
  std::size_t checked_ = 0;
  bool in_method_ = true;
};

}  // namespace http
