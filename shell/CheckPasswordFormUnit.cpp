/*
 * Asks for the administrator password and tells the caller whether it was right. The OK handler
 * accepts the dialog only after IsAdminPasswordEntry agrees, so CheckAdminPassword can rely on the
 * dialog result alone. A wrong entry leaves the modal loop running for another try.
 */
#include "shell/CheckPasswordFormUnit.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "gui/ControlUnit.h"
#include "gui/EventGuardUnit.h"
#include "gui/MessageBoxUnit.h"
#include "settings/SysOptionUnit.h"
#include "shell/AdminPasswordUnit.h"
#include "shell/FormStyleUnit.h"
#include "shell/GlyphUnit.h"
#include "shell/MainFormUnit.h"

namespace {
const QString kCaption = QStringLiteral("请输入管理员密码");
const QString kPasswordLabel = QStringLiteral("密码：");
const QString kOk = QStringLiteral("确定");
const QString kCancel = QStringLiteral("取消");
const QString kHintTitle = QStringLiteral("提示");
const QString kWrongPassword = QStringLiteral("密码错误 ！");
}  // namespace

TCheckPasswordForm::TCheckPasswordForm(QWidget* owner) : QDialog(owner) {
  setObjectName("CheckPasswordForm");
  SetDialogFrame(this, kCaption, QSize(306, 140));
  Image1 = MakeControl<QLabel>(this, "Image1", QRect(16, 24, 32, 32));
  Image1->setPixmap(LockPicture(32));
  Label1 = MakeControl<QLabel>(this, "Label1", QRect(64, 40, 48, 12));
  Label1->setText(kPasswordLabel);
  edtPswd = MakeControl<QLineEdit>(this, "edtPswd", QRect(112, 36, 170, 21));
  SetPasswordChar(edtPswd);
  btnOK = MakeControl<QPushButton>(this, "btnOK", QRect(118, 96, 75, 25));
  btnOK->setText(kOk);
  // Makes Enter in the edit work like a click on OK.
  btnOK->setDefault(true);
  btnCancel = MakeControl<QPushButton>(this, "btnCancel", QRect(208, 96, 75, 25));
  btnCancel->setText(kCancel);
  connect(btnOK, &QPushButton::clicked, this, &TCheckPasswordForm::btnOKClick);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  edtPswd->setFocus();
}

void TCheckPasswordForm::btnOKClick() {
  GuardHandler(this, [this] {
    // The null test comes first because the entry check needs an object. Without system options
    // every entry is treated as wrong, so the prompt fails closed.
    if (SystemOptions != nullptr &&
        IsAdminPasswordEntry(*SystemOptions, edtPswd->text().toStdString())) {
      accept();
      return;
    }
    // The dialog is neither accepted nor rejected here, so exec keeps running after the message.
    // The focus then returns to the edit, where the next attempt is typed.
    ShowMessage(this, kHintTitle, kWrongPassword, TMessageIcon::kCritical);
    edtPswd->setFocus();
  });
}

bool CheckAdminPassword() {
  TCheckPasswordForm form(MainForm);
  // Cancel and Esc end in reject, so they give false just like any close without a correct
  // password.
  return form.exec() == QDialog::Accepted;
}
