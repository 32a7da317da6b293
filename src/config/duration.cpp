#include "config/duration.hpp"

#include "util/text.hpp"

namespace config {

namespace {

std::optional<util::Duration> scaled_secs(std::uint64_t n, std::uint64_t factor) {
  if (n > UINT64_MAX / factor) return std::nullopt;
  return util::Duration::from_secs(n * factor);
}

}  // namespace

std::optional<util::Duration> parse_duration_amount(std::string_view group, std::string_view unit) {
  if (group.size() < unit.size() || !group.ends_with(unit)) return std::nullopt;
  auto n = util::parse_u64(group.substr(0, group.size() - unit.size()));
  if (!n) return std::nullopt;
  if (unit == "ns") return util::Duration::from_nanos(*n);
  if (unit == "us" || unit == "\xC2\xB5s") return util::Duration::from_micros(*n);
  if (unit == "ms") return util::Duration::from_millis(*n);
  if (unit == "s") return util::Duration::from_secs(*n);
  if (unit == "m") return scaled_secs(*n, 60);
  if (unit == "h") return scaled_secs(*n, 3600);
  return std::nullopt;
}

std::optional<util::Duration> parse_duration_value(std::string_view v, bool millis_form) {
  if (v.empty()) return std::nullopt;
  if (auto n = util::parse_u64(v)) {
    return millis_form ? util::Duration::from_millis(*n) : util::Duration::from_secs(*n);
  }
  util::Duration total{};
  std::size_t i = 0;
  while (i < v.size()) {
    std::size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start || i == v.size()) return std::nullopt;
    std::size_t rest = v.size() - i;
    std::size_t unit_len = 0;
    std::string_view tail = v.substr(i);
    if (rest >= 2 && tail.starts_with("ms")) {
      unit_len = 2;
    } else if (rest >= 3 && tail.starts_with("\xC2\xB5s")) {
      unit_len = 3;
    } else if (rest >= 2 && (tail.starts_with("us") || tail.starts_with("ns"))) {
      unit_len = 2;
    } else if (tail[0] == 'h' || tail[0] == 's' || tail[0] == 'm') {
      unit_len = 1;
    } else {
      return std::nullopt;
    }
    auto amount = parse_duration_amount(v.substr(start, i + unit_len - start), v.substr(i, unit_len));
    if (!amount) return std::nullopt;
    auto sum = total.checked_add(*amount);
    if (!sum) return std::nullopt;
    total = *sum;
    i += unit_len;
  }
  if (total.is_zero()) return std::nullopt;
  return total;
}

}  // namespace config
