#include "cache/encoding.hpp"

#include <zstd.h>

#include <cstring>
#include <memory>

namespace cache::encoding {

namespace {

constexpr std::int64_t kNanosPerSec = 1'000'000'000;
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kMinFramedSize = 12;
constexpr unsigned char kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
// Level 1: on chat streams (as Base64 in JSON) within 2-4% of level 3's size, at
// about 15% less of the time.
constexpr int kZstdLevel = 1;
constexpr std::size_t kKeptScratch = std::size_t{1} << 20;
// A damaged frame header must not make a lookup allocate without bound.
constexpr std::size_t kMaxPayload = std::size_t{1} << 30;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const noexcept { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
};

// Contexts are costly to set up (the compressor's tables run to megabytes), so each
// thread keeps one.
ZSTD_CCtx* thread_cctx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
  return ctx.get();
}
ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  return ctx.get();
}

bool has_zstd_magic(std::string_view body) {
  return body.size() >= sizeof kZstdMagic && std::memcmp(body.data(), kZstdMagic, sizeof kZstdMagic) == 0;
}

// Frames without a recorded content size: decoded piecewise, frame after frame.
bool decompress_streaming(ZSTD_DCtx* dctx, std::string_view src, std::string& out) {
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  out.clear();
  ZSTD_inBuffer in{src.data(), src.size(), 0};
  std::size_t last = 0;
  while (in.pos < in.size) {
    std::size_t used = out.size();
    if (used >= kMaxPayload) return false;
    out.resize(std::min(kMaxPayload, std::max<std::size_t>(used * 2, ZSTD_DStreamOutSize())));
    ZSTD_outBuffer o{out.data(), out.size(), used};
    last = ZSTD_decompressStream(dctx, &o, &in);
    out.resize(o.pos);
    if (ZSTD_isError(last)) return false;
  }
  // Drain what the last frame still holds back.
  while (last != 0) {
    std::size_t used = out.size();
    if (used >= kMaxPayload) return false;
    out.resize(std::min(kMaxPayload, std::max<std::size_t>(used * 2, ZSTD_DStreamOutSize())));
    ZSTD_outBuffer o{out.data(), out.size(), used};
    std::size_t before = o.pos;
    last = ZSTD_decompressStream(dctx, &o, &in);
    out.resize(o.pos);
    if (ZSTD_isError(last)) return false;
    if (last != 0 && o.pos == before) return false;  // truncated frame
  }
  return true;
}

// The summed content sizes of the frames `src` holds.
unsigned long long total_content_size(std::string_view src) {
  unsigned long long total = 0;
  bool unknown = false;
  while (!src.empty()) {
    std::size_t frame = ZSTD_findFrameCompressedSize(src.data(), src.size());
    if (ZSTD_isError(frame)) return ZSTD_CONTENTSIZE_ERROR;
    unsigned long long content = ZSTD_getFrameContentSize(src.data(), src.size());
    if (content == ZSTD_CONTENTSIZE_ERROR) return ZSTD_CONTENTSIZE_ERROR;
    if (content == ZSTD_CONTENTSIZE_UNKNOWN) {
      unknown = true;
    } else {
      total += content;
      if (total > kMaxPayload) return total;
    }
    src.remove_prefix(frame);
  }
  return unknown ? ZSTD_CONTENTSIZE_UNKNOWN : total;
}

// Every frame the body holds, concatenated; false when any of them fails.
bool decompress_all(std::string_view src, std::string& out) {
  ZSTD_DCtx* dctx = thread_dctx();
  if (dctx == nullptr) return false;
  unsigned long long size = total_content_size(src);
  if (size == ZSTD_CONTENTSIZE_ERROR) return false;
  if (size == ZSTD_CONTENTSIZE_UNKNOWN) return decompress_streaming(dctx, src, out);
  if (size > kMaxPayload) return false;
  out.resize(static_cast<std::size_t>(size));
  std::size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), src.data(), src.size());
  if (ZSTD_isError(n) || n != out.size()) return false;
  return true;
}

}  // namespace

std::int64_t expires_at_nano(util::UnixTime now, util::Duration ttl) {
  if (ttl.is_zero()) return 0;
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(kMaxExpiry / kNanosPerSec);
  if (ttl.secs > kMaxSecs) return kMaxExpiry;
  std::int64_t nanos = std::int64_t{now.nanos} + std::int64_t{ttl.nanos};
  // Both terms are below 9.3e9 here, so the sum cannot overflow.
  std::int64_t secs = now.secs + static_cast<std::int64_t>(ttl.secs) + nanos / kNanosPerSec;
  nanos %= kNanosPerSec;
  if (secs > static_cast<std::int64_t>(kMaxSecs)) return kMaxExpiry;
  std::int64_t total = secs * kNanosPerSec + nanos;
  return total > kMaxExpiry ? kMaxExpiry : total;
}

std::int64_t expires_at_nano(util::Duration ttl) {
  if (ttl.is_zero()) return 0;
  return expires_at_nano(util::unix_now(), ttl);
}

std::string encode_stored_value(std::int64_t expiry, std::string payload, bool compress) {
  if (expiry <= 0) return payload;
  return encode_stored_value(expiry, std::string_view(payload), compress);
}

std::string encode_stored_value(std::int64_t expiry, std::string_view payload, bool compress) {
  if (expiry <= 0) return std::string(payload);
  std::string_view body = payload;
  // The frame is made in a buffer the thread keeps, and the value takes a copy of its
  // exact size: a buffer of the compressor's bound for each value would cost an
  // allocation and its clearing, and hold several times the value's size while queued.
  thread_local std::string frame;
  if (compress && !payload.empty()) {
    if (ZSTD_CCtx* cctx = thread_cctx(); cctx != nullptr) {
      const std::size_t bound = ZSTD_compressBound(payload.size());
      if (frame.size() < bound) frame.resize(bound);
      std::size_t n =
          ZSTD_compressCCtx(cctx, frame.data(), bound, payload.data(), payload.size(), kZstdLevel);
      if (!ZSTD_isError(n)) body = std::string_view(frame.data(), n);
    }
  }
  std::string out;
  out.reserve(kHeaderSize + body.size());
  const auto header = expiry_header(expiry);
  out.append(header.data(), header.size());
  out.append(body);
  trim_scratch(frame);
  return out;
}

void trim_scratch(std::string& buffer) noexcept {
  if (buffer.capacity() > kKeptScratch) std::string().swap(buffer);
}

std::array<char, 8> expiry_header(std::int64_t expiry) noexcept {
  std::array<char, 8> out{};
  auto bits = static_cast<std::uint64_t>(expiry);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(bits >> (56 - 8 * i));
  return out;
}

std::int64_t read_expiry(std::string_view value) noexcept {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < kHeaderSize; ++i) bits = (bits << 8) | static_cast<unsigned char>(value[i]);
  return static_cast<std::int64_t>(bits);
}

DecodedView decode_stored_view(std::string_view value, std::int64_t now, std::string& scratch) {
  if (value.empty()) return {std::nullopt, true};
  if (value.front() == '{') return {value, false};
  if (value.size() < kHeaderSize) return {std::nullopt, true};
  if (is_expired(read_expiry(value), now)) return {std::nullopt, true};
  std::string_view body = value.substr(kHeaderSize);
  if (value.size() >= kMinFramedSize && has_zstd_magic(body)) {
    if (decompress_all(body, scratch)) return {std::string_view(scratch), false};
  }
  return {body, false};
}

Decoded decode_stored_value(std::string_view value, std::int64_t now) {
  std::string scratch;
  DecodedView v = decode_stored_view(value, now, scratch);
  if (!v.payload) return {std::nullopt, v.drop};
  if (v.payload->data() == scratch.data()) return {std::move(scratch), false};
  return {std::string(*v.payload), false};
}

}  // namespace cache::encoding
