/*
 * Links the desk state to the service manager. Timer ticks and change reports both end in Refresh,
 * which samples the port, builds the line and sends it only if it differs from the last one
 * delivered. ready_ and stopping_ gate that path, so no status goes out before Ready or after
 * BeginStop. Reports from other threads cross over by a queued call.
 */
#include "monitor/ServiceSupervisorUnit.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <utility>

#include "common/ClockUnit.h"
#include "monitor/DeskStateUnit.h"
#include "monitor/ServiceStatusLineUnit.h"

TServiceSupervisor::TServiceSupervisor(TDeskState* desk,
                                       std::function<std::optional<bool>()> samplePort,
                                       QObject* owner)
    : QObject(owner), desk_(desk), samplePort_(std::move(samplePort)) {
  if (!notifier_.Enabled()) return;
  refreshTimer_ = new QTimer(this);
  refreshTimer_->setInterval(kRefreshMilliseconds);
  connect(refreshTimer_, &QTimer::timeout, this, &TServiceSupervisor::Refresh);
  if (const std::optional<std::chrono::microseconds> interval = notifier_.WatchdogInterval()) {
    watchdogTimer_ = new QTimer(this);
    // Half the interval, as the service manager asks; at least 1 ms.
    const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(*interval / 2);
    // 200000 microseconds give 100 ms. Without the lower bound a tiny interval would round to 0,
    // and a timer of 0 fires on every turn of the loop.
    watchdogTimer_->setInterval(std::max<std::chrono::milliseconds::rep>(half.count(), 1));
    connect(watchdogTimer_, &QTimer::timeout, this, [this] { (void)notifier_.Watchdog(); });
  }
  if (QCoreApplication* application = QCoreApplication::instance()) {
    connect(application, &QCoreApplication::aboutToQuit, this, &TServiceSupervisor::BeginStop);
  }
  desk_->SetChangeListener([this] {
    if (refreshPosted_.exchange(true)) return;
    QMetaObject::invokeMethod(
        this,
        [this] {
          // Cleared before the refresh, not after: a report that arrives while the line is being
          // made then posts another refresh instead of being lost.
          refreshPosted_.store(false);
          Refresh();
        },
        Qt::QueuedConnection);
  });
}

TServiceSupervisor::~TServiceSupervisor() {
  // After this no reporting thread can reach the supervisor; a refresh already
  // posted is dropped with the object by Qt.
  if (notifier_.Enabled()) desk_->SetChangeListener({});
}

void TServiceSupervisor::Ready() {
  if (!notifier_.Enabled() || ready_ || stopping_) return;
  // Set before the Refresh below, which returns at once while this is false.
  ready_ = true;
  (void)notifier_.Ready();
  if (watchdogTimer_ != nullptr) {
    (void)notifier_.Watchdog();
    watchdogTimer_->start();
  }
  Refresh();
  refreshTimer_->start();
}

void TServiceSupervisor::BeginStop() {
  if (!notifier_.Enabled() || stopping_) return;
  stopping_ = true;
  refreshTimer_->stop();
  if (watchdogTimer_ != nullptr) watchdogTimer_->stop();
  (void)notifier_.Stopping();
}

void TServiceSupervisor::Refresh() {
  if (!notifier_.Enabled() || !ready_ || stopping_) return;
  if (samplePort_) {
    if (const std::optional<bool> open = samplePort_()) desk_->ReportEncoderPort(*open);
  }
  std::string line = ServiceStatusLine(desk_->Snapshot(), ProcessClock().Now());
  if (line == lastLine_) return;
  // Remembered only once delivered, so a line that failed to go out is tried again at the next
  // refresh.
  if (notifier_.Status(line).IsOk()) lastLine_ = std::move(line);
}
