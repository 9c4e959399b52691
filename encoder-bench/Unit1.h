#pragma once

#include <QWidget>
#include <string>

#include "encoder-bench/EncoderBenchUnit.h"

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QStatusBar;

// EncoderBench's main window: open the encoder's port, read a card, write a
// card from typed values, release the port. Every library result is shown in
// a message box and in the status bar. A thin window over TEncoderBench; each
// handler body is guarded, so an error is shown in a critical box titled with
// the program's title and nothing crosses Qt's event loop. UI thread only.
class TForm1 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);

  QLabel* Label1;
  QComboBox* ComboBox1;
  QPushButton* Button1;
  QPushButton* Button5;
  QPushButton* Button4;
  QPushButton* Button7;
  QStatusBar* StatusBar1;
  QFrame* Panel2;
  QLabel* Label6;
  QLabel* Label2;
  QLineEdit* Edit1;
  QLabel* Label3;
  QLineEdit* Edit2;
  QFrame* Panel1;
  QLabel* Label7;
  QLabel* Label4;
  QLineEdit* Edit3;
  QLabel* Label5;
  QLineEdit* Edit4;
  QLabel* Label8;
  QLineEdit* Edit5;
  QLabel* Label10;
  QLabel* Label9;
  QLineEdit* Edit6;
  QLabel* Label12;
  QLabel* Label11;
  QLabel* Label13;
  QLineEdit* Edit7;
  QLabel* Label14;
  QLineEdit* Edit8;
  QLabel* Label15;

 private:
  void FormCreate();
  void Button1Click();
  void Button5Click();
  void Button4Click();
  void Button7Click();

  // A plain box: the program's title, `text`, no icon, an OK button.
  void ShowResultBox(const std::string& text);
  void ShowStatus(const std::string& text);
  void ShowButtons();

  TEncoderBench bench_;
};

// Names the application "EncoderBench", the title of its message boxes.
// Call once after the QApplication is created.
void NameEncoderBenchApplication();
