#include "cache/eviction.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cache/database.hpp"
#include "cache/encoding.hpp"
#include "logging/log.hpp"
#include "util/clock.hpp"

namespace cache::eviction {

namespace {

constexpr std::string_view kTarget = "palvo_proxy::cache::eviction";

// A batch's bounds. Deleting a value frees its pages, so time bounds a batch of
// large values before the row count does.
constexpr int kBatchRows = 128;
constexpr auto kBatchTime = std::chrono::milliseconds(10);

// Expiry headers that begin with "{" (0x7B) belong to values without expiry.
constexpr std::int64_t kBraceLow = 0x7B00'0000'0000'0000;
constexpr std::int64_t kBraceHigh = 0x7BFF'FFFF'FFFF'FFFF;

using store::DbError;
using store::StoreError;
using store::StoreErrorKind;

// Expired headers as ranges of 8-byte big-endian values, both ends excluded: a
// positive expiry before now, "{" values aside. Blob order is numeric order here,
// and negative expiries (first byte 0x80 and up) lie above every `now`.
struct Range {
  std::int64_t low;
  std::int64_t high;
};

std::vector<Range> expired_ranges(std::int64_t now) {
  std::vector<Range> out;
  if (now <= 1) return out;  // no positive expiry lies before it
  out.push_back({0, std::min(now, kBraceLow)});
  if (now > kBraceHigh + 1) out.push_back({kBraceHigh, now});
  return out;
}

struct Stale {
  std::string key;
  Range range;
};

void bind_header(sqlite3_stmt* s, int i, const std::array<char, 8>& header) {
  sqlite3_bind_blob(s, i, header.data(), static_cast<int>(header.size()), SQLITE_TRANSIENT);
}

// Adds up to `limit` expired keys of one range to `out`. False when the table is missing.
util::Result<bool, StoreError> expired_keys(store::Connection& conn, Range range, int limit,
                                            std::vector<Stale>& out) {
  auto select = conn.statement(store::Sql::ExpiredKeys);
  if (!select) {
    if (store::is_missing_table(select.error())) return false;
    return util::Err{StoreError(StoreErrorKind::Table, std::move(select).error())};
  }
  store::StmtUse use(*select);
  bind_header(use.get(), 1, encoding::expiry_header(range.low));
  bind_header(use.get(), 2, encoding::expiry_header(range.high));
  sqlite3_bind_int(use.get(), 3, limit);
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(use.get())) == SQLITE_ROW) {
    const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(use.get(), 0));
    out.push_back({std::string(key, static_cast<std::size_t>(sqlite3_column_bytes(use.get(), 0))), range});
  }
  if (rc == SQLITE_DONE) return true;
  DbError e = conn.error(rc);
  if (store::is_missing_table(e)) return false;
  return util::Err{StoreError(StoreErrorKind::Storage, std::move(e))};
}

void sweep_once(const store::DbHandle& db) {
  db->follow_path();
  auto deleted = sweep_stale(db, util::unix_now_nanos());
  if (!deleted) {
    logging::error(kTarget, "cache eviction sweep failed", {{"error", deleted.error().message()}});
    return;
  }
  if (*deleted > 0) logging::info(kTarget, "cache eviction sweep", {{"deleted", *deleted}});
}

// Ends the ticker's wait for a tick's work, from any thread. Only its owner touches
// the timer, so one left unused after the ticker is gone is harmless to drop.
class Completion : public std::enable_shared_from_this<Completion> {
 public:
  explicit Completion(boost::asio::steady_timer& timer) : timer_(&timer) {}

  void complete() {
    std::lock_guard guard(mu_);
    done_ = true;
    if (timer_ != nullptr)
      boost::asio::post(timer_->get_executor(), [self = shared_from_this()] { self->wake(); });
  }
  bool done() {
    std::lock_guard guard(mu_);
    return done_;
  }
  void detach() {
    std::lock_guard guard(mu_);
    timer_ = nullptr;
  }

 private:
  void wake() {
    std::lock_guard guard(mu_);
    if (timer_ != nullptr) timer_->cancel();
  }

  std::mutex mu_;
  bool done_ = false;
  boost::asio::steady_timer* timer_;
};

// Awaits `tick`'s end; a frame destroyed meanwhile (the runtime stopped) detaches it.
boost::asio::awaitable<void> run_tick(const Tick& tick, boost::asio::steady_timer& wake) {
  auto completion = std::make_shared<Completion>(wake);
  struct Detach {
    Completion& c;
    ~Detach() { c.detach(); }
  } detach{*completion};
  tick([completion] { completion->complete(); });
  if (completion->done()) co_return;
  wake.expires_at(std::chrono::steady_clock::time_point::max());
  (void)co_await wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

boost::asio::awaitable<void> tick_loop(util::Duration interval, Tick tick) {
  using Clock = std::chrono::steady_clock;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  boost::asio::steady_timer wake(executor);
  const Clock::duration period = interval.to_chrono();
  // The first tick is due at once and is consumed without calling `tick`.
  Clock::time_point deadline = Clock::now();
  for (;;) {
    deadline = period > Clock::time_point::max() - deadline ? Clock::time_point::max() : deadline + period;
    timer.expires_at(deadline);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    co_await run_tick(tick, wake);
  }
}

}  // namespace

util::Result<Batch, StoreError> sweep_batch(const store::DbHandle& db, std::int64_t now_nanos) {
  auto conn = db->connection();
  if (!conn) return util::Err{StoreError(StoreErrorKind::Transaction, std::move(conn).error())};

  // The keys are read before the write transaction, which then holds the writers
  // off for the deletions alone; each is checked again as it is deleted, since a
  // put may have replaced the value meanwhile.
  std::vector<Stale> stale;
  for (Range range : expired_ranges(now_nanos)) {
    const int room = kBatchRows - static_cast<int>(stale.size());
    if (room == 0) break;
    auto found = expired_keys(**conn, range, room, stale);
    if (!found) return util::Err{std::move(found).error()};
    if (!*found) return Batch{};  // no table, nothing to delete
  }
  if (stale.empty()) return Batch{};

  auto txn = store::WriteTxn::begin(**conn);
  if (!txn) return util::Err{StoreError(StoreErrorKind::Transaction, std::move(txn).error())};
  const auto started = std::chrono::steady_clock::now();
  auto del = (*conn)->statement(store::Sql::DeleteExpired);
  if (!del) return util::Err{StoreError(StoreErrorKind::Storage, std::move(del).error())};
  Batch batch;
  batch.more = stale.size() == static_cast<std::size_t>(kBatchRows);
  std::vector<std::string> deleted;
  for (auto& [key, range] : stale) {
    store::StmtUse use(*del);
    store::bind_text(use.get(), 1, key);
    bind_header(use.get(), 2, encoding::expiry_header(range.low));
    bind_header(use.get(), 3, encoding::expiry_header(range.high));
    int rc = sqlite3_step(use.get());
    if (rc != SQLITE_DONE) return util::Err{StoreError(StoreErrorKind::Storage, (*conn)->error(rc))};
    if (sqlite3_changes64((*conn)->raw()) > 0) deleted.push_back(std::move(key));
    if (std::chrono::steady_clock::now() - started >= kBatchTime && &range != &stale.back().range) {
      batch.more = true;
      break;
    }
  }
  if (auto st = txn->commit(); !st)
    return util::Err{StoreError(StoreErrorKind::Commit, std::move(st).error())};
  batch.deleted = deleted.size();
  db->deleted(deleted);
  return batch;
}

util::Result<std::uint64_t, StoreError> sweep_stale(const store::DbHandle& db, std::int64_t now_nanos) {
  std::uint64_t deleted = 0;
  for (;;) {
    auto batch = sweep_batch(db, now_nanos);
    if (!batch) return util::Err{std::move(batch).error()};
    deleted += batch->deleted;
    // A full batch that deleted nothing found only rows it cannot remove (a key stored
    // as bytes by another program, values stored anew meanwhile): the same batch would
    // come round again for ever. The next sweep tries once more.
    if (!batch->more || batch->deleted == 0) return deleted;
  }
}

void run_every(boost::asio::io_context& io, util::Duration interval, Tick tick) {
  // On a strand, so that a tick's end posted from another thread is ordered with the loop.
  boost::asio::co_spawn(boost::asio::make_strand(io), tick_loop(interval, std::move(tick)),
                        boost::asio::detached);
}

void start_eviction_worker(boost::asio::io_context& io, store::Store store, util::Duration interval) {
  if (store.ttl().is_zero() || interval.is_zero()) return;
  // The sweep waits on the database: it runs on the blocking pool, never on the
  // context that also runs the accept loops and the signals. The job holds the
  // database only: a queued job holding the pool would keep it alive.
  run_every(io, interval, [store = std::move(store)](std::function<void()> done) {
    store.blocking().post([db = store.db(), done = std::move(done)] {
      sweep_once(db);
      done();
    });
  });
}

}  // namespace cache::eviction
