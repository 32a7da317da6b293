// The configuration's readers of outside text: durations, listen addresses, URLs and
// trusted networks. Nothing may crash, and each reader keeps its own promises.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/duration.hpp"
#include "config/url.hpp"
#include "router/scope.hpp"
#include "server/listen_addr.hpp"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

// The unsigned-integer rule: one optional "+", then digits only.
std::optional<std::uint64_t> plain_number(std::string_view s) {
  // A lone "+" is left empty after the strip and is refused, like an empty text.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Refuses before v * 10 + d can wrap: with v = 1844674407370955161, d = 6 gives a limit of
    // 1844674407370955160 and is refused, while d = 5 is taken as UINT64_MAX.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

void durations(std::string_view text) {
  // The same text is read once as seconds and once as milliseconds; in milliseconds, "1500" must
  // give 1 second and 500000000 nanoseconds.
  for (bool millis : {false, true}) {
    auto d = config::parse_duration_value(text, millis);
    if (d) require(d->nanos < 1'000'000'000u);
    if (auto n = plain_number(text)) {
      require(d.has_value());
      if (millis) {
        require(d->secs == *n / 1000 && d->nanos == (*n % 1000) * 1'000'000u);
      } else {
        require(d->secs == *n && d->nanos == 0);
      }
    }
  }
  for (std::string_view unit : {"ns", "us", "\xC2\xB5s", "ms", "s", "m", "h"}) {
    auto d = config::parse_duration_amount(text, unit);
    // An amount taken for a unit must end with that unit's text.
    if (d) require(text.ends_with(unit) && d->nanos < 1'000'000'000u);
  }
}

void listen_address(std::string_view text) {
  auto ep = server::normalize_listen_addr(text);
  // Only the ":port" form is checked, and only up to 65535; it must bind the unspecified address.
  if (text.size() > 1 && text.front() == ':') {
    auto n = plain_number(text.substr(1));
    if (n && *n <= 65535) require(ep.port() == *n && ep.address().is_unspecified());
  }
}

void networks(std::string_view text) {
  auto nets = router::parse_trusted_proxy_cidrs(text);
  if (!nets) {
    require(std::string_view(nets.error()).starts_with("invalid CIDR "));
    return;
  }
  // What was accepted, written out again, is accepted as the same list.
  std::string again;
  for (const auto& n : *nets) {
    require(n.prefix <= (n.address.is_v4() ? 32u : 128u));
    // Every entry is followed by a comma, so the reader must take a trailing comma, and an empty
    // list comes back as an empty text.
    again += n.address.to_string() + "/" + std::to_string(n.prefix) + ",";
  }
  auto reread = router::parse_trusted_proxy_cidrs(again);
  require(reread && reread->size() == nets->size());
  for (std::size_t i = 0; i < nets->size(); ++i) {
    require((*reread)[i].address == (*nets)[i].address && (*reread)[i].prefix == (*nets)[i].prefix);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  durations(text);
  listen_address(text);
  (void)config::is_absolute_url(text);
  (void)config::url_for_log(text);
  networks(text);
  return 0;
}
