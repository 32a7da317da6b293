#pragma once
// What a gather reads out of the registry: families with their current series.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace metrics::prom {

enum class MetricType : std::uint8_t { Counter, Gauge, Histogram };

struct LabelPair {
  std::string_view name;
  std::string value;
};

struct Sample {
  std::vector<LabelPair> labels;  // ascending by label name
  double value = 0.0;             // counter or gauge
  // Histogram: cumulative count per bound, then the "+Inf" count.
  std::span<const double> bounds;
  std::vector<std::uint64_t> cumulative;
  double sum = 0.0;
};

struct GatheredFamily {
  std::string_view name;
  std::string_view help;
  MetricType type = MetricType::Counter;
  std::vector<Sample> samples;  // ascending by label values, label by label in name order
};

}  // namespace metrics::prom
