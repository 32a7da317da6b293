// Reader, conversion and writer on arbitrary bytes: nothing may crash, sizes counted
// without writing match the text, and a converted request written out and read back
// must be the same request.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/read.hpp"
#include "json/write.hpp"
#include "models/anthropic.hpp"
#include "models/openai.hpp"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr cache::semantic::CacheKeyStrategy kStrategies[] = {
    cache::semantic::CacheKeyStrategy::LatestOnly,
    cache::semantic::CacheKeyStrategy::WindowN,
    cache::semantic::CacheKeyStrategy::FullDigest,
};

// The members no model names only ever add to the key material, after the rest.
template <class Request>
void check_extra_material(const Request& request, std::uint64_t window) {
  Request bare = request;
  bool extras = !bare.extra.empty();
  bare.extra.clear();
  for (auto& m : bare.messages) {
    extras = extras || !m.extra.empty();
    m.extra.clear();
  }
  for (auto strategy : kStrategies) {
    const std::string with = request.extract_cache_key_material(strategy, window);
    const std::string without = bare.extract_cache_key_material(strategy, window);
    require(with.starts_with(without) && (with == without) == !extras);
  }
}

template <class Request>
void round_trip(json::Value value, std::uint64_t window) {
  auto request = Request::deserialize(std::move(value));
  if (!request) {
    require(!request.error().empty());
    return;
  }
  const std::string written = request->serialize();
  require(request->written_size() == written.size());
  auto reread = json::read(written);
  require(reread.has_value());
  auto again = Request::deserialize(std::move(*reread));
  require(again.has_value());
  require(*again == *request);
  require(again->serialize() == written);
  for (auto strategy : kStrategies) {
    require(request->extract_cache_key_material(strategy, window) ==
            again->extract_cache_key_material(strategy, window));
  }
  check_extra_material(*request, window);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::read(text);
  if (!value) {
    require(!value.error().message.empty() && value.error().line >= 1 && value.error().column >= 1);
    return 0;
  }
  // The writer's text reads back to the same value.
  const std::string compact = json::to_compact(*value);
  require(json::compact_size(*value) == compact.size());
  auto reread = json::read(compact);
  require(reread.has_value() && *reread == *value && json::to_compact(*reread) == compact);

  const std::uint64_t window = size % 6;
  round_trip<models::openai::ChatCompletionRequest>(*value, window);
  round_trip<models::anthropic::MessagesRequest>(std::move(*value), window);
  return 0;
}
