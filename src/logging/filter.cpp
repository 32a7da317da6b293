/*
 * Parses a comma-separated log filter spec into per-target levels plus a default, and decides
 * whether an event passes. parse sorts each piece into a bare level, a bare target or
 * target=level, then orders directives longest target first and records the lowest admitted level.
 * enabled checks that lowest level first, then takes the first directive whose target covers the
 * event's, falling back to the default.
 */
#include "logging/filter.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace logging {

namespace {

// A level word: 0-4 for the levels, 5 for "off", -1 when not a level.
constexpr int kOff = 5;
int parse_level(std::string_view word) {
  // The order matches Level's values 0-4, so to_level can cast the index directly; `off` sits at 5
  // = kOff.
  static constexpr std::string_view kWords[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i < 6; ++i) {
    if (util::iequals_ascii(word, kWords[i])) return i;
  }
  return -1;
}

std::optional<Level> to_level(int code) {
  if (code == kOff) return std::nullopt;
  return static_cast<Level>(code);
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

// "palvo_proxy::cache" covers itself and "palvo_proxy::cache::store", not "palvo_proxy::cachex".
bool covers(std::string_view prefix, std::string_view target) {
  if (target.size() < prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
  // Matching only at a `::` boundary keeps one module from claiming another that merely shares its
  // first characters.
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

Filter Filter::parse(std::string_view spec, std::vector<std::string>& rejected) {
  Filter f;
  bool any = false;
  std::optional<Level> dflt;
  bool have_default = false;
  for (std::string_view piece : util::split(spec, ',')) {
    // Only the whole piece is trimmed: `a = debug` leaves `a ` as the target, and the space makes
    // it invalid.
    std::string_view d = util::trim_blank_tab(piece);
    if (d.empty()) continue;
    std::size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      if (int code = parse_level(d); code >= 0) {
        dflt = to_level(code);
        have_default = true;
        any = true;
      } else if (valid_target(d)) {
        f.add({std::string(d), Level::Trace});
        any = true;
      } else {
        rejected.push_back("ignoring `" + std::string(d) + "`: invalid filter directive");
      }
      continue;
    }
    std::string_view target = d.substr(0, eq);
    std::string_view level = d.substr(eq + 1);
    int code = parse_level(level);
    if (!valid_target(target)) {
      rejected.push_back("ignoring `" + std::string(d) + "`: invalid target");
    } else if (code < 0) {
      rejected.push_back("ignoring `" + std::string(d) + "`: invalid level `" + std::string(level) + "`");
    } else {
      f.add({std::string(target), to_level(code)});
      any = true;
    }
  }
  if (!any) return Filter{};
  // Without a bare level the default is ERROR, so `a::b=debug` alone still admits ERROR events
  // from other targets.
  f.default_ = have_default ? dflt : std::optional<Level>(Level::Error);
  // Longest first makes the first covering directive the most specific: for target `a::b::c`,
  // `a::b` is tried before `a`.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.lowest_ = f.default_;
  for (const auto& d : f.directives_) {
    // An `off` directive admits nothing and is left out of the minimum; if the default and every
    // directive are off, lowest_ stays empty and enabled refuses everything at once.
    if (d.level && (!f.lowest_ || *d.level < *f.lowest_)) f.lowest_ = d.level;
  }
  return f;
}

void Filter::add(Directive d) {
  // A later directive for the same target replaces the earlier one.
  std::erase_if(directives_, [&](const Directive& x) { return x.target == d.target; });
  directives_.push_back(std::move(d));
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  if (!lowest_ || level < *lowest_) return false;
  for (const auto& d : directives_) {
    if (covers(d.target, target)) return d.level && level >= *d.level;
  }
  return default_ && level >= *default_;
}

}  // namespace logging
