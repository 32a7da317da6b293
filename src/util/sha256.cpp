/*
 * Computes SHA-256 digests through OpenSSL's low-level SHA256 functions, either incrementally
 * through a Sha256 object that keeps its context in place or in one call, and writes bytes as
 * lower-case hex.
 */
#include "util/sha256.hpp"

#include <openssl/sha.h>

namespace util {

// The low-level interface avoids an EVP context allocation per digest.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
namespace {
SHA256_CTX* ctx_of(unsigned char* storage) { return reinterpret_cast<SHA256_CTX*>(storage); }
}  // namespace

Sha256::Sha256() {
  // Fails the build if OpenSSL's context does not fit the in-place 128-byte buffer or needs more
  // than its 8-byte alignment.
  static_assert(sizeof(SHA256_CTX) <= sizeof ctx_ && alignof(SHA256_CTX) <= 8);
  SHA256_Init(ctx_of(ctx_));
}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { SHA256_Update(ctx_of(ctx_), bytes.data(), bytes.size()); }

// Meant to be called once, after the last update; the context is not reinitialised afterwards.
Digest256 Sha256::finish() {
  Digest256 d{};
  SHA256_Final(d.data(), ctx_of(ctx_));
  return d;
}

Digest256 sha256(std::string_view bytes) {
  Digest256 d{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return d;
}
#pragma GCC diagnostic pop

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    // High nibble first, so the byte 0xA5 becomes "a5".
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0F];
  }
  return out;
}

}  // namespace util
