// Feeds the parser the input in pieces whose sizes come from the first bytes, and
// checks every frame against a plain search over the whole input; then the same
// pieces through feed(), which cuts frames in place when nothing is buffered, and once
// more taking each unfinished frame's front after every piece, as a relay of frames too
// long to hold does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sse/frame.hpp"

namespace {

// End of the earliest LF LF or CR LF CR LF at or after from, or npos.
std::size_t reference_end(std::string_view s, std::size_t from) {
  for (std::size_t p = from; p < s.size(); ++p) {
    if (s.substr(p, 2) == "\n\n") return p + 2;
    if (s.substr(p, 4) == "\r\n\r\n") return p + 4;
  }
  return std::string_view::npos;
}

void check(bool ok) {
  if (!ok) std::abort();
}

void check_frame(const std::string& bytes) {
  const sse::frame::Frame frame = sse::frame::parse_frame_bytes(bytes);
  for (const auto& line : frame.lines) check(!line.empty() && line.find('\n') == std::string::npos);
  const std::string out = frame.to_bytes();
  check(out.ends_with('\n'));
  if (sse::frame::is_rebuilt_form(bytes)) check(out == bytes);
  check(out.find("\n\n") == (frame.lines.empty() ? std::string::npos : out.size() - 2));
  (void)frame.is_openai_done();
  (void)frame.is_anthropic_complete();
}

// Hands f the input in pieces of step_b and step_a bytes by turns, each a copy that
// is gone after the call (as a received chunk), with the count of bytes pushed so far.
template <class F>
void for_each_piece(std::string_view input, std::size_t step_a, std::size_t step_b, F&& f) {
  bool toggle = false;
  for (std::size_t pushed = 0; pushed < input.size();) {
    const std::size_t n = std::min(toggle ? step_a : step_b, input.size() - pushed);
    toggle = !toggle;
    const std::string piece(input.substr(pushed, n));
    pushed += n;
    f(piece, pushed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t step_a = data[0] % 64 + 1;
  const std::size_t step_b = data[1] % 16 + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  sse::frame::SseFrameParser parser;
  std::size_t consumed = 0;  // bytes handed out as frames
  for_each_piece(input, step_a, step_b, [&](std::string_view piece, std::size_t pushed) {
    parser.push(piece);
    while (auto frame = parser.next_frame()) {
      const std::size_t end = reference_end(input.substr(0, pushed), consumed);
      check(end != std::string_view::npos && input.substr(consumed, end - consumed) == *frame);
      consumed = end;
      check_frame(*frame);
    }
    check(reference_end(input.substr(0, pushed), consumed) == std::string_view::npos);
  });
  auto rest = parser.drain_remaining();
  check(rest.has_value() == (consumed < input.size()));
  if (rest) {
    check(*rest == input.substr(consumed));
    check_frame(*rest);
  }
  check(!parser.drain_remaining().has_value());

  sse::frame::SseFrameParser fed;
  std::size_t fed_consumed = 0;
  for_each_piece(input, step_a, step_b, [&](std::string_view piece, std::size_t pushed) {
    fed.feed(piece, [&](std::string_view frame) {
      const std::size_t end = reference_end(input.substr(0, pushed), fed_consumed);
      check(end != std::string_view::npos && input.substr(fed_consumed, end - fed_consumed) == frame);
      fed_consumed = end;
    });
  });
  check(fed_consumed == consumed);
  check(fed.drain_remaining() == rest);

  sse::frame::SseFrameParser taking;
  std::size_t taken_to = 0;  // input bytes handed out, as frames or fronts
  std::size_t frame_start = 0;
  for_each_piece(input, step_a, step_b, [&](std::string_view piece, std::size_t pushed) {
    taking.feed(piece, [&](std::string_view frame) {
      const std::size_t end = reference_end(input.substr(0, pushed), frame_start);
      check(end != std::string_view::npos && input.substr(taken_to, end - taken_to) == frame);
      taken_to = frame_start = end;
    });
    const std::string_view front = taking.take_unfinished();
    check(input.substr(taken_to, front.size()) == front);
    taken_to += front.size();
    check(taking.buffered() <= 3 && taken_to + taking.buffered() == pushed);
  });
  check(frame_start == consumed);
  check(input.substr(taken_to) == taking.drain_remaining().value_or(""));
  return 0;
}
