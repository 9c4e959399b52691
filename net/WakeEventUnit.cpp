#include "net/WakeEventUnit.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include <sys/eventfd.h>

TStatus TWakeEvent::Open() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return TStatus::Error(errno, std::strerror(errno));
  fd_.Reset(fd);
  return TStatus::Ok();
}

void TWakeEvent::Signal() {
  if (!fd_.Valid()) return;
  const uint64_t one = 1;
  // Fails only when the counter is full, which leaves it signalled anyway.
  const ssize_t written = ::write(fd_.Get(), &one, sizeof one);
  static_cast<void>(written);
}

bool TWakeEvent::Take() {
  if (!fd_.Valid()) return false;
  uint64_t count = 0;
  // Reading resets the counter: signals before it count as one.
  return ::read(fd_.Get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}
