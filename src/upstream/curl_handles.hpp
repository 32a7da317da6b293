/*
 * Gives libcurl's easy and multi handles single ownership through unique_ptr with deleters that
 * call the matching cleanup. HeaderList is a move-only owner of a curl_slist that frees the whole
 * list when it is destroyed or replaced by a move.
 */
#pragma once
// Owning handles for libcurl objects.

#include <memory>
#include <string>

#include <curl/curl.h>

namespace upstream::detail {

struct EasyDeleter {
  void operator()(CURL* e) const noexcept { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};

using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// A header list for CURLOPT_HTTPHEADER.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  // The source is left null, so its destructor frees nothing; curl_slist_free_all does nothing on
  // null.
  HeaderList(HeaderList&& o) noexcept : head_(o.head_) { o.head_ = nullptr; }
  HeaderList& operator=(HeaderList&& o) noexcept {
    if (this != &o) {
      curl_slist_free_all(head_);
      head_ = o.head_;
      o.head_ = nullptr;
    }
    return *this;
  }
  ~HeaderList() { curl_slist_free_all(head_); }

  // curl_slist_append returns null on failure and leaves the old list as it was, so head_ changes
  // only on success and the lines already added stay owned. The caller has to check the result.
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(head_, line.c_str());
    if (next == nullptr) return false;
    head_ = next;
    return true;
  }
  curl_slist* get() const noexcept { return head_; }

 private:
  curl_slist* head_ = nullptr;
};

}  // namespace upstream::detail
