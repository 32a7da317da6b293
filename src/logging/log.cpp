/*
 * Formats each event as one JSON line and writes it through a replaceable writer. emit asks the
 * installed filter first, builds the whole line with format_line, then holds one shared mutex only
 * while the writer runs, so concurrent events never interleave within a line. The filter and the
 * mutex are function-local statics, built on first use.
 */
#include "logging/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "json/escape.hpp"
#include "logging/filter.hpp"

namespace logging {

namespace {

Filter& installed() {
  static Filter f;
  return f;
}

std::mutex& out_mutex() {
  static std::mutex m;
  return m;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a value outside the named levels.
  return "ERROR";
}

// RFC 3339, UTC, six fractional digits: 2026-12-13T15:38:02.123456Z
void write_timestamp(std::string& out) {
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Division truncates toward zero, so before the epoch the remainder is negative: us = -1 gives
  // secs 0 and frac -1, corrected below to secs -1 and frac 999999.
  std::time_t secs = static_cast<std::time_t>(us / 1'000'000);
  long frac = static_cast<long>(us % 1'000'000);
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  std::tm tm{};
  // gmtime_r fills a caller-owned tm, so concurrent events do not share one static result.
  gmtime_r(&secs, &tm);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  out.append(buf, static_cast<std::size_t>(n));
}

void write_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Text: json::write_string(out, v.text()); return;
    case Value::Kind::Bool: out.append(v.as_bool() ? "true" : "false"); return;
    case Value::Kind::Int: json::write_int(out, v.as_int()); return;
    case Value::Kind::Uint: json::write_uint(out, v.as_uint()); return;
    case Value::Kind::Float: json::write_double(out, v.as_float()); return;
  }
}

void write_stdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Atomic so that set_writer may swap the writer while emit loads it.
std::atomic<Writer> g_writer{&write_stdout};

}  // namespace

// A null writer restores standard output.
void set_writer(Writer writer) { g_writer.store(writer ? writer : &write_stdout); }

void install(Filter filter) { installed() = std::move(filter); }

bool enabled(Level level, std::string_view target) noexcept { return installed().enabled(level, target); }

std::string format_line(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  std::string line;
  line.reserve(160);
  line.append("{\"timestamp\":\"");
  write_timestamp(line);
  line.append("\",\"level\":\"");
  line.append(level_name(level));
  line.append("\",\"fields\":{\"message\":");
  json::write_string(line, message);
  for (const auto& f : fields) {
    line.push_back(',');
    json::write_string(line, f.name);
    line.push_back(':');
    write_value(line, f.value);
  }
  line.append("},\"target\":");
  json::write_string(line, target);
  line.append("}\n");
  return line;
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  if (!enabled(level, target)) return;
  std::string line = format_line(level, target, message, fields);
  // The line is built before the lock is taken, so only the write itself is serialised.
  std::lock_guard lock(out_mutex());
  g_writer.load()(line);
}

}  // namespace logging
