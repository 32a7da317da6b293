#include "cache/eviction.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "cache/database.hpp"
#include "cache/encoding.hpp"
#include "logging/log.hpp"
#include "util/clock.hpp"

namespace cache::eviction {

namespace {

constexpr std::string_view kTarget = "palvo_proxy::cache::eviction";

using store::DbError;
using store::StoreError;
using store::StoreErrorKind;

// Unlike a lookup, the sweep leaves values without a header alone.
bool is_stale(std::string_view value, std::int64_t now) {
  if (value.size() < 8 || value.front() == '{') return false;
  std::int64_t expiry = encoding::read_expiry(value);
  return expiry > 0 && expiry < now;
}

void sweep_once(const store::Store& store) {
  auto deleted = sweep_stale(store.db(), util::unix_now_nanos());
  if (!deleted) {
    logging::error(kTarget, "cache eviction sweep failed", {{"error", deleted.error().message()}});
    return;
  }
  if (*deleted > 0) logging::info(kTarget, "cache eviction sweep", {{"deleted", *deleted}});
}

boost::asio::awaitable<void> tick_loop(util::Duration interval, std::function<void()> tick) {
  using Clock = std::chrono::steady_clock;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const Clock::duration period = interval.to_chrono();
  // The first tick is due at once and is consumed without calling `tick`.
  Clock::time_point deadline = Clock::now();
  for (;;) {
    deadline = period > Clock::time_point::max() - deadline ? Clock::time_point::max() : deadline + period;
    timer.expires_at(deadline);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    tick();
  }
}

}  // namespace

util::Result<std::uint64_t, StoreError> sweep_stale(const store::DbHandle& db, std::int64_t now_nanos) {
  auto conn = db->connection();
  if (!conn) return util::Err{StoreError(StoreErrorKind::Transaction, std::move(conn).error())};
  auto txn = store::WriteTxn::begin(**conn);
  if (!txn) return util::Err{StoreError(StoreErrorKind::Transaction, std::move(txn).error())};

  auto scan = (*conn)->statement(store::Sql::Scan);
  if (!scan) {
    if (store::is_missing_table(scan.error())) return std::uint64_t{0};
    return util::Err{StoreError(StoreErrorKind::Table, std::move(scan).error())};
  }
  // Keys first, deletions after: the scan must not see the table change under it.
  std::vector<std::string> stale;
  {
    store::StmtUse use(*scan);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(use.get())) == SQLITE_ROW) {
      const void* p = sqlite3_column_blob(use.get(), 1);
      std::string_view value(static_cast<const char*>(p),
                             p ? static_cast<std::size_t>(sqlite3_column_bytes(use.get(), 1)) : 0);
      if (!is_stale(value, now_nanos)) continue;
      const unsigned char* key = sqlite3_column_text(use.get(), 0);
      stale.emplace_back(reinterpret_cast<const char*>(key),
                         static_cast<std::size_t>(sqlite3_column_bytes(use.get(), 0)));
    }
    if (rc != SQLITE_DONE) {
      DbError e = (*conn)->error(rc);
      if (store::is_missing_table(e)) return std::uint64_t{0};
      return util::Err{StoreError(StoreErrorKind::Storage, std::move(e))};
    }
  }

  std::uint64_t deleted = 0;
  if (!stale.empty()) {
    auto del = (*conn)->statement(store::Sql::Delete);
    if (!del) return util::Err{StoreError(StoreErrorKind::Storage, std::move(del).error())};
    for (const auto& key : stale) {
      store::StmtUse use(*del);
      sqlite3_bind_text64(use.get(), 1, key.data(), key.size(), SQLITE_STATIC, SQLITE_UTF8);
      int rc = sqlite3_step(use.get());
      if (rc != SQLITE_DONE) return util::Err{StoreError(StoreErrorKind::Storage, (*conn)->error(rc))};
      deleted += static_cast<std::uint64_t>(sqlite3_changes64((*conn)->raw()));
    }
  }
  if (auto st = txn->commit(); !st)
    return util::Err{StoreError(StoreErrorKind::Commit, std::move(st).error())};
  return deleted;
}

void run_every(boost::asio::io_context& io, util::Duration interval, std::function<void()> tick) {
  boost::asio::co_spawn(io, tick_loop(interval, std::move(tick)), boost::asio::detached);
}

void start_eviction_worker(boost::asio::io_context& io, store::Store store, util::Duration interval) {
  if (store.ttl().is_zero() || interval.is_zero()) return;
  run_every(io, interval, [store = std::move(store)] { sweep_once(store); });
}

}  // namespace cache::eviction
