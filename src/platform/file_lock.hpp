#pragma once
// An exclusive advisory lock on a file, held until the object is destroyed. The
// file is created (mode 0666 less the umask) when it does not exist. A second lock
// on the same file fails, from another process and from this one alike.

#include <string>
#include <system_error>

#include "util/result.hpp"

namespace platform {

class FileLock {
 public:
  // errc::resource_unavailable_try_again (EWOULDBLOCK) when someone else holds it.
  static util::Result<FileLock, std::error_code> acquire(const std::string& path);

  // False once `path` no longer names the locked file (it was deleted or replaced);
  // true when that cannot be told.
  bool is_at(const std::string& path) const noexcept;

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  struct Handle;
  explicit FileLock(Handle* h) noexcept : handle_(h) {}
  void release() noexcept;

  Handle* handle_ = nullptr;
};

}  // namespace platform
