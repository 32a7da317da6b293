#pragma once
// Stored values: an optional 8-byte big-endian expiry (nanoseconds since the UNIX
// epoch) before the payload, the payload optionally one Zstandard frame. A value
// without expiry is the bare Entry JSON and so starts with "{".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.hpp"
#include "util/duration.hpp"

namespace cache::encoding {

// The last instant an expiry may name: the next one would give the header a first
// byte of 0x7B ("{") and the value would read as an unframed payload.
inline constexpr std::int64_t kMaxExpiry = 0x7AFF'FFFF'FFFF'FFFF;

// 0 for a zero TTL; else now + ttl in nanoseconds, saturated at kMaxExpiry.
std::int64_t expires_at_nano(util::Duration ttl);
std::int64_t expires_at_nano(util::UnixTime now, util::Duration ttl);

std::string encode_stored_value(std::int64_t expiry, std::string payload, bool compress);
// The same from a payload the caller keeps (a scratch buffer, say); without expiry
// the value is a copy of it.
std::string encode_stored_value(std::int64_t expiry, std::string_view payload, bool compress);

// Lets go of a scratch buffer a thread keeps for the next value once it has grown
// past what usual values need.
void trim_scratch(std::string& buffer) noexcept;

struct Decoded {
  std::optional<std::string> payload;
  bool drop = false;
};

Decoded decode_stored_value(std::string_view value, std::int64_t now);

// The same decoding without copying: the payload views `value`, or `scratch` when
// it had to be decompressed.
struct DecodedView {
  std::optional<std::string_view> payload;
  bool drop = false;
};

DecodedView decode_stored_view(std::string_view value, std::int64_t now, std::string& scratch);

// The header of a value of at least 8 bytes.
std::int64_t read_expiry(std::string_view value) noexcept;

// The 8 header bytes of an expiry.
std::array<char, 8> expiry_header(std::int64_t expiry) noexcept;

// Drop rule shared by the lookup and the sweep.
inline bool is_expired(std::int64_t expiry, std::int64_t now) noexcept { return expiry > 0 && now > expiry; }

}  // namespace cache::encoding
