/*
 * Shared by both request-model tests. For each of the three strategies it starts a new set, parses
 * and deserializes every body as Request, and inserts its material. A failed insert means two
 * bodies collided, and the failure names the body and the strategy.
 */
#pragma once
// Checks that requests read from the bodies have pairwise different cache-key
// material under every strategy.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "config/cache_key_strategy.hpp"
#include "json/read.hpp"

namespace testing_models {

template <class Request>
void expect_distinct_materials(const std::vector<std::string>& bodies, std::uint64_t window) {
  using cache::semantic::CacheKeyStrategy;
  for (auto strategy : {CacheKeyStrategy::LatestOnly, CacheKeyStrategy::WindowN, CacheKeyStrategy::FullDigest}) {
    std::set<std::string> seen;
    for (const auto& body : bodies) {
      auto value = json::read(body);
      // An ASSERT failure returns only from this helper, not from the calling test; the calling
      // test then goes on running.
      ASSERT_TRUE(value.has_value()) << body;
      auto r = Request::deserialize(std::move(*value));
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_TRUE(seen.insert(r->extract_cache_key_material(strategy, window)).second)
          << body << " / " << cache::semantic::name(strategy);
    }
  }
}

}  // namespace testing_models
