#pragma once
// The body of a cache hit: the bootstrap comment, then each stored frame rebuilt (and
// restored with the current request's placeholders), each followed by the hit delay.

#include <memory>
#include <string>

#include "guardrail/redaction_map.hpp"
#include "metrics/registry.hpp"
#include "runtime/byte_stream.hpp"
#include "util/duration.hpp"

namespace proxy::replay {

runtime::ByteStreamPtr create_cached_replay_stream(std::string stored,
                                                   std::shared_ptr<guardrail::redaction_map::RedactionMap> map,
                                                   util::Duration hit_delay, bool anthropic,
                                                   metrics::MetricsRegistry metrics);

}  // namespace proxy::replay
