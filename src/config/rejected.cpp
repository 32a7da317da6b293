#include "config/rejected.hpp"

#include <string>

#include "logging/log.hpp"

namespace config {

void report_rejected(std::string_view name, std::string_view value, std::string_view used) {
  const std::string message = "invalid " + std::string(name) + "; using the default";
  logging::error("palvo_proxy::config", message, {{"value", value}, {"default", used}});
}

}  // namespace config
