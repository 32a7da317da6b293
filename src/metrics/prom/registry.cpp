/*
 * Validates metric and label names as entries are added, keeping each metric's name, help, type
 * and a collect callback. gather runs every callback, drops families with no series, sorts the
 * samples of each family, then sorts the families by name. Callbacks hold references, so the
 * recorded metrics are read live at each gather.
 */
#include "metrics/prom/registry.hpp"

#include <algorithm>

namespace metrics::prom {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only values are compared, pair by pair. This works because every sample of one family carries
// the same label names in the same name order.
bool labels_less(const Sample& a, const Sample& b) {
  return std::lexicographical_compare(a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
                                      [](const LabelPair& x, const LabelPair& y) { return x.value < y.value; });
}

}  // namespace

// Example: "cache:hits_total" passes, while "2xx" and "" are refused. Only ASCII letters, digits,
// '_' and ':' are allowed.
bool Registry::valid_metric_name(std::string_view name) noexcept {
  if (name.empty() || is_digit(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == ':'; });
}

bool Registry::valid_label_name(std::string_view name) noexcept {
  // Label names also refuse ':' and any leading "__".
  if (name.empty() || is_digit(name.front()) || name.starts_with("__")) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_alpha(c) || is_digit(c) || c == '_'; });
}

util::Status<std::string> Registry::add(std::string_view name, std::string_view help, const Counter& m) {
  return add_entry(name, help, MetricType::Counter, [&m](std::vector<Sample>& out) {
    // An unlabeled metric always yields exactly one sample with no labels.
    Sample s;
    fill(s, m);
    out.push_back(std::move(s));
  });
}

util::Status<std::string> Registry::add(std::string_view name, std::string_view help, const Gauge& m) {
  return add_entry(name, help, MetricType::Gauge, [&m](std::vector<Sample>& out) {
    Sample s;
    fill(s, m);
    out.push_back(std::move(s));
  });
}

util::Status<std::string> Registry::add_entry(std::string_view name, std::string_view help, MetricType type,
                                              Collect collect) {
  if (!valid_metric_name(name)) return util::Err{"invalid metric name: " + std::string(name)};
  // The duplicate check is a linear scan comparing exact names.
  bool taken = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; });
  if (taken) return util::Err{"duplicate metric name: " + std::string(name)};
  // Name and help are kept as views, not copies, which is why the caller must give them static
  // storage.
  entries_.push_back({name, help, type, std::move(collect)});
  return util::kOk;
}

std::vector<GatheredFamily> Registry::gather() const {
  std::vector<GatheredFamily> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) {
    GatheredFamily f{e.name, e.help, e.type, {}};
    e.collect(f.samples);
    // A family that has had no with_label_values call yet has no series and is left out entirely,
    // HELP and TYPE lines included.
    if (f.samples.empty()) continue;
    std::sort(f.samples.begin(), f.samples.end(), labels_less);
    out.push_back(std::move(f));
  }
  // Output order follows names, not registration order.
  std::sort(out.begin(), out.end(), [](const GatheredFamily& a, const GatheredFamily& b) { return a.name < b.name; });
  return out;
}

}  // namespace metrics::prom
