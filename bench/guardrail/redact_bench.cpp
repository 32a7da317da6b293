// Redaction of a 64 KiB conversation holding 8 secrets, against one RE2 pass of a
// trivial pattern over the same text; and of a 64 KiB agent conversation of tool calls
// (JSON arguments with escapes) and tool output without a secret, against reading each
// arguments text as a JSON document.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <string>

#include "guardrail/redactor.hpp"

namespace {

constexpr std::size_t kConversationBytes = 64 * 1024;
constexpr std::size_t kMessages = 32;

const char* const kSecrets[] = {
    "AKIAIOSFODNN7EXAMPLE",        "api_key = 'q8Zr2mK9vLx4'",      "sk-abcdefghij0123456789KLMN",
    "sk-ant-api03-Zx9_-abcdefghij012345", "token: eyJhbGciOiJIUzI1NiJ9", "AKIAJ7Q2WERTYUIOPASD",
    "SECRET_KEY=\"hunter2hunter2\"", "sk-ZYXWVUTSRQPONMLKJIHG0987"};

const char* const kProse =
    "The deployment script reads its settings from the environment; see config.yaml for the "
    "defaults (timeout: 30, retries = 3). A token bucket limits the rate, and the api key rotates "
    "weekly. Run `make test` before pushing, then check the dashboard for the p99 latency. ";

models::openai::ChatCompletionRequest conversation() {
  models::openai::ChatCompletionRequest request;
  request.model = "gpt-bench";
  const std::size_t per_message = kConversationBytes / kMessages;
  for (std::size_t i = 0; i < kMessages; ++i) {
    std::string text;
    if (i % 4 == 1) text += std::string("here it is: ") + kSecrets[i / 4] + " ";
    while (text.size() < per_message) text += kProse;
    text.resize(per_message);
    request.messages.push_back({i % 2 == 0 ? "user" : "assistant", text, std::nullopt, std::nullopt, std::nullopt});
  }
  return request;
}

std::string joined_text(const models::openai::ChatCompletionRequest& request) {
  std::string all;
  for (const auto& m : request.messages) all += m.content.get<std::string>();
  return all;
}

void BM_RedactChatRequest(benchmark::State& state) {
  const auto request = conversation();
  const std::size_t bytes = joined_text(request).size();
  for (auto _ : state) {
    auto redacted = guardrail::redactor::redact_chat_request(request);
    benchmark::DoNotOptimize(redacted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RedactChatRequest);

// Each turn a tool call whose arguments write a file (escaped line breaks and quotes),
// then the tool's output.
models::openai::ChatCompletionRequest tool_traffic() {
  models::openai::ChatCompletionRequest request;
  request.model = "gpt-bench";
  std::string code;
  while (code.size() < kConversationBytes / kMessages) code += "if (x == \"a\") {\n  run(\"b\", 3);\n}\n";
  const std::string arguments = json::Value{{"path", "src/main.cpp"}, {"content", code}}.dump();
  for (std::size_t i = 0; i < kMessages / 2; ++i) {
    json::Value call = {{"id", "call_" + std::to_string(i)}, {"type", "function"}};
    call["function"] = {{"name", "write_file"}, {"arguments", arguments}};
    request.messages.push_back({"assistant", nullptr, std::nullopt, json::Value::array({call}), std::nullopt});
    request.messages.push_back({"tool", code, std::nullopt, std::nullopt, "call_" + std::to_string(i)});
  }
  return request;
}

void BM_RedactToolTraffic(benchmark::State& state) {
  const auto request = tool_traffic();
  for (auto _ : state) {
    auto redacted = guardrail::redactor::redact_chat_request(request);
    benchmark::DoNotOptimize(redacted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.serialize().size()));
}
BENCHMARK(BM_RedactToolTraffic);

// What reading every arguments text as a document would cost, which the redaction avoids
// when no string can hold a secret.
void BM_ParseToolArguments(benchmark::State& state) {
  const auto request = tool_traffic();
  for (auto _ : state) {
    for (const auto& m : request.messages) {
      if (!m.tool_calls) continue;
      auto parsed = json::Value::parse((*m.tool_calls)[0]["function"]["arguments"].get_ref<const std::string&>());
      benchmark::DoNotOptimize(parsed);
    }
  }
}
BENCHMARK(BM_ParseToolArguments);

void BM_Re2TrivialPass(benchmark::State& state) {
  const std::string text = joined_text(conversation());
  const re2::RE2 trivial("password");
  for (auto _ : state) {
    re2::StringPiece input(text);
    std::size_t found = 0;
    while (re2::RE2::FindAndConsume(&input, trivial)) ++found;
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Re2TrivialPass);

}  // namespace
