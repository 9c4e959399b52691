#pragma once

#include <QDialog>

#include "doorlocktest/DoorlockTestJobsUnit.h"

class QCheckBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;

// The door-lock test window: the operator opens and closes the encoder's port,
// beeps, reads, erases and writes cards by hand. A thin window over
// TDoorlockTestJobs; outcomes go to the log, the window shows only the card
// number read. It behaves as a plain form: no button is a default button,
// Enter in an edit box presses nothing and Esc does not close it (the close
// box does). The room texts pass through GBK as a PMS request's do.
class TDoorlockTestForm : public QDialog {
  Q_OBJECT

 public:
  TDoorlockTestForm();

  QPushButton* OpenPortBtn;
  QPushButton* beepBtn;
  QPushButton* ClosePortBtn;
  QLabel* Label2;
  QLineEdit* RoomBuildingCodeTxt;
  QLabel* Label3;
  QLineEdit* RoomFloorCodeTxt;
  QLabel* Label4;
  QLineEdit* RoomNoTxt;
  QLabel* Label7;
  QLineEdit* CheckInDateTimeTxt;
  QLabel* Label8;
  QLineEdit* CheckOutDateTimeTxt;
  QPushButton* WriteCardBtn;
  QCheckBox* IsCopyCheckBox;
  QLabel* Label1;
  QLineEdit* CardNoTxt;
  QPushButton* ReadCardBtn;
  QPushButton* EraseCardBtn;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void FormCreate();
  void OpenPortBtnClick();
  void ClosePortBtnClick();
  void beepBtnClick();
  void ReadCardBtnClick();
  void EraseCardBtnClick();
  void WriteCardBtnClick();

  TDoorlockTestJobs jobs_;
};

// Creates the test window without an owner, shows it modally and destroys it
// when it closes.
void ShowDoorlockTestForm();
