/*
 * Wraps the socket calls whose form differs between Windows and POSIX: opening, duplicating,
 * identifying and closing a descriptor, and setting TCP keep-alive. Errors come back as text
 * naming the call, with strerror's message on POSIX and the WSAGetLastError number on Windows. On
 * POSIX, new descriptors are asked to be close-on-exec.
 */
#include "platform/socket_options.hpp"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform {

namespace {

#ifdef _WIN32
using OptValue = DWORD;
#else
using OptValue = int;
#endif

util::Status<std::string> set_int(NativeSocket socket, int level, int name, OptValue value, const char* what) {
#ifdef _WIN32
  // Windows setsockopt takes the value through a char pointer, and OptValue is DWORD there.
  const int rc = ::setsockopt(static_cast<SOCKET>(socket), level, name, reinterpret_cast<const char*>(&value),
                              sizeof value);
  if (rc != 0) return util::Err{std::string("setsockopt ") + what + ": error " + std::to_string(WSAGetLastError())};
#else
  if (::setsockopt(socket, level, name, &value, sizeof value) != 0) {
    return util::Err{std::string("setsockopt ") + what + ": " + std::strerror(errno)};
  }
#endif
  return util::kOk;
}

#ifdef _WIN32
std::string wsa_error(const char* what) { return std::string(what) + ": error " + std::to_string(WSAGetLastError()); }
#else
std::string errno_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }
#endif

}  // namespace

util::Result<NativeSocket, std::string> open_socket(int family, int type, int protocol) {
#ifdef _WIN32
  const SOCKET s = ::socket(family, type, protocol);
  if (s == INVALID_SOCKET) return util::Err{wsa_error("socket")};
  return static_cast<NativeSocket>(s);
#else
  // Not inherited by a program the process starts.
#ifdef SOCK_CLOEXEC
  const int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
#else
  const int s = ::socket(family, type, protocol);
  // Without SOCK_CLOEXEC the flag is set in a second step, so a program started by another thread
  // in between can still inherit the socket.
  if (s >= 0) ::fcntl(s, F_SETFD, FD_CLOEXEC);
#endif
  if (s < 0) return util::Err{errno_error("socket")};
  return s;
#endif
}

util::Result<NativeSocket, std::string> duplicate_socket(NativeSocket socket) {
#ifdef _WIN32
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(static_cast<SOCKET>(socket), ::GetCurrentProcessId(), &info) != 0) {
    return util::Err{wsa_error("WSADuplicateSocket")};
  }
  // Passing FROM_PROTOCOL_INFO for family, type and protocol takes all three from the info
  // WSADuplicateSocketW filled in for this same process.
  const SOCKET s = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, 0);
  if (s == INVALID_SOCKET) return util::Err{wsa_error("WSASocket")};
  return static_cast<NativeSocket>(s);
#else
  // F_DUPFD_CLOEXEC takes the lowest free descriptor from 0 up and sets close-on-exec in the same
  // step.
  const int s = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (s < 0) return util::Err{errno_error("dup")};
  return s;
#endif
}

std::optional<std::uint64_t> socket_identity(NativeSocket socket) noexcept {
#ifdef _WIN32
  // A handle is not given out again while it is open; nothing finer is at hand.
  return static_cast<std::uint64_t>(socket);
#else
  struct stat st {};
  // fstat fails on a descriptor that is not open, which gives nothing; otherwise the socket's
  // inode number stands for it.
  if (::fstat(socket, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
#endif
}

void close_socket(NativeSocket socket) noexcept {
#ifdef _WIN32
  ::closesocket(static_cast<SOCKET>(socket));
#else
  ::close(socket);
#endif
}

util::Status<std::string> set_tcp_keepalive(NativeSocket socket, const KeepAlive& keepalive) {
  const auto idle = static_cast<OptValue>(keepalive.idle.count());
  const auto interval = static_cast<OptValue>(keepalive.interval.count());
  const auto probes = static_cast<OptValue>(keepalive.probes);
  // Keep-alive is switched on first; each later option is set only when the one before it
  // succeeded, so a failure leaves the earlier ones in place.
  if (auto r = set_int(socket, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"); !r) return r;
#if defined(__APPLE__)
  // macOS names the idle time TCP_KEEPALIVE.
  if (auto r = set_int(socket, IPPROTO_TCP, TCP_KEEPALIVE, idle, "TCP_KEEPALIVE"); !r) return r;
#else
  if (auto r = set_int(socket, IPPROTO_TCP, TCP_KEEPIDLE, idle, "TCP_KEEPIDLE"); !r) return r;
#endif
  if (auto r = set_int(socket, IPPROTO_TCP, TCP_KEEPINTVL, interval, "TCP_KEEPINTVL"); !r) return r;
  return set_int(socket, IPPROTO_TCP, TCP_KEEPCNT, probes, "TCP_KEEPCNT");
}

}  // namespace platform
