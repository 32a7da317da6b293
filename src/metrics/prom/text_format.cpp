/*
 * Writes gathered families as text into a caller's string. Each family gets a HELP line and a TYPE
 * line. Each sample then becomes one value line, or, for a histogram, one line per bucket plus
 * "+Inf", then _sum and _count. Help and label values are escaped. Labels are written in the order
 * the sample holds them, with `le` last on bucket lines.
 */
#include "metrics/prom/text_format.hpp"

#include <cstdint>
#include <string_view>

#include "json/escape.hpp"

namespace metrics::prom {

namespace {

void write_help(std::string& out, std::string_view help) {
  // Help text escapes only backslash and newline; double quotes pass through unchanged.
  for (char c : help) {
    if (c == '\\') out.append("\\\\");
    else if (c == '\n') out.append("\\n");
    else out.push_back(c);
  }
}

void write_label_value(std::string& out, std::string_view v) {
  for (char c : v) {
    // Label values sit inside double quotes, so a quote is escaped here as well.
    if (c == '\\') out.append("\\\\");
    else if (c == '"') out.append("\\\"");
    else if (c == '\n') out.append("\\n");
    else out.push_back(c);
  }
}

std::string_view type_word(MetricType t) {
  switch (t) {
    case MetricType::Counter: return "counter";
    case MetricType::Gauge: return "gauge";
    case MetricType::Histogram: return "histogram";
  }
  // This is reached only for a value outside the three enumerators.
  return "untyped";
}

// The series' labels, then `le` when given; no braces for an empty set.
void write_labels(std::string& out, const Sample& s, std::string_view le = {}) {
  // A series with no labels and no `le` is written as a bare name, for example "cache_entries 3".
  if (s.labels.empty() && le.empty()) return;
  out.push_back('{');
  bool first = true;
  for (const auto& l : s.labels) {
    if (!first) out.push_back(',');
    first = false;
    out.append(l.name);
    out.append("=\"");
    write_label_value(out, l.value);
    out.push_back('"');
  }
  // Example: provider "x" with le "0.5" renders as {provider="x",le="0.5"}.
  if (!le.empty()) {
    if (!first) out.push_back(',');
    out.append("le=\"");
    out.append(le);
    out.push_back('"');
  }
  out.push_back('}');
}

void write_head(std::string& out, std::string_view name, std::string_view suffix, const Sample& s,
                std::string_view le = {}) {
  out.append(name);
  out.append(suffix);
  write_labels(out, s, le);
  out.push_back(' ');
}

void write_line(std::string& out, std::string_view name, std::string_view suffix, const Sample& s, double value) {
  write_head(out, name, suffix, s);
  json::write_double_plain(out, value);
  out.push_back('\n');
}

// Counts stay exact past 2^53.
void write_count_line(std::string& out, std::string_view name, std::string_view suffix, const Sample& s,
                      std::uint64_t count, std::string_view le = {}) {
  write_head(out, name, suffix, s, le);
  json::write_uint(out, count);
  out.push_back('\n');
}

// Example: bounds {1, 2} with cumulative {3, 5, 7} give le="1" 3, le="2" 5, le="+Inf" 7, then
// _sum, then _count 7. The loop stops at the shorter of the two arrays.
void write_histogram(std::string& out, std::string_view name, const Sample& s) {
  std::string le;
  for (std::size_t i = 0; i < s.bounds.size() && i < s.cumulative.size(); ++i) {
    le.clear();
    json::write_double_plain(le, s.bounds[i]);
    write_count_line(out, name, "_bucket", s, s.cumulative[i], le);
  }
  // The last cumulative entry is the "+Inf" count; an empty array writes 0 for both "+Inf" and
  // _count.
  std::uint64_t total = s.cumulative.empty() ? 0 : s.cumulative.back();
  write_count_line(out, name, "_bucket", s, total, "+Inf");
  write_line(out, name, "_sum", s, s.sum);
  write_count_line(out, name, "_count", s, total);
}

}  // namespace

// The text is appended to `out` without clearing it, with families written in the order given.
void encode_text(std::string& out, std::span<const GatheredFamily> families) {
  for (const auto& f : families) {
    out.append("# HELP ");
    out.append(f.name);
    out.push_back(' ');
    write_help(out, f.help);
    out.append("\n# TYPE ");
    out.append(f.name);
    out.push_back(' ');
    out.append(type_word(f.type));
    out.push_back('\n');
    for (const auto& s : f.samples) {
      if (f.type == MetricType::Histogram) write_histogram(out, f.name, s);
      else write_line(out, f.name, "", s, s.value);
    }
  }
}

}  // namespace metrics::prom
