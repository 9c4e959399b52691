#pragma once

// Test support: a SQLite VFS that passes everything to the default one and,
// while a test asks it to, fails every write to a database or journal file
// with a result code of the test's choice (SQLITE_FULL for a full disk,
// SQLITE_IOERR_WRITE for a failing disk). Test code only.
//
// While a TFaultVfs lives it is the default VFS, so every connection opened in
// that time goes through it; such connections must be closed before it ends.
// One at a time.

#include <atomic>
#include <cassert>
#include <cstddef>

#include <sqlite3.h>

namespace vesk_testing {

class TFaultVfs {
 public:
  TFaultVfs() {
    assert(current_ == nullptr);
    real_ = sqlite3_vfs_find(nullptr);
    // The real VFS's own functions and its application data are kept, so the
    // functions not wrapped here work unchanged; only opening a file is ours.
    vfs_ = *real_;
    vfs_.zName = "vesk-fault";
    vfs_.szOsFile = static_cast<int>(kRealOffset) + real_->szOsFile;
    vfs_.xOpen = &Open;
    current_ = this;
    sqlite3_vfs_register(&vfs_, /*makeDflt=*/1);
  }
  ~TFaultVfs() {
    sqlite3_vfs_register(real_, /*makeDflt=*/1);
    sqlite3_vfs_unregister(&vfs_);
    current_ = nullptr;
  }
  TFaultVfs(const TFaultVfs&) = delete;
  TFaultVfs& operator=(const TFaultVfs&) = delete;

  // Every write from now on fails with `code` (0: writes work again).
  void FailWrites(int code) { failWrites_ = code; }

 private:
  // Our file: the methods pointer SQLite sees, then the real file.
  struct TFile {
    sqlite3_file Base;
    sqlite3_file* Real;
  };
  static constexpr size_t kRealOffset = (sizeof(TFile) + 15) / 16 * 16;

  static sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<TFile*>(file)->Real; }

  static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* outFlags) {
    auto* ours = reinterpret_cast<TFile*>(file);
    ours->Real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
    const int rc = current_->real_->xOpen(current_->real_, name, ours->Real, flags, outFlags);
    file->pMethods = ours->Real->pMethods != nullptr ? &kMethods : nullptr;
    return rc;
  }

  static int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
  static int Read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
    return Real(f)->pMethods->xRead(Real(f), buf, amount, offset);
  }
  static int Write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
    if (const int code = current_->failWrites_.load(); code != 0) return code;
    return Real(f)->pMethods->xWrite(Real(f), buf, amount, offset);
  }
  static int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    return Real(f)->pMethods->xTruncate(Real(f), size);
  }
  static int Sync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
  static int FileSize(sqlite3_file* f, sqlite3_int64* size) {
    return Real(f)->pMethods->xFileSize(Real(f), size);
  }
  static int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
  static int Unlock(sqlite3_file* f, int level) {
    return Real(f)->pMethods->xUnlock(Real(f), level);
  }
  static int CheckReservedLock(sqlite3_file* f, int* out) {
    return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
  }
  static int FileControl(sqlite3_file* f, int op, void* arg) {
    return Real(f)->pMethods->xFileControl(Real(f), op, arg);
  }
  static int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
  static int DeviceCharacteristics(sqlite3_file* f) {
    return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
  }
  static int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
  }
  static int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
  }
  static void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
  static int ShmUnmap(sqlite3_file* f, int deleteFlag) {
    return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag);
  }
  // No memory-mapped reads: every page goes through Read().
  static int Fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
    *out = nullptr;
    return SQLITE_OK;
  }
  static int Unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

  static constexpr sqlite3_io_methods kMethods = {
      3,
      Close,
      Read,
      Write,
      Truncate,
      Sync,
      FileSize,
      Lock,
      Unlock,
      CheckReservedLock,
      FileControl,
      SectorSize,
      DeviceCharacteristics,
      ShmMap,
      ShmLock,
      ShmBarrier,
      ShmUnmap,
      Fetch,
      Unfetch,
  };

  static inline TFaultVfs* current_ = nullptr;
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  std::atomic<int> failWrites_{0};
};

}  // namespace vesk_testing
