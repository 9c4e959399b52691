#pragma once

#include <filesystem>
#include <functional>

#include <sys/stat.h>
#include <sys/types.h>

#include "simulator/SimStateUnit.h"

// Where the simulated encoder keeps its state: `dir`/veskcom-sim.state, or the
// path in the environment variable VESKCOM_SIM_STATE when it is set and not
// empty (tests point it into a temporary folder).
std::filesystem::path SimStatePath(const std::filesystem::path& dir);

// The simulator's two files, shared by every process that loads the library
// and by the veskcom-sim tool:
//   <state>        the state (TSimState as text). Only ever replaced whole: a
//                  temporary file in the same folder, renamed over it, so a
//                  reader sees the old or the new file, never part of one. Not
//                  forced to disk: it is test state, not a record.
//   <state>.calls  the counters (TSimCounts as text), rewritten in place. Its
//                  flock is the lock that serialises every change of either
//                  file between processes.
// The state is re-read only when the file changed: another inode, size or
// modification time. The copy read last stays open, so its inode number cannot
// be given to a newer file while it is cached. A call that changes nothing
// does not write the state file.
//
// Not thread-safe: one thread at a time (the library holds its own mutex).
// Failures: a folder that cannot be written keeps the state and the counters
// in this process only; Update and Reset then return false. A file that cannot
// be read counts as the fresh state.
class TSimStore {
 public:
  explicit TSimStore(std::filesystem::path statePath);
  ~TSimStore();
  TSimStore(const TSimStore&) = delete;
  TSimStore& operator=(const TSimStore&) = delete;

  const std::filesystem::path& StatePath() const { return statePath_; }
  std::filesystem::path CallsPath() const;

  // The state as the file holds it now.
  const TSimState& Current();

  // Under the file lock: brings the state up to date, runs `change` on it,
  // replaces the state file when `change` altered the state, and adds `delta`
  // to the counters (the calls file is left alone when `delta` is all zero).
  // False when a file could not be written.
  [[nodiscard]] bool Update(const std::function<void(TSimState&)>& change, const TSimCounts& delta);

  // The counters as the calls file holds them now.
  TSimCounts Counts();

  // Under the file lock: removes the state file (the next read gives the fresh
  // state) and zeroes the counters.
  [[nodiscard]] bool Reset();

 private:
  class TLockGuard;
  void Refresh();  // re-reads the state file if it changed
  [[nodiscard]] bool WriteState(const TSimState& state);
  [[nodiscard]] bool OpenCalls();       // (re)opens the calls file for this process
  TSimCounts ReadCountsLocked() const;  // REQUIRES: the file lock held.
  [[nodiscard]] bool WriteCountsLocked(const TSimCounts& counts);  // REQUIRES: the file lock.

  std::filesystem::path statePath_;
  TSimState state_;      // the state last read or written
  bool cached_ = false;  // state_ came from the file described by cached_*
  int pinFd_ = -1;       // open on the file state_ was read from (or written to)
  struct stat cachedStat_ {};
  int callsFd_ = -1;  // the calls file, opened by callsPid_
  pid_t callsPid_ = -1;
  TSimCounts memoryCounts_;  // the counters when the calls file cannot be used
};
