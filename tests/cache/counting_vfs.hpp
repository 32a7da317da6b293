/*
 * Each open file is a File header with the underlying VFS's file object placed right after it.
 * Every io method forwards to that object, and only x_read also bumps the shared counters by file
 * kind. install_counting_vfs copies the default VFS once, replaces xOpen and forwards xDelete,
 * xAccess and xFullPathname.
 */
#pragma once
// A VFS over the default one that counts the reads of the database file and of its
// write-ahead log, to see how many pages an operation touches. Installed as the
// default before the first connection opens.

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace cache::testing {

// Counts read calls rather than distinct pages, so a page read twice counts twice; atomic so reads
// on any thread are counted without a lock, and nothing here resets them.
struct PageReads {
  std::atomic<std::uint64_t> db{0};
  std::atomic<std::uint64_t> wal{0};
  std::atomic<std::uint64_t> db_bytes{0};
  std::atomic<std::uint64_t> wal_bytes{0};

  // Only database and log reads; Kind::Other files are not counted.
  std::uint64_t pages() const { return db.load() + wal.load(); }
  std::uint64_t bytes() const { return db_bytes.load() + wal_bytes.load(); }
};

// A function-local static gives one process-wide counter set, built on first use.
inline PageReads& page_reads() {
  static PageReads r;
  return r;
}

namespace counting_vfs_detail {

enum class Kind { Db, Wal, Other };

// base must come first so SQLite's sqlite3_file* casts to File*; the real file starts sizeof(File)
// bytes in, which is why szOsFile adds sizeof(File).
struct File {
  sqlite3_file base;
  Kind kind;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

// The VFS that was the default at install time; every forwarding call goes to it.
inline sqlite3_vfs* g_real = nullptr;

inline File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

inline int x_close(sqlite3_file* f) { return as_file(f)->real()->pMethods->xClose(as_file(f)->real()); }
// Counts before delegating, so failed reads are counted too.
inline int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  File* file = as_file(f);
  auto& r = page_reads();
  if (file->kind == Kind::Db) {
    ++r.db;
    r.db_bytes += static_cast<std::uint64_t>(n);
  } else if (file->kind == Kind::Wal) {
    ++r.wal;
    r.wal_bytes += static_cast<std::uint64_t>(n);
  }
  return file->real()->pMethods->xRead(file->real(), buf, n, off);
}
inline int x_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return as_file(f)->real()->pMethods->xWrite(as_file(f)->real(), b, n, o);
}
inline int x_truncate(sqlite3_file* f, sqlite3_int64 s) {
  return as_file(f)->real()->pMethods->xTruncate(as_file(f)->real(), s);
}
inline int x_sync(sqlite3_file* f, int fl) { return as_file(f)->real()->pMethods->xSync(as_file(f)->real(), fl); }
inline int x_size(sqlite3_file* f, sqlite3_int64* s) {
  return as_file(f)->real()->pMethods->xFileSize(as_file(f)->real(), s);
}
inline int x_lock(sqlite3_file* f, int l) { return as_file(f)->real()->pMethods->xLock(as_file(f)->real(), l); }
inline int x_unlock(sqlite3_file* f, int l) { return as_file(f)->real()->pMethods->xUnlock(as_file(f)->real(), l); }
inline int x_check(sqlite3_file* f, int* o) {
  return as_file(f)->real()->pMethods->xCheckReservedLock(as_file(f)->real(), o);
}
inline int x_control(sqlite3_file* f, int op, void* a) {
  return as_file(f)->real()->pMethods->xFileControl(as_file(f)->real(), op, a);
}
inline int x_sector(sqlite3_file* f) { return as_file(f)->real()->pMethods->xSectorSize(as_file(f)->real()); }
inline int x_chars(sqlite3_file* f) {
  return as_file(f)->real()->pMethods->xDeviceCharacteristics(as_file(f)->real());
}
inline int x_shm_map(sqlite3_file* f, int i, int sz, int ext, void volatile** p) {
  return as_file(f)->real()->pMethods->xShmMap(as_file(f)->real(), i, sz, ext, p);
}
inline int x_shm_lock(sqlite3_file* f, int o, int n, int fl) {
  return as_file(f)->real()->pMethods->xShmLock(as_file(f)->real(), o, n, fl);
}
inline void x_shm_barrier(sqlite3_file* f) { as_file(f)->real()->pMethods->xShmBarrier(as_file(f)->real()); }
inline int x_shm_unmap(sqlite3_file* f, int d) {
  return as_file(f)->real()->pMethods->xShmUnmap(as_file(f)->real(), d);
}
inline int x_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
  return as_file(f)->real()->pMethods->xFetch(as_file(f)->real(), o, n, p);
}
inline int x_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
  return as_file(f)->real()->pMethods->xUnfetch(as_file(f)->real(), o, p);
}

// Version 3 table, which includes the shared-memory and memory-map entries, in sqlite3_io_methods
// field order.
inline const sqlite3_io_methods kMethods = {3,         x_close,   x_read,      x_write,       x_truncate, x_sync,
                                            x_size,    x_lock,    x_unlock,    x_check,       x_control,  x_sector,
                                            x_chars,   x_shm_map, x_shm_lock,  x_shm_barrier, x_shm_unmap,
                                            x_fetch,   x_unfetch};

inline int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  File* file = as_file(f);
  // Cleared first: SQLite calls xClose only when pMethods is set, so a failed open leaves nothing
  // to close.
  file->base.pMethods = nullptr;
  int rc = g_real->xOpen(g_real, name, file->real(), flags, out);
  if (rc != SQLITE_OK) return rc;
  // The main-database flag is tested first; a journal or temp file gives Other.
  file->kind = (flags & SQLITE_OPEN_MAIN_DB) ? Kind::Db : (flags & SQLITE_OPEN_WAL) ? Kind::Wal : Kind::Other;
  file->base.pMethods = &kMethods;
  return SQLITE_OK;
}

}  // namespace counting_vfs_detail

// Makes the counting VFS the default, once. Call before any connection opens.
inline void install_counting_vfs() {
  using namespace counting_vfs_detail;
  // Static initialisation runs the lambda once, even with concurrent callers.
  static const bool installed = [] {
    // Static because SQLite keeps the pointer after registration.
    static sqlite3_vfs vfs;
    g_real = sqlite3_vfs_find(nullptr);
    // Copies every member of the real VFS; only those assigned below differ.
    vfs = *g_real;
    vfs.zName = "counting";
    vfs.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
    vfs.pAppData = nullptr;
    vfs.xOpen = x_open;
    vfs.xDelete = [](sqlite3_vfs*, const char* n, int s) { return g_real->xDelete(g_real, n, s); };
    vfs.xAccess = [](sqlite3_vfs*, const char* n, int f, int* o) { return g_real->xAccess(g_real, n, f, o); };
    vfs.xFullPathname = [](sqlite3_vfs*, const char* n, int sz, char* o) {
      return g_real->xFullPathname(g_real, n, sz, o);
    };
    // The argument 1 makes this VFS the default for connections opened afterwards.
    return sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
  }();
  (void)installed;
}

}  // namespace cache::testing
