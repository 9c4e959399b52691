#pragma once

#include <functional>
#include <unistd.h>

#include <sys/types.h>
#include <sys/wait.h>

// Runs `body` in a forked child that, when the tests run as root, first drops to
// the user and group "nobody" (65534), so that file permissions apply as they do
// to an ordinary desk account. Returns the body's result, or -1 when the child
// did not exit normally. Test code only; the body must not use GoogleTest
// assertions (they would report in the child).
inline int RunUnprivileged(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(125);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
