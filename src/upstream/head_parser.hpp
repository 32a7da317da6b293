#pragma once
// Collects the header lines that curl reports for a response, interim 1xx answers
// included, and tells when the head of the final (non-1xx) one is complete.

#include <cstdint>
#include <string_view>
#include <vector>

#include "upstream/message.hpp"

namespace upstream::detail {

class HeadParser {
 public:
  // Feeds one line as curl gives it (with its line ending). True when this line
  // completed the final head; lines after that (trailers) are ignored.
  bool feed(std::string_view line);

  bool complete() const { return final_; }
  std::uint16_t status() const { return status_; }
  std::vector<Header>& headers() { return headers_; }

 private:
  void start_block(std::string_view status_line);
  void add_field(std::string_view line);

  std::uint16_t status_ = 0;
  std::vector<Header> headers_;
  bool in_block_ = false;
  bool final_ = false;
};

}  // namespace upstream::detail
