#include "shell/InstanceLockUnit.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <sys/file.h>

TInstanceLock::TInstanceLock(const std::filesystem::path& folder)
    : fileName_(folder / kInstanceLockFileName) {
  // Read access is enough for flock, so a lock file that another member of the
  // folder's group created without group write still works.
  do {
    fd_ = ::open(fileName_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    error_ = PosixError(fileName_.string(), errno);
    return;
  }
  int rc = 0;
  do {
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    state_ = TState::kHeld;
    return;
  }
  const int err = errno;
  ::close(fd_);
  fd_ = -1;
  if (err == EWOULDBLOCK) {
    state_ = TState::kInUse;
  } else {
    error_ = PosixError(fileName_.string(), err);
  }
}

TInstanceLock::~TInstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}
