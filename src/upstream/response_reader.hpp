#pragma once
// Reads an HTTP/1.1 answer from the bytes a connection delivers, without any I/O:
// its head (interim 1xx answers skipped, lines taken as leniently as curl takes
// them), then its body as content-length, chunked or until the connection closes,
// decoded into the bytes it carries.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "upstream/head_parser.hpp"
#include "upstream/message.hpp"

namespace upstream::detail {

class ResponseReader {
 public:
  // curl's bounds: one head line, and the whole head.
  static constexpr std::size_t kMaxLine = 100 * 1024;
  static constexpr std::size_t kMaxHead = 300 * 1024;

  enum class Progress : std::uint8_t { More, Done, Failed };

  // `head_request`: the answer to a HEAD has no body, whatever its head announces.
  explicit ResponseReader(bool head_request = false) : head_request_(head_request) {}

  // Takes the head's complete lines from `in` (`used`: how many bytes); Done once the
  // final head is in, the bytes after it starting the body.
  Progress read_head(std::string_view in, std::size_t& used);
  // Appends the body bytes of `in` to `out`; Done at the body's end, where it stops.
  Progress read_body(std::string_view in, std::size_t& used, std::string& out);
  // The peer closed: Done when that ends the body.
  Progress read_eof();

  std::uint16_t status() const { return head_.status(); }
  std::vector<Header>& headers() { return head_.headers(); }
  const std::string& error() const { return error_; }
  // Whether any byte of the answer came.
  bool started() const { return any_bytes_; }
  bool body_done() const { return framing_ == Framing::Done; }
  // Another request may follow on the connection once the body is done.
  bool reusable() const { return reusable_; }

 private:
  enum class Framing : std::uint8_t { Head, Length, Chunked, UntilClose, Done };
  enum class Chunk : std::uint8_t { Size, Extension, Data, DataEnd, DataLf, Trailer, TrailerLine, TrailerLf };

  Progress fail(std::string text);
  Progress take_line(std::string_view line);
  Progress start_body();
  Progress read_chunked(std::string_view in, std::size_t& used, std::string& out);

  HeadParser head_;
  bool head_request_;
  bool any_bytes_ = false;
  bool block_start_ = true;
  bool http10_ = false;
  std::size_t head_bytes_ = 0;
  std::size_t scanned_ = 0;  // bytes of the unfinished head line known to hold no line end
  Framing framing_ = Framing::Head;
  bool reusable_ = false;
  std::uint64_t remaining_ = 0;  // of the content-length or of the current chunk
  Chunk chunk_ = Chunk::Size;
  int size_digits_ = 0;
  std::size_t trailer_bytes_ = 0;
  std::string error_;
};

}  // namespace upstream::detail
