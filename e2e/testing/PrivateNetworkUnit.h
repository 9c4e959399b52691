#pragma once

// Test support: a network namespace of the test's own, holding nothing but a
// loopback device, so a test can make a peer vanish without FIN or reset by
// taking that device down: nothing outside the namespace is touched, and the
// programs the test starts while it lasts share it. Needs CAP_SYS_ADMIN (root
// in CI). Test code only.

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include <net/if.h>
#include <sys/socket.h>

namespace vesk_testing {

class TPrivateNetwork {
 public:
  // Moves the calling thread (and the processes it starts from now on) into a
  // new network namespace and brings its loopback device up. Entered() tells
  // whether it worked; Why() says why not.
  TPrivateNetwork() {
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) {
      why_ = std::string("/proc/thread-self/ns/net: ") + std::strerror(errno);
      return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
      why_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    if (!SetLoopback(true)) why_ = "the loopback device does not come up";
  }
  // Back to the namespace the thread came from.
  ~TPrivateNetwork() {
    if (entered_) static_cast<void>(setns(home_, CLONE_NEWNET));
    if (home_ >= 0) close(home_);
  }
  TPrivateNetwork(const TPrivateNetwork&) = delete;
  TPrivateNetwork& operator=(const TPrivateNetwork&) = delete;

  bool Entered() const { return entered_ && why_.empty(); }
  const std::string& Why() const { return why_; }

  // Down: every packet between the namespace's programs is lost from now on,
  // and no end sees FIN or reset. True when done.
  bool SetLoopback(bool up) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool done = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (done) {
      if (up) {
        request.ifr_flags |= IFF_UP;
      } else {
        request.ifr_flags &= ~IFF_UP;
      }
      done = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    close(fd);
    return done;
  }

 private:
  int home_ = -1;
  bool entered_ = false;
  std::string why_;
};

}  // namespace vesk_testing
