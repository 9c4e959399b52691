#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

// Sets a new administrator password: both entries must agree exactly; then the
// password is set, all system options are saved and "管理员密码更改成功！" is
// shown. A save error is shown titled with the application title and the
// window stays open. The old password is not asked here: the action that opens
// the window already asked.
class TChangePasswordForm : public QDialog {
  Q_OBJECT

 public:
  explicit TChangePasswordForm(QWidget* owner);

  QLabel* Image1;
  QLabel* Label1;
  QLabel* Label2;
  QLineEdit* edtPswd;
  QLineEdit* edtConfirmPswd;
  QPushButton* btnOK;
  QPushButton* btnCancel;

 private:
  void btnOKClick();
};

// Shows the change window owned by the main window; its result is not looked at.
void ChangeAdminPassword();
