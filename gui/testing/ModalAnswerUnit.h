#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QString>
#include <QTimer>
#include <functional>

// For window tests: what a modal message box showed.
struct TSeenMessage {
  bool Shown = false;
  QString Title;
  QString Text;
  QMessageBox::Icon Icon = QMessageBox::NoIcon;
  Qt::TextFormat Format = Qt::AutoText;
};

// Polls every 10 ms (up to `timeoutMs`) for an active modal widget of type T and
// runs `act` on the first one found. Arm it right before the action that opens
// the window. Test code only.
template <typename T>
void ActOnNextModal(std::function<void(T*)> act, int timeoutMs = 5000) {
  auto* timer = new QTimer(qApp);
  auto* clock = new QElapsedTimer();
  clock->start();
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, clock, act, timeoutMs] {
    auto* w = qobject_cast<T*>(QApplication::activeModalWidget());
    if (w == nullptr && clock->elapsed() < timeoutMs) return;
    timer->stop();
    timer->deleteLater();
    delete clock;
    if (w != nullptr) act(w);
  });
  timer->start();
}

// Records what `box` shows into *seen.
inline void RecordMessageBox(const QMessageBox* box, TSeenMessage* seen) {
  seen->Shown = true;
  seen->Title = box->windowTitle();
  seen->Text = box->text();
  seen->Icon = box->icon();
  seen->Format = box->textFormat();
}

// Waits for the next modal message box, records what it shows into *seen and
// presses OK.
inline void AnswerNextMessageBox(TSeenMessage* seen, int timeoutMs = 5000) {
  ActOnNextModal<QMessageBox>(
      [seen](QMessageBox* box) {
        RecordMessageBox(box, seen);
        box->accept();
      },
      timeoutMs);
}
