#pragma once
// SHA-256 fed in pieces, and lower-case hexadecimal text of byte strings.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace util {

using Digest256 = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  Digest256 finish();

 private:
  // OpenSSL's context, held in place (no allocation per digest, no OpenSSL header here).
  alignas(8) unsigned char ctx_[128];
};

Digest256 sha256(std::string_view bytes);

// Two lower-case hexadecimal digits per byte, in byte order, no separator.
std::string to_hex(std::string_view bytes);
inline std::string to_hex(const Digest256& d) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace util
