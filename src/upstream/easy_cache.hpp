#pragma once
// Spare easy handles, reset and ready for the next transfer: a fresh handle costs
// several allocations (its buffers among them) on every request.

#include <cstddef>
#include <mutex>
#include <vector>

#include "upstream/curl_handles.hpp"

namespace upstream::detail {

class EasyCache {
 public:
  static constexpr std::size_t kMaxSpare = 256;

  explicit EasyCache(std::size_t max_spare = kMaxSpare) : max_spare_(max_spare) {}

  // A reset handle, or a new one; null only when curl cannot allocate.
  EasyHandle take() {
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        EasyHandle e = std::move(spare_.back());
        spare_.pop_back();
        return e;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  // Only for a handle that no multi handle holds any more.
  void give(EasyHandle e) {
    if (!e) return;
    curl_easy_reset(e.get());
    std::lock_guard lock(mu_);
    if (spare_.size() < max_spare_) spare_.push_back(std::move(e));
  }

 private:
  const std::size_t max_spare_;
  std::mutex mu_;
  std::vector<EasyHandle> spare_;
};

}  // namespace upstream::detail
