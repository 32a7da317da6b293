#pragma once
// What a scope remembers: the blocks of its last text, by SHA-256 digest.

#include <cstring>
#include <string>
#include <unordered_map>

#include "util/sha256.hpp"

namespace compressor {

struct DigestHash {
  std::size_t operator()(const util::Digest256& d) const noexcept {
    // A digest's bytes are already uniform; its first word is a good hash.
    std::size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

using BlockMemory = std::unordered_map<util::Digest256, std::string, DigestHash>;

}  // namespace compressor
