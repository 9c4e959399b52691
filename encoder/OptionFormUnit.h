#pragma once

#include <QDialog>

#include "encoder/OptionEditUnit.h"

class QComboBox;
class QLabel;
class QPushButton;
class TOption;

// The encoder options window: the operator picks (or types) the serial port of
// the encoder. OK stores the name and saves the options, then asks for a
// restart when the name changed; Cancel stores nothing. The rules live in
// TOptionEdit; this class only builds the controls and forwards the clicks.
// UI thread only. A save error is shown in the application's error box and the
// window stays open.
class TOptionForm : public QDialog {
  Q_OBJECT

 public:
  // Built centred on the main window (on the screen when there is none).
  // `option` must outlive the window.
  explicit TOptionForm(TOption& option, QWidget* parent = nullptr);

 private:
  void OKBtnClick();
  void CancelBtnClick();
  void CentreOnMainWindow();

  TOptionEdit edit_;
  QLabel* Label1 = nullptr;
  QComboBox* PortCmb = nullptr;
  QPushButton* OKBtn = nullptr;
  QPushButton* CancelBtn = nullptr;
};
