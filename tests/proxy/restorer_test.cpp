/*
 * Tests StreamRestorer, which puts secrets back in place of redaction placeholders in a streamed
 * answer, for two event dialects chosen by a flag. The builders make upstream frames of either
 * dialect. run feeds them one by one through append_frame, then calls append_held to flush what
 * was held back at the stream's end. texts_of parses the output back into the texts a client would
 * assemble, per choice, per tool call and per block. Cases cover placeholders split across frames,
 * interleaved choices and blocks, JSON escaping, payloads that fail to parse, and the restore
 * counter in the metrics registry.
 */
#include "proxy/restorer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sse/frame.hpp"

namespace proxy::restorer {
namespace {

using guardrail::redaction_map::RedactionMap;

// Tool-call arguments are themselves JSON text, so a restored secret appears there escaped once
// (q\"uo\\te), and the outer payload escapes it a second time.
const std::string kQuoted = "q\"uo\\te";  // breaks JSON text unless escaped

// Placeholders 1..4 stand for "alpha", "beta", "gamma" and kQuoted.
std::shared_ptr<RedactionMap> four_secrets() {
  // The order of this list fixes which placeholder number each secret receives.
  auto map = RedactionMap::create();
  for (const std::string& secret : {std::string("alpha"), std::string("beta"), std::string("gamma"), kQuoted}) {
    map->placeholder_for(secret);
  }
  return map;
}

// Wraps a single choice in a chunk envelope and serialises it. The expected strings elsewhere show
// the envelope members coming out in sorted order.
std::string chat_event(json::Value choice) {
  json::Value event = {{"id", "c1"}, {"object", "chat.completion.chunk"}, {"created", 7}, {"model", "m"}};
  event["choices"] = json::Value::array({std::move(choice)});
  return "data: " + event.dump() + "\n\n";
}

std::string content(int choice, const std::string& text) {
  return chat_event({{"index", choice}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}});
}

// choice is the choice's index and tool the call's index inside it, so arguments(0, 1, ...) feeds
// the second call of choice 0.
std::string arguments(int choice, int tool, const std::string& text) {
  json::Value call = {{"index", tool}, {"function", {{"arguments", text}}}};
  return chat_event({{"index", choice}, {"delta", {{"tool_calls", json::Value::array({call})}}}, {"finish_reason", nullptr}});
}

// An empty delta with finish_reason "stop" ends the choice. The held-end test shows that held text
// of that choice goes out just before this frame.
std::string finish(int choice) {
  return chat_event({{"index", choice}, {"delta", json::Value::object()}, {"finish_reason", "stop"}});
}

std::string block_delta(int index, const std::string& member, const std::string& text) {
  // Any member other than "text" or "thinking" is treated as partial_json and tagged
  // input_json_delta.
  const std::string type = member == "text" ? "text_delta" : member == "thinking" ? "thinking_delta" : "input_json_delta";
  json::Value event = {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", type}, {member, text}}}};
  return "event: content_block_delta\ndata: " + event.dump() + "\n\n";
}

// Ends block index. Text still held for that block goes out ahead of this frame, while a stop for
// a different block leaves it held.
std::string block_stop(int index) {
  return "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":" + std::to_string(index) + "}\n\n";
}

const std::string kMessageStop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
const std::string kDone = "data: [DONE]\n\n";

// Each text of a client stream joined in order, by its place ("c0", "c0t1", "b2.text");
// every data payload but "[DONE]" must be JSON.
std::map<std::string, std::string> texts_of(const std::string& stream) {
  std::map<std::string, std::string> texts;
  std::string_view rest = stream;
  while (!rest.empty()) {
    std::size_t from = 0;
    // The returned offset lies just past the frame's closing blank line, or is npos when there is
    // none. Output that ends inside a frame is reported as a failure rather than silently ignored.
    const std::size_t end = sse::frame::find_frame_end(rest, from);
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "unended frame: " << rest;
      break;
    }
    sse::frame::for_each_line(rest.substr(0, end), [&](std::string_view line) {
      // Only data lines other than "[DONE]" are examined. Parsing without exceptions marks a bad
      // payload as discarded, which the next check turns into a failure.
      if (!line.starts_with("data: ") || line == "data: [DONE]") return false;
      const json::Value v = json::Value::parse(line.substr(6), nullptr, false);
      EXPECT_FALSE(v.is_discarded()) << line;
      if (!v.is_object()) return false;
      if (v.contains("choices")) {
        for (const auto& choice : v["choices"]) {
          // Keys come from the index fields, with -1 when one is missing. Choice 0 gives "c0", its
          // tool call 1 gives "c0t1", and block 2's partial_json gives "b2.partial_json".
          const std::string c = "c" + std::to_string(choice.value("index", -1));
          const json::Value& delta = choice.value("delta", json::Value::object());
          if (delta.contains("content") && delta["content"].is_string()) texts[c] += delta["content"].get<std::string>();
          for (const auto& call : delta.value("tool_calls", json::Value::array())) {
            texts[c + "t" + std::to_string(call.value("index", -1))] += call["function"]["arguments"].get<std::string>();
          }
        }
      }
      if (v.value("type", "") == "content_block_delta") {
        for (const char* member : {"text", "partial_json", "thinking"}) {
          if (v["delta"].contains(member)) {
            texts["b" + std::to_string(v.value("index", -1)) + "." + member] += v["delta"][member].get<std::string>();
          }
        }
      }
      return false;
    });
    // end counts from the start of rest, so removing that many bytes moves on to the next frame.
    rest.remove_prefix(end);
  }
  return texts;
}

class Restorer : public ::testing::Test {
 protected:
  // The client stream for the upstream frames, up to the stream's end.
  std::string run(const std::vector<std::string>& frames, bool anthropic,
                  std::shared_ptr<RedactionMap> map = four_secrets()) {
    // A single restorer spans every frame, so text held at the end of one frame can be joined with
    // the next.
    StreamRestorer restorer(std::move(map), anthropic, metrics_);
    std::string out;
    for (const auto& f : frames) restorer.append_frame(f, out);
    // Flushes what is still held once the frames run out. The cases that expect a trailing "[" or
    // "[REDACTED" in the texts depend on this call.
    restorer.append_held(out);
    return out;
  }
  // The fixture's registry accumulates over every case in a test, which is why tests compare
  // before-and-after differences.
  double restores() const { return metrics_.redaction_restores_total().get(); }

  metrics::MetricsRegistry metrics_;
};

TEST_F(Restorer, PlaceholderCutAtEveryPointIsRestored) {
  const std::string placeholder = "[REDACTED_SECRET_2]";
  for (bool anthropic : {false, true}) {
    // The placeholder has 19 characters. cut runs from 1 to 18, so every split leaves at least one
    // character in each frame, giving 18 splits per dialect.
    for (std::size_t cut = 1; cut < placeholder.size(); ++cut) {
      const std::string first = "key " + placeholder.substr(0, cut);
      const std::string second = placeholder.substr(cut) + "!";
      const std::vector<std::string> frames =
          anthropic ? std::vector<std::string>{block_delta(0, "text", first), block_delta(0, "text", second), block_stop(0), kMessageStop}
                    : std::vector<std::string>{content(0, first), content(0, second), finish(0), kDone};
      const double before = restores();
      const std::string out = run(frames, anthropic);
      EXPECT_EQ(texts_of(out)[anthropic ? "b0.text" : "c0"], "key beta!") << anthropic << " cut " << cut;
      // No fragment may leak, not even the prefix that was held back from the first frame.
      EXPECT_EQ(out.find("[RED"), std::string::npos) << out;
      EXPECT_EQ(restores() - before, 1.0) << anthropic << " cut " << cut;
    }
  }
}

TEST_F(Restorer, TextsBuiltOverEventsComeOutRestored) {
  struct Case {
    const char* name;
    bool anthropic;
    std::vector<std::string> frames;
    std::map<std::string, std::string> texts;
    double restores;
  };
  // Each case gives the expected joined texts and the number of restores. "[REDACTED_SECRET_12]"
  // stays because no secret has number 12. "[RED" followed by "DISH]" is released unchanged once
  // it can no longer become a placeholder. In the tool-call case only call 0 restores; call 1's
  // unfinished placeholder is released as is. The later-data-line case strips the final newline of
  // one frame and appends finish(0), so a single frame holds two data lines. Thinking blocks are
  // never restored.
  const std::vector<Case> cases = {
      {"two placeholders in one delta, the second cut",
       false,
       {content(0, "x [REDACTED_SECRET_1] y [REDACTED_SECRET_2"), content(0, "] z"), finish(0), kDone},
       {{"c0", "x alpha y beta z"}},
       2},
      {"one placeholder over three events",
       false,
       {content(0, "[REDAC"), content(0, "TED_SECRET"), content(0, "_3] ok"), kDone},
       {{"c0", "gamma ok"}},
       1},
      {"a bracket that never becomes one, the last held to the stream's end",
       false,
       {content(0, "a [RED"), content(0, "DISH] b"), content(0, "c [")},
       {{"c0", "a [REDDISH] bc ["}},
       0},
      {"a number the map does not reach",
       false,
       {content(0, "[REDACTED_SECRET_1"), content(0, "2]"), kDone},
       {{"c0", "[REDACTED_SECRET_12]"}},
       0},
      {"two choices, interleaved",
       false,
       {content(0, "[REDACTED_SE"), content(1, "[REDAC"), content(0, "CRET_1]"), content(1, "TED_SECRET_2]"), finish(0),
        finish(1), kDone},
       {{"c0", "alpha"}, {"c1", "beta"}},
       2},
      {"tool-call arguments get the secret escaped",
       false,
       {arguments(0, 0, "{\"k\":\"[REDACTED_"), arguments(0, 1, "{\"n\":[REDACTED_SECRET_3"), arguments(0, 0, "SECRET_4]\"}"),
        finish(0), kDone},
       {{"c0t0", "{\"k\":\"q\\\"uo\\\\te\"}"}, {"c0t1", "{\"n\":[REDACTED_SECRET_3"}},
       1},
      {"a finish reason in a later data line of the same frame",
       false,
       {content(0, "a"), content(0, "b [RED").substr(0, content(0, "b [RED").size() - 1) + finish(0)},
       {{"c0", "ab [RED"}},
       0},
      // Thinking goes back to the model signed, and redaction leaves it alone: nothing
      // may be restored into it.
      {"messages: text and partial json, not thinking",
       true,
       {block_delta(0, "thinking", "[REDACTED_SECR"), block_delta(0, "thinking", "ET_1]"), block_stop(0),
        block_delta(1, "text", "[REDACTED_SECRET_"), block_delta(2, "partial_json", "{\"k\":\"[REDACTED_SECRET_4"),
        block_delta(1, "text", "2]"), block_delta(2, "partial_json", "]\"}"), block_stop(1), block_stop(2),
        block_delta(3, "thinking", "[REDACTED_SECRET_3]"), block_stop(3), kMessageStop},
       {{"b0.thinking", "[REDACTED_SECRET_1]"}, {"b1.text", "beta"}, {"b2.partial_json", "{\"k\":\"q\\\"uo\\\\te\"}"},
        {"b3.thinking", "[REDACTED_SECRET_3]"}},
       2},
      {"another text's end leaves a held end in place",
       false,
       {content(0, "[REDAC"), content(1, "b"), finish(1), content(0, "TED_SECRET_1]"), finish(0), kDone},
       {{"c0", "alpha"}, {"c1", "b"}},
       1},
      {"messages: another block's stop leaves a held end in place",
       true,
       {block_delta(0, "text", "[RED"), block_delta(1, "text", "b"), block_stop(1), block_delta(0, "text", "ACTED_SECRET_1]"),
        block_stop(0), kMessageStop},
       {{"b0.text", "alpha"}, {"b1.text", "b"}},
       1},
      {"messages: a tail the block never completes",
       true,
       {block_delta(0, "text", "see [REDACTED"), block_stop(0), kMessageStop},
       {{"b0.text", "see [REDACTED"}},
       0},
  };
  // Differences in the counter keep earlier cases' restores out of each case's count.
  for (const auto& c : cases) {
    const double before = restores();
    EXPECT_EQ(texts_of(run(c.frames, c.anthropic)), c.texts) << c.name;
    EXPECT_EQ(restores() - before, c.restores) << c.name;
  }
}

TEST_F(Restorer, HeldEndGoesOutOnItsOwnEventBeforeTheEventEndingItsText) {
  // Both texts are cut where a placeholder could start. The safe prefixes go out in their own
  // frames first. When finish(0) arrives, each held end is sent as a new frame without
  // finish_reason, placed before the finish frame.
  const std::string chat = run({content(0, "key [REDACTED_SE"), arguments(0, 1, "{\"a\":\"[RED"), finish(0), kDone}, false);
  const std::string envelope = R"("created":7,"id":"c1","model":"m","object":"chat.completion.chunk")";
  EXPECT_EQ(chat,
            R"(data: {"choices":[{"delta":{"content":"key "},"finish_reason":null,"index":0}],)" + envelope + "}\n\n" +
                R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{\"a\":\""},"index":1}]},"finish_reason":null,"index":0}],)" +
                envelope + "}\n\n" + R"(data: {"choices":[{"delta":{"content":"[REDACTED_SE"},"index":0}],)" + envelope +
                "}\n\n" + R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"[RED"},"index":1}]},"index":0}],)" +
                envelope + "}\n\n" + R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}],)" + envelope +
                "}\n\n" + kDone);

  // In the messages dialect, the held "[RED" becomes a content_block_delta for the same index,
  // sent just before that block's stop. Nothing follows the stop because no message_stop was fed.
  const std::string messages = run({block_delta(1, "partial_json", "{\"k\": \"[RED"), block_stop(1)}, true);
  EXPECT_EQ(messages,
            "event: content_block_delta\n"
            R"(data: {"delta":{"partial_json":"{\"k\": \"","type":"input_json_delta"},"index":1,"type":"content_block_delta"})"
            "\n\n"
            "event: content_block_delta\n"
            R"(data: {"delta":{"partial_json":"[RED","type":"input_json_delta"},"index":1,"type":"content_block_delta"})"
            "\n\n"
            "event: content_block_stop\n"
            R"(data: {"index":1,"type":"content_block_stop"})"
            "\n\n");
}

TEST_F(Restorer, WithoutPlaceholdersFramesAreOnlyRebuilt) {
  const std::vector<std::string> frames = {"data: { \"choices\" : [ {\"delta\":{\"content\":\"[REDACTED_SECRET_1]\"}} ] }\r\n\r\n",
                                           "data: {\"choices\":[{\"delta\":{\"content\":\"[RED\"}}]}\n\n"};
  const std::string rebuilt = "data: { \"choices\" : [ {\"delta\":{\"content\":\"[REDACTED_SECRET_1]\"}} ] }\n\n" + frames[1];
  // With a null map or an empty one, payloads are not rewritten: the spaces stay and "[RED" is not
  // held. Only the line endings become LF.
  EXPECT_EQ(run(frames, false, nullptr), rebuilt);
  EXPECT_EQ(run(frames, false, RedactionMap::create()), rebuilt);
  EXPECT_EQ(restores(), 0.0);
}

// One frame at a time: data lines only, each on its own; "[DONE]" frames untouched.
class FrameRestore : public Restorer {
 protected:
  // A fresh restorer per call and no append_held, so only what this single frame yields is
  // returned.
  std::string restore(const std::string& frame, bool anthropic) {
    StreamRestorer restorer(four_secrets(), anthropic, metrics_);
    std::string out;
    restorer.append_frame(frame, out);
    return out;
  }
};

TEST_F(FrameRestore, RestoresEachDataLineOnItsOwn) {
  const std::string frame =
      "id: [REDACTED_SECRET_1]\r\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"[REDACTED_SECRET_1]\"}}]}\r\n"
      "data: {\"choices\": [{\"delta\": {\"content\": \"[REDACTED_SECRET_2]!\"}}]}\r\n\r\n";
  // The id line keeps its placeholder, since only data lines are restored. Each data line is
  // parsed and re-serialised on its own, which drops the second line's spaces.
  EXPECT_EQ(restore(frame, false),
            "id: [REDACTED_SECRET_1]\n"
            "data: {\"choices\":[{\"delta\":{\"content\":\"alpha\"}}]}\n"
            "data: {\"choices\":[{\"delta\":{\"content\":\"beta!\"}}]}\n\n");
  EXPECT_EQ(restores(), 2.0);
}

TEST_F(FrameRestore, DoneFrameIsCopiedForBothDialects) {
  const std::string frame =
      "data: [DONE]\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"[REDACTED_SECRET_1]\"}}\n\n";
  // Any frame with a "[DONE]" data line is copied whole, including another data line that would
  // otherwise be restored in the messages dialect.
  for (bool anthropic : {false, true}) EXPECT_EQ(restore(frame, anthropic), frame) << anthropic;
  EXPECT_EQ(restores(), 0.0);
}

TEST_F(FrameRestore, PayloadsThatDoNotParseAreKept) {
  const std::string deep = std::string(128, '[') + " " + std::string(128, ']');
  // None of these parse: plain text, trailing text after an object, a number beyond double range,
  // a string with a stray byte, 128 nested arrays, and a 1 MiB run of "[". Each is returned byte
  // for byte.
  for (const std::string& payload : std::vector<std::string>{
           "not json [REDACTED_SECRET_1]", "{\"choices\":[]} x", "{\"a\":1e400}",
           "{\"choices\":[{\"delta\":{\"content\":\"\xff[REDACTED_SECRET_1]\"}}]}", deep, std::string(1 << 20, '[')}) {
    EXPECT_EQ(restore("data: " + payload + "\n\n", false), "data: " + payload + "\n\n") << payload.substr(0, 40);
  }
  // 127 levels still parse, and the write-back drops the blank.
  EXPECT_EQ(restore("data: " + std::string(127, '[') + " " + std::string(127, ']') + "\n\n", false),
            "data: " + std::string(127, '[') + std::string(127, ']') + "\n\n");
  // Brackets inside strings do not count towards the limit.
  EXPECT_EQ(restore("data: [ \"" + std::string(300, '[') + "\\\"\"]\n\n", false),
            "data: [\"" + std::string(300, '[') + "\\\"\"]\n\n");
  EXPECT_EQ(restores(), 0.0);
}

// payload and expected exclude the "data: " prefix and the closing blank line. restores is the
// counter value expected after a single frame.
struct PayloadCase {
  const char* name;
  bool anthropic;
  const char* payload;
  const char* expected;
  double restores;
};

// Makes the test runner print only the case name when reporting a parameter.
void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

class RestorePayload : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(RestorePayload, RestoresTheTextsBuiltByTheStream) {
  const PayloadCase& c = GetParam();
  metrics::MetricsRegistry metrics;
  // A registry of its own, so the counter starts at zero for each case.
  StreamRestorer restorer(four_secrets(), c.anthropic, metrics);
  std::string out;
  restorer.append_frame(std::string("data: ") + c.payload + "\n\n", out);
  EXPECT_EQ(out, std::string("data: ") + c.expected + "\n\n");
  EXPECT_EQ(metrics.redaction_restores_total().get(), c.restores);
}

// Choices that are not objects, or whose content is not a string, are skipped without spoiling the
// frame. In the messages dialect only content_block_delta events, and only their text or
// partial_json members, are restored. Parsed payloads are rewritten with sorted keys and shortest
// number forms, even when no placeholder matches.
INSTANTIATE_TEST_SUITE_P(
    Payloads, RestorePayload,
    ::testing::Values(
        PayloadCase{"openai_two_choices", false,
                    R"({"choices":[{"index":0,"delta":{"content":"a [REDACTED_SECRET_1]"}},{"index":1,"delta":{"content":"[REDACTED_SECRET_2]"}}]})",
                    R"({"choices":[{"delta":{"content":"a alpha"},"index":0},{"delta":{"content":"beta"},"index":1}]})", 2},
        PayloadCase{"openai_tool_call_arguments", false,
                    R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"[REDACTED_SECRET_4]\""}}]}}]})",
                    R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"\"q\\\"uo\\\\te\""},"index":0}]},"index":0}]})", 1},
        PayloadCase{"openai_form_ignores_anthropic_event", false,
                    R"({"type":"content_block_delta","delta":{"text":"[REDACTED_SECRET_1]"}})",
                    R"({"delta":{"text":"[REDACTED_SECRET_1]"},"type":"content_block_delta"})", 0},
        PayloadCase{"openai_odd_choices", false,
                    R"({"choices":[7,{"delta":"x"},{"delta":{"content":5}},{"delta":{"content":"[REDACTED_SECRET_3]"}}]})",
                    R"({"choices":[7,{"delta":"x"},{"delta":{"content":5}},{"delta":{"content":"gamma"}}]})", 1},
        PayloadCase{"anthropic_repeated", true,
                    R"({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "[REDACTED_SECRET_3]=[REDACTED_SECRET_3]"}})",
                    R"({"delta":{"text":"gamma=gamma","type":"text_delta"},"index":0,"type":"content_block_delta"})", 2},
        PayloadCase{"anthropic_other_event", true,
                    R"({"type":"message_delta","delta":{"text":"[REDACTED_SECRET_1]"}})",
                    R"({"delta":{"text":"[REDACTED_SECRET_1]"},"type":"message_delta"})", 0},
        PayloadCase{"anthropic_partial_json", true,
                    R"({"type":"content_block_delta","index":2,"delta":{"partial_json":"{\"k\":\"[REDACTED_SECRET_4]\"}"}})",
                    R"({"delta":{"partial_json":"{\"k\":\"q\\\"uo\\\\te\"}"},"index":2,"type":"content_block_delta"})", 1},
        PayloadCase{"anthropic_other_delta_member", true,
                    R"({"type":"content_block_delta","delta":{"signature":"[REDACTED_SECRET_1]"}})",
                    R"({"delta":{"signature":"[REDACTED_SECRET_1]"},"type":"content_block_delta"})", 0},
        // Parsed payloads are normalised even without a placeholder.
        PayloadCase{"normalised", false, R"({ "b": 1.50, "a": "\/\u00e9" })", "{\"a\":\"/\xc3\xa9\",\"b\":1.5}", 0},
        PayloadCase{"unknown_number_normalised", false, R"({"b": 1, "a": "[REDACTED_SECRET_7]"})",
                    R"({"a":"[REDACTED_SECRET_7]","b":1})", 0}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace proxy::restorer
