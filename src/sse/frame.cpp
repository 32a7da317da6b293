#include "sse/frame.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace sse::frame {

namespace {

constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kEventPrefix = "event: ";

const std::string* first_line_with(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) return &line;
  }
  return nullptr;
}

}  // namespace

Frame parse_frame_bytes(std::string bytes) {
  std::string_view body(bytes);
  if (body.ends_with("\r\n\r\n")) {
    body.remove_suffix(4);
  } else if (body.ends_with("\n\n")) {
    body.remove_suffix(2);
  }
  Frame frame;
  while (true) {
    const std::size_t lf = body.find('\n');
    std::string_view piece = body.substr(0, lf);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    if (!piece.empty()) frame.lines.emplace_back(piece);
    if (lf == std::string_view::npos) break;
    body.remove_prefix(lf + 1);
  }
  return frame;
}

bool Frame::is_openai_done() const {
  const std::string* line = first_line_with(lines, kDataPrefix);
  return line != nullptr && *line == "data: [DONE]";
}

bool Frame::is_anthropic_complete() const {
  const std::string* line = first_line_with(lines, kEventPrefix);
  return line != nullptr && std::string_view(*line).substr(kEventPrefix.size()) == "message_stop";
}

std::string Frame::to_bytes() const {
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

Frame Frame::restore_placeholders(const guardrail::redaction_map::RedactionMap& map, bool anthropic,
                                  const metrics::MetricsRegistry& metrics) const {
  Frame restored;
  restored.lines.reserve(lines.size());
  const bool done = is_openai_done();
  for (const auto& line : lines) {
    std::string_view payload = std::string_view(line).substr(std::min(line.size(), kDataPrefix.size()));
    if (done || !line.starts_with(kDataPrefix) || !util::is_valid_utf8(payload)) {
      restored.lines.push_back(line);
      continue;
    }
    auto result = guardrail::redaction_map::restore_payload_counted(payload, map, anthropic);
    if (result.count != 0) metrics.redaction_restores_total().inc_by(static_cast<double>(result.count));
    std::string out;
    out.reserve(kDataPrefix.size() + result.text.size());
    out.append(kDataPrefix).append(result.text);
    restored.lines.push_back(std::move(out));
  }
  return restored;
}

}  // namespace sse::frame
