#include "gui/MessageBoxUnit.h"

#include <QMessageBox>

void ShowMessage(QWidget* parent, const QString& title, const QString& text, TMessageIcon icon) {
  QMessageBox box(parent);
  box.setObjectName("MessageBox");
  box.setWindowTitle(title);
  // Plain text: a box may show what the operator typed, or an error naming it,
  // which is never markup.
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
  switch (icon) {
    case TMessageIcon::None:
      box.setIcon(QMessageBox::NoIcon);
      break;
    case TMessageIcon::Information:
      box.setIcon(QMessageBox::Information);
      break;
    case TMessageIcon::Warning:
      box.setIcon(QMessageBox::Warning);
      break;
    case TMessageIcon::Critical:
      box.setIcon(QMessageBox::Critical);
      break;
  }
  box.setStandardButtons(QMessageBox::Ok);
  box.exec();
}

namespace {
QString& ApplicationTitleSetting() {
  static QString title;
  return title;
}
}  // namespace

void SetApplicationTitle(const QString& title) { ApplicationTitleSetting() = title; }

QString ApplicationTitle() { return ApplicationTitleSetting(); }

void ShowHandlerError(QWidget* parent, const QString& text) {
  ShowMessage(parent, ApplicationTitle(), text, TMessageIcon::Critical);
}
