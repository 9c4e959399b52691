/*
 * Passes termination signals to the Qt event loop through one process-wide pipe.
 */
#include "shell/SignalPipeUnit.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int gPipe[2] = {-1, -1};

void OnSignal(int) {
  const char byte = 1;
  // The write may change errno, which the interrupted code might still read.
  const int saved = errno;
  (void)!::write(gPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

TSignalPipe::TSignalPipe(QObject* parent) : QObject(parent) {
  // On failure no handler is installed, so both signals keep their previous action.
  if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  notifier_ = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    char buf[16];
    // Drains the non-blocking pipe, so signals queued together emit CloseRequested once.
    while (::read(gPipe[0], buf, sizeof buf) > 0) {
    }
    emit CloseRequested();
  });
  struct sigaction sa {};
  sa.sa_handler = &OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

TSignalPipe::~TSignalPipe() {
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
}
