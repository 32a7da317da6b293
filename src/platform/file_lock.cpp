#include "platform/file_lock.hpp"

#include <utility>

#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#else
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#endif

namespace platform {

namespace {
std::error_code busy() { return std::make_error_code(std::errc::resource_unavailable_try_again); }
}  // namespace

#ifdef _WIN32

// Byte-range locks on Windows are per handle, so a second handle of this process is
// refused too. The range lies far beyond the bytes the database locks itself.
struct FileLock::Handle {
  HANDLE file = INVALID_HANDLE_VALUE;
};

namespace {
constexpr DWORD kLockOffsetHigh = 0xFFFFFFF0;

OVERLAPPED lock_range() {
  OVERLAPPED ov{};
  ov.OffsetHigh = kLockOffsetHigh;
  return ov;
}
}  // namespace

util::Result<FileLock, std::error_code> FileLock::acquire(const std::string& path) {
  HANDLE h = ::CreateFileW(std::filesystem::path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return util::Err{std::error_code(static_cast<int>(::GetLastError()), std::system_category())};
  OVERLAPPED ov = lock_range();
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    DWORD e = ::GetLastError();
    ::CloseHandle(h);
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return util::Err{busy()};
    return util::Err{std::error_code(static_cast<int>(e), std::system_category())};
  }
  return FileLock(new Handle{h});
}

// The database keeps its files open without delete sharing, so they cannot go away.
bool FileLock::is_at(const std::string&) const noexcept { return true; }

void FileLock::release() noexcept {
  if (handle_ == nullptr) return;
  OVERLAPPED ov = lock_range();
  ::UnlockFileEx(handle_->file, 0, 1, 0, &ov);
  ::CloseHandle(handle_->file);
  delete handle_;
  handle_ = nullptr;
}

#else

// flock() locks belong to the open file description, so they do not mix with the
// fcntl() byte-range locks the database takes on the same file. Closing any
// descriptor of a file drops this process's fcntl() locks on it, so a second lock
// attempt from this process is refused by the registry before a descriptor is opened.
struct FileLock::Handle {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};

namespace {

using FileId = std::pair<dev_t, ino_t>;

// Never destroyed: a worker thread that ends while the process exits can still drop the
// last handle on a lock, after the static destructors have run.
std::mutex& registry_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::set<FileId>& registry() {
  static auto* held = new std::set<FileId>;
  return *held;
}

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

util::Result<FileLock, std::error_code> FileLock::acquire(const std::string& path) {
  std::lock_guard guard(registry_mutex());
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && registry().contains({st.st_dev, st.st_ino})) return util::Err{busy()};

  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return util::Err{last_error()};
  if (::fstat(fd, &st) != 0) {
    auto ec = last_error();
    ::close(fd);
    return util::Err{ec};
  }
  if (registry().contains({st.st_dev, st.st_ino})) {
    // Another path to a file this process holds appeared since the stat above.
    ::close(fd);
    return util::Err{busy()};
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    auto ec = last_error();
    ::close(fd);
    if (ec == std::errc::operation_would_block) return util::Err{busy()};
    return util::Err{ec};
  }
  registry().insert({st.st_dev, st.st_ino});
  return FileLock(new Handle{fd, st.st_dev, st.st_ino});
}

bool FileLock::is_at(const std::string& path) const noexcept {
  if (handle_ == nullptr) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
  return st.st_dev == handle_->dev && st.st_ino == handle_->ino;
}

void FileLock::release() noexcept {
  if (handle_ == nullptr) return;
  std::lock_guard guard(registry_mutex());
  ::flock(handle_->fd, LOCK_UN);
  ::close(handle_->fd);
  registry().erase({handle_->dev, handle_->ino});
  delete handle_;
  handle_ = nullptr;
}

#endif

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

}  // namespace platform
