// Stored values as they are read back from the cache file, where a damaged file must
// give a miss or an error, never a crash: the value decoding, the Entry reader with
// its Base64, and (for one input in sixteen) a value put in a real file and looked up
// through Store::get. Each reader is checked against the writer it mirrors.
#include <sqlite3.h>

#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cache/base64.hpp"
#include "cache/encoding.hpp"
#include "cache/entry.hpp"
#include "cache/store.hpp"
#include "util/clock.hpp"

namespace {

constexpr std::int64_t kNow = 1'700'000'000'000'000'000;

void check(bool ok) {
  if (!ok) std::abort();
}

// A store on a scratch file, and a plain connection that writes whatever bytes it is given.
struct ScratchStore {
  std::filesystem::path dir;
  std::shared_ptr<boost::asio::thread_pool> pool = std::make_shared<boost::asio::thread_pool>(1);
  std::optional<cache::store::Store> store;
  sqlite3* raw = nullptr;
  sqlite3_stmt* put = nullptr;

  ScratchStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "palvo-fuzz-XXXXXX").string();
    check(::mkdtemp(tmpl.data()) != nullptr);
    dir = tmpl;
    const std::string path = (dir / "cache.db").string();
    auto s =
        cache::store::Store::open(path, {util::Duration::from_secs(60), true, runtime::BlockingPool(pool)});
    check(s.has_value());
    store.emplace(std::move(*s));
    check(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK);
    sqlite3_busy_timeout(raw, 60'000);
    check(sqlite3_exec(raw, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr) == SQLITE_OK);
    check(sqlite3_prepare_v2(raw, "INSERT OR REPLACE INTO sse_cache (key, value) VALUES ('k', ?1)", -1, &put,
                             nullptr) == SQLITE_OK);
  }
  ~ScratchStore() {
    sqlite3_finalize(put);
    sqlite3_close_v2(raw);
    store.reset();
    pool->join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The key is stored through the store first, which then knows the file holds it;
  // the value is then replaced behind its back.
  void write(std::string_view value) {
    check(store->put(cache::entry::Entry{"k", "", "m", 0}).has_value());
    sqlite3_bind_blob64(put, 1, value.empty() ? "" : value.data(), value.size(), SQLITE_STATIC);
    check(sqlite3_step(put) == SQLITE_DONE);
    sqlite3_reset(put);
  }
};

// What a lookup of `value` must give at `now`: a miss, an entry, or (nullopt) Corrupt.
std::optional<std::optional<cache::entry::Entry>> expected(std::string_view value, std::int64_t now) {
  auto decoded = cache::encoding::decode_stored_value(value, now);
  if (decoded.drop) return std::optional<cache::entry::Entry>();
  auto entry = cache::entry::Entry::deserialize(*decoded.payload);
  if (!entry) return std::nullopt;
  return std::optional<cache::entry::Entry>(std::move(*entry));
}

void check_entry_reader(std::string_view json) {
  auto entry = cache::entry::Entry::deserialize(json);
  if (!entry) return;
  const std::string written = entry->serialize();
  auto again = cache::entry::Entry::deserialize(written);
  check(again.has_value() && *again == *entry && again->serialize() == written);
}

void check_base64(std::string_view text) {
  // One text per byte string: whatever decodes must encode back to the same text.
  if (auto bytes = cache::base64::decode(text)) check(cache::base64::encode(*bytes) == text);
  auto back = cache::base64::decode(cache::base64::encode(text));
  check(back.has_value() && *back == text);
  // The "RawSSE" member's reader agrees with the decoder.
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return;
  auto raw = cache::entry::deserialize_base64(value);
  if (value.is_string())
    check(raw.has_value() == cache::base64::decode(value.get<std::string>()).has_value());
}

void check_decoding(std::string_view value) {
  auto decoded = cache::encoding::decode_stored_value(value, kNow);
  check(!decoded.drop || !decoded.payload.has_value());
  std::string scratch;
  auto view = cache::encoding::decode_stored_view(value, kNow, scratch);
  check(view.drop == decoded.drop && view.payload.has_value() == decoded.payload.has_value());
  if (view.payload) check(*view.payload == *decoded.payload);
  if (decoded.payload) check_entry_reader(*decoded.payload);

  // Encoding with a live expiry gives the payload back, unless an uncompressed payload
  // itself reads as Zstandard data.
  const bool compress = value.size() % 2 == 1;
  const std::string stored = cache::encoding::encode_stored_value(kNow + 1, std::string(value), compress);
  auto round = cache::encoding::decode_stored_value(stored, kNow);
  check(round.payload.has_value() && !round.drop);
  if (compress || !value.starts_with("\x28\xB5\x2F\xFD")) check(*round.payload == value);
}

void check_lookup(std::string_view value) {
  static ScratchStore scratch;
  scratch.write(value);
  const auto before = expected(value, util::unix_now_nanos());
  auto got = scratch.store->get("k");
  const auto after = expected(value, util::unix_now_nanos());
  if (before != after) return;  // the value expired during the lookup
  if (!before) {
    check(!got.has_value() && got.error().kind() == cache::store::StoreErrorKind::Corrupt);
    return;
  }
  check(got.has_value() && *got == *before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_decoding(input);
  check_entry_reader(input);
  check_base64(input);
  // A lookup costs a write to the file; one input in sixteen takes that road.
  if (std::hash<std::string_view>{}(input) % 16 == 0) check_lookup(input);
  return 0;
}
