/*
 * Checks the JSON log line written by logging::format_line and the level filter that Filter::parse
 * builds from a comma-separated list of directives. The line test fixes the member order:
 * timestamp, level, fields with the message first, then target, then a closing newline. The filter
 * test pairs each spec with a level and a target, the expected decision, and how many directives
 * were refused.
 */
#include "logging/log.hpp"

#include <gtest/gtest.h>

#include "logging/filter.hpp"

namespace {

using logging::Filter;
using logging::Level;

TEST(LogLine, MembersInOrderWithTypedFields) {
  std::string line = logging::format_line(Level::Info, "palvo_proxy::server", "quorvanel proxy listening",
                                          {{"addr", "0.0.0.0:8080"}, {"metrics_enabled", false}, {"cache_ttl_secs", 86400ULL},
                                           {"quote", "a\"b\n"}});
  // {"timestamp":"2026-12-13T15:38:02.123456Z",...
  const std::string head = "{\"timestamp\":\"";
  ASSERT_TRUE(line.starts_with(head)) << line;
  // The timestamp is 27 characters: the date, T, the time, a dot, six fraction digits and Z. Only
  // the separator positions are checked, since the time differs on every run.
  std::string stamp = line.substr(head.size(), 27);
  EXPECT_EQ(stamp.size(), 27u);
  for (std::size_t i : {4u, 7u}) EXPECT_EQ(stamp[i], '-') << stamp;
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_EQ(stamp[19], '.');
  EXPECT_EQ(stamp[26], 'Z');
  // Fields keep the order in which they were given. Booleans and integers are written unquoted,
  // and quotes and newlines inside values are escaped.
  EXPECT_EQ(line.substr(head.size() + 27),
            R"(","level":"INFO","fields":{"message":"quorvanel proxy listening","addr":"0.0.0.0:8080",)"
            R"("metrics_enabled":false,"cache_ttl_secs":86400,"quote":"a\"b\n"},"target":"palvo_proxy::server"})"
            "\n");
}

TEST(LogFilter, Directives) {
  struct Case {
    const char* spec;
    Level level;
    const char* target;
    bool enabled;
    std::size_t rejected;
  };
  // An empty spec enables only Error. A bare level sets the default, and a level name matches in
  // any case. target=level covers that target and its ::-separated descendants, but not a name
  // that only shares a text prefix. "off" silences a target. A bare target enables every level for
  // it. Malformed directives are skipped and counted, while the rest still apply.
  for (auto c : std::initializer_list<Case>{
           {"", Level::Error, "palvo_proxy", true, 0},
           {"", Level::Warn, "palvo_proxy", false, 0},
           {"info", Level::Info, "palvo_proxy::server", true, 0},
           {"info", Level::Debug, "palvo_proxy::server", false, 0},
           {"info,palvo_proxy::cache=debug", Level::Debug, "palvo_proxy::cache::eviction", true, 0},
           {"info,palvo_proxy::cache=debug", Level::Debug, "palvo_proxy::cachex", false, 0},
           {"info,palvo_proxy::cache=debug", Level::Debug, "palvo_proxy::router", false, 0},
           {"warn,palvo_proxy::router=off", Level::Error, "palvo_proxy::router::handlers", false, 0},
           {"palvo_proxy=info", Level::Info, "palvo_proxy::server", true, 0},
           {"palvo_proxy=info", Level::Error, "other", true, 0},
           {"palvo_proxy=info", Level::Warn, "other", false, 0},
           {"bogus=loud", Level::Warn, "palvo_proxy", false, 1},
           {"bogus=loud,=info,%%", Level::Error, "palvo_proxy", true, 3},
           {"bogus=loud, info", Level::Info, "palvo_proxy", true, 1},
           {"INFO", Level::Info, "x", true, 0},
           {"palvo_proxy::server", Level::Trace, "palvo_proxy::server", true, 0},
       }) {
    std::vector<std::string> rejected;
    Filter f = Filter::parse(c.spec, rejected);
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled) << c.spec << " " << c.target;
    EXPECT_EQ(rejected.size(), c.rejected) << c.spec;
    // Each refused directive is reported by a message that starts with "ignoring".
    for (const auto& r : rejected) EXPECT_TRUE(r.starts_with("ignoring")) << r;
  }
}

}  // namespace
