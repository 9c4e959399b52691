/*
 * Lets the user enter a new administrator password twice and stores it. The OK handler passes both
 * entries to ChangeAdminPasswordEntries, which compares, sets and saves; the form only reports the
 * result. It closes with accept on success alone, while a mismatch or an exception leaves it open.
 */
#include "shell/ChangePasswordFormUnit.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "common/VeskErrorUnit.h"
#include "gui/ControlUnit.h"
#include "gui/EventGuardUnit.h"
#include "gui/MessageBoxUnit.h"
#include "settings/SysOptionUnit.h"
#include "shell/AdminPasswordUnit.h"
#include "shell/FormStyleUnit.h"
#include "shell/GlyphUnit.h"
#include "shell/MainFormUnit.h"

namespace {
const QString kCaption = QStringLiteral("更改管理员密码");
const QString kNewPassword = QStringLiteral("新密码：");
const QString kConfirmPassword = QStringLiteral("新密码确认：");
const QString kOk = QStringLiteral("确定");
const QString kCancel = QStringLiteral("取消");
const QString kHintTitle = QStringLiteral("提示");
const QString kMismatch = QStringLiteral("您两次输入的密码不一致，请重新输入！");
const QString kChanged = QStringLiteral("管理员密码更改成功！");
}  // namespace

TChangePasswordForm::TChangePasswordForm(QWidget* owner) : QDialog(owner) {
  setObjectName("ChangePasswordForm");
  SetDialogFrame(this, kCaption, QSize(346, 163));
  Image1 = MakeControl<QLabel>(this, "Image1", QRect(16, 20, 48, 48));
  Image1->setPixmap(LockPicture(48));
  Label1 = MakeControl<QLabel>(this, "Label1", QRect(88, 28, 84, 12));
  Label1->setText(kNewPassword);
  Label2 = MakeControl<QLabel>(this, "Label2", QRect(88, 64, 84, 12));
  Label2->setText(kConfirmPassword);
  edtPswd = MakeControl<QLineEdit>(this, "edtPswd", QRect(176, 24, 150, 21));
  // Both edits hide their text, which is why the password is asked for twice.
  SetPasswordChar(edtPswd);
  edtConfirmPswd = MakeControl<QLineEdit>(this, "edtConfirmPswd", QRect(176, 60, 150, 21));
  SetPasswordChar(edtConfirmPswd);
  btnOK = MakeControl<QPushButton>(this, "btnOK", QRect(158, 120, 75, 25));
  btnOK->setText(kOk);
  btnOK->setDefault(true);
  btnCancel = MakeControl<QPushButton>(this, "btnCancel", QRect(250, 120, 75, 25));
  btnCancel->setText(kCancel);
  // Each call links one pair, so the chain has to be built in this order: first edit, second edit,
  // OK, Cancel.
  setTabOrder(edtPswd, edtConfirmPswd);
  setTabOrder(edtConfirmPswd, btnOK);
  setTabOrder(btnOK, btnCancel);
  connect(btnOK, &QPushButton::clicked, this, &TChangePasswordForm::btnOKClick);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  edtPswd->setFocus();
}

void TChangePasswordForm::btnOKClick() {
  // The work runs inside GuardHandler because the save can throw. An exception skips both the
  // success message and accept, so the form does not close as if the change had been stored.
  GuardHandler(this, [this] {
    if (SystemOptions == nullptr) throw TVeskError("No system options");
    // The temporary strings live until the end of this full expression, so the views passed to the
    // call stay valid while it runs.
    const TPasswordChange result = ChangeAdminPasswordEntries(
        *SystemOptions, edtPswd->text().toStdString(), edtConfirmPswd->text().toStdString());
    // Nothing has been changed at this point, and the edits keep their text for correction.
    if (result == TPasswordChange::kMismatch) {
      ShowMessage(this, kHintTitle, kMismatch, TMessageIcon::kCritical);
      return;
    }
    // Reached only after the save has succeeded, so the message never announces a password that is
    // missing from the file.
    ShowMessage(this, kHintTitle, kChanged, TMessageIcon::kInformation);
    accept();
  });
}

void ChangeAdminPassword() {
  TChangePasswordForm form(MainForm);
  form.exec();
}
