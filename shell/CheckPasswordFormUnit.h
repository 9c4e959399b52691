#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

// The administrator password prompt: closes with OK only for the password in
// force; a wrong entry shows "密码错误 ！" and the prompt stays open with the text
// still in the edit. No limit on attempts; Cancel, Esc or the close box leave it.
class TCheckPasswordForm : public QDialog {
  Q_OBJECT

 public:
  explicit TCheckPasswordForm(QWidget* owner);

  QLabel* Image1;
  QLabel* Label1;
  QLineEdit* edtPswd;
  QPushButton* btnOK;
  QPushButton* btnCancel;

 private:
  void btnOKClick();
};

// Shows the prompt owned by the main window; true exactly when it closed with OK.
bool CheckAdminPassword();
