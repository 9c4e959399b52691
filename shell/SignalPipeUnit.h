#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM and SIGINT into a Qt signal on the UI thread: the handler only
// writes a byte to a pipe (async-signal-safe) and a QSocketNotifier reads it.
// Create one after the QApplication, before any other thread starts.
class TSignalPipe : public QObject {
  Q_OBJECT

 public:
  explicit TSignalPipe(QObject* parent = nullptr);
  ~TSignalPipe() override;

 signals:
  void CloseRequested();

 private:
  QSocketNotifier* notifier_ = nullptr;
};
