#pragma once
// Puts a request's secrets back into the answer stream its client receives, for the
// live relay and the cache replay alike. Models write a placeholder over several events
// ("[RED", "ACTED_SECRET_1]"), so the end of a piece of text that could still grow into
// one is held back and sent in front of the next piece of the same text, or on an event
// of its own just before that text ends.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guardrail/redaction_map.hpp"
#include "json/value.hpp"
#include "metrics/registry.hpp"

namespace proxy::restorer {

class StreamRestorer {
 public:
  // Without a map, or with one that holds no placeholder, frames are only rebuilt.
  StreamRestorer(std::shared_ptr<const guardrail::redaction_map::RedactionMap> map, bool anthropic,
                 metrics::MetricsRegistry metrics);

  bool active() const { return map_ != nullptr; }

  // Appends the frame as its client receives it: rebuilt, with each data payload that
  // parses restored and written back by the program's JSON writer (a "[DONE]" frame is
  // copied as it is). Held ends of the texts the frame ends go first, each on an event
  // of its own. Restores are added to palvo_redaction_restores_total.
  void append_frame(std::string_view frame, std::string& out);

  // Appends an event for each end still held: the stream ends, or its texts are cut off.
  void append_held(std::string& out);

 private:
  // The pieces of one text: chat content or one tool call's arguments of a choice, or a
  // content block's text or partial JSON.
  enum class Part : unsigned char { Content, ToolArguments, Text, PartialJson };
  struct TextId {
    std::int64_t owner = 0;  // choice or content block index
    Part part = Part::Content;
    std::int64_t tool = 0;  // tool-call index of ToolArguments
    bool operator==(const TextId&) const = default;
  };
  struct Held {
    TextId id;
    std::string tail;
    std::string delta_type;  // messages: the "type" of the delta it came in
  };
  struct Line {
    std::string_view text;
    json::Value value;  // discarded unless a data payload that parsed
  };

  void note_ends(const json::Value& event);
  bool ends(std::optional<std::int64_t> owner) const;
  std::uint64_t restore_chat(json::Value& event);
  std::uint64_t restore_messages(json::Value& event);
  std::uint64_t restore_piece(json::Value* text, std::optional<TextId> id, bool ends,
                              guardrail::redaction_map::Insert insert, std::string_view delta_type);
  void append_ended(std::string& out);
  void append_event(const Held& held, std::string& out) const;

  std::shared_ptr<const guardrail::redaction_map::RedactionMap> map_;  // null when nothing is restored
  bool anthropic_;
  metrics::MetricsRegistry metrics_;
  std::size_t digits_ = 0;  // of the map's highest placeholder number
  std::vector<Held> held_;
  json::Value envelope_;  // chat: id, model, created and object for events of held ends
  // Per frame, kept for their capacity.
  std::vector<Line> lines_;
  std::vector<std::int64_t> ending_;
  bool ending_all_ = false;
  bool held_now_ = false;
};

}  // namespace proxy::restorer
