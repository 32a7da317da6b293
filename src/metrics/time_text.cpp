/*
 * Formats a UnixTime as a day count since the epoch, followed by a zero-padded clock time with
 * milliseconds.
 */
#include "metrics/time_text.hpp"

#include "json/escape.hpp"

namespace metrics {

namespace {

void two_digits(std::string& out, std::int64_t v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

void append_time_text(std::string& out, util::UnixTime t) {
  std::int64_t secs = t.secs;
  std::uint32_t nanos = t.nanos;
  if (secs < 0) {
    secs = 0;
    nanos = 0;
  }
  // The % 1000 keeps millis within 0–999. For example, secs 90061 and nanos 500,000,000 give day
  // 1, 3661 s into that day, and so 01:01:01.500.
  std::uint32_t millis = nanos / 1'000'000 % 1000;
  out.append("UTC days since epoch: ");
  json::write_int(out, secs / 86400);
  out.push_back(' ');
  two_digits(out, secs % 86400 / 3600);
  out.push_back(':');
  two_digits(out, secs % 3600 / 60);
  out.push_back(':');
  two_digits(out, secs % 60);
  out.push_back('.');
  out.push_back(static_cast<char>('0' + millis / 100));
  two_digits(out, millis % 100);
  out.push_back('Z');
}

std::string time_text(util::UnixTime t) {
  std::string out;
  out.reserve(40);
  append_time_text(out, t);
  return out;
}

}  // namespace metrics
