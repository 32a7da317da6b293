#pragma once
// A private set of registered metrics and the gather that reads them out. Nothing is
// registered process-wide: each registry renders only what was added to it.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/prom/counter.hpp"
#include "metrics/prom/family.hpp"
#include "metrics/prom/histogram.hpp"
#include "metrics/prom/sample.hpp"
#include "util/result.hpp"

namespace metrics::prom {

class Registry {
 public:
  // Each add refuses an invalid or already registered name, or invalid label names.
  // The registry keeps a reference: the metric must outlive it. name and help must
  // have static storage.
  util::Status<std::string> add(std::string_view name, std::string_view help, const Counter& m);
  util::Status<std::string> add(std::string_view name, std::string_view help, const Gauge& m);

  template <class M, std::size_t N>
  util::Status<std::string> add(std::string_view name, std::string_view help, const Family<M, N>& family) {
    for (std::string_view label : family.label_names()) {
      if (!valid_label_name(label)) return util::Err{"invalid label name: " + std::string(label)};
    }
    return add_entry(name, help, type_of<M>(), [&family](std::vector<Sample>& out) {
      family.collect(out, [](Sample& s, const M& m) { fill(s, m); });
    });
  }

  // Families with at least one series, ascending by name; series ascending by label
  // values compared label by label in label-name order.
  std::vector<GatheredFamily> gather() const;

  static bool valid_metric_name(std::string_view name) noexcept;
  static bool valid_label_name(std::string_view name) noexcept;

 private:
  using Collect = std::function<void(std::vector<Sample>&)>;
  struct Entry {
    std::string_view name;
    std::string_view help;
    MetricType type;
    Collect collect;
  };

  template <class M>
  static constexpr MetricType type_of() {
    if constexpr (std::is_same_v<M, Counter>) return MetricType::Counter;
    else if constexpr (std::is_same_v<M, Gauge>) return MetricType::Gauge;
    else return MetricType::Histogram;
  }
  static void fill(Sample& s, const Counter& m) { s.value = m.get(); }
  static void fill(Sample& s, const Gauge& m) { s.value = m.get(); }
  static void fill(Sample& s, const Histogram& m) {
    s.bounds = m.bounds();
    s.cumulative = m.cumulative_counts();
    s.sum = m.sum();
  }

  util::Status<std::string> add_entry(std::string_view name, std::string_view help, MetricType type,
                                      Collect collect);

  std::vector<Entry> entries_;
};

}  // namespace metrics::prom
