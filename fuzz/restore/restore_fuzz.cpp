// Random SSE bytes, cut into pieces whose sizes come from the first two bytes, go through
// the frame parser and the stream restore with a map of twelve placeholders, as the
// relay sends them (the third byte picks the dialect and whether the unended tail is
// restored as a frame, as the replay does). Checked: every data payload that parsed on
// input is JSON on output, every other line is kept, every added event is JSON, and each
// text the stream builds (chat content and tool-call arguments, the text and partial
// JSON of content blocks) comes out as the restore of all its pieces joined, and
// thinking as it came.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "guardrail/json_depth.hpp"
#include "guardrail/redaction_map.hpp"
#include "json/value.hpp"
#include "metrics/registry.hpp"
#include "proxy/restorer.hpp"
#include "sse/frame.hpp"

namespace {

using guardrail::redaction_map::Insert;
using guardrail::redaction_map::RedactionMap;

// Names the failed condition before the abort libFuzzer reports.
#define check(ok)                                                  \
  do {                                                             \
    if (!(ok)) {                                                   \
      std::fprintf(stderr, "failed at line %d: %s\n", __LINE__, #ok); \
      std::abort();                                                \
    }                                                              \
  } while (false)

// No secret holds "[": a restored text can then never form a placeholder with the
// text around it, and the joined restore is the one to expect.
const std::shared_ptr<RedactionMap>& secrets() {
  static const std::shared_ptr<RedactionMap> map = [] {
    auto m = RedactionMap::create();
    for (int i = 1; i <= 12; ++i) {
      std::string secret = "s" + std::to_string(i);
      if (i == 2) secret = "q\"uo\\te";
      if (i == 3) secret = "tab\there\nline";
      if (i == 11) secret = "\xc3\xa9\xe2\x9c\x93";
      m->placeholder_for(secret);
    }
    return m;
  }();
  return map;
}

bool parses(std::string_view payload, json::Value& out) {
  return guardrail::parse_bounded_json(payload, out);
}

std::optional<std::int64_t> index_of(const json::Value& v) {
  auto it = v.find("index");
  if (it == v.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// (owner, part, tool): part 0 content, 1 tool arguments, 2 text, 3 partial_json, 4 thinking.
using TextKey = std::tuple<std::int64_t, int, std::int64_t>;

// Follows the texts of a stream frame by frame; a text closes when its owner ends.
class Texts {
 public:
  explicit Texts(bool anthropic) : anthropic_(anthropic) {}

  void frame(const std::vector<std::string>& lines) {
    auto first_data = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("data: "); });
    if (first_data != lines.end() && *first_data == "data: [DONE]") {
      close_all();
      return;
    }
    std::vector<json::Value> values;
    for (const auto& l : lines) {
      json::Value v;
      if (l.starts_with("data: ") && parses(std::string_view(l).substr(6), v)) values.push_back(std::move(v));
    }
    std::vector<std::int64_t> ending;
    bool ending_all = false;
    for (const auto& v : values) note_ends(v, ending, ending_all);
    for (const auto& v : values) pieces(v);
    if (ending_all) {
      close_all();
      return;
    }
    for (auto it = open_.begin(); it != open_.end();) {
      if (std::find(ending.begin(), ending.end(), std::get<0>(it->first)) == ending.end()) {
        ++it;
        continue;
      }
      done_[it->first].push_back(std::move(it->second));
      it = open_.erase(it);
    }
  }

  void close_all() {
    for (auto& [key, text] : open_) done_[key].push_back(std::move(text));
    open_.clear();
  }

  const std::map<TextKey, std::vector<std::string>>& done() const { return done_; }

 private:
  void note_ends(const json::Value& v, std::vector<std::int64_t>& ending, bool& all) const {
    if (!v.is_object()) return;
    if (anthropic_) {
      auto type = v.find("type");
      if (type == v.end()) return;
      if (*type == "message_stop") all = true;
      if (*type == "content_block_stop" && index_of(v)) ending.push_back(*index_of(v));
      return;
    }
    auto choices = v.find("choices");
    if (choices == v.end() || !choices->is_array()) return;
    for (const auto& c : *choices) {
      if (!c.is_object() || !index_of(c)) continue;
      auto finish = c.find("finish_reason");
      if (finish != c.end() && !finish->is_null()) ending.push_back(*index_of(c));
    }
  }

  void add(const json::Value& object, const char* name, TextKey key) {
    auto it = object.find(name);
    if (it != object.end() && it->is_string()) open_[key] += it->get<std::string>();
  }

  void pieces(const json::Value& v) {
    if (!v.is_object()) return;
    if (anthropic_) {
      auto type = v.find("type");
      auto delta = v.find("delta");
      if (type == v.end() || *type != "content_block_delta" || delta == v.end() || !delta->is_object()) return;
      const auto owner = index_of(v);
      if (!owner) return;
      add(*delta, "text", {*owner, 2, 0});
      add(*delta, "partial_json", {*owner, 3, 0});
      add(*delta, "thinking", {*owner, 4, 0});
      return;
    }
    auto choices = v.find("choices");
    if (choices == v.end() || !choices->is_array()) return;
    for (const auto& c : *choices) {
      if (!c.is_object()) continue;
      auto delta = c.find("delta");
      const auto owner = index_of(c);
      if (delta == c.end() || !delta->is_object() || !owner) continue;
      add(*delta, "content", {*owner, 0, 0});
      auto calls = delta->find("tool_calls");
      if (calls == delta->end() || !calls->is_array()) continue;
      for (const auto& call : *calls) {
        if (!call.is_object()) continue;
        auto function = call.find("function");
        const auto tool = index_of(call);
        if (function == call.end() || !function->is_object() || !tool) continue;
        add(*function, "arguments", {*owner, 1, *tool});
      }
    }
  }

  bool anthropic_;
  std::map<TextKey, std::string> open_;
  std::map<TextKey, std::vector<std::string>> done_;
};

std::vector<std::string> lines_of(std::string_view frame) {
  std::vector<std::string> lines;
  sse::frame::for_each_line(frame, [&](std::string_view l) {
    lines.emplace_back(l);
    return false;
  });
  return lines;
}

// What the restore gave for one frame: the added events, each as its lines, before the
// frame's own lines (as many as the input frame kept, each ended by LF, then one LF).
void split_output(const std::string& out, std::size_t frame_lines, std::vector<std::vector<std::string>>& added,
                  std::vector<std::string>& rebuilt) {
  check(out.ends_with('\n'));
  std::vector<std::string> segments;
  std::size_t at = 0;
  for (std::size_t lf; (lf = out.find('\n', at)) != std::string::npos; at = lf + 1) segments.push_back(out.substr(at, lf - at));
  check(segments.size() >= frame_lines + 1 && segments.back().empty());
  const std::size_t own = segments.size() - frame_lines - 1;
  rebuilt.assign(segments.begin() + static_cast<std::ptrdiff_t>(own), segments.end() - 1);
  std::vector<std::string> event;
  for (std::size_t i = 0; i < own; ++i) {
    if (!segments[i].empty()) {
      event.push_back(segments[i]);
      continue;
    }
    added.push_back(std::move(event));
    event.clear();
  }
  check(event.empty());
}

void check_added_event(const std::vector<std::string>& event, bool anthropic) {
  check(event.size() == (anthropic ? 2u : 1u));
  if (anthropic) check(event[0] == "event: content_block_delta");
  json::Value v;
  check(event.back().starts_with("data: ") && parses(std::string_view(event.back()).substr(6), v));
}

void check_rebuilt(const std::vector<std::string>& in, const std::vector<std::string>& out, bool done) {
  check(in.size() == out.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    json::Value v;
    if (done || !in[i].starts_with("data: ") || !parses(std::string_view(in[i]).substr(6), v)) {
      check(out[i] == in[i]);
      continue;
    }
    check(out[i].starts_with("data: ") && parses(std::string_view(out[i]).substr(6), v));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t step_a = data[0] % 64 + 1;
  const std::size_t step_b = data[1] % 16 + 1;
  const bool anthropic = (data[2] & 1) != 0;
  const bool tail_as_frame = (data[2] & 2) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 3, size - 3);

  const metrics::MetricsRegistry metrics;
  proxy::restorer::StreamRestorer restorer(secrets(), anthropic, metrics);
  sse::frame::SseFrameParser parser;
  Texts sent(anthropic);
  Texts received(anthropic);
  const auto take = [&](std::string_view raw) {
    const std::vector<std::string> in = lines_of(raw);
    std::string out;
    restorer.append_frame(raw, out);
    std::vector<std::vector<std::string>> added;
    std::vector<std::string> rebuilt;
    split_output(out, in.size(), added, rebuilt);
    for (const auto& event : added) {
      check_added_event(event, anthropic);
      received.frame(event);
    }
    check_rebuilt(in, rebuilt, sse::frame::is_openai_done(raw));
    sent.frame(in);
    received.frame(rebuilt);
  };

  std::size_t pushed = 0;
  bool toggle = false;
  while (pushed < input.size()) {
    const std::size_t n = std::min(toggle ? step_a : step_b, input.size() - pushed);
    toggle = !toggle;
    const std::string piece(input.substr(pushed, n));  // gone after the call, as a received chunk
    pushed += n;
    parser.feed(piece, take);
  }
  if (tail_as_frame) {
    if (auto tail = parser.drain_remaining()) take(*tail);
  }
  std::string end;
  restorer.append_held(end);
  std::vector<std::vector<std::string>> added;
  std::vector<std::string> none;
  split_output(end + "\n", 0, added, none);
  for (const auto& event : added) {
    check_added_event(event, anthropic);
    received.frame(event);
  }
  sent.close_all();
  received.close_all();

  // The pieces of a text went out so that joined they are the restore of its input;
  // thinking is never restored.
  const auto& expected = sent.done();
  const auto& got = received.done();
  check(expected.size() == got.size());
  for (const auto& [key, texts] : expected) {
    auto it = got.find(key);
    check(it != got.end() && it->second.size() == texts.size());
    const Insert insert = std::get<1>(key) == 1 || std::get<1>(key) == 3 ? Insert::JsonEscaped : Insert::AsIs;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::string restored = texts[i];
      if (std::get<1>(key) != 4) guardrail::redaction_map::restore_in_place(restored, *secrets(), insert);
      check(it->second[i] == restored);
    }
  }
  return 0;
}
