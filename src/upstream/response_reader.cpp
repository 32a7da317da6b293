/*
 * Turns the bytes of one HTTP/1 answer into a status, headers and decoded body, in steps the
 * caller drives: read_head until Done, then read_body with the leftover and later bytes, then
 * read_eof if the peer closes. read_head cuts complete lines and hands them to take_line, which
 * checks status lines and feeds the shared HeadParser. When the parser reports the final head,
 * start_body picks the framing. framing_ and chunk_ hold the position between calls, so input may
 * be split anywhere.
 */
#include "upstream/response_reader.hpp"

#include <algorithm>
#include <optional>

#include "util/text.hpp"

namespace upstream::detail {

namespace {

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// -1 marks a byte that is not a hex digit; read_chunked takes it as the end of the chunk size.
int hex_value(char c) {
  if (is_decimal_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "HTTP/1.x NNN" and an optional reason: the status lines of HTTP/1.
bool is_status_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // "HTTP/1.1 200" is the shortest accepted form at 12 bytes: byte 7 is the minor version, byte 8
  // a space, bytes 9 to 11 the code.
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || !is_decimal_digit(line[7]) || line[8] != ' ') return false;
  if (!is_decimal_digit(line[9]) || !is_decimal_digit(line[10]) || !is_decimal_digit(line[11])) return false;
  // Anything after the code must start with a space, so "HTTP/1.1 2000" is rejected.
  return line.size() == 12 || line[12] == ' ';
}

// Calls f with each non-empty element of a comma-separated field value.
template <class F>
void for_each_token(std::string_view value, F&& f) {
  for (std::string_view part : util::split(value, ',')) {
    part = util::trim_blank_tab(part);
    // Elements left empty after trimming are skipped, so f never sees an empty token.
    if (!part.empty()) f(part);
  }
}

}  // namespace

// Each failure also marks the connection as not reusable, and callers return its result directly.
ResponseReader::Progress ResponseReader::fail(std::string text) {
  error_ = std::move(text);
  reusable_ = false;
  return Progress::Failed;
}

// used only moves past whole lines, so an unfinished line stays with the caller and comes back,
// longer, on the next call.
ResponseReader::Progress ResponseReader::read_head(std::string_view in, std::size_t& used) {
  used = 0;
  if (!in.empty()) any_bytes_ = true;
  while (framing_ == Framing::Head) {
    // The start of an unfinished line was searched before: a line that comes a few
    // bytes at a time is not searched again from its start each time.
    const auto nl = in.find('\n', used + scanned_);
    if (nl == std::string_view::npos) {
      // The unfinished rest is checked against both limits before waiting. With 10 leftover bytes,
      // scanned_ becomes 10, and the next call searches from used + 10.
      const std::size_t partial = in.size() - used;
      if (partial > kMaxLine || head_bytes_ + partial > kMaxHead) return fail("response head too large");
      scanned_ = partial;
      return Progress::More;
    }
    scanned_ = 0;
    const std::string_view line = in.substr(used, nl + 1 - used);
    used = nl + 1;
    head_bytes_ += line.size();
    if (line.size() > kMaxLine || head_bytes_ > kMaxHead) return fail("response head too large");
    // Done means this line ended the final head, so used points at the first body byte.
    if (Progress p = take_line(line); p != Progress::More) return p;
  }
  return Progress::Done;
}

ResponseReader::Progress ResponseReader::take_line(std::string_view line) {
  if (line.find('\0') != std::string_view::npos) return fail("Nul byte in header");
  // The first line of each block, also after an interim 1xx answer, must be a status line; http10_
  // (minor version 0) later decides keep-alive.
  if (block_start_) {
    if (!is_status_line(line)) {
      return fail(line.starts_with("HTTP/") ? "Unsupported HTTP version in response" : "Invalid status line");
    }
    http10_ = line[7] == '0';
    block_start_ = false;
    head_.feed(line);
    return Progress::More;
  }
  // A blank line that HeadParser does not report as the end of the final head closes an interim
  // answer.
  const bool blank = line == "\n" || line == "\r\n";
  if (head_.feed(line)) return start_body();
  if (blank) block_start_ = true;  // an interim answer ended; the next one starts
  return Progress::More;
}

ResponseReader::Progress ResponseReader::start_body() {
  bool chunked = false;
  bool has_encoding = false;
  bool close = false;
  bool keep_alive = false;
  std::optional<std::uint64_t> length;
  for (const Header& h : head_.headers()) {
    if (h.name == "transfer-encoding") {
      has_encoding = true;
      // Chunked when it is the last coding applied.
      for_each_token(h.value, [&](std::string_view t) { chunked = util::iequals_ascii(t, "chunked"); });
    } else if (h.name == "content-length") {
      auto v = util::parse_u64(h.value);
      if (!v) return fail("Invalid Content-Length value: " + h.value);
      // Repeated values are accepted only when equal: "5" twice passes, "5" then "6" fails.
      if (length && *length != *v) return fail("Conflicting Content-Length values");
      length = v;
    } else if (h.name == "connection") {
      for_each_token(h.value, [&](std::string_view t) {
        close = close || util::iequals_ascii(t, "close");
        keep_alive = keep_alive || util::iequals_ascii(t, "keep-alive");
      });
    }
  }
  // HTTP/1.0 keeps the connection only with keep-alive and no close; HTTP/1.1 keeps it unless
  // close is given.
  reusable_ = http10_ ? keep_alive && !close : !close;
  const std::uint16_t s = status();
  // Body-less answers come first, then any Transfer-Encoding over Content-Length. "chunked, gzip"
  // ends with a coding other than chunked, so that body reads until close.
  if (head_request_ || s == 204 || s == 304) {
    framing_ = Framing::Done;
  } else if (has_encoding) {
    framing_ = chunked ? Framing::Chunked : Framing::UntilClose;
  } else if (length) {
    remaining_ = *length;
    // A zero length ends the body at once, so read_body reports Done with no input.
    framing_ = remaining_ == 0 ? Framing::Done : Framing::Length;
  } else {
    framing_ = Framing::UntilClose;
  }
  if (framing_ == Framing::UntilClose) reusable_ = false;
  return Progress::Done;
}

ResponseReader::Progress ResponseReader::read_body(std::string_view in, std::size_t& used, std::string& out) {
  used = 0;
  switch (framing_) {
    case Framing::Head:
      return fail("body read before the head");
    case Framing::Done:
      break;
    case Framing::UntilClose:
      out.append(in);
      used = in.size();
      return Progress::More;
    case Framing::Length: {
      // With 10 bytes remaining and 25 given, 10 are appended and the body is Done; the 15 extra
      // bytes make the connection non-reusable.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
      out.append(in.data(), n);
      used = n;
      remaining_ -= n;
      if (remaining_ == 0) framing_ = Framing::Done;
      break;
    }
    case Framing::Chunked:
      out.reserve(out.size() + in.size());  // one allocation for all the chunks of a read
      if (read_chunked(in, used, out) == Progress::Failed) return Progress::Failed;
      break;
  }
  if (framing_ != Framing::Done) return Progress::More;
  // Bytes after the answer: the connection is out of step.
  if (used < in.size()) reusable_ = false;
  return Progress::Done;
}

// Steps byte by byte through chunk_ (size, rest of the size line, data, its line end, trailer
// lines up to an empty one), but copies data in one run.
ResponseReader::Progress ResponseReader::read_chunked(std::string_view in, std::size_t& used, std::string& out) {
  std::size_t i = 0;
  while (i < in.size() && framing_ == Framing::Chunked) {
    const char c = in[i];
    switch (chunk_) {
      case Chunk::Size:
        if (const int v = hex_value(c); v >= 0) {
          // Sixteen hex digits fill 64 bits, so a seventeenth would overflow remaining_. Leading
          // zeros count too.
          if (++size_digits_ > 16) return fail("chunk size too large");
          remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(v);
          ++i;
          break;
        }
        // The first non-hex byte is not consumed here; Extension skips it and everything up to the
        // newline. "1a;x=y\r\n" gives a size of 26.
        if (size_digits_ == 0) return fail("Illegal or missing hexadecimal sequence in chunked-encoding");
        // As curl does: whatever follows the size up to the line's end is skipped.
        chunk_ = Chunk::Extension;
        break;
      case Chunk::Extension:
        ++i;
        if (c != '\n') break;
        size_digits_ = 0;
        // A zero-size chunk is the last one, and the trailer section follows.
        chunk_ = remaining_ == 0 ? Chunk::Trailer : Chunk::Data;
        break;
      case Chunk::Data: {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - i));
        out.append(in.data() + i, n);
        i += n;
        remaining_ -= n;
        if (remaining_ == 0) chunk_ = Chunk::DataEnd;
        break;
      }
      case Chunk::DataEnd:
      case Chunk::DataLf:
        // After the data, CRLF or a lone LF is accepted; DataLf takes only the LF after a CR.
        if (c == '\r' && chunk_ == Chunk::DataEnd) {
          chunk_ = Chunk::DataLf;
        } else if (c == '\n') {
          chunk_ = Chunk::Size;
        } else {
          return fail("Malformed encoding found in chunked-encoding");
        }
        ++i;
        break;
      // An empty line (LF or CRLF) ends the body. Any other byte is left unconsumed for
      // TrailerLine, which skips to the line's end.
      case Chunk::Trailer:
        if (c == '\n') {
          framing_ = Framing::Done;
          ++i;
        } else if (c == '\r') {
          chunk_ = Chunk::TrailerLf;
          ++i;
        } else {
          chunk_ = Chunk::TrailerLine;
        }
        break;
      case Chunk::TrailerLf:
        if (c == '\n') {
          framing_ = Framing::Done;
          ++i;
        } else {
          chunk_ = Chunk::TrailerLine;
        }
        break;
      case Chunk::TrailerLine:
        // Counts trailer bytes across calls against the head limit.
        if (++trailer_bytes_ > kMaxHead) return fail("response trailers too large");
        if (c == '\n') chunk_ = Chunk::Trailer;
        ++i;
        break;
    }
  }
  used = i;
  return framing_ == Framing::Done ? Progress::Done : Progress::More;
}

// Only an answer read until close ends cleanly on EOF. A head, length or chunked body that is cut
// short fails.
ResponseReader::Progress ResponseReader::read_eof() {
  switch (framing_) {
    case Framing::Head:
      return fail(any_bytes_ ? "connection closed before the end of the response head" : "Empty reply from server");
    case Framing::UntilClose:
      framing_ = Framing::Done;
      reusable_ = false;
      return Progress::Done;
    case Framing::Done:
      return Progress::Done;
    case Framing::Length:
      return fail("transfer closed with " + std::to_string(remaining_) + " bytes remaining to read");
    case Framing::Chunked:
      return fail("transfer closed with outstanding read data remaining");
  }
  return Progress::Failed;
}

}  // namespace upstream::detail
