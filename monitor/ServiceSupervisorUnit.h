#pragma once

#include <QObject>
#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "monitor/ServiceNotifierUnit.h"

class QTimer;
class TDeskState;

// The process under a service manager (systemd, Type=notify): READY=1 when
// start-up is over, STATUS= with the desk's status line (ServiceStatusLine)
// each time the line changes, WATCHDOG=1 at half the watchdog interval, and
// STOPPING=1 once when shut-down begins. The line is made again on a timer
// and on each change of the desk state. The watchdog is pinged by a timer of
// the UI thread's event loop, so only while that loop turns: a hung UI thread
// stops the pings and the service manager restarts the process; a card job
// stuck at the encoder on a connection thread does not.
//
// Without NOTIFY_SOCKET it does nothing at all: no timer, no listener, no
// port sample. UI thread only; the desk state may be told things from any
// thread. Failures to notify are ignored (the program runs on regardless).
class TServiceSupervisor : public QObject {
  Q_OBJECT

 public:
  // How often the status line is made again while nothing is reported.
  static constexpr int kRefreshMilliseconds = 5000;

  // `desk` must outlive this. `samplePort` (may be empty) is asked on the UI
  // thread each time the line is made; it must never wait, and nullopt keeps
  // the last sample.
  TServiceSupervisor(TDeskState* desk, std::function<std::optional<bool>()> samplePort,
                     QObject* owner = nullptr);
  ~TServiceSupervisor() override;
  TServiceSupervisor(const TServiceSupervisor&) = delete;
  TServiceSupervisor& operator=(const TServiceSupervisor&) = delete;

  bool Enabled() const { return notifier_.Enabled(); }

  // Start-up is over: READY=1 and the first status line; starts the timers.
  // Once; later calls do nothing.
  void Ready();
  // Shut-down has begun: STOPPING=1 and the timers stop. Once; later calls
  // do nothing. Also called when the application is about to quit.
  void BeginStop();
  // Makes the status line and sends it when it changed.
  void Refresh();

 private:
  TServiceNotifier notifier_;
  TDeskState* const desk_;
  const std::function<std::optional<bool>()> samplePort_;
  QTimer* refreshTimer_ = nullptr;
  QTimer* watchdogTimer_ = nullptr;
  bool ready_ = false;
  bool stopping_ = false;
  std::string lastLine_;
  // A refresh is posted to the UI thread and not yet run: reports coalesce.
  std::atomic<bool> refreshPosted_{false};
};
