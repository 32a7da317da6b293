/*
 * Rebuilds streamed frames and puts redacted values back into their text and tool-argument strings
 * using the request's redaction map. append_frame parses each data line's JSON, first noting which
 * texts the frame ends, then restoring every payload. A text whose end may be an unfinished
 * placeholder has that end held back in held_ and put in front of the same text's next piece. Held
 * ends go out as events of their own once their text ends, just before the frame that ends it, or
 * all at once through append_held. A null or empty map is not kept.
 */
#include "proxy/restorer.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "guardrail/json_depth.hpp"
#include "json/write.hpp"
#include "sse/frame.hpp"

namespace proxy::restorer {

namespace {

using guardrail::redaction_map::Insert;

constexpr std::string_view kDataPrefix = "data: ";

// The "index" member as a text's identity; absent when it is no integer of 64 bits.
std::optional<std::int64_t> index_of(const json::Value& object) {
  auto it = object.find("index");
  if (it == object.end()) return std::nullopt;
  // A non-negative number arrives as unsigned; one above the int64 maximum has no identity rather
  // than turning negative, so 2^63 gives nothing while 3 gives 3.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  // Negative integers are kept as they are; floats, strings and other kinds give nothing.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

json::Value* member(json::Value& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Null both when the member is missing and when it is not an object, so callers test a single
// pointer.
json::Value* object_member(json::Value& object, std::string_view name) {
  json::Value* m = member(object, name);
  return m != nullptr && m->is_object() ? m : nullptr;
}

bool is_string(const json::Value* v, std::string_view s) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == s;
}

}  // namespace

StreamRestorer::StreamRestorer(std::shared_ptr<const guardrail::redaction_map::RedactionMap> map, bool anthropic,
                               metrics::MetricsRegistry metrics)
    : map_(map && !map->is_empty() ? std::move(map) : nullptr), anthropic_(anthropic), metrics_(std::move(metrics)) {
  // The map is complete before the answer streams.
  if (map_) digits_ = map_->number_digits();
}

void StreamRestorer::append_frame(std::string_view frame, std::string& out) {
  if (!active()) {
    sse::frame::append_rebuilt(frame, out);
    return;
  }
  // A done frame closes every text, so all held ends go out ahead of it.
  if (sse::frame::is_openai_done(frame)) {
    append_held(out);
    sse::frame::append_rebuilt(frame, out);
    return;
  }
  // Every payload is read before any is restored: a text that one of them ends holds
  // nothing back, and its held end goes out before the frame.
  ending_.clear();
  ending_all_ = false;
  sse::frame::for_each_line(frame, [&](std::string_view text) {
    // A line whose value stays discarded is written back as its original text.
    Line& line = lines_.emplace_back(Line{text, json::Value(json::Value::value_t::discarded)});
    if (text.starts_with(kDataPrefix) &&
        guardrail::parse_bounded_json(text.substr(kDataPrefix.size()), line.value)) {
      note_ends(line.value);
    }
    return false;
  });
  std::uint64_t restored = 0;
  for (Line& line : lines_) {
    if (line.value.is_discarded()) continue;
    restored += anthropic_ ? restore_messages(line.value) : restore_chat(line.value);
  }
  // Held ends of texts this frame closes go out before the frame itself, so each text's last bytes
  // reach the client in order.
  append_ended(out);
  for (const Line& line : lines_) {
    if (line.value.is_discarded()) {
      out.append(line.text);
    } else {
      out.append(kDataPrefix);
      // Every parsed payload is written compactly, so a data line's bytes can differ from what
      // came in even when nothing was restored.
      json::write_compact(out, line.value);
    }
    out.push_back('\n');
  }
  out.push_back('\n');
  // lines_ is reused across frames; emptying it lets the next frame start with no lines.
  lines_.clear();
  if (restored != 0) metrics_.redaction_restores_total().inc_by(static_cast<double>(restored));
}

void StreamRestorer::append_held(std::string& out) {
  for (const Held& h : held_) append_event(h, out);
  held_.clear();
}

void StreamRestorer::note_ends(const json::Value& event) {
  if (!event.is_object()) return;
  if (anthropic_) {
    auto type = event.find("type");
    if (type == event.end()) return;
    // message_stop closes every block at once.
    if (*type == "message_stop") ending_all_ = true;
    if (*type != "content_block_stop") return;
    // content_block_stop names the block it ends by its index; one without a usable index ends
    // nothing by name.
    if (auto owner = index_of(event)) ending_.push_back(*owner);
    return;
  }
  auto choices = event.find("choices");
  if (choices == event.end() || !choices->is_array()) return;
  for (const auto& choice : *choices) {
    if (!choice.is_object()) continue;
    auto finish = choice.find("finish_reason");
    // A choice ends only when finish_reason is present and not null; an absent or null member
    // means it goes on.
    if (finish == choice.end() || finish->is_null()) continue;
    if (auto owner = index_of(choice)) ending_.push_back(*owner);
  }
}

// A text without an identity cannot be followed up, so it ends where it stands.
bool StreamRestorer::ends(std::optional<std::int64_t> owner) const {
  return !owner || ending_all_ || std::find(ending_.begin(), ending_.end(), *owner) != ending_.end();
}

std::uint64_t StreamRestorer::restore_chat(json::Value& event) {
  if (!event.is_object()) return 0;
  json::Value* choices = member(event, "choices");
  if (choices == nullptr || !choices->is_array()) return 0;
  std::uint64_t count = 0;
  // Records whether this event held anything back, which decides below whether its envelope is
  // kept.
  held_now_ = false;
  for (auto& choice : *choices) {
    if (!choice.is_object()) continue;
    json::Value* delta = object_member(choice, "delta");
    if (delta == nullptr) continue;
    const std::optional<std::int64_t> owner = index_of(choice);
    const bool choice_ends = ends(owner);
    // Without the choice's index no text can be named, so nothing is held for it and its end is
    // restored as it stands.
    const auto id = [&](Part part, std::int64_t tool) {
      return owner ? std::optional<TextId>(TextId{*owner, part, tool}) : std::nullopt;
    };
    count += restore_piece(member(*delta, "content"), id(Part::Content, 0), choice_ends, Insert::AsIs, {});
    json::Value* calls = member(*delta, "tool_calls");
    if (calls == nullptr || !calls->is_array()) continue;
    for (auto& call : *calls) {
      if (!call.is_object()) continue;
      json::Value* function = object_member(call, "function");
      if (function == nullptr) continue;
      // A call without its own index has no identity, so its arguments are never held.
      const std::optional<std::int64_t> tool = index_of(call);
      // Tool arguments are JSON text carried in a string, hence Insert::JsonEscaped where content
      // goes in as is.
      count += restore_piece(member(*function, "arguments"), tool ? id(Part::ToolArguments, *tool) : std::nullopt,
                             choice_ends, Insert::JsonEscaped, {});
    }
  }
  if (held_now_) {
    // The envelope of the latest event that held something is kept, so a held end sent later
    // carries its created, id, model and object members.
    envelope_ = json::Value::object();
    for (std::string_view name : {"created", "id", "model", "object"}) {
      if (json::Value* m = member(event, name)) envelope_[name] = *m;
    }
  }
  return count;
}

std::uint64_t StreamRestorer::restore_messages(json::Value& event) {
  // Only content_block_delta events carry text to restore; any other event counts nothing.
  if (!event.is_object() || !is_string(member(event, "type"), "content_block_delta")) return 0;
  json::Value* delta = object_member(event, "delta");
  if (delta == nullptr) return 0;
  const std::optional<std::int64_t> owner = index_of(event);
  const bool block_ends = ends(owner);
  const json::Value* type = member(*delta, "type");
  const std::string_view delta_type =
      type != nullptr && type->is_string() ? std::string_view(type->get_ref<const std::string&>()) : std::string_view();
  std::uint64_t count = 0;
  // Thinking is left alone: its block must come back to the model unchanged, and
  // redaction does not touch it, so a secret restored there would go out in the clear.
  for (auto [name, part, insert] : {std::tuple{"text", Part::Text, Insert::AsIs},
                                    std::tuple{"partial_json", Part::PartialJson, Insert::JsonEscaped}}) {
    // Both parts share the block's index with tool 0; the part tells text from partial_json apart.
    const auto id = owner ? std::optional<TextId>(TextId{*owner, part, 0}) : std::nullopt;
    count += restore_piece(member(*delta, name), id, block_ends, insert, delta_type);
  }
  return count;
}

std::uint64_t StreamRestorer::restore_piece(json::Value* value, std::optional<TextId> id, bool ends, Insert insert,
                                            std::string_view delta_type) {
  if (value == nullptr || !value->is_string()) return 0;
  std::string& text = value->get_ref<std::string&>();
  if (id) {
    // The end held from this text's last piece goes in front, so a placeholder cut between two
    // deltas is whole before restoring: held "ab" and a piece "cd" give "abcd".
    auto held = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.id == *id; });
    if (held != held_.end()) {
      text.insert(0, held->tail);
      held_.erase(held);
    }
    // A text that ends in this frame holds nothing back, since no later piece could complete its
    // tail.
    const std::size_t open = ends ? 0 : guardrail::redaction_map::unfinished_placeholder_size(text, digits_);
    if (open != 0) {
      // The held tail keeps the delta's type so the event carrying it later has the same form; a
      // 10-byte text whose last 4 bytes are unfinished sends 6 now and holds 4.
      held_.push_back(Held{*id, text.substr(text.size() - open), std::string(delta_type)});
      text.resize(text.size() - open);
      held_now_ = true;
    }
  }
  // Restoring runs on what remains once the tail is cut, and its count feeds the restores metric.
  return guardrail::redaction_map::restore_in_place(text, *map_, insert);
}

void StreamRestorer::append_ended(std::string& out) {
  // Nothing to send unless something is held and this frame ends at least one text.
  if (held_.empty() || (!ending_all_ && ending_.empty())) return;
  // Ended entries are sent and dropped while the rest are packed to the front in their order.
  auto kept = held_.begin();
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (ends(it->id.owner)) {
      append_event(*it, out);
      continue;
    }
    if (kept != it) *kept = std::move(*it);  // a string moved onto itself may empty
    ++kept;
  }
  held_.erase(kept, held_.end());
}

// An event of the stream's own form that carries only the held end.
void StreamRestorer::append_event(const Held& held, std::string& out) const {
  // The event holds only what carries the tail; for messages, the block's index and, when known,
  // the delta type.
  const json::Value tail(held.tail);
  if (anthropic_) {
    json::Value delta = json::Value::object();
    delta[held.id.part == Part::Text ? "text" : "partial_json"] = tail;
    if (!held.delta_type.empty()) delta["type"] = held.delta_type;
    json::Value event = json::Value::object();
    event["delta"] = std::move(delta);
    event["index"] = held.id.owner;
    event["type"] = "content_block_delta";
    out.append("event: content_block_delta\n").append(kDataPrefix);
    json::write_compact(out, event);
    out.append("\n\n");
    return;
  }
  json::Value delta = json::Value::object();
  if (held.id.part == Part::Content) {
    delta["content"] = tail;
  } else {
    json::Value call = json::Value::object();
    call["function"] = json::Value::object();
    call["function"]["arguments"] = tail;
    // A tool-argument tail goes into a one-element tool_calls array with the call's own index,
    // inside a choice with the choice's index.
    call["index"] = held.id.tool;
    delta["tool_calls"] = json::Value::array();
    delta["tool_calls"].push_back(std::move(call));
  }
  json::Value choice = json::Value::object();
  choice["delta"] = std::move(delta);
  choice["index"] = held.id.owner;
  // Without a saved envelope the event carries only choices.
  json::Value event = envelope_.is_object() ? envelope_ : json::Value::object();
  event["choices"] = json::Value::array();
  event["choices"].push_back(std::move(choice));
  out.append(kDataPrefix);
  json::write_compact(out, event);
  out.append("\n\n");
}

}  // namespace proxy::restorer
