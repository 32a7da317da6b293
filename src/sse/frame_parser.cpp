#include <cstring>

#include "sse/frame.hpp"

namespace sse::frame {

void SseFrameParser::push(std::string_view bytes) {
  if (read_ == buffer_.size()) {
    buffer_.clear();
    read_ = search_from_ = 0;
  } else if (read_ > 0 && read_ >= buffer_.size() - read_) {
    // Move the tail to the front only once it is no longer than what was handed out,
    // so compaction costs at most a constant per received byte.
    buffer_.erase(0, read_);
    search_from_ -= read_;
    read_ = 0;
  }
  buffer_.append(bytes);
}

std::size_t find_frame_end(std::string_view bytes, std::size_t& from) {
  const char* data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t p = from;
  // Both delimiters hold an LF: LF LF starts at it, CR LF CR LF one byte before it.
  while (p < size) {
    const void* hit = std::memchr(data + p, '\n', size - p);
    if (hit == nullptr) {
      // Only a CR in the last byte can still start a delimiter.
      from = data[size - 1] == '\r' ? size - 1 : size;
      return std::string_view::npos;
    }
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    const bool crlf_start = lf > p && data[lf - 1] == '\r';
    if (lf + 1 >= size) {
      from = crlf_start ? lf - 1 : lf;
      return std::string_view::npos;
    }
    if (crlf_start && data[lf + 1] == '\r') {
      if (lf + 2 >= size) {
        from = lf - 1;
        return std::string_view::npos;
      }
      if (data[lf + 2] == '\n') return lf + 3;
    }
    if (data[lf + 1] == '\n') return lf + 2;
    p = lf + 1;
  }
  from = size;
  return std::string_view::npos;
}

std::optional<std::string_view> SseFrameParser::next_frame_view() {
  const std::size_t end = find_frame_end(buffer_, search_from_);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view frame(buffer_.data() + read_, end - read_);
  read_ = search_from_ = end;
  return frame;
}

std::optional<std::string> SseFrameParser::next_frame() {
  if (auto view = next_frame_view()) return std::string(*view);
  return std::nullopt;
}

std::string_view SseFrameParser::take_unfinished() {
  std::string_view front(buffer_.data() + read_, search_from_ - read_);
  read_ = search_from_;
  return front;
}

std::optional<std::string> SseFrameParser::drain_remaining() {
  if (read_ == buffer_.size()) return std::nullopt;
  std::string rest(buffer_, read_);
  buffer_.clear();
  read_ = search_from_ = 0;
  return rest;
}

}  // namespace sse::frame
