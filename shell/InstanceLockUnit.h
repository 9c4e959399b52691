#pragma once

#include <filesystem>

#include "common/StatusUnit.h"

// Keeps a second VeskDoorLock off an application folder that one already
// serves. Two servers on one folder would share the issue counter in
// Option.ini, the record file and the encoder with no common lock, so the
// first one to start holds an exclusive flock on <folder>/VeskDoorLock.lock
// for its whole run and every later one finds it taken.
//
// The lock belongs to the open file description, so it also excludes a second
// lock object in the same process, and it goes away with the process however
// that ends (no stale lock after a crash or SIGKILL). The file itself is left
// in place: removing it could let two processes lock two different files.
// Not thread-safe; one object per process, made at start-up.
class TInstanceLock {
 public:
  enum class TState {
    kHeld,        // this object holds the lock until it is destroyed
    kInUse,       // another open description holds it: another instance runs
    kUnavailable  // the lock file could not be opened or locked (see Error())
  };

  // Opens (creating when missing, mode 0666 less the umask) and tries to lock
  // <folder>/VeskDoorLock.lock without waiting.
  explicit TInstanceLock(const std::filesystem::path& folder);
  ~TInstanceLock();
  TInstanceLock(const TInstanceLock&) = delete;
  TInstanceLock& operator=(const TInstanceLock&) = delete;

  TState State() const { return state_; }
  // Why the lock is Unavailable; ok otherwise.
  const TStatus& Error() const { return error_; }
  const std::filesystem::path& FileName() const { return fileName_; }

 private:
  std::filesystem::path fileName_;
  int fd_ = -1;  // Owned; closing it releases the lock.
  TState state_ = TState::kUnavailable;
  TStatus error_;
};

// The name of the lock file in the application folder.
inline constexpr const char* kInstanceLockFileName = "VeskDoorLock.lock";
