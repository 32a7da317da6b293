#pragma once
// A metric with label names: one series per distinct list of label values, created on
// first use and never removed, so a reference to a series stays valid for the family's
// life. Finding an existing series takes the read side of a lock (the calling thread's
// shard of it) and allocates nothing.

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "metrics/prom/counter.hpp"
#include "metrics/prom/histogram.hpp"
#include "metrics/prom/sample.hpp"
#include "metrics/prom/sharded_mutex.hpp"

namespace metrics::prom {

template <class M, std::size_t N>
class Family {
 public:
  using Names = std::array<std::string_view, N>;
  using Values = std::array<std::string_view, N>;

  // names: label names in their declared order (static storage). bounds: histogram
  // families only, ascending upper bounds with static storage.
  explicit Family(Names names, std::span<const double> bounds = {}) : names_(names), bounds_(bounds) {
    for (std::size_t i = 0; i < N; ++i) by_name_[i] = i;
    std::sort(by_name_.begin(), by_name_.end(), [&](std::size_t a, std::size_t b) { return names_[a] < names_[b]; });
  }
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  // The series for these label values, given in declared label order.
  M& with_label_values(const Values& values) {
    {
      std::shared_lock lock(mu_.reader());
      if (auto it = series_.find(values); it != series_.end()) return *it->second;
    }
    std::unique_lock lock(mu_);
    Key key;
    for (std::size_t i = 0; i < N; ++i) key[i] = std::string(values[i]);
    // Built before inserting so that a failed allocation leaves no empty entry behind.
    return *series_.try_emplace(std::move(key), make_metric()).first->second;
  }

  const Names& label_names() const noexcept { return names_; }

  // Visits every series (label values in declared order) under the read lock.
  template <class F>
  void for_each(F&& f) const {
    std::shared_lock lock(mu_.reader());
    for (const auto& [key, metric] : series_) f(key, *metric);
  }

  // One sample per series, labels ascending by name; filled by fill(sample, metric).
  template <class Fill>
  void collect(std::vector<Sample>& out, Fill&& fill) const {
    for_each([&](const Key& key, const M& metric) {
      Sample s;
      s.labels.reserve(N);
      for (std::size_t i : by_name_) s.labels.push_back({names_[i], key[i]});
      fill(s, metric);
      out.push_back(std::move(s));
    });
  }

 private:
  using Key = std::array<std::string, N>;

  struct Hash {
    using is_transparent = void;
    template <class Arr>
    std::size_t operator()(const Arr& a) const noexcept {
      std::size_t h = 0;
      for (const auto& s : a) {
        h ^= std::hash<std::string_view>{}(std::string_view(s)) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      }
      return h;
    }
  };
  struct Eq {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      for (std::size_t i = 0; i < N; ++i) {
        if (std::string_view(a[i]) != std::string_view(b[i])) return false;
      }
      return true;
    }
  };

  std::unique_ptr<M> make_metric() const {
    if constexpr (std::is_same_v<M, Histogram>) {
      return std::make_unique<M>(bounds_);
    } else {
      return std::make_unique<M>();
    }
  }

  Names names_;
  std::array<std::size_t, N> by_name_{};
  std::span<const double> bounds_;
  mutable ShardedSharedMutex mu_;
  std::unordered_map<Key, std::unique_ptr<M>, Hash, Eq> series_;
};

template <std::size_t N>
using CounterFamily = Family<Counter, N>;
template <std::size_t N>
using GaugeFamily = Family<Gauge, N>;
template <std::size_t N>
using HistogramFamily = Family<Histogram, N>;

}  // namespace metrics::prom
