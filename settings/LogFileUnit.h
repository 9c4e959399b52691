#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/DateTimeUnit.h"

class TSysOption;

// The interface's trace: one GBK text file per start-up day beside the
// executable, each entry "yyyy-mm-dd hh:nn:ss <text>" CR LF.
//
// Thread-safe: WriteLine may be called from any thread; mu_ (the log lock) is
// held from opening the file to closing it, so entries never interleave and
// appear in the order the callers took the lock. The log lock is a leaf:
// nothing else is taken while it is held. The file is not held open between
// entries. Failures (folder not writable, disk full) lose the entry silently;
// nothing is reported and the next call tries again.
class TLogFile {
 public:
  // `options` decides through its WriteLog field whether entries are written;
  // it must outlive the log (nullptr: always write).
  TLogFile(std::filesystem::path fileName, const TSysOption* options);
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  const std::filesystem::path FileName;

  // Appends one entry stamped with the process clock's time; the text (UTF-8)
  // is written as GBK, '?' for what GBK cannot hold.
  void WriteLine(std::string_view text) const;

 private:
  const TSysOption* options_;
  const bool root_;  // the process runs as root, which the kernel lets write any file
  mutable std::mutex mu_;
};

// <folder>/<yyyymmdd>.LOG for the day of `day`.
std::filesystem::path DailyLogFileName(const std::filesystem::path& folder, TDateTime day);

// The process-wide log; set at start-up, never freed while the process runs.
extern TLogFile* LogFile;
