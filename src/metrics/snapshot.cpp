/*
 * Writes a DashboardSnapshot as indented JSON by appending text directly, without building a value
 * tree. member writes the indent, the quoted name and ": ". number and count then add the value
 * and ",\n", so every scalar line ends in a comma. recent_requests, written last, closes the
 * object.
 */
#include "metrics/snapshot.hpp"

#include <string_view>

#include "json/escape.hpp"

namespace metrics {

namespace {

void member(std::string& out, std::string_view indent, std::string_view name) {
  out.append(indent);
  json::write_string(out, name);
  out.append(": ");
}

// The JSON writer's number, with the exponent in its shortest form ("7.5e-6", "1e22"):
// the standard conversion pads it to two digits and signs it.
void write_number(std::string& out, double v) {
  // Searching for 'e' only from the number's start keeps the names and values already in out out
  // of the search.
  std::size_t start = out.size();
  json::write_double(out, v);
  std::size_t e = out.find('e', start);
  if (e == std::string::npos) return;
  // For example, "7.5e-06" drops the zero after '-' to give "7.5e-6", and "1e+22" drops the '+' to
  // give "1e22". The loop stops one short of the end, so "1e+00" becomes "1e0".
  std::size_t digits = e + 1;
  if (digits < out.size() && out[digits] == '-') ++digits;
  std::size_t zeros_end = digits;
  if (zeros_end < out.size() && out[zeros_end] == '+') ++zeros_end;
  while (zeros_end + 1 < out.size() && out[zeros_end] == '0') ++zeros_end;
  out.erase(digits, zeros_end - digits);
}

void number(std::string& out, std::string_view name, double v) {
  member(out, "  ", name);
  write_number(out, v);
  out.append(",\n");
}

void count(std::string& out, std::string_view name, std::uint64_t v) {
  member(out, "  ", name);
  json::write_uint(out, v);
  out.append(",\n");
}

// Every member line ends with ",\n" except cache_status, so the closing brace needs no comma
// removed. The caller writes the separator between rows.
void write_row(std::string& out, const RecentRequest& r) {
  out.append("    {\n");
  member(out, "      ", "at");
  json::write_string(out, r.at);
  out.append(",\n");
  member(out, "      ", "provider");
  json::write_string(out, r.provider);
  out.append(",\n");
  member(out, "      ", "route");
  json::write_string(out, r.route);
  out.append(",\n");
  member(out, "      ", "cache_status");
  json::write_string(out, r.cache_status);
  out.append("\n    }");
}

}  // namespace

void write_pretty(std::string& out, const DashboardSnapshot& s) {
  out.append("{\n");
  member(out, "  ", "updated_at");
  json::write_string(out, s.updated_at);
  out.append(",\n");
  number(out, "cache_hit_rate_5m", s.cache_hit_rate_5m);
  count(out, "cache_hits_5m", s.cache_hits_5m);
  count(out, "cache_misses_5m", s.cache_misses_5m);
  number(out, "estimated_dollars_saved", s.estimated_dollars_saved);
  number(out, "cache_replay_bytes_total", s.cache_replay_bytes_total);
  number(out, "compressor_bytes_saved_total", s.compressor_bytes_saved_total);
  number(out, "compressor_blocks_stripped_total", s.compressor_blocks_stripped_total);
  number(out, "compressor_scopes_active", s.compressor_scopes_active);
  number(out, "redactions_total", s.redactions_total);
  number(out, "cache_entries", s.cache_entries);
  number(out, "requests_total", s.requests_total);
  member(out, "  ", "recent_requests");
  // An empty list closes the object at once with "[]". Otherwise ",\n" is written before each row
  // except the first.
  if (s.recent_requests.empty()) {
    out.append("[]\n}");
    return;
  }
  out.append("[\n");
  for (std::size_t i = 0; i < s.recent_requests.size(); ++i) {
    if (i > 0) out.append(",\n");
    write_row(out, s.recent_requests[i]);
  }
  out.append("\n  ]\n}");
}

std::string to_pretty_json(const DashboardSnapshot& s) {
  std::string out;
  // This is only a capacity guess: 640 bytes plus 160 per row, e.g. 3 rows reserve 1,120. Longer
  // text simply grows the string.
  out.reserve(640 + 160 * s.recent_requests.size());
  write_pretty(out, s);
  return out;
}

}  // namespace metrics
