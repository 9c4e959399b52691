#pragma once

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QPushButton;

// The About window: product title, version, copyright and company.
class TAboutForm : public QDialog {
  Q_OBJECT

 public:
  TAboutForm();

  QLabel* Image1;
  QLabel* lblAppTitle;
  QLabel* lblVersion;
  QLabel* lblCopyright;
  QLabel* lblCompany;
  QPlainTextEdit* mmo;
  QPushButton* btnOK;

 private:
  void FormCreate();
};

// Shows the About window modally (no owner) and returns when it is closed.
void ShowAbout();
