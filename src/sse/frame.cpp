/*
 * Turns SSE frame bytes into lines, answers the two completion tests and rebuilds frames into
 * LF-only form. The tests run either on a parsed Frame or straight on raw bytes through
 * for_each_line. Both paths share the first-line lookup and the done and stop checks, so they
 * answer alike.
 */
#include "sse/frame.hpp"

namespace sse::frame {

namespace {

constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kEventPrefix = "event: ";

std::optional<std::string_view> first_line_with(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) return line;
  }
  return std::nullopt;
}

std::optional<std::string_view> first_line_with(std::string_view bytes, std::string_view prefix) {
  std::optional<std::string_view> found;
  // Returning true once a line matches stops for_each_line, so the first match wins, as in the
  // vector overload.
  for_each_line(bytes, [&](std::string_view line) {
    if (line.starts_with(prefix)) found = line;
    return found.has_value();
  });
  return found;
}

// The whole line must match. "data:[DONE]" does not count, and neither does "data: {}\ndata:
// [DONE]\n\n", because only its first data line is checked.
bool is_done_line(std::optional<std::string_view> first_data) { return first_data == "data: [DONE]"; }

bool is_stop_line(std::optional<std::string_view> first_event) {
  // CRs are already stripped, so "event: message_stop\r\n\r\n" matches.
  return first_event && first_event->substr(kEventPrefix.size()) == "message_stop";
}

Frame frame_of(std::string_view bytes) {
  Frame frame;
  for_each_line(bytes, [&](std::string_view line) {
    frame.lines.emplace_back(line);
    return false;
  });
  return frame;
}

}  // namespace

Frame parse_frame_bytes(std::string bytes) { return frame_of(bytes); }

bool is_openai_done(std::string_view bytes) { return is_done_line(first_line_with(bytes, kDataPrefix)); }

bool is_anthropic_complete(std::string_view bytes) { return is_stop_line(first_line_with(bytes, kEventPrefix)); }

void append_rebuilt(std::string_view bytes, std::string& out) {
  for_each_line(bytes, [&](std::string_view line) {
    out.append(line);
    out.push_back('\n');
    return false;
  });
  // The extra LF closes the frame, so "a\r\nb\r\n\r\n" becomes "a\nb\n\n". Empty input gives "\n".
  out.push_back('\n');
}

bool is_rebuilt_form(std::string_view frame) {
  // A lone "\n\n" rebuilds to "\n", and a leading LF is a dropped empty line, so neither is
  // unchanged.
  if (frame.size() <= 2 || !frame.ends_with("\n\n") || frame.front() == '\n') return false;
  const std::string_view body = frame.substr(0, frame.size() - 2);
  // A third trailing LF, a CR or an inner blank line would all be dropped: "a\n\nb\n\n" rebuilds
  // to "a\nb\n\n".
  return body.back() != '\n' && body.find('\r') == std::string_view::npos &&
         body.find("\n\n") == std::string_view::npos;
}

bool Frame::is_openai_done() const { return is_done_line(first_line_with(lines, kDataPrefix)); }

bool Frame::is_anthropic_complete() const { return is_stop_line(first_line_with(lines, kEventPrefix)); }

std::string Frame::to_bytes() const {
  // Starting at 1 for the closing LF, with each line plus its LF, the reserve equals the output
  // length.
  std::size_t size = 1;
  for (const auto& line : lines) size += line.size() + 1;
  std::string out;
  out.reserve(size);
  for (const auto& line : lines) {
    out.append(line);
    out.push_back('\n');
  }
  out.push_back('\n');
  return out;
}

}  // namespace sse::frame
