#pragma once

#include <QWidget>

// EncoderBench's second window: empty, created at start and never shown.
class TForm2 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm2(QWidget* parent = nullptr);
};
