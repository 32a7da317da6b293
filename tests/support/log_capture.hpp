/*
 * Installs a filter parsed from the given text and sends every log line to a static list, guarded
 * by a static mutex, that all instances share. The constructor clears the list, so a second
 * capture made while one lives wipes what the first gathered. The destructor removes the writer
 * and installs a default filter.
 */
#pragma once
// Captures the log lines written while it lives, with every level admitted.

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/filter.hpp"
#include "logging/log.hpp"

namespace testing_support {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "trace") {
    // Filter entries that fail to parse are collected here and ignored.
    std::vector<std::string> rejected;
    logging::install(logging::Filter::parse(filter, rejected));
    std::lock_guard lock(mutex());
    lines().clear();
    logging::set_writer(&LogCapture::write);
  }
  ~LogCapture() {
    logging::set_writer(nullptr);
    logging::install(logging::Filter{});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each captured line is parsed as JSON; a line that is not JSON makes the parse throw.
  std::vector<nlohmann::json> events() const {
    std::lock_guard lock(mutex());
    std::vector<nlohmann::json> out;
    for (const auto& l : lines()) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  std::vector<std::string> raw() const {
    std::lock_guard lock(mutex());
    return lines();
  }
  // Events whose message equals `message`.
  std::vector<nlohmann::json> with_message(std::string_view message) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events()) {
      // Events whose "fields" object lacks "message" compare unequal and are skipped.
      if (e["fields"]["message"] == message) out.push_back(e);
    }
    return out;
  }

 private:
  static void write(std::string_view line) {
    std::lock_guard lock(mutex());
    lines().emplace_back(line);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
};

}  // namespace testing_support
