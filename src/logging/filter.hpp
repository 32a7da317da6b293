#pragma once
// The log filter: comma-separated directives, a bare level ("info") for the default
// and "target=level" for a module path and everything below it
// ("info,palvo_proxy::cache=debug"). The most specific target wins.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace logging {

class Filter {
 public:
  // Admits ERROR events only.
  Filter() = default;

  // Parses the directives; each invalid one is skipped and described in `rejected`
  // ("ignoring `x`: reason"). With no valid directive the filter admits ERROR only.
  static Filter parse(std::string_view spec, std::vector<std::string>& rejected);

  bool enabled(Level level, std::string_view target) const noexcept;
  // The lowest level any directive admits; a quick test before the target lookup.
  std::optional<Level> lowest() const noexcept { return lowest_; }

 private:
  struct Directive {
    std::string target;          // empty: the default
    std::optional<Level> level;  // none: "off"
  };
  void add(Directive d);

  std::vector<Directive> directives_;  // most specific first
  std::optional<Level> default_ = Level::Error;
  std::optional<Level> lowest_ = Level::Error;
};

// The filter events pass from now on. Not synchronised: install before other threads log.
void install(Filter filter);

}  // namespace logging
