#pragma once
// Server-sent-event frames: the incremental cutter over a byte stream, the parsed
// frame, the two completion tests and the rebuilt form sent to clients.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sse::frame {

// First item of every streamed response body; clients ignore SSE comments.
inline constexpr std::string_view kBootstrapComment = ": quorvanel bootstrap stream\n\n";

struct Frame {
  std::vector<std::string> lines;  // without line ends; never an empty line

  // The first "data: " line is exactly "data: [DONE]".
  bool is_openai_done() const;
  // The first "event: " line names "message_stop".
  bool is_anthropic_complete() const;
  // Each line ended by LF, then one more LF.
  std::string to_bytes() const;
};

// Calls f with each line parse_frame_bytes(bytes) keeps, in order, until f returns true.
template <class F>
void for_each_line(std::string_view bytes, F&& f) {
  if (bytes.ends_with("\r\n\r\n")) {
    bytes.remove_suffix(4);
  } else if (bytes.ends_with("\n\n")) {
    bytes.remove_suffix(2);
  }
  while (true) {
    const std::size_t lf = bytes.find('\n');
    std::string_view piece = bytes.substr(0, lf);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    if (!piece.empty() && f(piece)) return;
    if (lf == std::string_view::npos) return;
    bytes.remove_prefix(lf + 1);
  }
}

// Drops a final CR LF CR LF or LF LF, splits at LF, strips one trailing CR per line and
// keeps the non-empty lines.
Frame parse_frame_bytes(std::string bytes);

// The same answers as the Frame of parse_frame_bytes(bytes) gives, read straight from
// the bytes: no frame is built on the relay's path when nothing is restored.
bool is_openai_done(std::string_view bytes);
bool is_anthropic_complete(std::string_view bytes);
// Appends parse_frame_bytes(bytes).to_bytes().
void append_rebuilt(std::string_view bytes, std::string& out);
// True when append_rebuilt would copy the frame unchanged: it ends with LF LF and holds
// no CR, no leading LF and no other blank line.
bool is_rebuilt_form(std::string_view frame);

// Where the first frame of `bytes` that starts at or after `from` ends, its delimiter
// (the earliest LF LF or CR LF CR LF) included; npos when no delimiter is complete,
// and then `from` is moved to where a search over more bytes can start again.
std::size_t find_frame_end(std::string_view bytes, std::size_t& from);

// Cuts received bytes into frames at the earliest LF LF or CR LF CR LF.
class SseFrameParser {
 public:
  void push(std::string_view bytes);
  // The next complete frame, delimiter included, taken off the buffer.
  std::optional<std::string> next_frame();
  // The same without a copy: valid until the next push().
  std::optional<std::string_view> next_frame_view();
  // Pushes `bytes` and hands every frame now complete to `f` as a view valid during the
  // call. With nothing kept from earlier pushes the frames are cut from `bytes` in
  // place: only an incomplete rest is copied.
  template <class F>
  void feed(std::string_view bytes, F&& f) {
    if (read_ < buffer_.size()) {
      push(bytes);
      while (auto frame = next_frame_view()) f(*frame);
      return;
    }
    std::size_t at = 0;
    std::size_t from = 0;
    for (std::size_t end; (end = find_frame_end(bytes, from)) != std::string_view::npos; at = from = end) {
      f(bytes.substr(at, end - at));
    }
    buffer_.assign(bytes.substr(at));
    read_ = 0;
    search_from_ = from - at;
  }
  // Bytes received and not yet handed out.
  std::size_t buffered() const { return buffer_.size() - read_; }
  // Takes the front of the incomplete frame up to where its end may still start (at
  // most its last three bytes stay), valid until the next push(): a frame too long to
  // hold can go out while its end is awaited, and the next frame is still cut where it
  // begins.
  std::string_view take_unfinished();
  // Everything left (nothing when the buffer is empty); the buffer is emptied.
  std::optional<std::string> drain_remaining();

 private:
  std::string buffer_;
  std::size_t read_ = 0;         // bytes before this were handed out
  std::size_t search_from_ = 0;  // no delimiter starts in [read_, search_from_)
};

}  // namespace sse::frame
